// Tests of the Range header decisions and the If-Range condition.
#include "protocol/ranges.h"

#include <gtest/gtest.h>

namespace mw {
namespace {

using Kind = RangeDecision::Kind;

// Tests Range header values against a file size, checking the decision kind and, for a partial
// answer, the first and last byte, both inclusive. A single range is clamped to the file. A start
// at or past the end, a suffix of zero, or any range on an empty file is unsatisfiable. Several
// ranges, reversed bounds, bad syntax, another unit, or a number too large to hold fall back to
// the whole file.
TEST(DecideRange, Table) {
  struct Case {
    const char* header;
    int64_t size;
    Kind kind;
    int64_t first, last;
  };
  const Case cases[] = {
      {"bytes=0-99", 1000, Kind::kPartial, 0, 99},
      {"bytes=100-", 1000, Kind::kPartial, 100, 999},
      {"bytes=-100", 1000, Kind::kPartial, 900, 999},
      {"bytes=-5000", 1000, Kind::kPartial, 0, 999},  // more than the file: all of it
      {"bytes=990-2000", 1000, Kind::kPartial, 990, 999},
      {"bytes=999-999", 1000, Kind::kPartial, 999, 999},
      {"Bytes = 5-6", 1000, Kind::kPartial, 5, 6},
      {"bytes=5-6,", 1000, Kind::kPartial, 5, 6},
      {"bytes=1000-", 1000, Kind::kUnsatisfiable, 0, -1},
      {"bytes=1000-1001", 1000, Kind::kUnsatisfiable, 0, -1},
      {"bytes=-0", 1000, Kind::kUnsatisfiable, 0, -1},
      {"bytes=0-0", 0, Kind::kUnsatisfiable, 0, -1},
      {"bytes=-1", 0, Kind::kUnsatisfiable, 0, -1},
      {"bytes=0-1,5-6", 1000, Kind::kWhole, 0, -1},
      {"bytes=6-5", 1000, Kind::kWhole, 0, -1},
      {"bytes=a-b", 1000, Kind::kWhole, 0, -1},
      {"bytes=+1-2", 1000, Kind::kWhole, 0, -1},
      {"bytes=5", 1000, Kind::kWhole, 0, -1},
      {"bytes=", 1000, Kind::kWhole, 0, -1},
      {"bytes=-", 1000, Kind::kWhole, 0, -1},
      {"items=0-5", 1000, Kind::kWhole, 0, -1},
      {"0-5", 1000, Kind::kWhole, 0, -1},
      {"", 1000, Kind::kWhole, 0, -1},
      {"bytes=99999999999999999999-", 1000, Kind::kWhole, 0, -1},
  };
  for (const Case& c : cases) {
    const RangeDecision d = DecideRange(c.header, c.size);
    EXPECT_EQ(d.kind, c.kind) << c.header;
    // First and last are compared only for kPartial answers, since the other kinds carry no range.
    if (c.kind == Kind::kPartial) {
      EXPECT_EQ(d.first, c.first) << c.header;
      EXPECT_EQ(d.last, c.last) << c.header;
    }
  }
  RangeDecision d = DecideRange("bytes=10-19", 100);
  // Length is last - first + 1, so bytes 10 through 19 are 10 bytes.
  EXPECT_EQ(d.Length(), 10);
  EXPECT_EQ(ContentRangeText(d, 100), "bytes 10-19/100");
  // An unsatisfiable range gets the star form, which carries only the total size.
  EXPECT_EQ(ContentRangeText(DecideRange("bytes=200-", 100), 100), "bytes */100");
}

// If-Range holds only when it is absent or is a date exactly equal to the file's modification
// time. Entity tags never hold, and a date one second off fails.
TEST(IfRange, OnlyTheFilesOwnDateHolds) {
  // 1700000000 is Tue, 14 Nov 2023 22:13:20 GMT.
  EXPECT_TRUE(IfRangeHolds("", 1700000000, false));
  EXPECT_TRUE(IfRangeHolds("Tue, 14 Nov 2023 22:13:20 GMT", 1700000000, true));
  EXPECT_FALSE(IfRangeHolds("Tue, 14 Nov 2023 22:13:19 GMT", 1700000000, true));
  EXPECT_FALSE(IfRangeHolds("\"etag\"", 1700000000, true));
  EXPECT_FALSE(IfRangeHolds("W/\"etag\"", 1700000000, true));
  // With the third argument true, an empty value fails even though it holds when that argument is
  // false.
  EXPECT_FALSE(IfRangeHolds("", 1700000000, true));
  // A modification time of zero fails even against the same date text that matched above.
  EXPECT_FALSE(IfRangeHolds("Tue, 14 Nov 2023 22:13:20 GMT", 0, true));
}

}  // namespace
}  // namespace mw
