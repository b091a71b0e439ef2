// Tests of the housekeeping tick over fresh stores, and of the thread that runs it.
#include "server/housekeeping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <condition_variable>
#include <mutex>

#include "access/autoban.h"
#include "accounts/httpdata.h"
#include "aliases/domainalias.h"
#include "aliases/rootalias.h"
#include "common/temp_dir.h"
#include "stats/specialfiles.h"
#include "stats/stats.h"
#include "support/files.h"

namespace mw {
namespace {

using testing::TempDir;

constexpr double kMinute = 1.0 / 1440.0;

struct Stores {
  TServerStats stats;
  TSpecialFile monitored;
  THttpData users;
  TAutoBanRecord misses;
  TDomainRecord domains;
  TRootAliasRecord roots;
  HousekeepingStores refs() {
    return HousekeepingStores{stats, monitored, users, misses, domains, roots};
  }
};

class HousekeepingTick : public ::testing::Test {
 protected:
  HousekeepingReport Tick(TDateTime now) { return housekeepingtick(s.refs(), settings, now); }
  void SetUp() override {
    settings.folder = dir.path();
    settings.sessiontimeout = 60000;
    settings.aban_minutes = 1;
    // A first tick settles the marks every new store starts with.
    Tick(Now());
  }
  TempDir dir;
  Stores s;
  HousekeepingSettings settings;
};

TEST_F(HousekeepingTick, StatisticsAtMostEveryTenMinutes) {
  const TDateTime saved = s.stats.getlastsaved();
  ASSERT_GT(saved, 0);  // lastsaved 0 saved at the first tick
  ASSERT_TRUE(FileExists(dir.file("Marrowick.Stat")));
  s.stats.countconnection();
  EXPECT_FALSE(Tick(saved + 9 * kMinute).stats_saved);
  EXPECT_TRUE(Tick(saved + 11 * kMinute).stats_saved);
  // A change of online state sets lastsaved to 0: saved at the next tick.
  s.stats.setonline(true);
  s.stats.setonline(false);
  EXPECT_TRUE(Tick(Now()).stats_saved);
}

TEST_F(HousekeepingTick, MonitoredFilesAndMembersAtTheTickAfterAChange) {
  const TDateTime now = Now();
  HousekeepingReport r = Tick(now);
  EXPECT_FALSE(r.monitored_saved);
  EXPECT_FALSE(r.members_saved);
  ASSERT_TRUE(s.monitored.addmonitored("a.zip"));
  ASSERT_TRUE(s.users.addmember("Bob", "pw", "/bob/"));
  r = Tick(now);
  EXPECT_TRUE(r.monitored_changed);
  EXPECT_TRUE(r.monitored_saved);
  EXPECT_TRUE(r.members_saved);
  EXPECT_TRUE(r.users_changed);
  THttpData loaded;
  ASSERT_TRUE(loaded.loadmembers(dir.path()));
  EXPECT_EQ(loaded.membercount(), 1);
  // A password change reaches the file at the next tick, not only at shut-down.
  ASSERT_TRUE(s.users.changepassword("Bob", "pw", "new"));
  EXPECT_TRUE(Tick(now).members_saved);
  THttpData again;
  ASSERT_TRUE(again.loadmembers(dir.path()));
  EXPECT_EQ(again.members()[0].pass, "new");
  // A credential check alone does not rewrite the file.
  ASSERT_TRUE(s.users.checkmember("1.1.1.1", "Bob", "new", "/"));
  EXPECT_FALSE(Tick(now).members_saved);
  TSpecialFile files;
  ASSERT_TRUE(files.loadmonitored(dir.path()));
  EXPECT_EQ(files.count(), 1);
}

TEST_F(HousekeepingTick, IdleUsersPurgedOnlyOnTicksWithoutChange) {
  s.users.registeractiveuser("S1", "1.1.1.1", "Anonymous", "", "/");
  const TDateTime last = s.users.activeusers()[0].last;
  const TDateTime later = last + 5 * kMinute;  // idle longer than the one-minute time-out
  HousekeepingReport r = Tick(later);
  EXPECT_TRUE(r.users_changed);
  EXPECT_EQ(s.users.activeusercount(), 1);  // the change held the purge off
  r = Tick(later);
  EXPECT_FALSE(r.users_changed);
  EXPECT_EQ(s.users.activeusercount(), 0);
  EXPECT_TRUE(Tick(later).users_changed);  // the removal shows at the next tick

  settings.sessiontimeout = 0;  // never by age
  s.users.registeractiveuser("S2", "1.1.1.1", "Anonymous", "", "/");
  Tick(later);
  Tick(last + 1000);
  EXPECT_EQ(s.users.activeusercount(), 1);
}

TEST_F(HousekeepingTick, AutobanMissesPurged) {
  const TDateTime now = Now();
  s.misses.recordmiss("1.1.1.1", now - 3 * kMinute);
  s.misses.recordmiss("1.1.1.1", now);
  Tick(now);
  EXPECT_EQ(s.misses.countmisses("1.1.1.1"), 1);
  settings.aban_minutes = 0;
  Tick(now);
  EXPECT_EQ(s.misses.countmisses("1.1.1.1"), 0);
}

TEST_F(HousekeepingTick, AliasesTenMinutesAfterTheFirstChange) {
  ASSERT_TRUE(s.domains.adddomainalias("a.test", "/a/"));
  ASSERT_TRUE(s.roots.addrootalias("/r/", "/r/"));
  const TDateTime first = s.domains.domainchanged();
  s.domains.countdomainconnection("a.test");
  HousekeepingReport r = Tick(first + 9 * kMinute);
  EXPECT_FALSE(r.domains_saved);
  EXPECT_FALSE(r.roots_saved);
  r = Tick(first + 11 * kMinute);
  EXPECT_TRUE(r.domains_saved);
  EXPECT_TRUE(r.roots_saved);
  EXPECT_EQ(s.domains.domainchanged(), 0);
  EXPECT_EQ(s.roots.rootchanged(), 0);
  EXPECT_FALSE(Tick(first + 30 * kMinute).domains_saved);  // nothing new
  TDomainRecord loaded;
  ASSERT_TRUE(loaded.loaddomainaliases(dir.path()));
  EXPECT_EQ(loaded.items()[0].connections, 1);
}

TEST_F(HousekeepingTick, FailedSavesAreTriedAgain) {
  settings.folder = dir.path() + "missing/";
  ASSERT_TRUE(s.monitored.addmonitored("a.zip"));
  ASSERT_TRUE(s.users.addmember("Bob", "pw", "/bob/"));
  s.stats.setonline(true);
  s.stats.setonline(false);
  HousekeepingReport r = Tick(Now());
  EXPECT_FALSE(r.monitored_saved || r.members_saved || r.stats_saved);
  settings.folder = dir.path();
  r = Tick(Now());
  EXPECT_TRUE(r.monitored_saved);
  EXPECT_TRUE(r.members_saved);
  EXPECT_TRUE(r.stats_saved);
}

TEST(MemoryReturn, AfterTheLiveRecordsFellByTheDropBelowTheirPeak) {
  // Live counts tick by tick, and whether memory is given back at that tick.
  struct Step {
    size_t live;
    bool due;
  };
  const Step steps[] = {
      {0, false},     {5000, false}, {4001, false},  // a fall of 999
      {4000, false},                                 // 1000 below the peak, still falling
      {4000, true},                                  // the fall has ended
      {4000, false},  {3500, false}, {3001, false},  // the peak is now 4000
      {3001, false},                                 // 999 below it
      {2000, false},  {0, false},    {0, true},      // one wave over two ticks
      {9000, false},  {9000, false}, {8999, false},  // a new flood, held at a cap
      {9000, false},  {0, false},    {0, true},
      {0, false},
  };
  MemoryReturnPolicy policy(1000);
  for (size_t i = 0; i < std::size(steps); ++i)
    EXPECT_EQ(policy.Due(steps[i].live), steps[i].due) << "step " << i;
}

TEST(Housekeeper, RunsTheTickUntilStopped) {
  std::mutex m;
  std::condition_variable cv;
  int ticks = 0;
  {
    THousekeeper keeper(
        [&] {
          std::lock_guard<std::mutex> g(m);
          ++ticks;
          cv.notify_all();
        },
        std::chrono::milliseconds(1));
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return ticks >= 3; });
  }  // the destructor stops and joins
  std::lock_guard<std::mutex> g(m);
  const int after_stop = ticks;
  EXPECT_GE(after_stop, 3);
}

TEST(Housekeeper, StopWakesALongWait) {
  std::atomic<int> ticks{0};
  THousekeeper keeper([&] { ++ticks; }, std::chrono::hours(1));
  keeper.stop();  // returns without waiting for the hour
  keeper.stop();  // a second stop is harmless
  EXPECT_EQ(ticks.load(), 0);
}

TEST(Housekeeper, AThrowingTickDoesNotEndTheThread) {
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  THousekeeper keeper(
      [&] {
        std::lock_guard<std::mutex> g(m);
        ++calls;
        cv.notify_all();
        if (calls == 1) throw std::runtime_error("disk trouble");
      },
      std::chrono::milliseconds(1));
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return calls >= 2; });
}

}  // namespace
}  // namespace mw
