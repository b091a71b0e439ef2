// Tests of date-time encoding, text forms, local/Unix/GMT conversions and the
// millisecond counter arithmetic.
#include "support/datetime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace mw {
namespace {

// Runs a test in a fixed zone with daylight saving time, restoring the old one.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    had_ = std::getenv("TZ") != nullptr;
    setenv("TZ", "Europe/Helsinki", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(EncodeTest, KnownDays) {
  EXPECT_EQ(EncodeDate(1899, 12, 30), 0);
  EXPECT_EQ(EncodeDate(1900, 1, 1), 2);
  EXPECT_EQ(EncodeDate(2024, 12, 9), 45635);
  EXPECT_EQ(EncodeDate(1899, 12, 29), -1);
  EXPECT_DOUBLE_EQ(EncodeTime(12, 0, 0), 0.5);
  EXPECT_DOUBLE_EQ(EncodeDateTime(2024, 12, 9, 12, 0, 0), 45635.5);
  // Before 1899-12-30 the whole days count back while the time still counts forward.
  EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 29, 6, 0, 0), -1.25);
}

TEST(EncodeTest, ImpossibleValues) {
  TDateTime out = 7;
  EXPECT_FALSE(TryEncodeDate(2023, 2, 29, out));
  EXPECT_TRUE(TryEncodeDate(2024, 2, 29, out));
  EXPECT_FALSE(TryEncodeDate(2024, 13, 1, out));
  EXPECT_FALSE(TryEncodeDate(0, 1, 1, out));
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, out));
  EXPECT_FALSE(TryEncodeTime(0, 60, 0, 0, out));
  EXPECT_FALSE(TryEncodeTime(0, 0, 0, 1000, out));
  EXPECT_EQ(EncodeDate(2023, 2, 29), 0);
}

TEST(DecodeTest, RoundTripAndWeekday) {
  const DateTimeParts p = DecodeDateTime(EncodeDateTime(2024, 12, 9, 23, 59, 58, 999));
  EXPECT_EQ(p.year, 2024);
  EXPECT_EQ(p.month, 12);
  EXPECT_EQ(p.day, 9);
  EXPECT_EQ(p.hour, 23);
  EXPECT_EQ(p.minute, 59);
  EXPECT_EQ(p.second, 58);
  EXPECT_EQ(p.millisecond, 999);
  EXPECT_EQ(p.day_of_week, 1);  // a Monday
  EXPECT_EQ(DecodeDateTime(0).day_of_week, 6);  // 1899-12-30, a Saturday
  // Rounded to the nearest millisecond: just before midnight becomes the next day.
  const DateTimeParts q = DecodeDateTime(EncodeDate(2024, 12, 9) + 0.99999999999);
  EXPECT_EQ(q.day, 10);
  EXPECT_EQ(q.hour, 0);
  const DateTimeParts n = DecodeDateTime(-1.25);
  EXPECT_EQ(n.day, 29);
  EXPECT_EQ(n.hour, 6);
}

TEST(TextFormTest, DateAndTimeTexts) {
  const TDateTime dt = EncodeDateTime(2024, 3, 7, 9, 5, 1);
  EXPECT_EQ(ShortDateText(dt), "2024-03-07");
  EXPECT_EQ(LongTimeText(dt), "09:05:01");
  EXPECT_EQ(DateTimeText(dt), "2024-03-07 09:05:01");
  EXPECT_EQ(DateTimeText(EncodeDate(2024, 3, 7)), "2024-03-07");  // midnight: date only
  EXPECT_EQ(DateTimeText(0), "1899-12-30");
  EXPECT_EQ(DdMmYyText(dt), "070324");
}

