// Tests of the server statistics record and its file Marrowick.Stat.
#include "stats/stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include "common/damaged_copies.h"
#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "log/logqueue.h"
#include "support/strings.h"

namespace mw {
namespace {

using testing::TempDir;
using testing::DamagedCopies;
using testing::DrainLog;
using testing::AnyLineContains;

// Largest int64 value; counters only take a rise that keeps them below it.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Each counting call raises both the run counter and the total of its pair.
TEST(ServerStats, CountersUpdateBothMembersOfAPair) {
  TServerStats s;
  s.countconnection();
  s.countconnection();
  s.countsession();
  s.countdocument();
  s.addbytesread(100);
  s.addbyteswritten(250);
  // snapshot returns all values together as one copy.
  const TServerStatsValues v = s.snapshot();
  EXPECT_EQ(v.runconnections, 2);
  EXPECT_EQ(v.connections, 2);
  EXPECT_EQ(v.runsessions, 1);
  EXPECT_EQ(v.sessions, 1);
  EXPECT_EQ(v.rundocuments, 1);
  EXPECT_EQ(v.documents, 1);
  EXPECT_EQ(v.runbytesread, 100);
  EXPECT_EQ(v.bytesread, 100);
  EXPECT_EQ(v.runbyteswritten, 250);
  EXPECT_EQ(v.byteswritten, 250);
  EXPECT_EQ(s.getrunconnections(), 2);
  EXPECT_EQ(s.getconnections(), 2);
  EXPECT_EQ(s.getrunsessions(), 1);
  EXPECT_EQ(s.getsessions(), 1);
  EXPECT_EQ(s.getrundocuments(), 1);
  EXPECT_EQ(s.getdocuments(), 1);
  EXPECT_EQ(s.getrunbyteswritten(), 250);
  EXPECT_EQ(s.getbyteswritten(), 250);
}

// Each member of a pair is checked against the limit on its own, so a refused total leaves its run
// counter rising, and the reverse.
TEST(ServerStats, EachMemberStopsBelowTheLargest64BitValue) {
  TServerStats s;
  TServerStatsValues v;
  v.runconnections = 5;
  v.connections = kMax - 2;
  v.rundocuments = kMax - 1;
  v.documents = 7;
  v.runbytesread = 10;
  v.bytesread = kMax - 100;
  v.byteswritten = kMax - 5;
  v.sessions = std::numeric_limits<int32_t>::max();
  // setvalues replaces every value, here putting members near the limit.
  s.setvalues(v);
  s.countconnection();  // kMax - 1 still lies below the limit
  s.countconnection();  // kMax would not: the total stays
  s.countdocument();
  s.addbytesread(100);      // exactly the limit: refused
  s.addbytesread(99);       // kMax - 1: taken
  s.addbyteswritten(kMax);  // would overflow: refused
  s.countsession();         // sessions have no limit; 32 bits wrap
  const TServerStatsValues w = s.snapshot();
  // The run counter took both connections, 5 + 2 = 7, though the total stopped at kMax - 1.
  EXPECT_EQ(w.runconnections, 7);
  EXPECT_EQ(w.connections, kMax - 1);
  // rundocuments + 1 would reach kMax and stays, while documents rises from 7 to 8.
  EXPECT_EQ(w.rundocuments, kMax - 1);
  EXPECT_EQ(w.documents, 8);
  // The run counter took both adds: 10 + 100 + 99 = 209.
  EXPECT_EQ(w.runbytesread, 209);
  EXPECT_EQ(w.bytesread, kMax - 1);
  // The run counter is refused too, since 0 + kMax reaches the limit.
  EXPECT_EQ(w.runbyteswritten, 0);
  EXPECT_EQ(w.byteswritten, kMax - 5);
  // int32 max + 1 wraps to the minimum.
  EXPECT_EQ(w.sessions, std::numeric_limits<int32_t>::min());
}

TEST(ServerStats, ResetRunCountersAndClearStats) {
  TServerStats s;
  for (int i = 0; i < 3; ++i) {
    s.countconnection();
    s.countsession();
    s.countdocument();
    s.addbytesread(10);
    s.addbyteswritten(20);
  }
  // Run counters of connections, sessions and bytes go to zero; totals stay.
  s.resetruncounters();
  TServerStatsValues v = s.snapshot();
  EXPECT_EQ(v.runconnections + v.runsessions + v.runbytesread + v.runbyteswritten, 0);
  EXPECT_EQ(v.rundocuments, 3);  // not a run counter of the listeners
  EXPECT_EQ(v.connections, 3);

  v.totalonline = 0.5;
  v.onlinestarted = 45000;
  v.started = 45001;
  s.setvalues(v);
  const TDateTime before = Now();
  s.resetstats(false);  // "Reset Online % too?" answered No
  v = s.snapshot();
  // Totals of connections, sessions and bytes are cleared and the reset time set to now; documents
  // and the online values stay.
  EXPECT_EQ(v.connections + v.sessions + v.bytesread + v.byteswritten, 0);
  EXPECT_EQ(v.documents, 3);
  EXPECT_GE(v.reset, before - 1e-6);
  EXPECT_EQ(v.totalonline, 0.5);
  EXPECT_EQ(v.onlinestarted, 45000);
  EXPECT_EQ(v.started, 45001);

  s.resetstats(true);  // answered Yes, with the server stopped
  v = s.snapshot();
  // The online period restarts now with nothing credited, so the share is 0.
  EXPECT_EQ(v.totalonline, 0);
  EXPECT_EQ(v.started, 0);
  EXPECT_GE(v.onlinestarted, before - 1e-6);
  EXPECT_EQ(s.onlinepercent(), 0);
}

// Online time is credited when the server stops, or at the next start for a run that ended online,
// up to that run's last save.
TEST(ServerStats, OnlineShare) {
  TServerStats s;
  // First start: the online period begins.
  s.setonline(true);
  TServerStatsValues v = s.snapshot();
  EXPECT_GT(v.onlinestarted, 0);
  EXPECT_EQ(v.started, v.onlinestarted);
  EXPECT_EQ(v.totalonline, 0);

  // A restart after a run that ended online: credit up to that run's last save.
  const TDateTime now = Now();
  // The previous run started 3 days ago and last saved 2 days ago, so 1 day is credited: 1 + 1 =
  // 2.
  v.onlinestarted = now - 10;
  v.totalonline = 1;
  v.started = now - 3;
  v.lastsaved = now - 2;
  s.setvalues(v);
  s.setonline(true);
  v = s.snapshot();
  EXPECT_NEAR(v.totalonline, 2, 1e-9);
  // lastsaved is cleared and started becomes now.
  EXPECT_EQ(v.lastsaved, 0);
  EXPECT_GE(v.started, now - 1e-6);

  // A second start before any save: the negative credit is left out.
  s.setonline(true);
  EXPECT_NEAR(s.snapshot().totalonline, 2, 1e-9);

  // Stopping credits the time since the start.
  v = s.snapshot();
  // Started half a day ago: stopping adds 0.5, giving 2.5, and clears started and lastsaved.
  v.started = Now() - 0.5;
  v.lastsaved = 123;
  s.setvalues(v);
  s.setonline(false);
  v = s.snapshot();
  EXPECT_NEAR(v.totalonline, 2.5, 1e-6);
  EXPECT_EQ(v.started, 0);
  EXPECT_EQ(v.lastsaved, 0);
  s.setonline(false);  // already stopped: nothing more
  EXPECT_NEAR(s.snapshot().totalonline, 2.5, 1e-6);
}

// The share is online time, including the current run, over the time since the online period
// began.
TEST(ServerStats, OnlinePercent) {
  TServerStats s;
  EXPECT_EQ(s.onlinepercent(), 0);  // no period yet
  TServerStatsValues v;
  const TDateTime now = Now();
  // 2.5 days online out of the 10 since onlinestarted: 25%.
  v.onlinestarted = now - 10;
  v.totalonline = 2.5;
  s.setvalues(v);
  EXPECT_NEAR(s.onlinepercent(), 25, 1e-3);
  v.totalonline = 1;
  // 1 credited day plus 1.5 days of the current run is again 2.5 of 10.
  v.started = now - 1.5;  // online right now
  s.setvalues(v);
  EXPECT_NEAR(s.onlinepercent(), 25, 1e-3);
}

// The file holds key=value lines ending in CR LF, in a fixed order, with a decimal comma.
TEST(StatsFile, ExactTextAndRoundTrip) {
  TempDir dir;
  TServerStats s;
  TServerStatsValues v;
  v.connections = 12;
  v.sessions = -5;
  // Above 32 bits, so the 64-bit count must be written and read whole.
  v.documents = 9000000000LL;
  v.bytesread = 1;
  v.byteswritten = 2;
  v.reset = 45634.5;
  v.started = 0;
  v.totalonline = 0.125;
  v.onlinestarted = 40909.6458333333;
  v.runconnections = 77;  // run counters are not stored
  s.setvalues(v);
  const TDateTime before = Now();
  // A successful save sets lastsaved to its own time, which is written as the last line.
  ASSERT_TRUE(s.savestats(dir.path()));
  const TDateTime lastsaved = s.getlastsaved();
  EXPECT_GE(lastsaved, before - 1e-6);
  EXPECT_EQ(dir.read("Marrowick.Stat"),
            "connections=12\r\nsessions=-5\r\ndocuments=9000000000\r\nbytesread=1\r\n"
            "byteswritten=2\r\nreset=45634,5\r\nstarted=0\r\ntotalonline=0,125\r\n"
            "onlinestarted=40909,6458333333\r\nlastsaved=" +
                FloatToText(lastsaved) + "\r\n");
  TServerStats t;
  ASSERT_TRUE(t.loadstats(dir.path()));
  const TServerStatsValues w = t.snapshot();
  EXPECT_EQ(w.connections, 12);
  EXPECT_EQ(w.sessions, -5);
  EXPECT_EQ(w.documents, 9000000000LL);
  EXPECT_EQ(w.bytesread, 1);
  EXPECT_EQ(w.byteswritten, 2);
  EXPECT_EQ(w.reset, 45634.5);
  EXPECT_EQ(w.totalonline, 0.125);
  // Ten written decimals need not give back the same double exactly, so a near match is enough.
  EXPECT_DOUBLE_EQ(w.onlinestarted, 40909.6458333333);
  EXPECT_NEAR(w.lastsaved, lastsaved, 1e-9);
  // Run counters are not loaded, so this stays 0.
  EXPECT_EQ(w.runconnections, 0);
}

TEST(StatsFile, HandWrittenFiles) {
  // In the second case connections load but sessions and documents keep 111; in the third the
  // reset with a point fails while the lines before it load.
  struct Case {
    const char* desc;
    const char* text;
    bool ok;
    int64_t connections, documents;
    int32_t sessions;
    TDateTime reset;
  } cases[] = {
      {"names in any case, any order",
       "SESSIONS=3\nDocuments=4\nconnections=5\nbytesread=0\n"
       "byteswritten=0\nreset=40909,5\nstarted=0\ntotalonline=0\nonlinestarted=0\nlastsaved=1\n",
       true, 5, 4, 3, 40909.5},
      {"documents line missing: loading stops after connections",
       "connections=5\nsessions=3\nbytesread=1\nbyteswritten=1\nreset=1\nstarted=0\n"
       "totalonline=0\nonlinestarted=0\nlastsaved=0\n",
       false, 5, 111, 111, 111},
      {"a point is no decimal separator",
       "connections=5\nsessions=3\ndocuments=4\nbytesread=0\nbyteswritten=0\nreset=40909.5\n",
       false, 5, 4, 3, 111},
      {"sessions keep the low 32 bits",
       "connections=1\nsessions=4294967298\ndocuments=1\nbytesread=0\nbyteswritten=0\nreset=0\n"
       "started=0\ntotalonline=0\nonlinestarted=0\nlastsaved=0\n",
       true, 1, 1, 2, 0},
  };
  // In the last case 4294967298 is 2^32 + 2, so its low 32 bits give 2.
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("Marrowick.Stat", c.text);
    TServerStats s;
    TServerStatsValues v;
    // All three get 111 first, so a value the load did not set still shows 111.
    v.documents = v.sessions = 111;
    v.reset = 111;
    s.setvalues(v);
    DrainLog();
    // A file that loads only in part gives false.
    EXPECT_EQ(s.loadstats(dir.path()), c.ok) << c.desc;
    const TServerStatsValues w = s.snapshot();
    EXPECT_EQ(w.connections, c.connections) << c.desc;
    EXPECT_EQ(w.documents, c.documents) << c.desc;
    EXPECT_EQ(w.sessions, c.sessions) << c.desc;
    EXPECT_EQ(w.reset, c.reset) << c.desc;
    // A file that does not load completely is about to be overwritten: logged.
    EXPECT_EQ(DrainLog().size(), c.ok ? 0u : 1u) << c.desc;
  }
}

TEST(StatsFile, DamagedFileIsKeptAsideAtTheNextSave) {
  TempDir dir;
  const std::string file = "connections=10\r\nsessions=x\r\n";
  dir.write("Marrowick.Stat", file);
  TServerStats s;
  // "sessions=x" is no number, so loading fails.
  EXPECT_FALSE(s.loadstats(dir.path()));
  DrainLog();
  // The first save after the failed load keeps the damaged file as a copy and logs where.
  ASSERT_TRUE(s.savestats(dir.path()));
  EXPECT_EQ(DamagedCopies(dir, "Marrowick.Stat"), std::vector<std::string>{file});
  EXPECT_TRUE(AnyLineContains(DrainLog(), "kept as"));
  ASSERT_TRUE(s.savestats(dir.path()));
  // Kept once: the second save adds no copy.
  EXPECT_EQ(DamagedCopies(dir, "Marrowick.Stat").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("Marrowick.Stat.bak")));  // none, as designed
}

