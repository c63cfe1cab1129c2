/*
 * Turns stop signals into repeated abort requests on one database. The constructor installs the
 * handler and starts the polling thread; the destructor ends that thread before it restores the
 * earlier handlers. The flag and the signal number are file-wide because a handler is passed only
 * the number.
 */
#include "Interruptwatch.h"

#include <chrono>
#include <iostream>

#include "rebuild/Rebuild.h"

#if defined(_WIN32)
#include <io.h>
#define ZT_ISATTY _isatty
#else
#include <unistd.h>
#define ZT_ISATTY isatty
#endif

namespace zt::cli {

namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<int> g_signal{0};

extern "C" void OnInterrupt(int signal) {
  int none = 0;
  // Succeeds only while the number is still 0: SIGTERM (15) followed by SIGINT (2) leaves 15, so
  // ExitCode gives 143.
  g_signal.compare_exchange_strong(none, signal);
  g_interrupted.store(true);
}

}  // namespace

InterruptWatch::InterruptWatch(TztDatabase* db) : db_(db) {
  // Reset before the handlers go in, so a signal that arrives from then on is not wiped out.
  g_interrupted = false;
  g_signal = 0;
  for (size_t i = 0; i < kSignals.size(); ++i) previous_[i] = std::signal(kSignals[i], OnInterrupt);
  watcher_ = std::thread([this] { Watch(); });
}

InterruptWatch::~InterruptWatch() {
  stop_ = true;
  watcher_.join();
  for (size_t i = 0; i < kSignals.size(); ++i) {
    std::signal(kSignals[i], previous_[i] == SIG_ERR ? SIG_DFL : previous_[i]);
  }
}

bool InterruptWatch::Interrupted() const { return g_interrupted.load(); }

int InterruptWatch::ExitCode() const {
  const int signal = g_signal.load();
  return signal == 0 ? kInterruptedExit : 128 + signal;
}

void InterruptWatch::Watch() {
  while (!stop_) {
    if (g_interrupted) AbortRebuild(db_);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool StderrIsTerminal(const Context& ctx) {
  return &ctx.err == &std::cerr && ZT_ISATTY(2) != 0;
}

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace zt::cli