TEST(TextFormTest, TextsMatchTheirPrintfFormsOverTheWholeRange) {
  // Every width case: early and late years (five digits, before year 1), the
  // midnight rule with milliseconds, and times across the day.
  auto reference = [](TDateTime dt) {
    const DateTimeParts p = DecodeDateTime(dt);
    char date[48], time[48];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", p.year, p.month, p.day);
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", p.hour, p.minute, p.second);
    const bool with_time = p.hour || p.minute || p.second || p.millisecond;
    return std::vector<std::string>{date, time, with_time ? std::string(date) + " " + time : date};
  };
  std::vector<TDateTime> values = {0, -1, -0.25, 0.0000001, 1.5, -693593, -693594, -700000.75,
                                   2958465.999, 2958466.5, 2999999.25, -2999999.75,
                                   EncodeDateTime(2024, 3, 7, 0, 0, 0, 1)};
  for (double dt = -2900000; dt < 2900000; dt += 12345.678) values.push_back(dt);
  for (TDateTime dt : values) {
    const auto want = reference(dt);
    EXPECT_EQ(ShortDateText(dt), want[0]) << dt;
    EXPECT_EQ(LongTimeText(dt), want[1]) << dt;
    EXPECT_EQ(DateTimeText(dt), want[2]) << dt;
  }
}

TEST(TextFormTest, ParseDateTimeText) {
  struct Case {
    const char* text;
    bool ok;
    TDateTime value;
  };
  const Case cases[] = {
      {"2024-03-07", true, EncodeDate(2024, 3, 7)},
      {" 2024-03-07 09:05:01 ", true, EncodeDateTime(2024, 3, 7, 9, 5, 1)},
      {"2024-03-07 9:05", true, EncodeDateTime(2024, 3, 7, 9, 5, 0)},
      {"2024-3-7", true, EncodeDate(2024, 3, 7)},
      {"2024-02-30", false, 0},
      {"2024-03-07 25:00", false, 0},
      {"2024-03-07x", false, 0},
      {"07.03.2024", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    TDateTime v = -1;
    EXPECT_EQ(TryParseDateTimeText(c.text, v), c.ok) << c.text;
    EXPECT_DOUBLE_EQ(v, c.value) << c.text;
  }
  TDateTime v = 0;
  const TDateTime dt = EncodeDateTime(2001, 1, 2, 3, 4, 5);
  ASSERT_TRUE(TryParseDateTimeText(DateTimeText(dt), v));
  EXPECT_DOUBLE_EQ(v, dt);
}

TEST_F(ZoneTest, UnixConversionsFollowTheLocalZone) {
  // 2024-07-01 12:00:00 UTC is 15:00 summer time in Helsinki.
  const std::time_t summer = 1719835200;
  EXPECT_EQ(DateTimeText(UnixToDateTime(summer)), "2024-07-01 15:00:00");
  EXPECT_EQ(DateTimeToUnix(EncodeDateTime(2024, 7, 1, 15, 0, 0)), summer);
  // Winter: two hours ahead of UTC.
  const std::time_t winter = 1704110400;  // 2024-01-01 12:00:00 UTC
  EXPECT_EQ(DateTimeText(UnixToDateTime(winter)), "2024-01-01 14:00:00");
  // Milliseconds round to the nearest second.
  EXPECT_EQ(DateTimeToUnix(EncodeDateTime(2024, 7, 1, 15, 0, 0, 500)), summer + 1);
  struct timespec ts {summer, 250000000};
  EXPECT_EQ(DecodeDateTime(TimespecToDateTime(ts)).millisecond, 250);
}

TEST_F(ZoneTest, RepeatedConversionsFollowAZoneChange) {
  // The same local time converted again at once, in another zone, gives that
  // zone's answer, and the first zone's answer again when it comes back.
  const TDateTime local = EncodeDateTime(2024, 7, 1, 15, 0, 0);
  const std::time_t helsinki = 1719835200;  // 12:00 UTC
  for (int i = 0; i < 3; ++i) EXPECT_EQ(DateTimeToUnix(local), helsinki);
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(DateTimeToUnix(local), helsinki + 3 * 3600);
  EXPECT_EQ(HttpDateText(local), "Mon, 01 Jul 2024 15:00:00 GMT");
  setenv("TZ", "Europe/Helsinki", 1);
  tzset();
  EXPECT_EQ(DateTimeToUnix(local), helsinki);
  // A different local time in the same second is converted, not taken from before.
  EXPECT_EQ(DateTimeToUnix(EncodeDateTime(2024, 7, 1, 15, 0, 1)), helsinki + 1);
  EXPECT_EQ(DateTimeToUnix(EncodeDateTime(2024, 1, 1, 14, 0, 0)), 1704110400);
}

TEST_F(ZoneTest, ClockConversionsAgreeWithTheCLibraryAcrossZoneChanges) {
  // Second by second over both daylight saving changes of 2024 in Helsinki, and at
  // dates spread over the years: local time and HTTP date as the C library gives
  // them, also when the same minute is converted again.
  std::vector<std::time_t> times;
  for (std::time_t base : {std::time_t{1711846800}, std::time_t{1729990800}})  // 2024-03-31, 2024-10-27 01:00 UTC
    for (std::time_t t = base - 90; t <= base + 90; ++t) times.push_back(t);
  for (std::time_t t = 0; t < 4102444800; t += 7776011) times.push_back(t);  // 1970 to 2100, ~90 days apart
  times.push_back(951782400);  // 2000-02-29
  for (std::time_t t : times) {
    for (int again = 0; again < 2; ++again) {
      std::tm tm{};
      ASSERT_TRUE(localtime_r(&t, &tm));
      const DateTimeParts p = DecodeDateTime(UnixToDateTime(t, 0));
      EXPECT_EQ(p.year, tm.tm_year + 1900) << t;
      EXPECT_EQ(p.month, tm.tm_mon + 1) << t;
      EXPECT_EQ(p.day, tm.tm_mday) << t;
      EXPECT_EQ(p.hour * 3600 + p.minute * 60 + p.second, tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) << t;
      std::tm g{};
      ASSERT_TRUE(gmtime_r(&t, &g));
      char expected[64];
      std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &g);
      // The round trip through local time is ambiguous in the hour the clocks go back.
      std::tm back = tm;
      back.tm_isdst = -1;
      if (std::mktime(&back) != t) continue;
      EXPECT_EQ(HttpDateText(UnixToDateTime(t, 0)), expected) << t;
    }
  }
}

