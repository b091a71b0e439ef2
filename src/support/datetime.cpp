// Date-time arithmetic on days since 1899-12-30 (local time), conversions to and
// from Unix time through the C library's local zone, and the fixed text forms.
#include "support/datetime.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "support/strings.h"

namespace mw {

namespace {

constexpr int64_t kMsPerDay = 86400000;

// Days from 1970-01-01 of a proleptic Gregorian date (valid for every year).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

const int64_t kEpochOffset = DaysFromCivil(1899, 12, 30);  // 1899-12-30 from 1970-01-01

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Whole days and milliseconds of the day of a date-time. A negative date-time
// counts its whole days backwards while its fraction is still the time of day.
void SplitDateTime(TDateTime dt, int64_t& days, int64_t& ms_of_day) {
  if (!std::isfinite(dt) || std::fabs(dt) > 3.0e6) dt = 0;  // far beyond year 9999
  if (dt >= 0) {
    const int64_t ms = std::llround(dt * kMsPerDay);
    days = ms / kMsPerDay;
    ms_of_day = ms % kMsPerDay;
  } else {
    days = static_cast<int64_t>(std::trunc(dt));
    ms_of_day = std::llround(-(dt - static_cast<double>(days)) * kMsPerDay);
    if (ms_of_day >= kMsPerDay) {
      days -= 1;
      ms_of_day = 0;
    }
  }
}

TDateTime FromTm(const std::tm& tm, int millisecond) {
  return EncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        tm.tm_sec > 59 ? 59 : tm.tm_sec, millisecond);
}

std::string Pad2(int v) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%02d", v);
  return buf;
}

// Writes v with at least `width` digits, as "%0<width>d" would, for 0 <= v < 10^width;
// false (nothing written) otherwise.
bool PutDigits(char*& out, int v, int width) {
  int limit = 1;
  for (int i = 0; i < width; ++i) limit *= 10;
  if (v < 0 || v >= limit) return false;
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out += width;
  return true;
}

// "yyyy-mm-dd", and with the time " hh:nn:ss", written without printf for the
// dates that have these widths (listings write thousands of them).
bool PutDate(char*& out, const DateTimeParts& p) {
  char* o = out;
  if (!PutDigits(o, p.year, 4)) return false;
  *o++ = '-';
  if (!PutDigits(o, p.month, 2)) return false;
  *o++ = '-';
  if (!PutDigits(o, p.day, 2)) return false;
  out = o;
  return true;
}

bool PutTime(char*& out, const DateTimeParts& p) {
  char* o = out;
  if (!PutDigits(o, p.hour, 2)) return false;
  *o++ = ':';
  if (!PutDigits(o, p.minute, 2)) return false;
  *o++ = ':';
  if (!PutDigits(o, p.second, 2)) return false;
  out = o;
  return true;
}

// The C library's zone as tzset() last set it up: its names and offsets. Conversions
// kept per thread are valid only while it stays the same; localtime_r sees a new TZ
// value only after tzset() (mktime calls it), which renews all of these.
struct ZoneIdentity {
  const char* names[2] = {nullptr, nullptr};
  long zone = 0;
  int dst = 0;
  static ZoneIdentity Current() { return ZoneIdentity{{tzname[0], tzname[1]}, timezone, daylight}; }
  bool operator==(const ZoneIdentity& o) const {
    return names[0] == o.names[0] && names[1] == o.names[1] && zone == o.zone && dst == o.dst;
  }
};

}  // namespace

bool TryEncodeDate(int year, int month, int day, TDateTime& out) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month)) {
    return false;
  }
  out = static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month),
                                          static_cast<unsigned>(day)) -
                            kEpochOffset);
  return true;
}

bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime& out) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      millisecond < 0 || millisecond > 999) {
    return false;
  }
  const int64_t ms = ((static_cast<int64_t>(hour) * 60 + minute) * 60 + second) * 1000 + millisecond;
  out = static_cast<double>(ms) / kMsPerDay;
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime d = 0;
  return TryEncodeDate(year, month, day, d) ? d : 0;
}

TDateTime EncodeTime(int hour, int minute, int second, int millisecond) {
  TDateTime t = 0;
  return TryEncodeTime(hour, minute, second, millisecond, t) ? t : 0;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                         int millisecond) {
  TDateTime d, t;
  if (!TryEncodeDate(year, month, day, d) || !TryEncodeTime(hour, minute, second, millisecond, t)) {
    return 0;
  }
  return d < 0 ? d - t : d + t;
}

