// Text, list, number and encoding routines: Nordic case folding, searching,
// separated lists, number formatting with the decimal comma, HTTP dates, Base64,
// the two-sided wildcard matcher and text decoding (UTF-8, UTF-16, Windows-1252).
#include "support/strings.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "support/datetime.h"
#include "support/paths.h"

namespace mw {

namespace {

// UTF-8 of the four Nordic capitals and their small letters share the lead byte
// 0xC3; the second byte differs by 0x20.
constexpr unsigned char kNordicLead = 0xC3;
bool IsNordicUpperTail(unsigned char c) {
  return c == 0x84 || c == 0x85 || c == 0x96 || c == 0x9C;  // Ä Å Ö Ü
}
bool IsNordicLowerTail(unsigned char c) {
  return c == 0xA4 || c == 0xA5 || c == 0xB6 || c == 0xBC;  // ä å ö ü
}

// The byte at i of LowerCaseNordic(s), without building the folded copy.
unsigned char FoldedAt(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
  if (i > 0 && static_cast<unsigned char>(s[i - 1]) == kNordicLead && IsNordicUpperTail(c))
    return static_cast<unsigned char>(c + 0x20);
  return c;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Length of the UTF-8 sequence starting at s[i] when it is well formed, else 0.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  size_t len;
  uint32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return len;
}


// Start of the character that ends the text (a whole UTF-8 sequence when the
// text ends with one, else the last byte).
size_t LastCharStart(std::string_view s) {
  if (s.empty()) return 0;
  size_t i = s.size() - 1;
  size_t back = 0;
  while (i > 0 && back < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  if (Utf8SequenceLength(s, i) == s.size() - i) return i;
  return s.size() - 1;
}

// Replaces the ASCII decimal point written by the number formatters by a comma.
std::string WithComma(std::string s) {
  std::replace(s.begin(), s.end(), '.', ',');
  return s;
}

std::string FormatFixedDot(double value, int decimals) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, decimals);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Windows-1252 code points of the bytes 0x80..0x9F; the five unassigned bytes map
// to the C1 control of the same number, as the Windows conversion does.
constexpr std::array<uint16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Code points of a text; a byte that starts no well-formed sequence stands for
// itself above the Unicode range, so it equals only the same byte.
std::u32string CodePoints(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t len = Utf8SequenceLength(s, i);
    if (len == 0) {
      out += static_cast<char32_t>(0x110000 + static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    const auto b0 = static_cast<unsigned char>(s[i]);
    uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += static_cast<char32_t>(cp);
    i += len;
  }
  return out;
}

// Reads an unsigned decimal field of ParseHttpDate: leading blanks allowed, then
// one or more digits and nothing else.
bool ReadDateField(std::string_view s, int& out) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  if (s.empty()) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

size_t PosFrom(std::string_view sub, std::string_view text, bool ignore_case, size_t start) {
  if (sub.empty()) return 0;
  size_t from = start < 2 ? 0 : start - 1;
  if (from >= text.size()) return 0;
  size_t found;
  if (ignore_case) {
    // Folding keeps byte lengths, so positions in the folded text are positions in
    // the original; the bytes are folded as they are compared.
    found = std::string_view::npos;
    const unsigned char first = FoldedAt(sub, 0);
    for (size_t at = from; at + sub.size() <= text.size(); ++at) {
      if (FoldedAt(text, at) != first) continue;
      size_t k = 1;
      while (k < sub.size() && FoldedAt(text, at + k) == FoldedAt(sub, k)) ++k;
      if (k == sub.size()) {
        found = at;
        break;
      }
    }
  } else {
    found = text.find(sub, from);
  }
  return found == std::string_view::npos ? 0 : found + 1;
}

void ReplaceAllText(std::string& text, std::string_view old_text, std::string_view new_text,
                    bool ignore_case) {
  if (old_text.empty() || old_text == new_text) return;
  std::string folded_text;
  std::string folded_old;
  if (ignore_case) {
    folded_text = LowerCaseNordic(text);
    folded_old = LowerCaseNordic(old_text);
  }
  const std::string_view hay = ignore_case ? std::string_view(folded_text) : std::string_view(text);
  const std::string_view needle = ignore_case ? std::string_view(folded_old) : old_text;
  std::string out;
  size_t pos = 0;
  bool any = false;
  while (true) {
    size_t found = hay.find(needle, pos);
    if (found == std::string_view::npos) break;
    any = true;
    out.append(text, pos, found - pos);
    out.append(new_text);
    pos = found + needle.size();
  }
  if (!any) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

std::string LowerCaseNordic(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c + 32);
    } else if (c == kNordicLead && i + 1 < out.size() &&
               IsNordicUpperTail(static_cast<unsigned char>(out[i + 1]))) {
      out[i + 1] = static_cast<char>(static_cast<unsigned char>(out[i + 1]) + 0x20);
      ++i;
    }
  }
  return out;
}

std::string UpperCaseNordic(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c >= 'a' && c <= 'z') {
      out[i] = static_cast<char>(c - 32);
    } else if (c == kNordicLead && i + 1 < out.size() &&
               IsNordicLowerTail(static_cast<unsigned char>(out[i + 1]))) {
      out[i + 1] = static_cast<char>(static_cast<unsigned char>(out[i + 1]) - 0x20);
      ++i;
    }
  }
  return out;
}

