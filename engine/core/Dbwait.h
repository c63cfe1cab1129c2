// Waiting for a lock that another holder has.
//
// Lock loops retry at once for a short burst, then yield, then sleep a
// little longer each time up to a few milliseconds, so that a long wait for
// another process costs almost no processor time. Failures that are not lock
// conflicts must not be waited on for ever: RetryBudget bounds them.
#pragma once

#include <cstdint>

namespace zt {

class Backoff {
 public:
  // Call after every failed attempt.
  void Wait();

 private:
  uint32_t attempts_ = 0;
};

// How often an operation may fail for a reason other than a lock before a
// caller gives up and reports the failure.
constexpr int32_t kRetryBudget = 20;

}  // namespace zt
