// Statistics tags: server counters, running time and online share, monitored-file
// figures with their error texts, and host and root alias averages.
#include <gtest/gtest.h>

#include "page_fixture.h"
#include "template/processor.h"

namespace mw {
namespace {

using testing::FixedNow;
using testing::PageTest;
using testing::TempDir;

class StatTags : public PageTest {};

// Ties go to the even neighbour (2.5 gives 2, 3.5 gives 4, -2.5 gives -2, 0.5 gives 0), while
// values off the tie round to the nearest whole number either way, as 2.4999 and 2.5001 show.
TEST(RoundHalfEven, Table) {
  const struct {
    double in, out;
  } cases[] = {{2.5, 2}, {3.5, 4}, {-2.5, -2}, {0.5, 0}, {2.4999, 2}, {2.5001, 3}, {7, 7}};
  for (const auto& c : cases) EXPECT_EQ(RoundHalfEven(c.in), c.out) << c.in;
}

TEST_F(StatTags, ServerCounters) {
  TServerStatsValues v;
  v.runconnections = 5;
  v.runsessions = 3;
  v.runbyteswritten = 1536;
  v.connections = 50;
  v.sessions = 30;
  v.byteswritten = 2048;
  v.reset = EncodeDate(2024, 1, 15);
  v.onlinestarted = Now() - 10;
  v.totalonline = 2.5;
  serverstats().setvalues(v);
  httpdata().registeractiveuser("s1", "10.0.0.1", "Anonymous", "", "/");
  httpdata().registeractiveuser("s2", "10.0.0.2", "Anonymous", "", "/");
  // 2.25 / 24 of a day puts the start two hours and fifteen minutes back, which ||UPTIME prints in
  // hours with the decimal comma.
  settings().setstarttime(FixedNow() - 2.25 / 24);

  // 1536 bytes is 1.5 KB, printed with two decimals and a comma, and ||CLIENTS counts the two
  // active users registered above.
  EXPECT_EQ(Run("||CONNECTIONS ||SESSIONS ||BDOWNLOADED ||CLIENTS"), "5 3 1,50 KB 2");
  EXPECT_EQ(Run("||ALL_DATE ||ALL_CONNECTIONS ||ALL_SESSIONS ||ALL_BDOWNLOADED"),
            "2024-01-15 50 30 2,00 KB");
  EXPECT_EQ(Run("||UPTIME"), "2,25");
  EXPECT_EQ(Run("||ONLINE%"), "25,0");
}

TEST_F(StatTags, BytesPerHour) {
  TServerStatsValues v;
  v.runbyteswritten = 6144;
  serverstats().setvalues(v);
  // With 0.125 of a day (three hours) gone, 6144 bytes / 3 h = 2048 bytes per hour, shown as 2,00
  // KB/h. With no bytes the unit falls back to Byte(s), and a start time equal to now gives "-/h"
  // instead of a division by zero.
  settings().setstarttime(FixedNow() - 0.125);  // three hours
  EXPECT_EQ(Run("||BDOWNAVG"), "2,00 KB/h");
  serverstats().setvalues(TServerStatsValues{});
  EXPECT_EQ(Run("||BDOWNAVG"), "0 Byte(s)/h");
  settings().setstarttime(FixedNow());
  EXPECT_EQ(Run("||BDOWNAVG"), "-/h");
}

TEST_F(StatTags, MonitoredFiles) {
  // File names are matched without regard to case: the entry is added as Setup.EXE, counted as
  // setup.exe and queried as SETUP.exe.
  ASSERT_TRUE(monitoredfiles().addmonitored("Setup.EXE"));
  ASSERT_TRUE(monitoredfiles().countmonitored("setup.exe", "10.1.1.1"));
  // A copy of the stored entry, so the expected texts use the very starttime and avgperday the
  // tags read.
  const TSpecialfiledata entry = monitoredfiles().items()[0];
  EXPECT_EQ(Run("||MONITORCOUNT(setup.exe) ||MONITORTODAY(SETUP.exe)"), "1 1");
  EXPECT_EQ(Run("||MONITORAVGSINCE(setup.exe)"), ShortDateText(entry.starttime));
  EXPECT_EQ(Run("||MONITORAVGPERDAY(setup.exe)"), FormatFixed(entry.avgperday, 1));
  // Lookups of a known file write nothing to the log.
  EXPECT_TRUE(log_.empty());

  const struct {
    const char* tag;
    const char* error;
  } cases[] = {
      {"||MONITORCOUNT", "ERR: count"},
      {"||MONITORTODAY", "ERR: today"},
      {"||MONITORAVGSINCE", "ERR: avg since"},
      {"||MONITORAVGPERDAY", "ERR: avg per day"},
  };
  // An unknown file gives each tag its own error text. After each Run, log_ holds exactly one line
  // naming the tag and its argument.
  for (const auto& c : cases) {
    EXPECT_EQ(Run(std::string(c.tag) + "(nope.zip)"), c.error);
    EXPECT_EQ(log_, std::vector<std::string>{Prefix() + "> File does not exist (" + c.tag +
                                             " = nope.zip)"});
  }
}

TEST_F(StatTags, HostAndRootAverages) {
  TempDir dir;
  // Statistics that began seven days ago (to the second).
  const std::string since = DateTimeText(Now() - 7);
  // The fields after the date are 70 connections, 35 sessions, then 7001 bytes. Over seven days
  // that makes per-day figures of 10,0, 5,0 and 1000,1 (7001 / 7 = 1000.14).
  dir.write("httpdomainaliases.lst", "*.example.test;/srv/www/;" + since + ";70;35;0;7001;\r\n");
  dir.write("httprootaliases.lst", "/music/;/srv/music/;" + since + ";14;7;0;0;\r\n");
  ASSERT_TRUE(domainaliases().loaddomainaliases(dir.path()));
  ASSERT_TRUE(rootaliases().loadrootaliases(dir.path()));

  struct Case {
    const char* page;
    const char* expected;
  } cases[] = {
      {"||HOSTSESSIONSDAY(www.example.test)", "5,0"},
      {"||HOSTSESSIONSWEEK(www.example.test)", "35"},
      {"||HOSTSESSIONSMONTH(www.example.test)", "152"},
      {"||HOSTCONNECTIONSDAY(www.example.test)", "10,0"},
      {"||HOSTCONNECTIONSWEEK(www.example.test)", "70"},
      {"||HOSTCONNECTIONSMONTH(www.example.test)", "304"},
      {"||HOSTBYTESWRITTENDAY(www.example.test)", "1000,1"},
      {"||HOSTBYTESWRITTENWEEK(www.example.test)", "7001"},
      {"||HOSTBYTESWRITTENMONTH(www.example.test)", "30442"},
      {"||HOSTBYTESWRITTENDAY(other.test) ||HOSTSESSIONSWEEK(other.test)", "0,0 0"},
      {"||ROOTCONNECTIONSDAY(/music/) ||ROOTCONNECTIONSDAY(music)", "2,0 2,0"},
      {"||ROOTSESSIONSWEEK(music) ||ROOTSESSIONSMONTH(music)", "7 30"},
      {"||ROOTBYTESWRITTENDAY(music) ||ROOTSESSIONSDAY(none)", "0,0 0,0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.page), c.expected) << c.page;
  // Unknown hosts and roots log nothing either.
  EXPECT_TRUE(log_.empty());
}

}  // namespace
}  // namespace mw
