// Slows down a client address that keeps failing the handshake (a first
// message whose token was made with a wrong client key), so that guessing the key
// costs time: after kFreeFailures failures, each further handshake from the
// address waits for a slot of its own, the slots ever further apart
// (delayMs, doubling up to maxDelayMs). Handshakes in flight count as
// failures until they pass, so opening many connections at once gains
// nothing. A passed handshake clears the address; other addresses are never
// delayed. An address silent for long is forgotten.
//
// Each address's failures are logged at most once per kLogInterval, with
// the count since the last line; the connections that failed are not
// logged one by one.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace zt::server {

class KeyGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kFreeFailures = 3;
  static constexpr std::chrono::seconds kLogInterval{60};

  KeyGuard(int32_t delayMs, int32_t maxDelayMs);

  // A new connection from address: when its handshake may begin (now, or
  // the slot it was given).
  Clock::time_point Admit(const std::string& address);
  // The outcome of a handshake that Admit let begin; Ended when the
  // connection ended before it showed either.
  void Passed(const std::string& address);
  void Failed(const std::string& address);
  void Ended(const std::string& address);

 private:
  struct Tries {
    int failures = 0;         // since the last passed handshake
    int pending = 0;          // handshakes admitted and not yet decided
    Clock::time_point slot;   // the last slot given
    Clock::time_point seen;   // the last admission or outcome
    Clock::time_point logged; // the last log line
    int unlogged = 0;         // failures since that line
  };

  // Forgets addresses silent for long, when many are kept.
  void Prune(Clock::time_point now);

  const Clock::duration delay_;
  const Clock::duration maxDelay_;
  std::mutex mutex_;
  std::map<std::string, Tries> tries_;
};

}  // namespace zt::server
