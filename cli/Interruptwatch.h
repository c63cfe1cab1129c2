// Ctrl-C, SIGTERM and SIGHUP during a long job of ztdb (rebuild, load): the
// job is asked to stop through AbortRebuild and then puts back what it
// changed itself, instead of the process dying half way.
//
// Thread safety: one watch at a time in a process; it owns a watcher
// thread that only calls AbortRebuild on the database it was given.
#pragma once

#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <thread>

#include "Ztdb.h"

namespace zt {
class TztDatabase;
}

namespace zt::cli {

// The exit code of a job that Ctrl-C stopped; a job that another signal
// stopped exits with 128 + its number (InterruptWatch::ExitCode).
constexpr int kInterruptedExit = 130;

// While it lives, the signals stop the job running on db: the handler only
// sets a flag, and a watcher thread calls AbortRebuild, again every few
// milliseconds, so that a job that sets RebuildActive after the signal came
// still stops.
class InterruptWatch {
 public:
  explicit InterruptWatch(TztDatabase* db);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  bool Interrupted() const;
  // 128 + the number of the signal that came first (143 for SIGTERM, 129
  // for SIGHUP, 130 for Ctrl-C).
  int ExitCode() const;

 private:
  void Watch();

#ifdef SIGHUP
  static constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};
#else
  static constexpr std::array<int, 2> kSignals{SIGINT, SIGTERM};
#endif
  TztDatabase* db_;
  std::array<void (*)(int), kSignals.size()> previous_{};
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

// Whether the command's error stream is the process's stderr on a
// terminal, where progress is kept on one line in place.
bool StderrIsTerminal(const Context& ctx);
// Milliseconds of the steady clock, for the progress lines.
uint64_t NowMs();

}  // namespace zt::cli
