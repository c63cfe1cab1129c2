/*
 * Counts bytes in use against a fixed limit under one mutex. Takers sleep until enough comes back
 * or the budget closes, and a lease turns each new size into a take or a give of the difference.
 */
#include "Budget.h"

#include <algorithm>

namespace zt::server {

bool BufferBudget::Take(size_t n, Deadline deadline) {
  if (n > limit_) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  // The subtraction cannot wrap, because used_ never passes limit_.
  if (!freed_.wait_until(lock, deadline, [&] { return closed_ || limit_ - used_ >= n; }) ||
      closed_) {
    return false;
  }
  used_ += n;
  peak_ = std::max(peak_, used_);
  return true;
}

void BufferBudget::Give(size_t n) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    used_ -= std::min(n, used_);
  }
  freed_.notify_all();
}

void BufferBudget::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  freed_.notify_all();
}

size_t BufferBudget::InUse() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return used_;
}

size_t BufferBudget::Peak() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return peak_;
}

bool BudgetLease::Hold(size_t n, BufferBudget::Deadline deadline) {
  // Growing from 100 to 160 takes only 60.
  if (n < held_) {
    budget_.Give(held_ - n);
  } else if (n > held_ && !budget_.Take(n - held_, deadline)) {
    return false;
  }
  held_ = n;
  return true;
}

}  // namespace zt::server
