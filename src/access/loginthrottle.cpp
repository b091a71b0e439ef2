// The login throttle: failure rings per address and the pauses they start.
#include "access/loginthrottle.h"

#include "support/datetime.h"

namespace mw {

bool LoginThrottle::Idle(const Entry& e, int64_t now_ms) {
  if (e.paused_until > now_ms) return false;
  for (int i = 0; i < e.count; ++i) {
    if (now_ms - e.failures[i] < kLoginFailureWindowMs) return false;
  }
  return true;
}

void LoginThrottle::ForgetIdleLocked(int64_t now_ms) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = Idle(it->second, now_ms) ? entries_.erase(it) : std::next(it);
  }
}

bool LoginThrottle::Paused(std::string_view address, int64_t now_ms) {
  std::lock_guard<std::mutex> g(lock_);
  const auto it = entries_.find(std::string(address));
  return it != entries_.end() && it->second.paused_until > now_ms;
}

bool LoginThrottle::RecordFailure(std::string_view address, int64_t now_ms) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = entries_.find(std::string(address));
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxLoginThrottleAddresses) {
      // The sweep walks every address: at most once a second, so a flood of new
      // addresses at the cap costs one walk a second, not one per failure.
      if (now_ms < next_sweep_ms_) return false;
      next_sweep_ms_ = now_ms + 1000;
      ForgetIdleLocked(now_ms);
      if (entries_.size() >= kMaxLoginThrottleAddresses) return false;
    }
    it = entries_.emplace(std::string(address), Entry()).first;
  }
  Entry& e = it->second;
  if (e.paused_until > now_ms) return false;  // a paused address is not checked at all
  e.failures[e.next] = now_ms;
  e.next = (e.next + 1) % kMaxLoginFailures;
  if (e.count < kMaxLoginFailures) ++e.count;
  int recent = 0;
  for (int i = 0; i < e.count; ++i) {
    if (now_ms - e.failures[i] < kLoginFailureWindowMs) ++recent;
  }
  if (recent < kMaxLoginFailures) return false;
  e.paused_until = now_ms + kLoginPauseMs;
  e.count = 0;
  e.next = 0;
  return true;
}

size_t LoginThrottle::Count() const {
  std::lock_guard<std::mutex> g(lock_);
  return entries_.size();
}

void LoginThrottle::Clear() {
  std::lock_guard<std::mutex> g(lock_);
  entries_.clear();
}

LoginThrottle& loginthrottle() {
  static LoginThrottle instance;
  return instance;
}

int64_t LoginThrottleClockMs() { return MonotonicMs(); }

}  // namespace mw
