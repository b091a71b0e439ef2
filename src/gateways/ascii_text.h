// Small ASCII text helpers shared by the gateways (header names, variable names).
#pragma once

#include <string>
#include <string_view>

#include "support/ascii.h"

namespace mw::gateway_text {

using mw::AsciiLower;
using mw::FindAsciiNoCase;
using mw::TrimBlanks;
inline bool SameAscii(std::string_view a, std::string_view b) { return SameAsciiText(a, b); }
inline bool StartsWithAscii(std::string_view text, std::string_view prefix) {
  return StartsWithAsciiNoCase(text, prefix);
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
