// Slowing down password guessing: failed logins counted per peer address, and a pause
// during which an address's login attempts are answered as failed without checking
// the credentials.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace mw {

// This many failed logins from one address within kLoginFailureWindowMs start a pause.
inline constexpr int kMaxLoginFailures = 5;
inline constexpr int64_t kLoginFailureWindowMs = 60000;
// How long an address's login attempts go unchecked once its pause has begun.
inline constexpr int64_t kLoginPauseMs = 60000;
// Most addresses remembered at once. At the cap, addresses with neither a recent
// failure nor a pause are forgotten (at most once a second); when none is, new
// addresses are not counted (each would need that many failures of its own anyway).
inline constexpr size_t kMaxLoginThrottleAddresses = 65536;

class LoginThrottle {
 public:
  LoginThrottle() = default;
  LoginThrottle(const LoginThrottle&) = delete;
  LoginThrottle& operator=(const LoginThrottle&) = delete;

  // Whether login attempts from `address` are paused at `now_ms` (monotonic).
  bool Paused(std::string_view address, int64_t now_ms);
  // Counts a failed check of credentials from `address`; true when this failure
  // begins a pause (the caller logs it once).
  bool RecordFailure(std::string_view address, int64_t now_ms);
  // Addresses remembered now.
  size_t Count() const;
  void Clear();

 private:
  struct Entry {
    int64_t failures[kMaxLoginFailures] = {};  // times of the latest failures, a ring
    int count = 0;                             // failures in the ring
    int next = 0;                              // where the next one goes
    int64_t paused_until = 0;
  };
  static bool Idle(const Entry& e, int64_t now_ms);
  void ForgetIdleLocked(int64_t now_ms);

  mutable std::mutex lock_;
  std::unordered_map<std::string, Entry> entries_;
  int64_t next_sweep_ms_ = 0;  // a full table is swept for idle addresses from then on
};

// The process-wide throttle of the login, password-change and login-cookie checks.
LoginThrottle& loginthrottle();
// Monotonic milliseconds, the clock of the throttle.
int64_t LoginThrottleClockMs();

}  // namespace mw
