// Tests of the autoban miss table.
#include "access/autoban.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace mw {
namespace {

// One minute in TDateTime units, where a whole day is 1.0; the linear model below turns a stamp
// difference into minutes by multiplying it by 1440.
constexpr double kMinute = 1.0 / 1440.0;

// Each recordmiss without a stamp adds one record for its address, and missrecordcount sums over
// all addresses, here 4 + 3 = 7.
TEST(AutoBan, MissesAreCountedPerAddress) {
  TAutoBanRecord a;
  EXPECT_EQ(a.countmisses("1.1.1.1"), 0);
  for (int i = 0; i < 3; ++i) {
    a.recordmiss("1.1.1.1");
    a.recordmiss("2.2.2.2");
  }
  a.recordmiss("1.1.1.1");
  EXPECT_EQ(a.countmisses("1.1.1.1"), 4);
  EXPECT_EQ(a.countmisses("2.2.2.2"), 3);
  EXPECT_EQ(a.countmisses("1.1.1.10"), 0);  // exact addresses only
  EXPECT_EQ(a.missrecordcount(), 7);
}

TEST(AutoBan, PurgeByAge) {
  TAutoBanRecord a;
  a.purgemisses(1);  // empty: nothing happens
  const TDateTime now = 45000.5;
  // The records of one address are stamped out of time order on purpose: "old" gets a
  // five-minute-old and a thirty-second-old miss.
  a.recordmiss("old", now - 5 * kMinute);
  a.recordmiss("young", now - 2 * kMinute);
  a.recordmiss("old", now - 30.0 / 86400);
  a.recordmiss("young", now);
  a.purgemisses(3, now);  // nothing older than three minutes but the first
  EXPECT_EQ(a.countmisses("old"), 1);
  EXPECT_EQ(a.countmisses("young"), 2);
  // Now the two-minute-old "young" miss is past the one-minute limit, while the thirty-second-old
  // "old" one stays.
  a.purgemisses(1, now);
  EXPECT_EQ(a.countmisses("old"), 1);
  EXPECT_EQ(a.countmisses("young"), 1);
  EXPECT_EQ(a.missrecordcount(), 2);
  a.purgemisses(0, now);  // 0 minutes: everything goes
  EXPECT_EQ(a.missrecordcount(), 0);
  EXPECT_EQ(a.countmisses("young"), 0);
}

TEST(AutoBan, PurgeIsExactWhenTheClockWentBack) {
  TAutoBanRecord a;
  const TDateTime now = 45000.5;
  // Because the stamps are out of time order, a purge cannot stop at the first young record: of
  // the three "x" misses only the one-minute-old one is within five minutes.
  a.recordmiss("x", now - 1 * kMinute);
  a.recordmiss("x", now - 10 * kMinute);  // stamped after the clock was set back
  a.recordmiss("y", now + 10 * kMinute);  // a future stamp has no age yet: it stays
  a.recordmiss("x", now - 20 * kMinute);
  a.purgemisses(5, now);
  EXPECT_EQ(a.countmisses("x"), 1);
  EXPECT_EQ(a.countmisses("y"), 1);
  a.recordmiss("x", now);
  // Fourteen minutes on, the formerly one-minute-old miss is fifteen minutes old and the fresh one
  // fourteen, so both go; "y" is now four minutes old and stays.
  a.purgemisses(5, now + 14 * kMinute);
  EXPECT_EQ(a.countmisses("x"), 0);
  EXPECT_EQ(a.countmisses("y"), 1);
}

// The per-address counts must always equal a count over all records.
TEST(AutoBan, CountsAgreeWithALinearModel) {
  struct Miss {
    std::string addr;
    TDateTime stamp;
  };
  std::vector<Miss> model;
  TAutoBanRecord a;
  std::mt19937 rng(7);
  TDateTime now = 45000;
  for (int step = 0; step < 20000; ++step) {
    // Of twenty outcomes sixteen record a miss, three purge and one checks a count, so records
    // pile up between purges.
    const unsigned op = rng() % 20;
    if (op < 16) {
      const std::string addr = "10.0.0." + std::to_string(rng() % 40);
      // Mostly forward in time, now and then a step back.
      now += (rng() % 10 == 0 ? -0.5 : 0.2) * kMinute;
      model.push_back({addr, now});
      a.recordmiss(addr, now);
    } else if (op < 19) {
      const int minutes = static_cast<int>(rng() % 4);
      const TDateTime at = now + (rng() % 3) * kMinute;
      if (minutes == 0) {
        model.clear();
      } else {
        // The model drops a miss only when its age in minutes is strictly above the limit; a limit
        // of 0 clears everything, as purgemisses(0) does in PurgeByAge.
        std::erase_if(model, [&](const Miss& m) { return (at - m.stamp) * 1440.0 > minutes; });
      }
      a.purgemisses(minutes, at);
    } else {
      const std::string addr = "10.0.0." + std::to_string(rng() % 40);
      int expected = 0;
      for (const Miss& m : model) expected += m.addr == addr;
      ASSERT_EQ(a.countmisses(addr), expected) << step;
    }
  }
  EXPECT_EQ(a.missrecordcount(), static_cast<int>(model.size()));
}

TEST(AutoBanConcurrency, NoMissIsLost) {
  TAutoBanRecord a;
  constexpr int kThreads = 6;
  constexpr int kPerThread = 10000;
  std::atomic<bool> done{false};
  // purgemisses with one argument runs against the current time, so with a sixty-minute limit it
  // removes none of the fresh records and only competes for the table.
  std::thread purger([&] {
    while (!done) a.purgemisses(60);  // nothing is that old
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      const std::string addr = "10.0.0." + std::to_string(t % 3);
      for (int i = 0; i < kPerThread; ++i) {
        a.recordmiss(addr);
        EXPECT_GE(a.countmisses(addr), 1);
      }
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  purger.join();
  EXPECT_EQ(a.missrecordcount(), kThreads * kPerThread);
  EXPECT_EQ(a.countmisses("10.0.0.0"), 2 * kPerThread);
}

}  // namespace
}  // namespace mw