bool SameTextNordic(std::string_view a, std::string_view b, bool ignore_case) {
  if (!ignore_case) return a == b;
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldedAt(a, i) != FoldedAt(b, i)) return false;
  return true;
}

BracketedText FindBracketedText(std::string_view text, size_t start, std::string_view open,
                                std::string_view close) {
  BracketedText result;
  if (open.empty() || close.empty()) return result;
  const size_t open_pos = PosFrom(open, text, false, start);
  if (open_pos == 0) return result;
  const size_t inner = open_pos - 1 + open.size();  // 0-based first inner byte
  size_t i = inner;
  int depth = 1;
  size_t end = std::string_view::npos;  // 0-based position of the balancing close
  while (i < text.size()) {
    if (text.compare(i, open.size(), open) == 0) {
      ++depth;
      i += open.size();
    } else if (text.compare(i, close.size(), close) == 0) {
      if (--depth == 0) {
        end = i;
        break;
      }
      i += close.size();
    } else {
      ++i;
    }
  }
  if (end == std::string_view::npos) {
    // Unterminated: the text's last character stands in for the close.
    if (text.empty()) return result;
    end = LastCharStart(text);
    if (end < inner) return result;
  }
  result.inner = std::string(text.substr(inner, end - inner));
  result.start = inner + 1;
  result.length = end - inner;
  return result;
}

void SplitText(std::string_view text, StringList& list, char separator) {
  list.clear();
  size_t pos = 0;
  while (true) {
    size_t found = text.find(separator, pos);
    if (found == std::string_view::npos) break;
    list.emplace_back(text.substr(pos, found - pos));
    pos = found + 1;
  }
}

StringList SplitText(std::string_view text, char separator) {
  StringList list;
  SplitText(text, list, separator);
  return list;
}

std::string JoinText(const StringList& list, char separator) {
  std::string out;
  for (const auto& item : list) {
    out += item;
    out += separator;
  }
  return out;
}

std::string AddTrailingBackslash(std::string_view path) {
  std::string out(path);
  if (!out.empty() && out.back() != kPathDelim) out += kPathDelim;
  return out;
}

std::string ShortenOneLine(std::string_view text, size_t maximum, std::string_view cr_replacement,
                           std::string_view lf_replacement) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\r') {
      out += cr_replacement;
    } else if (c == '\n') {
      out += lf_replacement;
    } else {
      out += c;
    }
  }
  if (maximum < 4) return out;
  // Lengths count characters (code points), so a cut never splits one.
  size_t chars = 0;
  size_t cut = std::string::npos;
  size_t i = 0;
  while (i < out.size()) {
    if (chars == maximum - 2) cut = i;
    size_t len = Utf8SequenceLength(out, i);
    i += len == 0 ? 1 : len;
    ++chars;
  }
  if (chars <= maximum) return out;
  out.resize(cut);
  out += "..";
  return out;
}

std::string IntToStrPadded(int digits, int64_t value) {
  char buf[64];
  if (digits < 1) {
    std::snprintf(buf, sizeof(buf), "%lld", static_cast<long long>(value));
  } else {
    std::snprintf(buf, sizeof(buf), "%.*lld", std::min(digits, 40), static_cast<long long>(value));
  }
  return buf;
}