TEST_F(ZoneTest, HttpDateIsGmt) {
  EXPECT_EQ(HttpDateText(EncodeDateTime(1994, 11, 6, 10, 49, 37)),
            "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HttpDateText(EncodeDateTime(2024, 7, 1, 15, 0, 0)), "Mon, 01 Jul 2024 12:00:00 GMT");
  const std::string now = HttpDateNow();
  ASSERT_EQ(now.size(), 29u);
  EXPECT_EQ(now.substr(25), " GMT");
}

TEST_F(ZoneTest, NowAndToday) {
  const TDateTime before = UnixToDateTime(std::time(nullptr));
  const TDateTime now = Now();
  EXPECT_GE(now, before);
  EXPECT_LT(now - before, 1.0);  // within a day: the same clock, not a timing check
  EXPECT_EQ(Today(), static_cast<double>(static_cast<int64_t>(Today())));
  EXPECT_LE(Today(), now);
}

TEST(CounterTest, ElapsedWrapsAround) {
  EXPECT_EQ(ElapsedMs(100, 350), 250u);
  EXPECT_EQ(ElapsedMs(5, 5), 0u);
  // Wrapped past 2^32: the counter arithmetic the program was designed with.
  EXPECT_EQ(ElapsedMs(0xFFFFFFF0u, 0x10u), 0x1Fu);
  const uint32_t a = MillisecondTimer();
  const uint32_t b = MillisecondTimer();
  EXPECT_LT(ElapsedMs(a, b), 60000u);
}

}  // namespace
}  // namespace mw