TEST(StatsFile, MissingFileAndFailedSave) {
  TempDir dir;
  TServerStats s;
  s.countconnection();
  // No file: loading returns false and keeps the connection already counted.
  EXPECT_FALSE(s.loadstats(dir.path()));
  EXPECT_EQ(s.getconnections(), 1);
  DrainLog();
  // Both saves to a missing folder fail.
  EXPECT_FALSE(s.savestats(dir.path() + "missing/"));
  EXPECT_FALSE(s.savestats(dir.path() + "missing/"));
  EXPECT_EQ(s.getlastsaved(), 0);    // stays old, so the next tick tries again
  EXPECT_EQ(DrainLog().size(), 1u);  // one line per run of failures
  EXPECT_TRUE(s.savestats(dir.path()));
}

// Six threads count while another saves and reloads; every saved file must load whole and no count
// may be lost.
TEST(StatsConcurrency, NoCountIsLostWhileSaving) {
  TempDir dir;
  TServerStats s;
  constexpr int kThreads = 6;
  constexpr int kPerThread = 20000;
  std::atomic<bool> done{false};
  std::thread saver([&] {
    while (!done) {
      ASSERT_TRUE(s.savestats(dir.path()));
      TServerStats other;
      ASSERT_TRUE(other.loadstats(dir.path()));  // every saved file loads whole
      // A saved file never holds more connections than are counted in all.
      ASSERT_LE(other.getconnections(), kThreads * kPerThread);
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        s.countconnection();
        s.countsession();
        s.addbyteswritten(3);
        (void)s.getconnections();
        (void)s.onlinepercent();
      }
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  saver.join();
  const TServerStatsValues v = s.snapshot();
  // 6 × 20000 = 120000 connections and sessions, and 3 bytes each gives 360000 bytes.
  EXPECT_EQ(v.connections, kThreads * kPerThread);
  EXPECT_EQ(v.sessions, kThreads * kPerThread);
  EXPECT_EQ(v.byteswritten, 3LL * kThreads * kPerThread);
}

}  // namespace
}  // namespace mw
