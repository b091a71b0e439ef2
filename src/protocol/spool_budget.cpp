// The bytes of request bodies held at once, and the leases that hold them.
#include "protocol/spool_budget.h"

#include <sys/statvfs.h>

#include <algorithm>

namespace mw {

bool SpoolBudget::Lease::GrowTo(int64_t total) {
  if (total <= bytes_) return true;
  if (budget_ && !budget_->Take(total - bytes_)) return false;
  bytes_ = total;
  return true;
}

void SpoolBudget::Lease::Release() {
  if (budget_ && bytes_ > 0) budget_->Give(bytes_);
  bytes_ = 0;
}

bool SpoolBudget::Reserve(Lease& lease, int64_t bytes) {
  if (!lease.budget_) {
    lease.budget_ = this;
    lease.bytes_ = 0;
  }
  return lease.GrowTo(lease.bytes_ + std::max<int64_t>(bytes, 0));
}

int64_t SpoolBudget::LimitFor(int64_t free, int64_t held) const {
  // The free space counts as if no body were held, so that what the held bodies
  // take on the disk does not shrink the limit under them.
  if (free < 0) return cap_;
  return std::min(cap_, (free + held) / kHeldBodyFreeSpaceDivisor);
}

bool SpoolBudget::Take(int64_t more) {
  if (more <= 0) return true;
  const int64_t free = free_space_ ? free_space_() : -1;  // a system call: outside the lock
  std::lock_guard<std::mutex> g(mu_);
  if (more > LimitFor(free, held_) - held_) return false;
  held_ += more;
  return true;
}

void SpoolBudget::Give(int64_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  held_ -= bytes;
}

int64_t SpoolBudget::Held() const {
  std::lock_guard<std::mutex> g(mu_);
  return held_;
}

int64_t SpoolBudget::Limit() const {
  const int64_t free = free_space_ ? free_space_() : -1;
  std::lock_guard<std::mutex> g(mu_);
  return LimitFor(free, held_);
}

int64_t SpoolBudget::FreeSpaceOf(const std::string& folder) {
  struct statvfs st;
  if (::statvfs(folder.c_str(), &st) != 0) return -1;
  const unsigned long long bytes =
      static_cast<unsigned long long>(st.f_bavail) * static_cast<unsigned long long>(st.f_frsize);
  return static_cast<int64_t>(std::min<unsigned long long>(bytes, INT64_MAX));
}

}  // namespace mw
