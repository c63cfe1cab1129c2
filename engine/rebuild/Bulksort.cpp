#include "rebuild/Bulksort.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "rebuild/Bulkread.h"
#include "rebuild/Rebuildreport.h"

namespace zt::bulk {

using rebuild::Active;

namespace {

// Runs shorter than this are sorted by comparison, whole keys at once.
constexpr size_t kSmallRun = 32;
// The generic order sorts blocks of this many items, then merges them.
constexpr size_t kGenericBlock = 4096;
// Progress is told after about this many more items are settled, or
// sorted blocks.
constexpr uint64_t kSettledReport = uint64_t{1} << 14;
constexpr size_t kGenericBlocksPerReport = 16;
// Short ties sorted between two looks at the flag and at progress.
constexpr uint32_t kTiesPerLook = 1024;
// Items moved by a radix pass between two reports.
constexpr size_t kMovedReport = size_t{1} << 16;

constexpr int32_t kDigits = 4;
constexpr int32_t kDigitBits = 8;
constexpr size_t kBuckets = size_t{1} << kDigitBits;

void SetBit(uint64_t* bits, size_t i) { bits[i / 64] |= uint64_t{1} << (i % 64); }

// Stable radix sort of a[0, n) by the items' words, least significant digit
// first; digits that every item shares are passed over. False on an abort.
// moved, when set, is told now and then how far the passes have come: done
// of total item moves.
bool RadixByWord(uint64_t* a, uint64_t* tmp, size_t n, const TztDatabase* db,
                 const std::function<void(uint64_t, uint64_t)>& moved = nullptr) {
  size_t counts[kDigits][kBuckets] = {};
  for (size_t i = 0; i < n; ++i) {
    const uint32_t w = ItemWord(a[i]);
    for (int32_t d = 0; d < kDigits; ++d) ++counts[d][(w >> (d * kDigitBits)) & (kBuckets - 1)];
  }
  uint64_t* src = a;
  uint64_t* dst = tmp;
  const uint32_t first = ItemWord(a[0]);
  const auto skipped = [&](int32_t d) {
    return counts[d][(first >> (d * kDigitBits)) & (kBuckets - 1)] == n;
  };
  uint64_t passes = 1;  // the count above
  for (int32_t d = 0; d < kDigits; ++d) passes += skipped(d) ? 0 : 1;
  uint64_t done = n;
  if (moved) moved(done, passes * n);
  for (int32_t d = 0; d < kDigits; ++d) {
    const int32_t shift = d * kDigitBits;
    if (skipped(d)) continue;
    size_t offsets[kBuckets];
    size_t sum = 0;
    for (size_t b = 0; b < kBuckets; ++b) {
      offsets[b] = sum;
      sum += counts[d][b];
    }
    for (size_t from = 0; from < n; from += kMovedReport) {
      const size_t to = std::min(n, from + kMovedReport);
      for (size_t i = from; i < to; ++i) {
        dst[offsets[(ItemWord(src[i]) >> shift) & (kBuckets - 1)]++] = src[i];
      }
      done += to - from;
      if (moved) moved(done, passes * n);
    }
    std::swap(src, dst);
    if (!Active(db)) return false;
  }
  if (src != a) std::memcpy(a, src, n * sizeof(uint64_t));
  return true;
}

// Compares two items whose keys agree on the words before level, from that
// level on (the items hold their words of level); ties by record.
class FromLevel {
 public:
  FromLevel(const KeyOrder& order, const ImageStore& images, int32_t level)
      : order_(order), images_(images), level_(level) {}

  int32_t Keys(uint64_t x, uint64_t y) const {
    uint32_t wx = ItemWord(x);
    uint32_t wy = ItemWord(y);
    for (int32_t level = level_;;) {
      if (wx != wy) return wx < wy ? -1 : 1;
      if (order_.Ends(wx) || ++level >= order_.Levels()) return 0;
      wx = order_.Word(images_.At(ItemRecord(x)), level);
      wy = order_.Word(images_.At(ItemRecord(y)), level);
    }
  }
  bool operator()(uint64_t x, uint64_t y) const {
    const int32_t c = Keys(x, y);
    return c != 0 ? c < 0 : ItemRecord(x) < ItemRecord(y);
  }

