/*
 * Splits a descriptor limit into a number of connections and a number of files for each.
 * PlanDescriptors settles the limit, raising the process's own where the system has one, and
 * passes it to FitDescriptors, which only calculates.
 */
#include "Descriptors.h"

#include <algorithm>

#ifndef _WIN32
#include <sys/resource.h>
#endif

namespace zt::server {

DescriptorPlan FitDescriptors(size_t limit, size_t wantedConnections) {
  DescriptorPlan plan;
  plan.limit = limit;
  constexpr size_t kPerConnection = 1 + kTransientDescriptors;
  const size_t usable = limit > kReservedDescriptors ? limit - kReservedDescriptors : 0;
  plan.maxConnections =
      std::min(wantedConnections, usable / (kPerConnection + kMinFilesPerConnection));
  // Also keeps the division below from dividing by zero.
  if (plan.maxConnections == 0) return plan;
  // The quotient is at least 12 here, so the subtraction cannot wrap. With limit 1024, usable is
  // 992: 100 wanted connections become 82 with 8 files each, while 20 wanted get 45 files each.
  plan.filesPerConnection = std::min(kMaxFilesPerConnection,
                                     usable / plan.maxConnections - kPerConnection);
  return plan;
}

DescriptorPlan PlanDescriptors(size_t wantedConnections) {
#ifdef _WIN32
  DescriptorPlan plan;
  plan.maxConnections = wantedConnections;
  plan.filesPerConnection = kMaxFilesPerConnection;
  return plan;
#else
  struct rlimit r = {};
  // A limit of 0 yields a plan with no connections.
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return FitDescriptors(0, wantedConnections);
  if (r.rlim_cur != r.rlim_max) {
    struct rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    // An unlimited hard limit is still capped by the kernel (nr_open).
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0 && r.rlim_max == RLIM_INFINITY) {
      raised.rlim_cur = 1 << 20;
      if (setrlimit(RLIMIT_NOFILE, &raised) != 0) raised.rlim_cur = r.rlim_cur;
    } else if (getrlimit(RLIMIT_NOFILE, &raised) != 0) {
      // The limit is read back because the kernel decides what was granted.
      raised.rlim_cur = r.rlim_cur;
    }
    r.rlim_cur = raised.rlim_cur;
  }
  const size_t limit = r.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(r.rlim_cur);
  return FitDescriptors(limit, wantedConnections);
#endif
}

}  // namespace zt::server
