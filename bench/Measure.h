// Measuring one benchmark task: wall time, the memory high-water mark, the
// rebuild's stages, a time limit, and the best of several runs.
//
// Memory: on Linux writing "5" to /proc/self/clear_refs resets the
// process's high-water mark (VmHWM) to its current resident size, so the
// peak of one run is VmHWM after it minus VmRSS before it. Where that reset
// is refused, the growth of getrusage's ru_maxrss stands in; it only shows a
// run that sets a new peak for the whole process.
//
// Thread safety: the Watchdog calls AbortRebuild from a thread of its own,
// which the engine allows; everything else runs on the caller's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zt {
class TztDatabase;
}

namespace zt::bench {

// The outcome of a task: its time and peak memory, or why there is none.
struct Sample {
  bool ok = false;
  std::string failure;       // when !ok: "-50", "not rebuilt", "> 60 s", ...
  double seconds = 0;
  double peakMiB = 0;
  // Time from each stage text to the next (or to the end), in order.
  std::vector<std::pair<std::string, double>> stages;

  static Sample Failed(std::string why) {
    Sample s;
    s.failure = std::move(why);
    return s;
  }
};

class HighWater {
 public:
  // Resets the mark where the system allows it, and notes the start.
  HighWater();
  // Peak resident memory since construction above the start, in MiB.
  double PeakMiB() const;
  // How PeakMiB is measured, for the report.
  static const char* Method();

 private:
  bool reset_ = false;
  long startKiB_ = 0;
};

// Wall time.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// Asks the rebuild of db to stop (AbortRebuild) once limitSeconds have
// passed, and again every 100 ms until destroyed, so that a rebuild that
// starts after the first request is stopped too.
class Watchdog {
 public:
  Watchdog(TztDatabase* db, double limitSeconds);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  bool Fired() const;

 private:
  void Run(TztDatabase* db, double limitSeconds);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// Installs OnRebuildStage on db and records when each stage begins.
class StageClock {
 public:
  explicit StageClock(TztDatabase* db);
  ~StageClock();
  StageClock(const StageClock&) = delete;
  StageClock& operator=(const StageClock&) = delete;
  // Durations of the stages seen, the last one ending now.
  std::vector<std::pair<std::string, double>> Durations() const;

 private:
  TztDatabase* db_;
  Stopwatch clock_;
  std::vector<std::pair<std::string, double>> starts_;
};

// Runs once() repeat times and keeps the fastest run, with the highest peak
// memory of all runs. The first failing run ends the series and is the
// result.
Sample BestOf(int repeat, const std::function<Sample()>& once);

// "12.345" for a time, "n/a" style failures as they are.
std::string FormatSeconds(const Sample& s);

// The whole of a file; empty when it cannot be read.
std::vector<uint8_t> ReadFile(const std::string& name);

// Reads a file through once so that the timings start from the page cache.
void WarmCache(const std::string& name);

// A fresh folder prefix.XXXXXX for a run's files under parent, or under the
// system's temporary folder when parent is empty; "" when it cannot be made.
std::string MakeRunFolder(const std::string& parent, const char* prefix);

}  // namespace zt::bench
