// Ban patterns and the parsed ban list.
#include "config/banlist.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace mw {

namespace {

// A part of a dotted address or pattern as a number (at most nine digits).
bool PartNumber(std::string_view s, int& out) {
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Four dotted parts; missing trailing parts repeat the last one, text after a fourth
// dot is not looked at.
std::array<std::string_view, 4> FourParts(std::string_view s) {
  std::array<std::string_view, 4> parts;
  size_t n = 0;
  size_t start = 0;
  while (n < 4) {
    const size_t dot = s.find('.', start);
    parts[n++] = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (; n < 4; ++n) parts[n] = parts[n - 1];
  return parts;
}

// The numbers of a dotted address; -1 for a part that is not a number.
std::array<int, 4> AddressNumbers(std::string_view address) {
  const auto parts = FourParts(address);
  std::array<int, 4> out;
  for (size_t i = 0; i < 4; ++i) {
    if (!PartNumber(parts[i], out[i])) out[i] = -1;
  }
  return out;
}

// Each pattern part as a range; a part that does not convert gives -1..-1.
void PatternRanges(std::string_view pattern, std::array<int, 4>& lo, std::array<int, 4>& hi) {
  const auto parts = FourParts(pattern);
  for (size_t i = 0; i < 4; ++i) {
    lo[i] = hi[i] = -1;
    const std::string_view part = parts[i];
    const size_t dash = part.find('-');
    if (dash == std::string_view::npos) {
      if (PartNumber(part, lo[i])) hi[i] = lo[i];
    } else if (!PartNumber(part.substr(0, dash), lo[i]) || !PartNumber(part.substr(dash + 1), hi[i])) {
      lo[i] = hi[i] = -1;
    }
  }
}

bool InRanges(const std::array<int, 4>& a, const std::array<int, 4>& lo, const std::array<int, 4>& hi) {
  for (size_t i = 0; i < 4; ++i) {
    if (a[i] < 0 || a[i] < lo[i] || a[i] > hi[i]) return false;
  }
  return true;
}

// The 16 bytes of an IPv6 address text, or of a dotted IPv4 address as IPv4-mapped.
bool Ipv6Bytes(std::string_view text, std::array<uint8_t, 16>& out) {
  const std::string t(text);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, t.c_str(), &a6) == 1) {
    std::memcpy(out.data(), a6.s6_addr, 16);
    return true;
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, t.c_str(), &v4) != 1) return false;
  out.fill(0);
  out[10] = 0xFF;
  out[11] = 0xFF;
  std::memcpy(out.data() + 12, &v4, 4);
  return true;
}

// An IPv6 pattern: an address, or an address with "/" and a prefix length. False for
// a pattern that can match nothing.
bool ParseIpv6Pattern(std::string_view pattern, std::array<uint8_t, 16>& bytes, int& bits) {
  bits = 128;
  const size_t slash = pattern.find('/');
  if (slash != std::string_view::npos) {
    const std::string_view n = pattern.substr(slash + 1);
    if (n.empty() || n.size() > 3) return false;
    bits = 0;
    for (char c : n) {
      if (c < '0' || c > '9') return false;
      bits = bits * 10 + (c - '0');
    }
    if (bits > 128) return false;
    pattern = pattern.substr(0, slash);
  }
  return Ipv6Bytes(pattern, bytes);
}

bool PrefixMatches(const std::array<uint8_t, 16>& p, const std::array<uint8_t, 16>& a, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((p[static_cast<size_t>(i)] & mask) != (a[static_cast<size_t>(i)] & mask)) return false;
  }
  return true;
}

}  // namespace

bool MatchBanPattern(std::string_view pattern, std::string_view address) {
  if (pattern.find(':') != std::string_view::npos) {
    std::array<uint8_t, 16> p{}, a{};
    int bits = 0;
    return ParseIpv6Pattern(pattern, p, bits) && Ipv6Bytes(address, a) && PrefixMatches(p, a, bits);
  }
  if (pattern.empty() || address.empty()) return false;
  std::array<int, 4> lo, hi;
  PatternRanges(pattern, lo, hi);
  return InRanges(AddressNumbers(address), lo, hi);
}

std::string_view BanPatternOf(std::string_view item) {
  const size_t bars = item.find("||");
  return bars == std::string_view::npos ? item : item.substr(0, bars);
}

BanList::BanList(std::string_view banned) {
  for (size_t from = 0, end; (end = banned.find(';', from)) != std::string_view::npos; from = end + 1) {
    const std::string_view pattern = BanPatternOf(banned.substr(from, end - from));
    if (pattern.find(':') != std::string_view::npos) {
      V6Item item;
      if (ParseIpv6Pattern(pattern, item.bytes, item.bits)) v6_.push_back(item);
    } else if (!pattern.empty()) {
      V4Item item;
      PatternRanges(pattern, item.lo, item.hi);
      // A part that matches nothing makes the whole item match nothing.
      bool possible = true;
      for (size_t i = 0; i < 4; ++i) possible = possible && item.lo[i] >= 0 && item.lo[i] <= item.hi[i];
      if (possible) v4_.push_back(item);
    }
  }
}

bool BanList::Matches(std::string_view address) const {
  if (address.empty()) return false;
  if (!v4_.empty()) {
    const std::array<int, 4> a = AddressNumbers(address);
    if (a[0] >= 0 && a[1] >= 0 && a[2] >= 0 && a[3] >= 0) {
      for (const V4Item& item : v4_) {
        if (InRanges(a, item.lo, item.hi)) return true;
      }
    }
  }
  if (!v6_.empty()) {
    std::array<uint8_t, 16> a{};
    if (Ipv6Bytes(address, a)) {
      for (const V6Item& item : v6_) {
        if (PrefixMatches(item.bytes, a, item.bits)) return true;
      }
    }
  }
  return false;
}

}  // namespace mw
