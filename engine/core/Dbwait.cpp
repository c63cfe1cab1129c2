#include "core/Dbwait.h"

#include <algorithm>
#include <thread>

#include "platform/Platform.h"

namespace zt {

void Backoff::Wait() {
  constexpr uint32_t kSpins = 16;
  constexpr uint32_t kYields = 64;
  ++attempts_;
  if (attempts_ <= kSpins) return;
  if (attempts_ <= kYields) {
    std::this_thread::yield();
    return;
  }
  uint32_t ms = std::min<uint32_t>((attempts_ - kYields + 3) / 4, 5);
  platform::CurrentEnv()->SleepMs(ms);
}

}  // namespace zt
