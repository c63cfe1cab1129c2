/*
 * Repeats file operations that may fail for a moment: locking, unlocking, reading a length and
 * resizing. RetryState decides whether another attempt is allowed, and Backoff spaces the
 * attempts. HeaderLock remembers whether it holds its lock, so a release without one does nothing.
 */
#include "core/Dbwait.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/Dbmain.h"
#include "platform/Platform.h"

namespace zt {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Backoff::Wait() {
  constexpr uint32_t kSpins = 16;
  constexpr uint32_t kYields = 64;
  ++attempts_;
  if (attempts_ <= kSpins) return;
  if (attempts_ <= kYields) {
    std::this_thread::yield();
    return;
  }
  // Attempts 65 to 68 sleep 1 ms, 69 to 72 sleep 2 ms, and from attempt 81 on the pause stays at 5
  // ms.
  uint32_t ms = std::min<uint32_t>((attempts_ - kYields + 3) / 4, 5);
  platform::CurrentEnv()->SleepMs(ms);
}

RetryState::RetryState(int32_t waitMs) {
  if (waitMs >= 0) deadlineMs_ = NowMs() + waitMs;
}

bool RetryState::Again(bool held) {
  // A held lock is limited by time and uses up none of the failure budget; a negative deadline
  // waits without limit.
  if (held) {
    if (deadlineMs_ >= 0 && NowMs() >= deadlineMs_) return false;
  } else if (++failures_ >= kRetryBudget) {
    return false;
  }
  backoff_.Wait();
  return true;
}

int32_t WaitLockByte(Tztdb* file, uint32_t offset, int32_t waitMs) {
  const int32_t at = static_cast<int32_t>(offset);
  return RetryWhileHeld([&] { return file->Lock(at, LOCK_LENGTH); },
                        [&](int32_t status) { return HeldElsewhere(*file, status); }, waitMs);
}

int32_t WaitWritersLock(Tztdb* records, int32_t waitMs) {
  // LockFar gives -4 only for a lock another holder has.
  return RetryWhileHeld([&] { return records->LockFar(WRITERS_LOCK_OFFSET); },
                        [](int32_t status) { return status == DB_RECORD_LOCKED; }, waitMs);
}

int32_t ReleaseLockByte(Tztdb* file, uint32_t offset) {
  const int32_t at = static_cast<int32_t>(offset);
  int32_t result = DB_NO_RESULT;
  RetryBounded([&] {
    result = file->Unlock(at, LOCK_LENGTH);
    // Nothing open stays so: no reason to ask again.
    return result == DB_NOT_OPEN ? DB_OK : result;
  });
  return result;
}

int32_t FileLength(Tztdb* file, uint64_t* length) {
  return RetryBounded([&] {
    const int32_t size = file->Size();
    // Only -1 means failure. Other negative sizes are lengths from 2 GiB up, which the unsigned
    // cast restores: -2 becomes 4294967294.
    if (size == -1) return DB_LSEEK_ERROR;
    *length = static_cast<uint32_t>(size);
    return DB_OK;
  });
}

int32_t ResizeFile(Tztdb* file, uint64_t length) {
  if (length > MAX_FILE_LENGTH) return DB_FILE_FULL_STATUS;
  return RetryBounded([&] {
    return file->SetSize(static_cast<uint32_t>(length)) == DB_OK ? DB_OK : DB_WRITE_ERROR;
  });
}

int32_t HeaderLock::Take() {
  const int32_t result = WaitLockByte(file_, HEADER_LOCK_OFFSET);
  held_ = result == DB_OK;
  return result;
}

int32_t HeaderLock::Release() {
  if (!held_) return DB_OK;
  // Cleared before the unlock, so a second call does not try again even when this one fails.
  held_ = false;
  return ReleaseLockByte(file_, HEADER_LOCK_OFFSET) == DB_OK ? DB_OK : DB_CANT_UNLOCK;
}

}  // namespace zt