DateTimeParts DecodeDateTime(TDateTime dt) {
  int64_t days, ms;
  SplitDateTime(dt, days, ms);
  DateTimeParts p{};
  CivilFromDays(days + kEpochOffset, p.year, p.month, p.day);
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.millisecond = static_cast<int>(ms % 1000);
  // 1899-12-30 was a Saturday.
  p.day_of_week = static_cast<int>(((days + 6) % 7 + 7) % 7);
  return p;
}

TDateTime UnixToDateTime(std::time_t t, int millisecond) {
  // The zone's offset from UTC is asked of the C library once per minute per thread
  // and zone: localtime_r takes a process-wide lock and walks the zone's rules, and
  // every answer converts the clock several times. Offsets change only on whole
  // minutes (from 1973 on, before which some zones still had offsets with seconds),
  // so the minute's offset holds for each of its seconds.
  constexpr std::time_t kWholeMinuteOffsetsFrom = 94694400;  // 1973-01-01 UTC
  struct ZoneOffset {
    int64_t minute = -1;
    long offset = 0;
    ZoneIdentity zone;
  };
  // Two minutes are kept: an answer converts both the clock and a file's time.
  thread_local ZoneOffset cached[2];
  thread_local int newest = 0;
  const int64_t minute = static_cast<int64_t>(t) / 60;
  const ZoneIdentity zone = ZoneIdentity::Current();
  const ZoneOffset* hit = nullptr;
  if (t >= kWholeMinuteOffsetsFrom) {
    for (const ZoneOffset& c : cached) {
      if (c.minute == minute && c.zone == zone) {
        hit = &c;
        break;
      }
    }
  }
  long offset;
  if (hit) {
    offset = hit->offset;
  } else {
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return 0;
    if (t < kWholeMinuteOffsetsFrom) return FromTm(tm, millisecond);
    offset = tm.tm_gmtoff;
    newest ^= 1;
    cached[newest] = ZoneOffset{minute, offset, ZoneIdentity::Current()};
  }
  const int64_t local = static_cast<int64_t>(t) + offset;
  int year, month, day;
  CivilFromDays(local / 86400, year, month, day);
  const int64_t second_of_day = local % 86400;
  return EncodeDateTime(year, month, day, static_cast<int>(second_of_day / 3600),
                        static_cast<int>(second_of_day / 60 % 60), static_cast<int>(second_of_day % 60),
                        millisecond);
}

std::time_t DateTimeToUnix(TDateTime dt) {
  const DateTimeParts p = DecodeDateTime(dt);
  // mktime walks the zone's rules under a process-wide lock. Every answer sends the
  // same date lines (a file's time, the clock) over and over, so each thread keeps
  // its last two conversions for the zone (ZoneIdentity) and for
  // the clock's current minute, after which they are made again.
  struct LastConversion {
    int64_t clock_minute = -1;
    int fields[6] = {};  // year, month, day, hour, minute, second
    ZoneIdentity zone;
    std::time_t result = 0;
  };
  thread_local LastConversion last[2];
  thread_local int newest = 0;
  const int64_t clock_minute = static_cast<int64_t>(std::time(nullptr)) / 60;
  const int fields[6] = {p.year, p.month, p.day, p.hour, p.minute, p.second};
  const ZoneIdentity zone = ZoneIdentity::Current();
  for (const LastConversion& c : last) {
    if (c.clock_minute == clock_minute && std::equal(fields, fields + 6, c.fields) && c.zone == zone) {
      return c.result + (p.millisecond >= 500 ? 1 : 0);
    }
  }
  std::tm tm{};
  tm.tm_year = p.year - 1900;
  tm.tm_mon = p.month - 1;
  tm.tm_mday = p.day;
  tm.tm_hour = p.hour;
  tm.tm_min = p.minute;
  tm.tm_sec = p.second;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  newest ^= 1;
  LastConversion& c = last[newest];
  c.clock_minute = clock_minute;
  std::copy(fields, fields + 6, c.fields);
  c.zone = ZoneIdentity::Current();  // mktime read TZ again (tzset): the zone now in use
  c.result = t;
  if (p.millisecond >= 500) ++t;
  return t;
}

TDateTime TimespecToDateTime(const struct timespec& ts) {
  return UnixToDateTime(ts.tv_sec, static_cast<int>(ts.tv_nsec / 1000000));
}

TDateTime Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return TimespecToDateTime(ts);
}

TDateTime Today() { return std::floor(Now()); }

