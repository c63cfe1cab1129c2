/*
 * Keeps the process-wide Env override in one atomic pointer.
 */
#include <atomic>

#include "platform/Platform.h"

namespace zt::platform {

namespace {
std::atomic<Env*> g_current{nullptr};
}

Env* CurrentEnv() {
  // Pairs with the release store, so a new Env is seen fully built.
  Env* env = g_current.load(std::memory_order_acquire);
  return env != nullptr ? env : Env::Default();
}

void SetCurrentEnv(Env* env) { g_current.store(env, std::memory_order_release); }

}  // namespace zt::platform
