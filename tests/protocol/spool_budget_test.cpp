// The spool budget: leases within the limit, the free-space part, growth of a lease,
// and the bytes given back when a lease ends.
#include "protocol/spool_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace mw {
namespace {

TEST(SpoolBudget, LeasesFitUnderTheCapAndGiveTheirBytesBack) {
  SpoolBudget budget(100);
  {
    SpoolBudget::Lease a, b, c;
    EXPECT_TRUE(budget.Reserve(a, 60));
    EXPECT_FALSE(budget.Reserve(b, 41));  // would pass the cap: nothing taken
    EXPECT_EQ(b.bytes(), 0);
    EXPECT_TRUE(budget.Reserve(b, 40));
    EXPECT_EQ(budget.Held(), 100);
    EXPECT_TRUE(budget.Reserve(c, 0));
    EXPECT_FALSE(c.GrowTo(1));
    SpoolBudget::Lease moved = std::move(a);  // a moved lease keeps its bytes
    EXPECT_EQ(budget.Held(), 100);
    moved.Release();
    EXPECT_EQ(budget.Held(), 40);
    EXPECT_TRUE(c.GrowTo(60));
    EXPECT_TRUE(c.GrowTo(10));  // never shrinks
    EXPECT_EQ(c.bytes(), 60);
  }
  EXPECT_EQ(budget.Held(), 0);
}

TEST(SpoolBudget, TheLimitIsAQuarterOfTheFreeSpaceCountedWithoutTheHeldBodies) {
  int64_t free = 4000;
  SpoolBudget budget(1000, [&] { return free; });
  EXPECT_EQ(budget.Limit(), 1000);
  SpoolBudget::Lease first, second;
  ASSERT_TRUE(budget.Reserve(first, 500));
  free -= 500;  // the first body went to the disk: the limit stays (3500 + 500) / 4
  EXPECT_EQ(budget.Limit(), 1000);
  EXPECT_FALSE(budget.Reserve(second, 501));
  EXPECT_TRUE(budget.Reserve(second, 500));
  second.Release();
  free = 1500;  // something else filled the disk: (1500 + 500) / 4 = 500 held at most
  EXPECT_EQ(budget.Limit(), 500);
  EXPECT_FALSE(budget.Reserve(second, 1));
  first.Release();
  free = 1 << 30;  // plenty of room: the cap counts
  EXPECT_EQ(budget.Limit(), 1000);
  free = -1;  // unknown: the cap alone
  EXPECT_TRUE(budget.Reserve(second, 1000));
  EXPECT_FALSE(first.GrowTo(1));
}

TEST(SpoolBudget, FreeSpaceOfAFolder) {
  EXPECT_GT(SpoolBudget::FreeSpaceOf("/"), 0);
  EXPECT_EQ(SpoolBudget::FreeSpaceOf("/no/such/folder/here"), -1);
}

}  // namespace
}  // namespace mw