std::string FormatByteSize(int64_t bytes) {
  constexpr int64_t kGb = 1073741824;
  constexpr int64_t kMb = 1048576;
  constexpr int64_t kKb = 1024;
  if (bytes / kGb > 0) return FormatFixed(static_cast<double>(bytes) / kGb, 2) + " GB";
  if (bytes / kMb > 0) return FormatFixed(static_cast<double>(bytes) / kMb, 2) + " MB";
  if (bytes / kKb > 0) return FormatFixed(static_cast<double>(bytes) / kKb, 2) + " KB";
  return std::to_string(bytes) + " Byte(s)";
}

void AppendByteSize(std::string& out, int64_t bytes) {
  if (bytes >= 1024) {
    out += FormatByteSize(bytes);
    return;
  }
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, bytes);
  out.append(digits, r.ptr);
  out += " Byte(s)";
}

std::string FormatDuration(double days) {
  if (!std::isfinite(days)) return "0:00:00";
  // The fraction of a second is cut (0.9996 s is 0:00:00). Only the rounding noise of
  // a difference of two date-times (around a microsecond for dates of this century)
  // is allowed for, so that 3 s computed as such a difference stays 3 s.
  constexpr double kNoiseSeconds = 1e-5;
  const double seconds = days * 86400.0;
  if (std::fabs(seconds) > 9.0e15) return "0:00:00";
  const double whole = seconds >= 0 ? std::floor(seconds + kNoiseSeconds)
                                    : -std::floor(-seconds + kNoiseSeconds);
  int64_t total = static_cast<int64_t>(whole);
  std::string sign;
  if (total < 0) {
    sign = "-";
    total = -total;
  }
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%s%lld:%02d:%02d", sign.c_str(),
                static_cast<long long>(total / 3600), static_cast<int>(total / 60 % 60),
                static_cast<int>(total % 60));
  return buf;
}

std::string FloatToText(double value) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::general, 15);
  if (r.ec != std::errc()) return "0";
  return WithComma(std::string(buf, r.ptr));
}

std::string FormatFixed(double value, int decimals) {
  if (decimals < 0) decimals = 0;
  if (decimals > 30) decimals = 30;
  std::string s = FormatFixedDot(value, decimals);
  // A value that rounds to zero is written without a sign.
  if (!s.empty() && s.front() == '-' && s.find_first_not_of("-0.") == std::string::npos) {
    s.erase(0, 1);
  }
  return WithComma(std::move(s));
}

bool TryTextToFloat(std::string_view text, double& out) {
  std::string_view t = TrimBlanks(text);
  if (t.empty()) return false;
  std::string s;
  s.reserve(t.size());
  size_t i = 0;
  if (t[0] == '+' || t[0] == '-') {
    if (t[0] == '-') s += '-';
    i = 1;
  }
  bool digits = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c >= '0' && c <= '9') {
      digits = true;
      s += c;
    } else if (c == ',') {
      s += '.';
    } else if (c == 'e' || c == 'E' || c == '+' || c == '-') {
      s += c;
    } else {
      return false;  // "." and every other character are not part of a number
    }
  }
  if (!digits) return false;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  out = v;
  return true;
}

bool TryTextToInt64(std::string_view text, int64_t& out) {
  std::string_view t = TrimBlanks(text);
  if (t.empty()) return false;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t[0] < '0' || t[0] > '9') return false;
  uint64_t magnitude = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), magnitude, 10);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
  if (negative) {
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    out = magnitude == static_cast<uint64_t>(INT64_MAX) + 1
              ? INT64_MIN
              : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(magnitude);
  }
  return true;
}

bool TryTextToIntSetting(std::string_view text, int32_t& out) {
  std::string_view t = TrimBlanks(text);
  if (t.empty()) return false;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  if (t.size() >= 1 && t[0] == '$') {
    base = 16;
    t.remove_prefix(1);
  } else if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= '0' && c <= '9') ||
              (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!ok) return false;
  }
  uint64_t magnitude = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), magnitude, base);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
  int64_t value;
  if (base == 16) {
    // Hexadecimal covers the 32 bits: $FFFFFFFF is -1.
    if (magnitude > 0xFFFFFFFFull) return false;
    value = static_cast<int32_t>(static_cast<uint32_t>(magnitude));
  } else {
    if (magnitude > 0x80000000ull) return false;
    value = static_cast<int64_t>(magnitude);
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  out = static_cast<int32_t>(value);
  return true;
}

