// Waiting for a lock that another holder has, and bounded retries.
//
// Every wait of the engine goes through RetryWhileHeld, so that every caller
// tells a lock that another process holds (worth waiting for: it will be
// released) from a failure of any other kind (which may never heal, so it is
// tried kRetryBudget times and then reported). Between attempts Backoff
// retries at once for a short burst, then yields, then sleeps a little
// longer each time up to a few milliseconds, so that a long wait for another
// process costs almost no processor time.
//
// HeaderLock holds the header lock of a file (HEADER_LOCK_OFFSET, Dbmain.h)
// for a scope.
//
// Thread safety: the functions keep no state between calls; a Tztdb they are
// given is used by the calling thread alone, as every Tztdb.
#pragma once

#include <cstdint>

#include "base/Dbstatus.h"
#include "core/Db.h"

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

// A wait that ends only when the holder lets go.
constexpr int32_t kWaitForever = -1;

// The bookkeeping of one retry loop: the backoff, the failures counted
// against kRetryBudget and the deadline of a bounded wait.
class RetryState {
 public:
  // waitMs: how long a held lock is waited for; kWaitForever (any value
  // below 0) for no limit.
  explicit RetryState(int32_t waitMs = kWaitForever);
  // After a failed attempt: false when the caller must give up (the wait
  // for a held lock has passed its deadline, or kRetryBudget failures of
  // another kind have been counted); else waits and gives true.
  bool Again(bool held);

 private:
  Backoff backoff_;
  int32_t failures_ = 0;
  int64_t deadlineMs_ = -1;  // steady-clock milliseconds; -1 = none
};

// Repeats op until it gives DB_OK. A failure for which held(status) is true
// (another process holds what op needs) is waited out, without limit or up
// to waitMs; any other failure is tried kRetryBudget times in all. Returns
// op's last status.
template <typename Op, typename Held>
int32_t RetryWhileHeld(Op&& op, Held&& held, int32_t waitMs = kWaitForever) {
  RetryState state(waitMs);
  for (;;) {
    const int32_t status = op();
    if (status == DB_OK || !state.Again(held(status))) return status;
  }
}

// Repeats op while it fails, at most kRetryBudget times in all, and returns
// its last status: for transfers, size changes and releases that no lock
// of another process stands in the way of.
template <typename Op>
int32_t RetryBounded(Op&& op) {
  return RetryWhileHeld(op, [](int32_t) { return false; });
}

// Whether status, the result of a Lock, Read or Write of file, met a lock
// that another holder has, rather than a failure that only looks like one.
inline bool HeldElsewhere(const Tztdb& file, int32_t status) {
  return status == DB_RECORD_LOCKED && file.LastFailureWasLock();
}

// Takes the one-byte lock at offset, waiting while another holder has it
// (without limit, or up to waitMs). 0, or the last failure of Lock.
int32_t WaitLockByte(Tztdb* file, uint32_t offset, int32_t waitMs = kWaitForever);
// Releases the one-byte lock at offset, tried kRetryBudget times; -46 is
// final at once. 0, or the last failure of Unlock.
int32_t ReleaseLockByte(Tztdb* file, uint32_t offset);

// Takes the writers' lock of a record file (WRITERS_LOCK_OFFSET,
// core/Dbmain.h), waiting up to waitMs while another writer or a rebuild
// holds it. 0, or the last failure of LockFar.
int32_t WaitWritersLock(Tztdb* records, int32_t waitMs);

// The file's length, its query tried kRetryBudget times. 0, or -1.
int32_t FileLength(Tztdb* file, uint64_t* length);
// Grows the file with zeros or cuts it, tried kRetryBudget times. 0, or -3
// (at once for a length past MAX_FILE_LENGTH).
int32_t ResizeFile(Tztdb* file, uint64_t length);

// The header lock of a file for a scope: the destructor releases it when it
// is still held, so that no failure path leaves it behind.
// REQUIRES: file outlives the guard.
class HeaderLock {
 public:
  explicit HeaderLock(Tztdb* file) : file_(file) {}
  ~HeaderLock() { Release(); }
  HeaderLock(const HeaderLock&) = delete;
  HeaderLock& operator=(const HeaderLock&) = delete;

  // Waits while another holder has the lock. 0 or WaitLockByte's failure.
  int32_t Take();
  // 0 (also when not held), or -12 when the lock cannot be released.
  int32_t Release();

 private:
  Tztdb* file_;
  bool held_ = false;
};

}  // namespace zt
