// The memory dbsrv may spend on message and reply buffers, across every
// connection. A connection takes bytes from the budget before it allocates a
// buffer and gives them back when the buffer is gone, so that no number of
// clients, however they behave, can make the server hold more than the
// budget in such buffers.
//
// Ownership: the server owns one BufferBudget; each connection owns its
// BudgetLeases, which must not outlive the budget.
// Thread safety: BufferBudget may be used from every thread at once; a
// BudgetLease belongs to one connection's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace zt::server {

class BufferBudget {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  explicit BufferBudget(size_t limit) : limit_(limit) {}
  BufferBudget(const BufferBudget&) = delete;
  BufferBudget& operator=(const BufferBudget&) = delete;

  // Takes n bytes, waiting while others hold too much. False, taking
  // nothing, when the deadline passes first or the budget is closed, or at
  // once when n alone is more than the whole budget.
  bool Take(size_t n, Deadline deadline);
  void Give(size_t n);
  // Wakes every waiter and fails every Take from now on: the server stops.
  void Close();

  size_t limit() const { return limit_; }
  size_t InUse() const;
  // The most ever in use at once.
  size_t Peak() const;

 private:
  const size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  size_t used_ = 0;
  size_t peak_ = 0;
  bool closed_ = false;
};

// The bytes one buffer of a connection holds; gives them back when it ends.
class BudgetLease {
 public:
  explicit BudgetLease(BufferBudget& budget) : budget_(budget) {}
  ~BudgetLease() { Hold(0, {}); }
  BudgetLease(const BudgetLease&) = delete;
  BudgetLease& operator=(const BudgetLease&) = delete;

  // Makes the lease exactly n bytes: gives back at once, or takes the
  // difference by the deadline. False (the lease unchanged) when the
  // difference cannot be had.
  bool Hold(size_t n, BufferBudget::Deadline deadline);
  size_t held() const { return held_; }

 private:
  BufferBudget& budget_;
  size_t held_ = 0;
};

}  // namespace zt::server