double ParseHttpDate(std::string_view text) {
  if (text.empty()) return 0;
  auto field = [&](size_t pos1, size_t len) {
    return pos1 - 1 < text.size() ? text.substr(pos1 - 1, len) : std::string_view();
  };
  int day, year, hour, minute, second;
  if (!ReadDateField(field(6, 2), day) || !ReadDateField(field(13, 4), year) ||
      !ReadDateField(field(18, 2), hour) || !ReadDateField(field(21, 2), minute) ||
      !ReadDateField(field(24, 2), second)) {
    return 0;
  }
  static constexpr std::array<std::string_view, 11> kMonths = {
      "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string_view month_name = field(9, 3);
  int month = 1;
  for (size_t k = 0; k < kMonths.size(); ++k) {
    if (month_name == kMonths[k]) month = static_cast<int>(k) + 2;
  }
  TDateTime date, time;
  if (!TryEncodeDate(year, month, day, date) || !TryEncodeTime(hour, minute, second, 0, time)) {
    return 0;
  }
  return date + time;
}

std::string Base64EncodeNoPad(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kBase64Alphabet[(acc >> bits) & 0x3F];
    }
  }
  if (bits > 0) out += kBase64Alphabet[(acc << (6 - bits)) & 0x3F];
  return out;
}

