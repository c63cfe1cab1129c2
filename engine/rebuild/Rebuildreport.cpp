#include "rebuild/Rebuildreport.h"

#include <algorithm>

namespace zt::rebuild {

namespace {

// How many positions a sampled scale sends at most.
constexpr uint32_t kSampledPositions = 1000;

}  // namespace

void ScaledProgress::At(uint64_t k) {
  if (sent_ && k < next_) return;
  const uint32_t position = TreePosition(base_, k, scale_);
  if (!sent_ || position != last_) Position(db_, position);
  sent_ = true;
  last_ = position;
  // The least k whose share of the stage reaches the next position:
  // k x 1000 / scale >= 4 x (position - base + 1).
  const uint64_t target = uint64_t{TREE_PROGRESS_STAGES} * (uint64_t{position - base_} + 1) * scale_;
  next_ = (target + TREE_PROGRESS_RANGE - 1) / TREE_PROGRESS_RANGE;
}

SampledProgress::SampledProgress(TztDatabase* db, uint32_t range)
    : db_(db), step_(std::max<uint32_t>(1, (range + kSampledPositions - 1) / kSampledPositions)) {}

void SampledProgress::Through(uint32_t r) {
  if (r == 0) return;
  if (!sent_) {
    Position(db_, 1);
    sent_ = true;
    last_ = 1;
  }
  while (r > last_ && r - last_ >= step_) {
    last_ += step_;
    Position(db_, last_);
  }
}

void SampledProgress::Last(uint32_t r) {
  Through(r);
  if (r != 0 && last_ != r) {
    Position(db_, r);
    last_ = r;
  }
}

}  // namespace zt::rebuild