std::string ShortDateText(TDateTime dt) {
  const DateTimeParts p = DecodeDateTime(dt);
  char buf[32];
  char* end = buf;
  if (PutDate(end, p)) return std::string(buf, end);
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d", p.year, p.month, p.day);
  return buf;
}

std::string LongTimeText(TDateTime dt) {
  const DateTimeParts p = DecodeDateTime(dt);
  char buf[16];
  char* end = buf;
  if (PutTime(end, p)) return std::string(buf, end);
  return Pad2(p.hour) + ":" + Pad2(p.minute) + ":" + Pad2(p.second);
}

void AppendDateTimeText(std::string& out, TDateTime dt) {
  const DateTimeParts p = DecodeDateTime(dt);
  const bool with_time = p.hour != 0 || p.minute != 0 || p.second != 0 || p.millisecond != 0;
  char buf[32];
  char* end = buf;
  if (PutDate(end, p)) {
    if (!with_time) {
      out.append(buf, end);
      return;
    }
    *end++ = ' ';
    if (PutTime(end, p)) {
      out.append(buf, end);
      return;
    }
  }
  out += ShortDateText(dt);
  if (with_time) {
    out += ' ';
    out += LongTimeText(dt);
  }
}

std::string DateTimeText(TDateTime dt) {
  std::string text;
  AppendDateTimeText(text, dt);
  return text;
}

bool TryParseDateTimeText(std::string_view text, TDateTime& out) {
  out = 0;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  size_t pos = 0;
  // Reads between min and max digits.
  auto number = [&](size_t min_digits, size_t max_digits, int& value) {
    size_t start = pos;
    value = 0;
    while (pos < text.size() && pos - start < max_digits && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + (text[pos] - '0');
      ++pos;
    }
    return pos - start >= min_digits;
  };
  auto expect = [&](char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  int year, month, day, hour = 0, minute = 0, second = 0;
  if (!number(4, 4, year) || !expect('-') || !number(1, 2, month) || !expect('-') ||
      !number(1, 2, day)) {
    return false;
  }
  if (pos < text.size()) {
    if (!expect(' ')) return false;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (!number(1, 2, hour) || !expect(':') || !number(2, 2, minute)) return false;
    if (pos < text.size() && (!expect(':') || !number(2, 2, second))) return false;
    if (pos != text.size()) return false;
  }
  TDateTime d, t;
  if (!TryEncodeDate(year, month, day, d) || !TryEncodeTime(hour, minute, second, 0, t)) {
    return false;
  }
  out = d < 0 ? d - t : d + t;
  return true;
}

std::string HttpDateOfUnix(std::time_t t) {
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // Every answer carries one or more of these; written by hand, as printf costs
  // several times more than the rest of the header together.
  const int64_t secs = static_cast<int64_t>(t);
  int64_t days = secs / 86400;
  int64_t rest = secs % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int year, month, day;
  CivilFromDays(days, year, month, day);
  if (year < 0 || year > 9999) return "";
  const int weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  char buf[32];
  char* o = buf;
  o = std::copy_n(kDays + 3 * weekday, 3, o);
  *o++ = ',';
  *o++ = ' ';
  PutDigits(o, day, 2);
  *o++ = ' ';
  o = std::copy_n(kMonths + 3 * (month - 1), 3, o);
  *o++ = ' ';
  PutDigits(o, year, 4);
  *o++ = ' ';
  PutDigits(o, static_cast<int>(rest / 3600), 2);
  *o++ = ':';
  PutDigits(o, static_cast<int>(rest / 60 % 60), 2);
  *o++ = ':';
  PutDigits(o, static_cast<int>(rest % 60), 2);
  o = std::copy_n(" GMT", 4, o);
  return std::string(buf, o);
}

std::string HttpDateText(TDateTime local) { return HttpDateOfUnix(DateTimeToUnix(local)); }

// Straight from the clock: no round trip through local time, which is ambiguous in
// the hour when daylight saving time ends.
std::string HttpDateNow() { return HttpDateOfUnix(std::time(nullptr)); }

std::string DdMmYyText(TDateTime dt) {
  const DateTimeParts p = DecodeDateTime(dt);
  return Pad2(p.day) + Pad2(p.month) + Pad2(p.year % 100);
}

int64_t MonotonicMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint32_t MillisecondTimer() { return static_cast<uint32_t>(MonotonicMs()); }

uint32_t ElapsedMs(uint32_t start, uint32_t now) {
  if (now >= start) return now - start;
  return now - start - 1;  // wrapped: the counter passed 2^32 in between
}

}  // namespace mw