std::string Base64DecodeText(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = Base64Value(c);
    if (v < 0) break;
    acc = ((acc << 6) | static_cast<uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// The matcher walks both texts together: "?" on either side takes one character
// of each; "*" in `a` tries every rest of `b` (and the reverse); plain characters
// must be equal; at the end, left-over "*" match nothing. The outcome from a pair
// of positions (i, j) depends on those positions only, so it is computed once per
// pair, bottom-up, with running ORs standing in for the "try every rest" loops:
// O(n * m) time instead of the exponential plain recursion.
bool MatchWildcards(std::string_view a_text, std::string_view b_text, bool ignore_case) {
  const std::u32string a = CodePoints(ignore_case ? UpperCaseNordic(a_text) : std::string(a_text));
  const std::u32string b = CodePoints(ignore_case ? UpperCaseNordic(b_text) : std::string(b_text));
  const size_t n = a.size();
  const size_t m = b.size();

  const bool stars = a.find(U'*') != std::u32string::npos || b.find(U'*') != std::u32string::npos;
  if (!stars) {
    if (n != m) return false;
    for (size_t k = 0; k < n; ++k) {
      if (a[k] != b[k] && a[k] != U'?' && b[k] != U'?') return false;
    }
    return true;
  }
  if (n > kMaxWildcardChars || m > kMaxWildcardChars) return false;

  const size_t w = m + 1;
  // match[i][j]: outcome from (i, j). row_or[i][j]: OR of match[i][k], j <= k < m.
  // col_or[i][j]: OR of match[k][j], i <= k < n.
  std::vector<uint8_t> match((n + 1) * w), row_or((n + 2) * (w + 1)), col_or((n + 2) * w);
  auto M = [&](size_t i, size_t j) -> uint8_t& { return match[i * w + j]; };
  auto R = [&](size_t i, size_t j) -> uint8_t& { return row_or[i * (w + 1) + j]; };
  auto C = [&](size_t i, size_t j) -> uint8_t& { return col_or[i * w + j]; };

  // Rest of a text is only stars from each position on.
  std::vector<uint8_t> a_stars(n + 1), b_stars(m + 1);
  a_stars[n] = 1;
  for (size_t i = n; i-- > 0;) a_stars[i] = a_stars[i + 1] && a[i] == U'*';
  b_stars[m] = 1;
  for (size_t j = m; j-- > 0;) b_stars[j] = b_stars[j + 1] && b[j] == U'*';

  for (size_t i = n + 1; i-- > 0;) {
    for (size_t j = m + 1; j-- > 0;) {
      uint8_t v;
      if (i == n) {
        v = b_stars[j];
      } else if (j == m) {
        v = a_stars[i];
      } else if (a[i] == U'?' || b[j] == U'?') {
        v = M(i + 1, j + 1);
      } else if (a[i] == U'*') {
        v = (i + 1 == n) ? 1 : R(i + 1, j);
      } else if (b[j] == U'*') {
        v = (j + 1 == m) ? 1 : C(i, j + 1);
      } else {
        v = a[i] == b[j] ? M(i + 1, j + 1) : 0;
      }
      M(i, j) = v;
      R(i, j) = (j < m) ? static_cast<uint8_t>(v | R(i, j + 1)) : 0;
      C(i, j) = (i < n) ? static_cast<uint8_t>(v | C(i + 1, j)) : 0;
    }
  }
  return M(0, 0) != 0;
}

std::string Cp1252ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0xA0) {
      AppendUtf8(out, kCp1252High[c - 0x80]);
    } else {
      AppendUtf8(out, c);
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // Plain ASCII, the bulk of pages and data files, eight bytes at a time.
    uint64_t word;
    while (i + sizeof word <= bytes.size()) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if (word & 0x8080808080808080ull) break;
      i += sizeof word;
    }
    if (i >= bytes.size()) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len = Utf8SequenceLength(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

namespace {

// Valid UTF-8 lines as they are, every other line as Windows-1252: one stray byte
// of an older installation's code page garbles its own line only. Line ends (CR and
// LF, which no UTF-8 sequence contains) are copied unchanged.
std::string DecodeLineByLine(std::string_view bytes) {
  if (IsValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view line = bytes.substr(start, end - start);
    if (IsValidUtf8(line)) {
      out.append(line);
    } else {
      out.append(Cp1252ToUtf8(line));
    }
    start = bytes.find_first_not_of("\r\n", end);
    if (start == std::string_view::npos) start = bytes.size();
    out.append(bytes.substr(end, start - end));
  }
  return out;
}

}  // namespace

std::string DecodeTextBytes(std::string_view bytes) {
  auto starts = [&](std::string_view bom) { return bytes.substr(0, bom.size()) == bom; };
  if (starts("\xEF\xBB\xBF")) return DecodeLineByLine(bytes.substr(3));
  const bool le = starts("\xFF\xFE");
  const bool be = starts("\xFE\xFF");
  if (le || be) {
    std::string out;
    std::string_view rest = bytes.substr(2);
    const size_t units = rest.size() / 2;  // an odd final byte is dropped
    auto unit = [&](size_t k) -> uint32_t {
      const auto lo = static_cast<unsigned char>(rest[2 * k + (le ? 0 : 1)]);
      const auto hi = static_cast<unsigned char>(rest[2 * k + (le ? 1 : 0)]);
      return static_cast<uint32_t>(hi) << 8 | lo;
    };
    for (size_t k = 0; k < units; ++k) {
      uint32_t u = unit(k);
      if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
        uint32_t u2 = unit(k + 1);
        if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
          AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (u2 - 0xDC00));
          ++k;
          continue;
        }
      }
      if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;  // unpaired surrogate
      AppendUtf8(out, u);
    }
    return out;
  }
  return DecodeLineByLine(bytes);
}

StringList SplitLines(std::string_view text) {
  StringList lines;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
    ++i;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

void AppendHtmlEscaped(std::string& out, std::string_view text, bool bar_as_reference) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '|':
        if (bar_as_reference) {
          out += "&#124;";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendHtmlEscaped(out, text);
  return out;
}

void AppendUrlEncodedPath(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      const char escaped[3] = {'%', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escaped, 3);
    }
  }
}

std::string UrlEncodePath(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendUrlEncodedPath(out, text);
  return out;
}

std::string_view Utf8Prefix(std::string_view text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) belong to the character before them.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == max_chars) {
      return text.substr(0, i);
    }
  }
  return text;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string BlankControlCharacters(std::string_view text, bool keep_tab) {
  auto is_control = [keep_tab](unsigned char c) { return (c < 0x20 && !(keep_tab && c == '\t')) || c == 0x7f; };
  // Most texts hold nothing to replace: they are copied whole.
  size_t first = 0;
  while (first < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[first]);
    if (is_control(c) || c == 0xC2) break;
    ++first;
  }
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, first));
  for (size_t i = first; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (is_control(c)) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += ' ';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace mw
