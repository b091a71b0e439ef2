// Small ASCII text helpers shared by the gateways (header names, variable names).
#pragma once

#include <string>
#include <string_view>

namespace mw::gateway_text {

inline char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool SameAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

inline bool StartsWithAscii(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameAscii(text.substr(0, prefix.size()), prefix);
}

// Index of the first occurrence of `sub` (ASCII case ignored); npos when none or
// when `sub` is empty.
inline size_t FindAsciiNoCase(std::string_view text, std::string_view sub) {
  if (sub.empty() || sub.size() > text.size()) return std::string_view::npos;
  for (size_t i = 0; i + sub.size() <= text.size(); ++i) {
    if (SameAscii(text.substr(i, sub.size()), sub)) return i;
  }
  return std::string_view::npos;
}

inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Drops CR, LF, NUL and the other control characters but tab, so that text taken
// from a program or library can never split a response header or status line.
inline std::string StripControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) continue;
    out.push_back(c);
  }
  return out;
}

// A header field name: visible ASCII without blanks or colons, not empty.
inline bool IsHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == ':') return false;
  }
  return true;
}

}  // namespace mw::gateway_text
