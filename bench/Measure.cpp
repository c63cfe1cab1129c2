/*
 * Times benchmark tasks and measures the memory, stages and limits that go with them. A HighWater
 * is constructed just before the work and asked for its peak just after, using the resettable mark
 * in /proc where that works and getrusage otherwise. Watchdog and StageClock attach to a database
 * for their own lifetime, so the database must outlive both. BestOf reduces repeated runs to one
 * Sample, and the remaining helpers print times, read files and make run folders.
 */
#include "Measure.h"

#include <stdlib.h>
#include <sys/resource.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/Database.h"
#include "rebuild/Rebuild.h"

namespace zt::bench {

namespace {

constexpr double kKiBPerMiB = 1024.0;
constexpr auto kAbortInterval = std::chrono::milliseconds(100);

// A "Name:   1234 kB" line of /proc/self/status, in KiB; -1 when absent.
long StatusKiB(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The colon makes the whole name match, not just its beginning. For "VmRSS:   2048 kB" the
  // stream skips the blanks, reads 2048 and leaves the unit.
  const std::string prefix = std::string(name) + ":";
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    std::istringstream value(line.substr(prefix.size()));
    long kib = -1;
    value >> kib;
    return kib;
  }
  return -1;
}

bool ResetHighWaterMark() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  // The write is buffered, so a refusal by the kernel may show only once close has flushed it; the
  // stream's state is therefore tested afterwards.
  out.close();
  return static_cast<bool>(out);
}

long MaxRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;  // KiB on Linux
}

bool CanReset() {
  // Probed once per process, so that every HighWater and the text of Method agree on the way of
  // measuring.
  static const bool can = ResetHighWaterMark() && StatusKiB("VmHWM") >= 0;
  return can;
}

}  // namespace

// ---- HighWater -----------------------------------------------------------------

HighWater::HighWater() {
#if defined(__GLIBC__)
  // Freed memory that the allocator keeps would make a run that reuses it
  // look free of cost: hand it back first.
  malloc_trim(0);
#endif
  // The reset comes after the trim and before the start is read, so that peak and start both
  // describe the trimmed process.
  reset_ = CanReset() && ResetHighWaterMark();
  startKiB_ = reset_ ? StatusKiB("VmRSS") : MaxRssKiB();
}

double HighWater::PeakMiB() const {
  const long peak = reset_ ? StatusKiB("VmHWM") : MaxRssKiB();
  // A peak at or below the start counts as 0, never as negative. A start of 10240 KiB and a peak
  // of 12288 KiB give 2.0 MiB.
  return peak > startKiB_ ? (peak - startKiB_) / kKiBPerMiB : 0.0;
}

const char* HighWater::Method() {
  return CanReset() ? "VmHWM above VmRSS at the start (reset through /proc/self/clear_refs)"
                    : "growth of ru_maxrss (a run shows only when it sets a new peak)";
}

// ---- Watchdog ------------------------------------------------------------------

Watchdog::Watchdog(TztDatabase* db, double limitSeconds)
    : thread_(&Watchdog::Run, this, db, limitSeconds) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so that Run cannot miss the wake-up between testing stop_ and going to
    // sleep. The lock is released before the join, because Run needs it to return.
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool Watchdog::Fired() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fired_;
}

void Watchdog::Run(TztDatabase* db, double limitSeconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto limit = std::chrono::duration<double>(limitSeconds);
  // True means the destructor came before the limit, and then nothing is aborted. The predicate
  // also absorbs spurious wake-ups.
  if (wake_.wait_for(lock, limit, [this] { return stop_; })) return;
  fired_ = true;
  do {
    AbortRebuild(db);
  } while (!wake_.wait_for(lock, kAbortInterval, [this] { return stop_; }));
}

// ---- StageClock ----------------------------------------------------------------

StageClock::StageClock(TztDatabase* db) : db_(db) {
  // The callback holds this object's address, which is why the class cannot be copied and the
  // destructor removes the callback.
  db_->OnRebuildStage = [this](std::string stage) {
    starts_.emplace_back(std::move(stage), clock_.Seconds());
  };
}

StageClock::~StageClock() { db_->OnRebuildStage = nullptr; }

std::vector<std::pair<std::string, double>> StageClock::Durations() const {
  std::vector<std::pair<std::string, double>> out;
  const double now = clock_.Seconds();
  for (size_t i = 0; i < starts_.size(); ++i) {
    // Stages begun at 0.5 s and 2.0 s, asked about at 5.0 s, last 1.5 s and 3.0 s. The time before
    // the first stage belongs to none.
    const double end = i + 1 < starts_.size() ? starts_[i + 1].second : now;
    out.emplace_back(starts_[i].first, end - starts_[i].second);
  }
  return out;
}

// ---- BestOf --------------------------------------------------------------------

Sample BestOf(int repeat, const std::function<Sample()>& once) {
  Sample best;
  double peak = 0;
  for (int i = 0; i < repeat; ++i) {
    Sample s = once();
    if (!s.ok) return s;
    peak = std::max(peak, s.peakMiB);
    // best.ok is still false before the first run, so that run is always taken. Runs of 3.0 s with
    // 10 MiB and 2.5 s with 8 MiB give 2.5 s with 10 MiB.
    if (!best.ok || s.seconds < best.seconds) best = s;
  }
  best.peakMiB = peak;
  return best;
}

std::string FormatSeconds(const Sample& s) {
  if (!s.ok) return s.failure;
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", s.seconds);
  return text;
}

std::vector<uint8_t> ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WarmCache(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::vector<char> chunk(1 << 20);
  // The last, partial chunk ends the loop, but its bytes have been read by then.
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()))) {
  }
}

std::string MakeRunFolder(const std::string& parent, const char* prefix) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path under = parent.empty() ? fs::temp_directory_path(ec) : fs::path(parent);
  fs::create_directories(under, ec);
  std::string pattern = (under / (std::string(prefix) + ".XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name afterwards.
  return mkdtemp(pattern.data()) != nullptr ? pattern : "";
}

}  // namespace zt::bench
