// Tests of the login throttle: failures counted per address within a window, the pause
// they start, and the bound on remembered addresses.
#include "access/loginthrottle.h"

#include <gtest/gtest.h>

#include <string>

namespace mw {
namespace {

constexpr int64_t kStart = 1000000;

TEST(LoginThrottle, FiveFailuresWithinAMinutePauseTheAddressForAMinute) {
  struct Case {
    const char* what;
    int64_t gaps[6];  // ms between consecutive failures (the first from kStart)
    int failures;
    bool pause_begins_at_last;
  };
  const Case cases[] = {
      {"five at once", {0, 1, 1, 1, 1}, 5, true},
      {"four are not enough", {0, 1, 1, 1}, 4, false},
      {"spread just inside the window", {0, 14999, 15000, 15000, 15000}, 5, true},
      {"the first has left the window", {0, 15000, 15000, 15000, 15000}, 5, false},
      {"an old one does not count", {0, 60000, 1, 1, 1, 1}, 6, true},
  };
  for (const Case& c : cases) {
    LoginThrottle t;
    int64_t now = kStart;
    bool began = false;
    for (int i = 0; i < c.failures; ++i) {
      now += c.gaps[i];
      EXPECT_FALSE(t.Paused("1.1.1.1", now)) << c.what << " before failure " << i;
      began = t.RecordFailure("1.1.1.1", now);
      if (i + 1 < c.failures) {
        EXPECT_FALSE(began) << c.what << " at failure " << i;
      }
    }
    EXPECT_EQ(began, c.pause_begins_at_last) << c.what;
    EXPECT_EQ(t.Paused("1.1.1.1", now), c.pause_begins_at_last) << c.what;
    EXPECT_FALSE(t.Paused("2.2.2.2", now)) << c.what;
  }
}

TEST(LoginThrottle, ThePauseEndsAfterAMinuteAndCountingStartsAfresh) {
  LoginThrottle t;
  for (int i = 0; i < kMaxLoginFailures; ++i) t.RecordFailure("a", kStart + i);
  const int64_t began = kStart + kMaxLoginFailures - 1;
  EXPECT_TRUE(t.Paused("a", began + kLoginPauseMs - 1));
  // Failures reported while paused are not counted and begin nothing.
  EXPECT_FALSE(t.RecordFailure("a", began + 10));
  EXPECT_FALSE(t.Paused("a", began + kLoginPauseMs));
  for (int i = 0; i < kMaxLoginFailures - 1; ++i) {
    EXPECT_FALSE(t.RecordFailure("a", began + kLoginPauseMs + i));
  }
  EXPECT_TRUE(t.RecordFailure("a", began + kLoginPauseMs + 10));
}

TEST(LoginThrottle, RemembersABoundedNumberOfAddresses) {
  LoginThrottle t;
  int64_t now = kStart;
  for (size_t i = 0; i < kMaxLoginThrottleAddresses; ++i) t.RecordFailure(std::to_string(i), now);
  EXPECT_EQ(t.Count(), kMaxLoginThrottleAddresses);
  // Full, every address recent: a new one is not counted.
  t.RecordFailure("new", now + 1);
  EXPECT_EQ(t.Count(), kMaxLoginThrottleAddresses);
  // Once the others are idle, a full table forgets them for the new one.
  now += kLoginFailureWindowMs;
  for (int i = 0; i < kMaxLoginFailures; ++i) t.RecordFailure("new", now + i);
  EXPECT_EQ(t.Count(), 1u);
  EXPECT_TRUE(t.Paused("new", now + kMaxLoginFailures));
}

}  // namespace
}  // namespace mw
