/*
 * Keeps one process-wide rebuild method, kBulk until set; the atomic spares callers a lock.
 */
#include <atomic>

#include "rebuild/Rebuild.h"

namespace zt {

namespace {
std::atomic<RebuildMethod> g_method{RebuildMethod::kBulk};
}

void SetRebuildMethod(RebuildMethod method) { g_method.store(method); }

RebuildMethod CurrentRebuildMethod() { return g_method.load(); }

}  // namespace zt