 private:
  const KeyOrder& order_;
  const ImageStore& images_;
  int32_t level_;
};

struct Run {
  size_t begin;
  size_t end;
  int32_t level;
};

// Puts the words of the run's level into its items.
void LoadWords(const KeyOrder& order, const ImageStore& images, uint64_t* items, const Run& run) {
  if (run.level == 0) return;  // the items came with them
  for (size_t i = run.begin; i < run.end; ++i) {
    const uint32_t record = ItemRecord(items[i]);
    items[i] = MakeItem(order.Word(images.At(record), run.level), record);
  }
}

void SortSmallRun(const KeyOrder& order, const ImageStore& images, uint64_t* items,
                  const Run& run, uint64_t* starts) {
  LoadWords(order, images, items, run);
  const FromLevel less(order, images, run.level);
  std::sort(items + run.begin, items + run.end, less);
  for (size_t i = run.begin + 1; i < run.end; ++i) {
    if (less.Keys(items[i - 1], items[i]) != 0) SetBit(starts, i);
  }
}

// Sorts one run by its level's word, marks where the word changes, sorts
// the short ties by their later words at once and queues the long ones;
// *settled grows by the items that need no queued sort, and tell() is
// called now and then as it does. Short ties are never queued: a text key
// can have one per two items, which would make the queue as large as the
// items.
bool SortRun(const KeyOrder& order, const ImageStore& images, const TztDatabase* db,
             uint64_t* items, uint64_t* tmp, const Run& run, uint64_t* starts,
             std::vector<Run>* work, uint64_t* settled,
             const std::function<void(uint64_t, uint64_t)>& moved,
             const std::function<void()>& tell) {
  LoadWords(order, images, items, run);
  uint64_t* a = items + run.begin;
  const size_t n = run.end - run.begin;
  if (!RadixByWord(a, tmp + run.begin, n, db, moved)) return false;
  const bool deeper = run.level + 1 < order.Levels();
  size_t from = 0;
  uint32_t ties = 0;
  for (size_t i = 1; i <= n; ++i) {
    if (i < n && ItemWord(a[i]) == ItemWord(a[from])) continue;
    if (i < n) SetBit(starts, run.begin + i);
    const Run tie{run.begin + from, run.begin + i, run.level + 1};
    if (!deeper || i - from == 1 || order.Ends(ItemWord(a[from]))) {
      *settled += i - from;
    } else if (i - from >= kSmallRun) {
      work->push_back(tie);
    } else {
      SortSmallRun(order, images, items, tie, starts);
      *settled += i - from;
      if (++ties % kTiesPerLook == 0) {
        if (!Active(db)) return false;
        tell();
      }
    }
    from = i;
  }
  return true;
}

bool OrderByWords(const KeyOrder& order, const ImageStore& images, const TztDatabase* db,
                  uint64_t* items, uint64_t* tmp, size_t n, uint64_t* starts,
                  const std::function<void(uint64_t)>& settled) {
  std::vector<Run> work;
  work.push_back({0, n, 0});
  uint32_t small = 0;
  uint64_t done = 0;
  uint64_t told = 0;
  // The first sort of all items tells the first half as it goes; the
  // items settled after it the second half.
  const auto moved = [&](uint64_t done, uint64_t total) {
    if (settled) settled(n / 2 * done / total);
  };
  const auto tell = [&] {
    if (settled && done - told >= kSettledReport) {
      settled(n / 2 + done / 2);
      told = done;
    }
  };
  bool first = true;
  while (!work.empty()) {
    const Run run = work.back();
    work.pop_back();
    if (run.end - run.begin < kSmallRun) {
      SortSmallRun(order, images, items, run, starts);
      done += run.end - run.begin;
      if (++small % kAbortCheckItems == 0 && !Active(db)) return false;
    } else if (!SortRun(order, images, db, items, tmp, run, starts, &work, &done,
                        first ? moved : std::function<void(uint64_t, uint64_t)>(), tell)) {
      return false;
    }
    first = false;
    tell();
  }
  if (settled) settled(n);
  return Active(db);
}

// CompareValues itself: sorted blocks, then merged in passes. The blocks
// count for half the progress, the merge passes for the other half.
bool OrderGenerically(const KeyOrder& order, const ImageStore& images, const TztDatabase* db,
                      uint64_t* items, uint64_t* tmp, size_t n, uint64_t* starts,
                      const std::function<void(uint64_t)>& settled) {
  auto less = [&](uint64_t x, uint64_t y) {
    const int32_t c = order.Compare(images.At(ItemRecord(x)), images.At(ItemRecord(y)));
    return c != 0 ? c < 0 : ItemRecord(x) < ItemRecord(y);
  };
  size_t passes = 0;
  for (size_t width = kGenericBlock; width < n; width *= 2) ++passes;
  for (size_t b = 0; b < n; b += kGenericBlock) {
    std::sort(items + b, items + std::min(n, b + kGenericBlock), less);
    if (!Active(db)) return false;
    if (settled && (b / kGenericBlock) % kGenericBlocksPerReport == 0) {
      settled((passes == 0 ? b : b / 2));
    }
  }
  uint64_t* src = items;
  uint64_t* dst = tmp;
  size_t pass = 0;
  for (size_t width = kGenericBlock; width < n; width *= 2) {
    for (size_t b = 0; b < n; b += 2 * width) {
      const size_t mid = std::min(n, b + width);
      const size_t end = std::min(n, b + 2 * width);
      std::merge(src + b, src + mid, src + mid, src + end, dst + b, less);
      if (!Active(db)) return false;
    }
    std::swap(src, dst);
    if (settled) settled(n / 2 + n / 2 * ++pass / passes);
  }
  if (settled) settled(n);
  if (src != items) std::memcpy(items, src, n * sizeof(uint64_t));
  for (size_t i = 1; i < n; ++i) {
    if (order.Compare(images.At(ItemRecord(items[i - 1])), images.At(ItemRecord(items[i]))) != 0) {
      SetBit(starts, i);
    }
  }
  return Active(db);
}

}  // namespace

bool OrderKeys(const KeyOrder& order, const ImageStore& images, const TztDatabase* db,
               uint64_t* items, uint64_t* tmp, size_t n, uint64_t* starts,
               const std::function<void(uint64_t)>& settled) {
  if (n == 0) return Active(db);
  SetBit(starts, 0);
  if (order.Generic()) return OrderGenerically(order, images, db, items, tmp, n, starts, settled);
  return OrderByWords(order, images, db, items, tmp, n, starts, settled);
}

int32_t CompareItem(const KeyOrder& order, const ImageStore& images, uint64_t item,
                    const uint8_t* image) {
  if (order.KeepsImages()) return order.Compare(images.At(ItemRecord(item)), image);
  const uint32_t w = ItemWord(item);
  const uint32_t v = order.Word(image, 0);
  return w == v ? 0 : (w < v ? -1 : 1);
}

}  // namespace zt::bulk
