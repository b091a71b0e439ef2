// Tests of the parsed ban list: the same answers as the pattern matcher for every
// pattern and address, item boundaries, and a long list.
#include "config/banlist.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace mw {
namespace {

// The patterns include odd and ill-formed ones (empty, extra parts, bad prefix lengths, a zone
// suffix), so the parsed list must also reject them exactly as the matcher does.
const std::vector<std::string> kPatterns = {
    "192.168.1.10-20", "10.*.*.*", "10.0.0", "127.0.0-255", "1.2.3.4", "1.2.3.4.5", "1", "1-3",
    "9-1.0.0.0", "000001.2.3.4", "1234567890.1.1.1", "", ".", "1..2.3", "::1", "2001:db8::7",
    "2001:db8::/32", "2001:db8::/129", "2001:db8::/x", "::ffff:10.0.0.0/104", "::/0",
    "fe80::1%eth0", "1.2.3.4/8",
};
const std::vector<std::string> kAddresses = {
    "192.168.1.15", "192.168.1.21", "10.1.2.3", "10.0.0.0", "10.0.0.1", "127.0.0.77", "1.2.3.4",
    "1.1.1.1", "2.2.2.2", "3.3.3.3", "1.2.3.4.5", "1.2.3", "", "::1", "2001:0db8:0:0:0:0:0:7",
    "2001:db8::8", "2001:db8:ffff::1", "2001:db9::1", "11.1.2.3", "garbage", "0.0.0.0",
};

TEST(BanList, AgreesWithThePatternMatcher) {
  for (const std::string& pattern : kPatterns) {
    // Each pattern becomes one item whose notes hold a ";" between the "||" markers; the notes
    // must not split the item or change its answer.
    const BanList one(pattern + "||notes; with more||;");
    for (const std::string& address : kAddresses) {
      EXPECT_EQ(one.Matches(address), MatchBanPattern(pattern, address))
          << pattern << " vs " << address;
    }
  }
  // All items together: a match of any one.
  std::string banned;
  for (const std::string& pattern : kPatterns) banned += pattern + "||x||;";
  const BanList all(banned);
  for (const std::string& address : kAddresses) {
    bool any = false;
    // The expected answer for the combined list is the OR of every single pattern's answer.
    for (const std::string& pattern : kPatterns) any = any || MatchBanPattern(pattern, address);
    EXPECT_EQ(all.Matches(address), any) << address;
  }
  // Random dotted patterns and addresses.
  std::mt19937 rng(7);
  // Parts are single numbers, ranges (possibly reversed, such as "3-1"), "*" or empty. Values stay
  // within 0-3 so that patterns and addresses often coincide.
  auto part = [&] {
    switch (rng() % 6) {
      case 0: return std::to_string(rng() % 4);
      case 1: return std::to_string(rng() % 4) + "-" + std::to_string(rng() % 4);
      case 2: return std::string("*");
      case 3: return std::string();
      default: return std::to_string(rng() % 3);
    }
  };
  for (int i = 0; i < 20000; ++i) {
    std::string pattern = part(), address = std::to_string(rng() % 4);
    // Patterns get one to four parts and addresses one to five, so mismatched part counts are
    // covered as well.
    for (unsigned n = rng() % 4; n > 0; --n) pattern += "." + part();
    for (unsigned n = rng() % 5; n > 0; --n) address += "." + std::to_string(rng() % 4);
    EXPECT_EQ(BanList(pattern + ";").Matches(address), MatchBanPattern(pattern, address))
        << pattern << " vs " << address;
  }
}

TEST(BanList, ItemsEndWithTheirSeparator) {
  EXPECT_FALSE(BanList("1.1.1.1").Matches("1.1.1.1"));  // no ";": no item
  EXPECT_TRUE(BanList("2.2.2.2;1.1.1.1||a;b||;").Matches("1.1.1.1"));
  // The notes never add a pattern, whatever they hold.
  EXPECT_FALSE(BanList("1.1.1.1||Autoban: File not found /3.3.3.3||;").Matches("3.3.3.3"));
  // Four items end in ";" here; only two of them count toward the size.
  EXPECT_EQ(BanList("1.1.1.1||a||;10.*.*.*;;::1;").size(), 2u);  // items that match nothing go
}

TEST(BanList, ALongListMatchesItsItems) {
  std::string banned;
  const std::string notes(200, 'n');
  for (int i = 0; i < 1000; ++i) {
    banned += "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1||" + notes + "||;";
  }
  const BanList list(banned);
  EXPECT_EQ(list.size(), 1000u);
  EXPECT_TRUE(list.Matches("10.3.249.1"));
  EXPECT_TRUE(list.Matches("10.0.0.1"));
  EXPECT_FALSE(list.Matches("10.4.0.1"));
  EXPECT_FALSE(list.Matches("10.0.0.2"));
}

}  // namespace
}  // namespace mw
