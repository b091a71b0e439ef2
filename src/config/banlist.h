// The ban list: address patterns matched against a peer address, and the parsed form
// of the `banned` setting that every connection is checked against. The list is
// parsed once when the setting changes; a check then reads the address once and
// compares numbers, however long the items' notes are.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mw {

// Address-pattern matching of one ban item's pattern: four dotted parts, each "n" or
// "a-b"; missing trailing parts repeat the last one; non-numbers never match. A
// pattern holding ":" is an IPv6 address ("2001:db8::7", any spelling of it) or a
// prefix ("2001:db8::/32"); it matches the IPv6 text of an address, a dotted IPv4
// address being compared as its IPv4-mapped form ("::ffff:10.0.0.0/104").
bool MatchBanPattern(std::string_view pattern, std::string_view address);

// The pattern of a ban item: the text before its first "||" (the whole item without).
std::string_view BanPatternOf(std::string_view item);

class BanList {
 public:
  BanList() = default;
  // Parses the `banned` setting: items each ended by ";" (a last piece without one is
  // no item), each a pattern, "||", notes and "||".
  explicit BanList(std::string_view banned);
  // Whether an item matches `address`; the same answer as MatchBanPattern over every
  // item's pattern.
  bool Matches(std::string_view address) const;
  size_t size() const { return v4_.size() + v6_.size(); }

 private:
  struct V4Item {
    std::array<int, 4> lo, hi;  // each part's range; a part that matches nothing is -1..-1
  };
  struct V6Item {
    std::array<uint8_t, 16> bytes;
    int bits;
  };
  std::vector<V4Item> v4_;
  std::vector<V6Item> v6_;
};

}  // namespace mw
