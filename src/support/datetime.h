// Date-time values: days since 1899-12-30 as a double, the fraction being the time
// of day, in local time (the C library's time zone, TZ honoured). Text forms use
// "yyyy-mm-dd" for dates and "hh:nn:ss" (24-hour) for times, never the locale.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace mw {

using TDateTime = double;

// Current local date-time, millisecond resolution.
TDateTime Now();
// Today's local date at midnight.
TDateTime Today();

// The Encode functions give 0 for an impossible date or time; the Try forms say so.
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeTime(int hour, int minute, int second, int millisecond = 0);
bool TryEncodeDate(int year, int month, int day, TDateTime& out);
bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime& out);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond = 0);
struct DateTimeParts {
  int year, month, day, hour, minute, second, millisecond;
  int day_of_week;  // 0 = Sunday
};
// Splits a date-time; the time part is rounded to the nearest millisecond.
DateTimeParts DecodeDateTime(TDateTime dt);

// Conversions between Unix time and local date-times (through the local zone).
TDateTime UnixToDateTime(std::time_t t, int millisecond = 0);
// Unix time (seconds, rounded to the nearest second) of a local date-time.
std::time_t DateTimeToUnix(TDateTime dt);
// Local date-time of a POSIX timespec (file times).
TDateTime TimespecToDateTime(const struct timespec& ts);

// "yyyy-mm-dd" (the short date format).
std::string ShortDateText(TDateTime dt);
// "hh:nn:ss" (the long time format).
std::string LongTimeText(TDateTime dt);
// Short date, and when the time of day is not exactly midnight, a blank and the long
// time ("date-time text").
std::string DateTimeText(TDateTime dt);
// The same text appended to `out`, without a string of its own.
void AppendDateTimeText(std::string& out, TDateTime dt);
// Reads "yyyy-mm-dd" optionally followed by a blank and "hh:nn[:ss]"; surrounding
// blanks are ignored. False (and 0) when the text is not such a date.
bool TryParseDateTimeText(std::string_view text, TDateTime& out);

// RFC 1123 date in GMT of a local date-time: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDateText(TDateTime local);
// The same of the current moment.
std::string HttpDateNow();
// RFC 1123 date of a Unix time, exact in every hour of the year (no local time).
std::string HttpDateOfUnix(std::time_t t);

// "ddmmyy" of a date-time (daily log file names).
std::string DdMmYyText(TDateTime dt);

// Milliseconds from a monotonic clock (time-outs and deadlines).
int64_t MonotonicMs();
// Milliseconds from a monotonic clock, low 32 bits (the millisecond counter).
uint32_t MillisecondTimer();
// Elapsed milliseconds between two counter readings, wrap-around aware: now - start
// when now >= start, else now - start - 1 (mod 2^32).
uint32_t ElapsedMs(uint32_t start, uint32_t now);

}  // namespace mw
