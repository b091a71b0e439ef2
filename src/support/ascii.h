// ASCII text helpers for protocol names (header and method names, INI keys, schemes):
// case is folded for A-Z only.
#pragma once

#include <string_view>

namespace mw {

inline char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Equality ignoring the case of A-Z.
inline bool SameAsciiText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

inline bool StartsWithAsciiNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameAsciiText(text.substr(0, prefix.size()), prefix);
}

// Index of the first occurrence of `sub` ignoring the case of A-Z; npos when none or
// when `sub` is empty.
inline size_t FindAsciiNoCase(std::string_view text, std::string_view sub) {
  if (sub.empty() || sub.size() > text.size()) return std::string_view::npos;
  for (size_t i = 0; i + sub.size() <= text.size(); ++i) {
    if (SameAsciiText(text.substr(i, sub.size()), sub)) return i;
  }
  return std::string_view::npos;
}

// Without leading and trailing blanks and tabs.
inline std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace mw
