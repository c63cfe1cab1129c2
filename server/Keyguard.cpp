/*
 * Keeps a record per address of failed and undecided handshakes and works out from it when the
 * next one may begin. Admit raises pending, and exactly one of Passed, Failed or Ended has to
 * follow to lower it; otherwise the address stays delayed and Prune never drops it. Admit returns
 * a time and leaves the waiting to its caller, so the mutex is not held meanwhile.
 */
#include "Keyguard.h"

#include <algorithm>

#include "Log.h"

namespace zt::server {

namespace {
// Addresses kept before silent ones are forgotten.
constexpr size_t kPruneAbove = 4096;
}  // namespace

KeyGuard::KeyGuard(int32_t delayMs, int32_t maxDelayMs)
    : delay_(std::chrono::milliseconds(delayMs)),
      maxDelay_(std::chrono::milliseconds(std::max(delayMs, maxDelayMs))) {}

KeyGuard::Clock::time_point KeyGuard::Admit(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = Clock::now();
  if (tries_.size() > kPruneAbove) Prune(now);
  Tries& t = tries_[address];
  t.seen = now;
  // Taken before this handshake is counted. With a delay of 1000 ms and a maximum of 5000, 3
  // earlier ones give a wait of 1000, 4 give 2000, 5 give 4000 and 6 give 5000.
  const int excess = t.failures + t.pending - kFreeFailures;
  ++t.pending;
  if (excess < 0) return now;
  Clock::duration wait = delay_;
  for (int i = 0; i < excess && wait < maxDelay_; ++i) wait *= 2;
  // Slots follow on from the last one given, so handshakes arriving together queue up instead of
  // sharing a start time.
  t.slot = std::max(now, t.slot) + std::min(wait, maxDelay_);
  return t.slot;
}

void KeyGuard::Passed(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tries_.find(address);
  if (it == tries_.end()) return;
  // While others are undecided the entry stays, so that their outcomes still find their count.
  if (--it->second.pending <= 0) {
    tries_.erase(it);
  } else {
    it->second.failures = 0;
  }
}

void KeyGuard::Failed(const std::string& address) {
  std::unique_lock<std::mutex> lock(mutex_);
  Tries& t = tries_[address];
  const auto now = Clock::now();
  t.pending = std::max(t.pending - 1, 0);
  ++t.failures;
  ++t.unlogged;
  t.seen = now;
  const bool everLogged = t.logged != Clock::time_point{};
  // These failures stay in unlogged and are reported by the first failure after the interval.
  if (everLogged && now - t.logged < kLogInterval) return;
  const int count = t.unlogged;
  t.unlogged = 0;
  t.logged = now;
  const bool delaying = t.failures >= kFreeFailures;
  // Writing to stderr may be slow and must not hold up other handshakes.
  lock.unlock();
  Log(LogLevel::kNormal, "refused key from " + address + ": " + std::to_string(count) +
                             (count == 1 ? " failed handshake" : " failed handshakes") +
                             (delaying ? "; its handshakes are delayed" : ""));
}

void KeyGuard::Ended(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = tries_.find(address);
  if (it == tries_.end()) return;
  it->second.pending = std::max(it->second.pending - 1, 0);
  // An address with failures keeps its entry, so hanging up early does not clear it.
  if (it->second.pending == 0 && it->second.failures == 0) tries_.erase(it);
}

void KeyGuard::Prune(Clock::time_point now) {
  for (auto it = tries_.begin(); it != tries_.end();) {
    const Tries& t = it->second;
    // A slot may lie in the future, so silence counts from the later of the two times.
    const bool silent = t.pending == 0 &&
                        now - std::max(t.seen, t.slot) > 2 * std::max<Clock::duration>(maxDelay_, kLogInterval);
    it = silent ? tries_.erase(it) : std::next(it);
  }
}

}  // namespace zt::server
