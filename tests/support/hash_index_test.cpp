#include "support/hash_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>

namespace mw {
namespace {

TEST(HashKeyBytes, FoldsOnlyWhenAskedAndOnlyAsciiCapitals) {
  EXPECT_EQ(HashKeyBytes("AbC", true), HashKeyBytes("abc", true));
  EXPECT_NE(HashKeyBytes("AbC"), HashKeyBytes("abc"));
  EXPECT_NE(HashKeyBytes("\xC4", true), HashKeyBytes("\xE4", true));
  EXPECT_NE(HashKeyBytes("ab"), HashKeyBytes("ba"));
}

// Random inserts, look-ups and removals against a std::map model. The hash is
// taken from a narrow range on purpose, so that many keys share a hash and long
// probe runs form, wrap around the end of the slot array and are cut by removals
// (the backward shift must keep every remaining key reachable).
TEST(HashIndex, AgreesWithAMapUnderCollisionsGrowthAndShrinking) {
  std::mt19937_64 rng(7);
  for (uint64_t hash_range : {uint64_t{1}, uint64_t{5}, uint64_t{64}, uint64_t{1} << 40}) {
    HashIndex<int> index;
    std::map<int, uint64_t> model;  // key -> hash
    auto hash_of = [&](int key) { return (static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) % hash_range; };
    for (int step = 0; step < 20000; ++step) {
      const int key = static_cast<int>(rng() % 600);
      const uint64_t h = hash_of(key);
      const bool present = model.count(key) != 0;
      // Grow to a few hundred entries, then mostly remove, so that the table
      // shrinks again.
      const bool insert = step < 12000 ? rng() % 3 != 0 : rng() % 5 == 0;
      if (insert && !present) {
        index.Insert(h, key);
        model[key] = h;
      } else if (!insert) {
        EXPECT_EQ(index.EraseHandle(h, key), present) << key;
        model.erase(key);
      }
      ASSERT_EQ(index.size(), model.size());
      if (step % 97 == 0) {
        for (int k = 0; k < 600; ++k) {
          const int* found = index.Find(hash_of(k), [&](int other) { return other == k; });
          ASSERT_EQ(found != nullptr, model.count(k) != 0) << "range " << hash_range << " key " << k;
          if (found) {
            EXPECT_EQ(*found, k);
          }
        }
      }
    }
  }
}

TEST(HashIndex, EmptyAndClearedIndexesFindNothing) {
  HashIndex<std::string> index;
  auto any = [](const std::string&) { return true; };
  EXPECT_EQ(index.Find(1, any), nullptr);
  EXPECT_FALSE(index.Erase(1, any));
  for (int i = 0; i < 100; ++i) index.Insert(HashKeyBytes(std::to_string(i)), std::to_string(i));
  const std::string* found = index.Find(HashKeyBytes("42"), [](const std::string& s) { return s == "42"; });
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, "42");
  index.clear();
  EXPECT_TRUE(index.empty());
  EXPECT_EQ(index.Find(HashKeyBytes("42"), any), nullptr);
}

}  // namespace
}  // namespace mw
