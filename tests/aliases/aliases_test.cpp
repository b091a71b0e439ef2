// Tests of the alias line format and the domain and root alias tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "aliases/domainalias.h"
#include "aliases/rootalias.h"
#include "common/damaged_copies.h"
#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "log/logqueue.h"
#include "support/datetime.h"
#include "support/files.h"

namespace mw {
namespace {

using testing::TempDir;
using testing::DamagedCopies;
using testing::DrainLog;
using testing::AnyLineContains;

// --- Line format -------------------------------------------------------------------

TEST(AliasLine, ReadingRules) {
  // Reference time for every row: lines with no reset date, or with the zero date 1899-12-30, take
  // it as their statreset, and its quarter-day fraction shows that the time of day is kept as
  // well.
  const TDateTime now = 45000.25;
  // Each row gives one stored line, whether parsing should succeed, and the fields it should
  // produce; rows that should fail leave the field columns unchecked.
  struct Case {
    const char* desc;
    const char* line;
    bool ok;
    const char* key;
    const char* root;
    TDateTime statreset;
    // Expected connections, sessions, bytesread and byteswritten, in the order that the checks
    // below compare them.
    int64_t c, s, br, bw;
  } cases[] = {
      {"full line", "*.site.test;/srv/one/;2011-12-31 23:59:58;120;14;0;5230116;", true,
       "*.site.test", "/srv/one/", EncodeDateTime(2011, 12, 31, 23, 59, 58), 120, 14, 0, 5230116},
      {"date without time", "a;/r/;2011-12-31;1;2;3;4;", true, "a", "/r/", EncodeDate(2011, 12, 31),
       1, 2, 3, 4},
      {"never counted", "site;/s/;", true, "site", "/s/", now, 0, 0, 0, 0},
      {"no separator at all", "just text", true, "", "", now, 0, 0, 0, 0},
      {"only a host", "host;", true, "host", "", now, 0, 0, 0, 0},
      {"statreset 0 restarts, whatever follows", "h;/r/;1899-12-30;x;y;", true, "h", "/r/", now, 0,
       0, 0, 0},
      {"last counter without its separator", "h;/r/;2011-12-31;1;2;3;4", true, "h", "/r/",
       EncodeDate(2011, 12, 31), 1, 2, 3, 4},
      {"too few numbers after a date", "site;/s/;2011-12-31;5;", false, "", "", 0, 0, 0, 0, 0},
      {"date in another layout", "h;/r/;31.12.2011 23:59:58;1;2;3;4;", false, "", "", 0, 0, 0, 0,
       0},
      {"counter not a number", "h;/r/;2011-12-31;1;two;3;4;", false, "", "", 0, 0, 0, 0, 0},
      {"empty counter", "h;/r/;2011-12-31;1;;3;4;", false, "", "", 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    AliasLine line;
    // ASSERT rather than EXPECT, so a wrong success flag stops the test before the field checks
    // run on a line that never parsed; the description names the failing row.
    ASSERT_EQ(ParseAliasLine(c.line, now, line), c.ok) << c.desc;
    if (!c.ok) continue;
    EXPECT_EQ(line.key, c.key) << c.desc;
    EXPECT_EQ(line.root, c.root) << c.desc;
    // statreset is a day count with the time as a fraction, and encoded times are not exact in
    // binary, so it is compared within a tolerance.
    EXPECT_NEAR(line.statreset, c.statreset, 1e-9) << c.desc;
    EXPECT_EQ(line.connections, c.c) << c.desc;
    EXPECT_EQ(line.sessions, c.s) << c.desc;
    EXPECT_EQ(line.bytesread, c.br) << c.desc;
    EXPECT_EQ(line.byteswritten, c.bw) << c.desc;
  }
}

TEST(AliasLine, WritingLeavesOutAMidnightTime) {
  // The fields are key, root, statreset, connections, sessions, bytesread, byteswritten;
  // byteswritten sits one below the largest int64_t value, to show that counters are formatted and
  // parsed as whole 64-bit integers.
  AliasLine line{"h", "/r/", EncodeDate(2024, 2, 29), 1, 2, 3, 9223372036854775806};
  EXPECT_EQ(FormatAliasLine(line), "h;/r/;2024-02-29;1;2;3;9223372036854775806;");
  line.statreset = EncodeDateTime(2024, 2, 29, 0, 0, 1);
  EXPECT_EQ(FormatAliasLine(line), "h;/r/;2024-02-29 00:00:01;1;2;3;9223372036854775806;");
  AliasLine back;
  // The reference time of 1 is never used here, because the formatted line carries its own
  // statreset; the round trip must give back the full counter and the seconds.
  ASSERT_TRUE(ParseAliasLine(FormatAliasLine(line), 1, back));
  EXPECT_EQ(back.byteswritten, line.byteswritten);
  EXPECT_NEAR(back.statreset, line.statreset, 1e-9);
}

// AliasFigure divides a count by the time since reset in the period's unit: 35 over 14 days gives
// 2.5 a day, 35/(14/7) = 17.5 a week, and 35/(14/30.4375), about 76.1, a month.
TEST(AliasFigures, PerDayWeekMonth) {
  const TDateTime reset = 45000;
  EXPECT_DOUBLE_EQ(AliasFigure(35, reset, AliasPeriod::kDay, reset + 14), 2.5);
  EXPECT_DOUBLE_EQ(AliasFigure(35, reset, AliasPeriod::kWeek, reset + 14), 17.5);
  EXPECT_DOUBLE_EQ(AliasFigure(35, reset, AliasPeriod::kMonth, reset + 14), 35 / (14 / 30.4375));
  EXPECT_DOUBLE_EQ(AliasFigure(35, reset, AliasPeriod::kDay, reset - 14), 2.5);  // absolute span
  EXPECT_EQ(AliasFigure(0, reset, AliasPeriod::kDay, reset + 1), 0);             // nothing counted
  EXPECT_EQ(AliasFigure(5, 0, AliasPeriod::kDay, reset + 1), 0);                 // never started
  EXPECT_EQ(AliasFigure(5, reset, AliasPeriod::kDay, reset), 0);                 // no time passed
}

// --- Domain aliases ----------------------------------------------------------------

TEST(DomainAliases, FindMatchesTheWholeHostInTableOrder) {
  // Entry 0 is a mask and entry 1 a plain host; the rows show which entry a host reaches, with
  // case ignored and the first match in the table winning.
  TDomainRecord d;
  ASSERT_TRUE(d.adddomainalias("*.site.test", "/srv/one/"));
  ASSERT_TRUE(d.adddomainalias("site.test", "/srv/two/"));
  struct Case {
    const char* host;
    int index;
  } cases[] = {
      {"shop.site.test", 0},
      {"SHOP.Site.Test", 0},
      {"site.test", 1},
      {"site.test:8080", -1},
      {"*", 0},
      {"?", -1},
      {"nothing.test", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(d.finddomainalias(c.host), c.index) << c.host;
    // root is preset so that a failed lookup can be seen to leave it untouched.
    std::string root = "unchanged";
    EXPECT_EQ(d.getdomainroot(c.host, root), c.index >= 0) << c.host;
    if (c.index < 0) {
      EXPECT_EQ(root, "unchanged") << c.host;
    }
  }
  std::string root;
  ASSERT_TRUE(d.getdomainroot("www.site.test", root));
  EXPECT_EQ(root, "/srv/one/");
  // The port is part of the Host value.
  TDomainRecord p;
  // A mask with a trailing star is the way to accept a host that carries a port.
  ASSERT_TRUE(p.adddomainalias("site.test*", "/srv/p/"));
  EXPECT_EQ(p.finddomainalias("site.test:8080"), 0);
}

// Each kind of edit (add, modify, delete and load) is followed by a lookup, so a result found
// before an edit must never be the one returned after it.
TEST(DomainAliases, LookupsFollowEveryEditOfTheTable) {
  TDomainRecord d;
  // A host of 300 characters must be matched by the mask just as a short one is.
  const std::string long_host = std::string(300, 'a') + ".test";
  EXPECT_EQ(d.finddomainalias("x.test"), -1);
  EXPECT_EQ(d.finddomainalias(long_host), -1);
  ASSERT_TRUE(d.adddomainalias("*.test", "/t/"));
  EXPECT_EQ(d.finddomainalias("x.test"), 0);
  EXPECT_EQ(d.finddomainalias(long_host), 0);
  ASSERT_TRUE(d.modifydomainalias(0, "y.test", "/y/"));
  EXPECT_EQ(d.finddomainalias("x.test"), -1);
  EXPECT_EQ(d.finddomainalias("Y.TEST"), 0);
  ASSERT_TRUE(d.deletedomainalias("y.test"));
  EXPECT_EQ(d.finddomainalias("y.test"), -1);
  TempDir dir;
  // Stored lines end in CRLF; the file name is fixed and is read from the given directory.
  dir.write("httpdomainaliases.lst", "x.test;/x/;\r\n");
  // The table is empty after the delete, so the loaded entry takes index 0.
  ASSERT_TRUE(d.loaddomainaliases(dir.path()));
  EXPECT_EQ(d.finddomainalias("x.test"), 0);
}

TEST(DomainAliases, AddRefusesMatchingMasksAndUnstorableText) {
  TDomainRecord d;
  ASSERT_TRUE(d.adddomainalias("*.site.test", "/srv/one/"));
  // A new plain host is refused when an existing mask would already catch it.
  EXPECT_FALSE(d.adddomainalias("shop.site.test", "/srv/shop/"));  // matches the mask
  EXPECT_FALSE(d.adddomainalias("*.test", "/srv/x/"));  // the existing mask matches this one
  // ';' separates the fields of a stored line and a line break would end it, so either one in a
  // host or a root is refused; the CRLF root shows a second line being smuggled into the file.
  EXPECT_FALSE(d.adddomainalias("a;b", "/srv/"));
  EXPECT_FALSE(d.adddomainalias("ab", "/srv;/"));
  EXPECT_FALSE(d.adddomainalias("ab", "/srv/\r\nevil;/x/;"));
  // None of the refused adds changed the table, so the mask is still its only entry.
  EXPECT_EQ(d.count(), 1);
  EXPECT_FALSE(d.modifydomainalias(0, "x", "/a\nb/"));
}

TEST(DomainAliases, EditorOperationsAndChangeMark) {
  TDomainRecord d;
  // domainchanged gives 0 when there are no unsaved changes, and otherwise the time of the first
  // unsaved change.
  EXPECT_EQ(d.domainchanged(), 0);
  ASSERT_TRUE(d.adddomainalias("a.test", "/a/"));
  const TDateTime first_change = d.domainchanged();
  EXPECT_GT(first_change, 0);
  ASSERT_TRUE(d.adddomainalias("b.test", "/b/"));
  ASSERT_TRUE(d.adddomainalias("c.test", "/c/"));
  EXPECT_EQ(d.domainchanged(), first_change);  // the first unsaved change counts
  d.countdomainconnection("b.test");
  d.countdomainsession("b.test");
  // A byte count above the 32-bit range must be kept whole.
  d.countdomainbytes("b.test", 5000000000LL);
  // Renaming keeps the statistics.
  ASSERT_TRUE(d.modifydomainalias(1, "bee.test", "/bee/"));
  auto items = d.items();
  EXPECT_EQ(items[1].host, "bee.test");
  EXPECT_EQ(items[1].connections, 1);
  EXPECT_EQ(items[1].sessions, 1);
  EXPECT_EQ(items[1].byteswritten, 5000000000LL);
  // Index 3 is one past the end of the three entries, so it is refused.
  EXPECT_FALSE(d.modifydomainalias(3, "x", "/x/"));
  std::string host, root;
  EXPECT_FALSE(d.getdomainalias(-1, host, root));
  ASSERT_TRUE(d.getdomainalias(2, host, root));
  EXPECT_EQ(host + root, "c.test/c/");
  EXPECT_FALSE(d.deletedomainalias("zzz.test"));
  // Deleting by host ignores case, as lookups do.
  ASSERT_TRUE(d.deletedomainalias("A.TEST"));
  EXPECT_EQ(d.finddomainalias("bee.test"), 0);  // later entries moved down
  // Counting an unknown host changes nothing.
  d.countdomainconnection("unknown.test");
  items = d.items();
  // Only bee.test's single connection remains, so the unknown host added nothing to either entry.
  EXPECT_EQ(items[0].connections + items[1].connections, 1);
}

TEST(DomainAliases, ResetStatistics) {
  TempDir dir;
  TDomainRecord d;
  ASSERT_TRUE(d.adddomainalias("a.test", "/a/"));
  d.countdomainconnection("a.test");
  d.countdomainbytes("a.test", 10);
  // The save clears the change mark, so the check that follows shows that the reset alone sets it
  // again.
  ASSERT_TRUE(d.savedomainaliases(dir.path()));
  EXPECT_EQ(d.domainchanged(), 0);
  d.resetdomainstatistics("a.test");
  EXPECT_GT(d.domainchanged(), 0);
  const auto e = d.items()[0];
  EXPECT_EQ(e.connections + e.sessions + e.bytesread + e.byteswritten, 0);
  // The reset restarts the period, with statreset set to the time of the reset rather than left at
  // zero.
  EXPECT_GT(e.statreset, 0);
  EXPECT_EQ(d.domainfigure("a.test", AliasCounter::kConnections, AliasPeriod::kDay), 0);
}

TEST(DomainAliases, FiguresAndDescribeLines) {
  TempDir dir;
  // The reset lies 14 days back, so each figure divides by about 14 days; tolerances allow for
  // Now() moving on between writing the file and computing.
  const TDateTime reset = Now() - 14;
  dir.write("httpdomainaliases.lst",
            "a.test;/a/;" + DateTimeText(reset) + ";70;35;0;1400;\r\n" + "b.test;/b/;\r\n");
  TDomainRecord d;
  ASSERT_TRUE(d.loaddomainaliases(dir.path()));
  // 70 connections over 14 days gives 5 a day, and 35 sessions over two weeks gives 17.5 a week.
  EXPECT_NEAR(d.domainfigure("a.test", AliasCounter::kConnections, AliasPeriod::kDay), 5, 1e-3);
  EXPECT_NEAR(d.domainfigure("A.TEST", AliasCounter::kSessions, AliasPeriod::kWeek), 17.5, 1e-3);
  // 1400 bytes over 14/30.4375 months is 3043.75; the tolerance is wider because the value is
  // larger.
  EXPECT_NEAR(d.domainfigure("a.test", AliasCounter::kByteswritten, AliasPeriod::kMonth),
              1400 / (14 / 30.4375), 1e-2);
  EXPECT_EQ(d.domainfigure("b.test", AliasCounter::kSessions, AliasPeriod::kDay), 0);
  EXPECT_EQ(d.domainfigure("none.test", AliasCounter::kSessions, AliasPeriod::kDay), 0);
  // The list starts with a stale entry, so the result shows that describe replaces its contents
  // instead of appending to them.
  StringList lines{"old"};
  d.describedomainaliases(lines);
  ASSERT_EQ(lines.size(), 2u);
  // Each line gives host and root, then a.test's 35 sessions as 2.5 a day written with a comma, 17
  // a week from 17.5, and 76 a month from about 76.09.
  EXPECT_EQ(lines[0], "a.test||/a/||2,5||17||76||");
  EXPECT_EQ(lines[1], "b.test||/b/||0,0||0||0||");
}

TEST(DomainAliases, FileRoundTripAndBackup) {
  TempDir dir;
  TDomainRecord a;
  ASSERT_TRUE(a.adddomainalias("*.site.test", "/srv/one/"));
  // A non-ASCII host must be stored and read back byte for byte.
  ASSERT_TRUE(a.adddomainalias("åäö.test", "/srv/two/"));
  for (int i = 0; i < 3; ++i) a.countdomainconnection("www.site.test");
  a.countdomainsession("www.site.test");
  a.countdomainbytes("åäö.test", 123456789012LL);
  ASSERT_TRUE(a.savedomainaliases(dir.path()));
  EXPECT_EQ(a.domainchanged(), 0);
  const std::string first = dir.read("httpdomainaliases.lst");
  EXPECT_NE(first.find("\r\n"), std::string::npos);

  TDomainRecord b;
  ASSERT_TRUE(b.loaddomainaliases(dir.path()));
  // A freshly loaded table has no unsaved changes.
  EXPECT_EQ(b.domainchanged(), 0);
  const auto x = a.items(), y = b.items();
  ASSERT_EQ(x.size(), y.size());
  for (size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(x[i].host, y[i].host);
    EXPECT_EQ(x[i].root, y[i].root);
    EXPECT_NEAR(x[i].statreset, y[i].statreset, 1.0 / 86400);  // stored to the second
    EXPECT_EQ(x[i].connections, y[i].connections);
    EXPECT_EQ(x[i].sessions, y[i].sessions);
    EXPECT_EQ(x[i].bytesread, y[i].bytesread);
    EXPECT_EQ(x[i].byteswritten, y[i].byteswritten);
  }
  // Loading appends.
  ASSERT_TRUE(b.loaddomainaliases(dir.path()));
  // A second load of the same file adds both entries again, to make 4, with duplicates included,
  // although add would refuse them.
  EXPECT_EQ(b.count(), 4);
  // After a save the previous file is the backup.
  a.countdomainconnection("www.site.test");
  ASSERT_TRUE(a.savedomainaliases(dir.path()));
  // The second save moves the file written by the first save into the backup name.
  EXPECT_EQ(dir.read("httpdomainaliases.lst.bak"), first);
}

TEST(DomainAliases, BadLineEndsTheLoad) {
  TempDir dir;
  dir.write("httpdomainaliases.lst",
            "one.test;/1/;\r\n\r\ntwo.test;/2/;2011-12-31;5;\r\nthree.test;/3/;\r\n");
  // DrainLog clears earlier messages, so the check below sees only this load's log lines.
  DrainLog();
  TDomainRecord d;
  EXPECT_FALSE(d.loaddomainaliases(dir.path()));
  ASSERT_EQ(d.count(), 1);  // the entries before the failing line stay
  EXPECT_EQ(d.items()[0].host, "one.test");
  EXPECT_TRUE(AnyLineContains(DrainLog(), "line 3"));
  TDomainRecord e;
  // A directory that does not exist makes the load fail and adds nothing.
  EXPECT_FALSE(e.loaddomainaliases(dir.path() + "missing/"));
  EXPECT_EQ(e.count(), 0);
}

TEST(DomainAliases, DamagedFileFallsBackToTheBackup) {
  TempDir dir;
  const std::string sound = "good.test;/g/;2020-01-01;1;2;3;4;\r\n";
  dir.write("httpdomainaliases.lst", std::string("\x01\x02garbage;x;notadate;\r\n", 23));
  dir.write("httpdomainaliases.lst.bak", sound);
  DrainLog();
  TDomainRecord d;
  ASSERT_TRUE(d.loaddomainaliases(dir.path()));
  ASSERT_EQ(d.count(), 1);
  EXPECT_EQ(d.items()[0].host, "good.test");
  EXPECT_EQ(d.items()[0].byteswritten, 4);
  EXPECT_GT(d.domainchanged(), 0);  // the damaged file is rewritten at the next periodic save
  EXPECT_TRUE(AnyLineContains(DrainLog(), "backup"));
  // The damaged main file is not moved into the backup name: after the save both files hold the
  // good text.
  ASSERT_TRUE(d.savedomainaliases(dir.path()));
  EXPECT_EQ(dir.read("httpdomainaliases.lst.bak"), sound);
  EXPECT_EQ(dir.read("httpdomainaliases.lst"), sound);
}

TEST(RootAliases, DamagedFileIsKeptAsideAndItsGoodLinesStay) {
  // A line written under other date settings stops the load: the lines before it
  // stay, and the file itself is kept aside before the first save replaces it.
  const std::string file =
      "/a/;/srv/a/;2020-01-01;1;2;3;4;\r\n"
      "/b/;/srv/b/;31.12.2011 23:59:58;120;14;0;5230116;\r\n"
      "/c/;/srv/c/;\r\n";
  // The same damaged main file is run once with no backup and once with a backup that is damaged
  // too, so neither case can fall back.
  for (const char* backup : {static_cast<const char*>(nullptr), "/d/;/srv/d/;bad date;\r\n"}) {
    SCOPED_TRACE(backup ? "damaged backup" : "no backup");
    TempDir dir;
    dir.write("httprootaliases.lst", file);
    if (backup) dir.write("httprootaliases.lst.bak", backup);
    DrainLog();
    TRootAliasRecord r;
    EXPECT_FALSE(r.loadrootaliases(dir.path()));
    ASSERT_EQ(r.count(), 1);
    EXPECT_TRUE(AnyLineContains(DrainLog(), "cannot be read at line 2"));
    // The first save keeps the damaged main file aside, exactly once, before it is replaced.
    ASSERT_TRUE(r.saverootaliases(dir.path()));
    EXPECT_EQ(DamagedCopies(dir, "httprootaliases.lst"), std::vector<std::string>{file});
    // The second save rotates the backup, so a damaged backup is kept aside as well, while the
    // main file gains no second copy.
    ASSERT_TRUE(r.saverootaliases(dir.path()));
    EXPECT_EQ(DamagedCopies(dir, "httprootaliases.lst.bak"),
              backup ? std::vector<std::string>{backup} : std::vector<std::string>{});
    EXPECT_EQ(DamagedCopies(dir, "httprootaliases.lst").size(), 1u);
  }
}

TEST(DomainAliases, FailedSaveKeepsTheChangeMark) {
  TempDir dir;
  TDomainRecord d;
  ASSERT_TRUE(d.adddomainalias("a.test", "/a/"));
  const TDateTime mark = d.domainchanged();
  // Saving into a directory that does not exist fails and must leave the mark set, so the change
  // stays marked as unsaved.
  EXPECT_FALSE(d.savedomainaliases(dir.path() + "missing/"));
  EXPECT_EQ(d.domainchanged(), mark);
  // Drains the save failure's log lines so they cannot satisfy a later test's log check.
  DrainLog();
}

// --- Root aliases ------------------------------------------------------------------

TEST(RootAliases, ResolveIsAPrefixMatchInTableOrder) {
  // Resolving matches aliases as prefixes of the document in table order; on a match it removes
  // the alias, puts back a leading "/", and gives the root and the alias name with its slashes
  // removed.
  TRootAliasRecord r;
  ASSERT_TRUE(r.addrootalias("/music/", "/mp3/"));
  ASSERT_TRUE(r.addrootalias("/a/", "/first/"));
  ASSERT_TRUE(r.addrootalias("/a/b/", "/second/"));
  ASSERT_TRUE(r.addrootalias("/pics", "/pictures/"));
  struct Case {
    const char* document;
    bool found;
    const char* rest;
    const char* root;
    const char* name;
  } cases[] = {
      {"/music/a/b.mp3", true, "/a/b.mp3", "/mp3/", "music"},
      {"/MUSIC/x", true, "/x", "/mp3/", "music"},
      {"/music/", true, "/", "/mp3/", "music"},
      {"/music", false, "/music", "", ""},                 // shorter than the alias
      {"/a/b/c.html", true, "/b/c.html", "/first/", "a"},  // first, not longest
      {"/picsbox/x.jpg", true, "/box/x.jpg", "/pictures/", "pics"},
      {"/other.html", false, "/other.html", "", ""},
  };
  for (const Case& c : cases) {
    // name is preset to show that a miss clears it; the document is then left as it was.
    std::string document = c.document, root, name = "stale";
    EXPECT_EQ(r.resolverootalias(document, root, name), c.found) << c.document;
    EXPECT_EQ(document, c.rest) << c.document;
    EXPECT_EQ(root, c.root) << c.document;
    EXPECT_EQ(name, c.name) << c.document;
  }
}

TEST(RootAliases, SlashAliasMatchesEverythingAndTakesTheEmptyName) {
  TRootAliasRecord r;
  // The empty alias is accepted by add but never matches during resolve.
  ASSERT_TRUE(r.addrootalias("", "/never/"));
  std::string document = "/x/y.html", root, name;
  EXPECT_FALSE(r.resolverootalias(document, root, name));  // empty aliases are skipped
  ASSERT_TRUE(r.modifyrootalias(0, "/", "/all/"));
  ASSERT_TRUE(r.resolverootalias(document, root, name));
  // Removing "/" and then putting the leading "/" back leaves the document as it was.
  EXPECT_EQ(document, "/x/y.html");
  EXPECT_EQ(root, "/all/");
  EXPECT_EQ(name, "");
  r.countrootconnection("");  // requests that matched no alias are credited to it
  r.countrootsession("");
  r.countrootbytes("", 42);
  const auto e = r.items()[0];
  EXPECT_EQ(e.connections, 1);
  EXPECT_EQ(e.sessions, 1);
  EXPECT_EQ(e.byteswritten, 42);
}

TEST(RootAliases, FoundByNameIgnoringSlashes) {
  TRootAliasRecord r;
  ASSERT_TRUE(r.addrootalias("/music/", "/mp3/"));
  // Names are compared with leading and trailing slashes or backslashes removed, and case counts.
  EXPECT_FALSE(r.addrootalias("music", "/other/"));  // same name
  EXPECT_FALSE(r.addrootalias("\\music\\", "/other/"));
  EXPECT_TRUE(r.addrootalias("/Music/", "/other/"));  // names differ in case
  EXPECT_EQ(r.findrootalias("music"), 0);
  EXPECT_EQ(r.findrootalias("/music/"), 0);
  EXPECT_EQ(r.findrootalias("Music"), 1);
  EXPECT_EQ(r.findrootalias("MUSIC"), -1);
  r.countrootconnection("music");
  r.countrootconnection("/music/");
  EXPECT_EQ(r.items()[0].connections, 2);
  // Counting and figures accept the name with or without slashes and reach the same entry.
  EXPECT_EQ(r.rootfigure("/music/", AliasCounter::kConnections, AliasPeriod::kDay),
            r.rootfigure("music", AliasCounter::kConnections, AliasPeriod::kDay));
  // Deleting by name also ignores the slashes.
  EXPECT_TRUE(r.deleterootalias("/music"));
  EXPECT_EQ(r.count(), 1);
  EXPECT_EQ(r.findrootalias("music"), -1);
  EXPECT_EQ(r.findrootalias("Music"), 0);  // the index follows the table
  StringList lines;
  r.describerootaliases(lines);
  ASSERT_EQ(lines.size(), 1u);
  // rfind at position 0 checks only the start of the line; the figures follow it.
  EXPECT_EQ(lines[0].rfind("/Music/||/other/||", 0), 0u);
}

TEST(RootAliases, FileRoundTrip) {
  TempDir dir;
  TRootAliasRecord a;
  ASSERT_TRUE(a.addrootalias("/music/", "/srv/mp3/"));
  ASSERT_TRUE(a.addrootalias("/docs/", "/srv/docs/"));
  // Bytes are counted by the bare name, without slashes.
  a.countrootbytes("docs", 77);
  ASSERT_TRUE(a.saverootaliases(dir.path()));
  EXPECT_EQ(a.rootchanged(), 0);
  TRootAliasRecord b;
  ASSERT_TRUE(b.loadrootaliases(dir.path()));
  ASSERT_EQ(b.count(), 2);
  EXPECT_EQ(b.items()[1].alias, "/docs/");
  EXPECT_EQ(b.items()[1].byteswritten, 77);
  EXPECT_EQ(b.findrootalias("docs"), 1);  // the loaded entries are indexed
  ASSERT_TRUE(a.saverootaliases(dir.path()));
  // The second save moves the first file into the backup name.
  EXPECT_TRUE(FileExists(dir.file("httprootaliases.lst.bak")));
}

// --- Concurrency -----------------------------------------------------------------

TEST(AliasConcurrency, CountersAndLookupsWhileSaving) {
  TempDir dir;
  TDomainRecord d;
  TRootAliasRecord r;
  ASSERT_TRUE(d.adddomainalias("*.site.test", "/one/"));
  ASSERT_TRUE(d.adddomainalias("b.test", "/two/"));
  ASSERT_TRUE(r.addrootalias("/music/", "/mp3/"));
  constexpr int kThreads = 6;
  constexpr int kPerThread = 5000;
  std::atomic<bool> done{false};
  // The saver saves and reloads into fresh tables in a loop, so every file written while the
  // counters change must load whole, with the right number of entries.
  std::thread saver([&] {
    while (!done) {
      ASSERT_TRUE(d.savedomainaliases(dir.path()));
      ASSERT_TRUE(r.saverootaliases(dir.path()));
      TDomainRecord dd;
      TRootAliasRecord rr;
      ASSERT_TRUE(dd.loaddomainaliases(dir.path()));
      ASSERT_TRUE(rr.loadrootaliases(dir.path()));
      ASSERT_EQ(dd.count(), 2);
      ASSERT_EQ(rr.count(), 1);
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Hosts h0 to h2 under site.test all match the mask entry.
        const std::string host = "h" + std::to_string(t % 3) + ".site.test";
        std::string root;
        EXPECT_TRUE(d.getdomainroot(host, root));
        d.countdomainconnection(host);
        // The upper-case host checks case-free matching while other threads are counting.
        d.countdomainbytes("B.TEST", 3);
        std::string document = "/music/x.mp3", name;
        EXPECT_TRUE(r.resolverootalias(document, root, name));
        // Counts by the name that resolve returned, which here is the music alias.
        r.countrootconnection(name);
      }
    });
  }
  for (auto& w : workers) w.join();
  // done is set only after every worker has joined, so the saver runs through the whole workload.
  done = true;
  saver.join();
  const auto items = d.items();
  // 6 threads times 5000 rounds is 30000 connections, an exact total that shows no increment was
  // lost; bytes come to 3 times that, 90000.
  EXPECT_EQ(items[0].connections, kThreads * kPerThread);
  EXPECT_EQ(items[1].byteswritten, 3LL * kThreads * kPerThread);
  EXPECT_EQ(r.items()[0].connections, kThreads * kPerThread);
}

}  // namespace
}  // namespace mw
