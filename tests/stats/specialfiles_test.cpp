// Tests of the monitored-file table and its file httpspecialfiles.lst.
#include "stats/specialfiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/damaged_copies.h"
#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "log/logqueue.h"
#include "support/files.h"

namespace mw {
namespace {

using testing::TempDir;
using testing::DamagedCopies;
using testing::DrainLog;
using testing::AnyLineContains;

// TDateTime values count days, so an hour is 1/24 and a minute 1/1440 of one; 61 * kMinute is thus
// just over an hour.
constexpr double kHour = 1.0 / 24.0;
constexpr double kMinute = 1.0 / 1440.0;

// Returns a copy of the entry at position i; at() throws on a bad index, so a missing entry fails
// the check instead of reading past the table.
TSpecialfiledata Entry(const TSpecialFile& f, size_t i) { return f.items().at(i); }

// Names match without regard to letter case, for non-ASCII letters too, and each change of the
// table raises a flag that takemonitoredchanged reports and clears.
TEST(MonitoredFiles, AddRemoveResetIgnoreLetterCase) {
  TSpecialFile f;
  EXPECT_TRUE(f.takemonitoredchanged());  // a new table counts as changed
  EXPECT_FALSE(f.takemonitoredchanged());
  EXPECT_TRUE(f.addmonitored("setup.exe"));
  EXPECT_FALSE(f.addmonitored("SETUP.EXE"));
  EXPECT_TRUE(f.addmonitored("Åland.zip"));
  EXPECT_FALSE(f.addmonitored("åland.ZIP"));  // the Nordic letters fold too
  // A name holding a line break is refused.
  EXPECT_FALSE(f.addmonitored("bad\nname"));
  EXPECT_TRUE(f.takemonitoredchanged());
  // A fresh entry has no downloads yet, a start time at its adding and today's date as its day.
  const TSpecialfiledata e = Entry(f, 0);
  EXPECT_EQ(e.count, 0);
  EXPECT_EQ(e.lasttime, 0);
  EXPECT_EQ(e.lastip, "");
  EXPECT_GT(e.starttime, 0);
  EXPECT_EQ(e.today, Today());
  EXPECT_EQ(e.avgperday, 0);
  // Removing or resetting an unknown name fails and leaves the change flag down.
  EXPECT_FALSE(f.removemonitored("none.exe"));
  EXPECT_FALSE(f.resetmonitored("none.exe"));
  EXPECT_FALSE(f.takemonitoredchanged());
  // Removal also ignores letter case, leaving only the Åland.zip entry.
  EXPECT_TRUE(f.removemonitored("Setup.Exe"));
  EXPECT_EQ(f.count(), 1);
  EXPECT_TRUE(f.takemonitoredchanged());
}

// Without CountAll a download is skipped when it comes from the entry's last address less than an
// hour after its last counted download.
TEST(MonitoredFiles, SameAddressWithinAnHourCountsOnce) {
  TSpecialFile f;
  ASSERT_TRUE(f.addmonitored("setup.exe"));
  const TDateTime t = Now();
  f.takemonitoredchanged();
  EXPECT_FALSE(f.countmonitored("other.exe", "1.1.1.1", t));
  EXPECT_TRUE(f.countmonitored("Setup.EXE", "1.1.1.1", t));
  EXPECT_TRUE(f.takemonitoredchanged());
  // Same address 30 minutes later: refused, and the refusal raises no change flag.
  EXPECT_FALSE(f.countmonitored("setup.exe", "1.1.1.1", t + 30 * kMinute));
  EXPECT_FALSE(f.takemonitoredchanged());  // nothing changed
  // 61 minutes after the first counted download, more than an hour: counted.
  EXPECT_TRUE(f.countmonitored("setup.exe", "1.1.1.1", t + 61 * kMinute));
  // Another address in between: both downloads of the first address count.
  EXPECT_TRUE(f.countmonitored("setup.exe", "2.2.2.2", t + 62 * kMinute));
  // Only 2 minutes after its previous download, yet counted: the hour rule compares with the
  // entry's last address, which is now 2.2.2.2.
  EXPECT_TRUE(f.countmonitored("setup.exe", "1.1.1.1", t + 63 * kMinute));
  const TSpecialfiledata e = Entry(f, 0);
  // Four counted, at t, t+61, t+62 and t+63 minutes; lastip and lasttime follow the latest counted
  // one.
  EXPECT_EQ(e.count, 4);
  EXPECT_EQ(e.lastip, "1.1.1.1");
  EXPECT_EQ(e.lasttime, t + 63 * kMinute);
  // With CountAll every delivery counts.
  f.setcountall(true);
  EXPECT_TRUE(f.getcountall());
  // Same address and time as the previous download, still counted once CountAll is on.
  EXPECT_TRUE(f.countmonitored("setup.exe", "1.1.1.1", t + 63 * kMinute));
  EXPECT_EQ(Entry(f, 0).count, 5);
}

// The average divides the count by the whole days from the start to today's midnight, at least
// one, and counttoday starts over when the day changes.
TEST(MonitoredFiles, AveragePerDayAndToday) {
  TSpecialFile f;
  ASSERT_TRUE(f.addmonitored("a.zip"));
  f.setcountall(true);
  const TDateTime today = EncodeDate(2024, 3, 10);
  // Counting began yesterday at 15:00: 0.375 days to today's midnight, raised to 1.
  TempDir dir;
  // Lines end in CR LF and times are written with FloatToText; b.zip has no today or counttoday
  // keys.
  dir.write("httpspecialfiles.lst",
            "[specialfiles]\r\ncountall=1\r\nspecialfiles=2\r\n"
            "[specialfile0]\r\nfilename=a.zip\r\ncount=3\r\nstarttime=" +
                FloatToText(today - 1 + 15 * kHour) + "\r\ntoday=" + FloatToText(today - 1) +
                "\r\ncounttoday=3\r\n"
                "[specialfile1]\r\nfilename=b.zip\r\ncount=19\r\nstarttime=" +
                FloatToText(today - 10 + 15 * kHour) + "\r\n");
  // The table now holds the file's two entries, not the a.zip added above.
  ASSERT_TRUE(f.loadmonitored(dir.path()));
  // Count 3 + 1 = 4 over 0.375 days raised to 1 gives 4 per day.
  ASSERT_TRUE(f.countmonitored("a.zip", "1.1.1.1", today + 9 * kHour));
  TSpecialfiledata e = Entry(f, 0);
  EXPECT_EQ(e.count, 4);
  EXPECT_DOUBLE_EQ(e.avgperday, 4);
  EXPECT_EQ(e.today, today);  // a new day starts the day count anew
  // The stored counttoday of 3 belonged to yesterday, so this download starts it at 1.
  EXPECT_EQ(e.counttoday, 1);
  ASSERT_TRUE(f.countmonitored("a.zip", "1.1.1.1", today + 23 * kHour));
  EXPECT_EQ(Entry(f, 0).counttoday, 2);
  // 9.375 days truncated to 9.
  ASSERT_TRUE(f.countmonitored("b.zip", "1.1.1.1", today + 1 * kHour));
  EXPECT_DOUBLE_EQ(Entry(f, 1).avgperday, 20.0 / 9);

  // Reset keeps the start and the average until the next counted download.
  ASSERT_TRUE(f.resetmonitored("B.ZIP"));
  e = Entry(f, 1);
  EXPECT_EQ(e.count, 0);
  EXPECT_EQ(e.lasttime, 0);
  EXPECT_EQ(e.lastip, "");
  EXPECT_EQ(e.counttoday, 0);
  // The day becomes the real current date, not the 2024 date used above.
  EXPECT_EQ(e.today, Today());
  EXPECT_DOUBLE_EQ(e.avgperday, 20.0 / 9);
  EXPECT_DOUBLE_EQ(e.starttime, today - 10 + 15 * kHour);

  // An entry with no start yet starts at its first counted download.
  dir.write("httpspecialfiles.lst",
            "[specialfiles]\r\nspecialfiles=1\r\n[specialfile0]\r\nfilename=c.zip\r\n");
  // The reload replaces both entries with c.zip, whose start, like its other missing keys, reads
  // as zero.
  ASSERT_TRUE(f.loadmonitored(dir.path()));
  ASSERT_TRUE(f.countmonitored("c.zip", "1.1.1.1", today + kHour));
  // The start is taken from the first counted download's time.
  EXPECT_EQ(Entry(f, 0).starttime, today + kHour);
  EXPECT_EQ(Entry(f, 0).lastip, "1.1.1.1");
}

// Each reader finds its entry without regard to case, fills its output and returns true; on an
// unknown name it returns false and sets the output to zero.
TEST(MonitoredFiles, Readers) {
  TSpecialFile f;
  ASSERT_TRUE(f.addmonitored("Setup.exe"));
  f.setcountall(true);
  const TDateTime t = Now();
  ASSERT_TRUE(f.countmonitored("setup.exe", "1.1.1.1", t));
  ASSERT_TRUE(f.countmonitored("setup.exe", "1.1.1.1", t));
  int32_t n = -1;
  double d = -1;
  TDateTime when = -1;
  EXPECT_TRUE(f.monitoredcount("SETUP.EXE", n));
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(f.monitoredcounttoday("setup.exe", n));
  EXPECT_EQ(n, 2);
  // Both downloads fall within a period counted as one day, so the average is 2.
  EXPECT_TRUE(f.monitoredavgperday("setup.exe", d));
  EXPECT_EQ(d, 2);
  EXPECT_TRUE(f.monitoredstarttime("setup.exe", when));
  EXPECT_GT(when, 0);
  // n held 2 from the call above; the failed lookup sets it to 0.
  EXPECT_FALSE(f.monitoredcount("none", n));
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(f.monitoredcounttoday("none", n));
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(f.monitoredavgperday("none", d));
  EXPECT_EQ(d, 0);
  EXPECT_FALSE(f.monitoredstarttime("none", when));
  EXPECT_EQ(when, 0);
}

// Column 0 sorts by name ascending, 1 by count, 2 by last time, 4 by average and 5 by today's
// count descending, 3 by last address ascending as text; equal keys keep their order.
TEST(MonitoredFiles, SortByEachColumn) {
  TempDir dir;
  dir.write("httpspecialfiles.lst",
            "[specialfiles]\r\nspecialfiles=3\r\n"
            "[specialfile0]\r\nfilename=b\r\ncount=5\r\nlasttime=3\r\nlastip=9.9.9.9\r\n"
            "avgperday=1\r\ncounttoday=2\r\n"
            "[specialfile1]\r\nfilename=c\r\ncount=7\r\nlasttime=1\r\nlastip=1.1.1.1\r\n"
            "avgperday=3\r\ncounttoday=2\r\n"
            "[specialfile2]\r\nfilename=a\r\ncount=5\r\nlasttime=2\r\nlastip=5.5.5.5\r\n"
            "avgperday=2\r\ncounttoday=9\r\n");
  TSpecialFile f;
  ASSERT_TRUE(f.loadmonitored(dir.path()));
  auto order = [&f] {
    std::string s;
    for (const auto& e : f.items()) s += e.filename;
    return s;
  };
  // By count c (7) leads and a, b (5 each) keep their order from the name sort; by today's count a
  // (9) leads and c, b (2 each) keep the order left by column 4.
  struct Case {
    int column;
    const char* order;
  } cases[] = {
      {0, "abc"}, {1, "cab"}, {2, "bac"}, {3, "cab"}, {4, "cab"}, {5, "acb"},
  };
  for (const Case& c : cases) {
    f.takemonitoredchanged();
    f.sortmonitored(c.column);
    EXPECT_EQ(order(), c.order) << c.column;
    // The flag rises even when the order stays, as column 4 after column 3 shows.
    EXPECT_TRUE(f.takemonitoredchanged()) << c.column;
  }
  // Equal counts keep their order; lookups follow the new order.
  f.sortmonitored(0);
  // After the name sort a comes before b, and the count sort keeps it so: "cab".
  f.sortmonitored(1);
  EXPECT_EQ(order(), "cab");
  int32_t n = 0;
  // Lookups go by name, so B is still found with its count of 5 after the entries moved.
  ASSERT_TRUE(f.monitoredcount("B", n));
  EXPECT_EQ(n, 5);
}

// describemonitored writes one line per entry, fields joined by "||" with a trailing "||": name,
// count, last time, last address, average, today's count.
TEST(MonitoredFiles, DescribeLines) {
  TSpecialFile f;
  ASSERT_TRUE(f.addmonitored("a.zip"));
  ASSERT_TRUE(f.addmonitored("b.zip"));
  const TDateTime t = EncodeDateTime(2024, 3, 10, 12, 30, 0);
  ASSERT_TRUE(f.countmonitored("b.zip", "1.2.3.4", t));
  StringList lines{"old"};
  // The list is replaced, not appended to: "old" is gone.
  f.describemonitored(lines);
  ASSERT_EQ(lines.size(), 2u);
  // An entry without downloads shows "-" for time and address and its average with two decimals
  // and a decimal comma.
  EXPECT_EQ(lines[0], "a.zip||0||-||-||0,00||0||");
  EXPECT_EQ(lines[1].rfind("b.zip||1||2024-03-10 12:30:00||1.2.3.4||", 0), 0u);
}

// Saving and loading keep every field and the CountAll setting.
TEST(MonitoredFile, RoundTripAndLeftoverSections) {
  TempDir dir;
  TSpecialFile a;
  for (const char* n : {"f0", "f1", "f2", "f3", "Åäö 4.zip"}) ASSERT_TRUE(a.addmonitored(n));
  a.setcountall(true);
  const TDateTime t = EncodeDateTime(2024, 3, 10, 12, 30, 15, 250);
  ASSERT_TRUE(a.countmonitored("f1", "10.0.0.1", t));
  ASSERT_TRUE(a.savemonitored(dir.path()));
  TSpecialFile b;
  ASSERT_TRUE(b.loadmonitored(dir.path()));
  EXPECT_TRUE(b.getcountall());
  const auto x = a.items(), y = b.items();
  ASSERT_EQ(x.size(), y.size());
  for (size_t i = 0; i < x.size(); ++i) {
    EXPECT_EQ(x[i].filename, y[i].filename);
    EXPECT_EQ(x[i].count, y[i].count);
    // Times pass through text, so they are compared within 1e-9 days, about 86 microseconds.
    EXPECT_NEAR(x[i].lasttime, y[i].lasttime, 1e-9);
    EXPECT_EQ(x[i].lastip, y[i].lastip);
    EXPECT_NEAR(x[i].starttime, y[i].starttime, 1e-9);
    EXPECT_EQ(x[i].today, y[i].today);
    EXPECT_EQ(x[i].counttoday, y[i].counttoday);
    EXPECT_NEAR(x[i].avgperday, y[i].avgperday, 1e-12);
  }
  // Shortened from 5 to 3 entries: the old sections stay, three entries load.
  ASSERT_TRUE(a.removemonitored("f0"));
  ASSERT_TRUE(a.removemonitored("f2"));
  ASSERT_TRUE(a.savemonitored(dir.path()));
  const std::string text = dir.read("httpspecialfiles.lst");
  EXPECT_NE(text.find("specialfiles=3\r\n"), std::string::npos);
  // The fifth entry's section from the earlier save is still in the file.
  EXPECT_NE(text.find("[specialfile4]"), std::string::npos);
  TSpecialFile c;
  ASSERT_TRUE(c.loadmonitored(dir.path()));
  // Loading reads only as many sections as the count gives, so leftover ones are ignored.
  EXPECT_EQ(c.count(), 3);
  // Removal kept the order of the rest: f1, f3, then the non-ASCII name.
  EXPECT_EQ(c.items()[2].filename, "Åäö 4.zip");
}

TEST(MonitoredFile, MissingKeysReadAsDefaults) {
  TempDir dir;
  // The count promises two sections but only an empty first one is there.
  dir.write("httpspecialfiles.lst", "[specialfiles]\r\nspecialfiles=2\r\n[specialfile0]\r\n");
  TSpecialFile f;
  ASSERT_TRUE(f.loadmonitored(dir.path()));
  EXPECT_FALSE(f.getcountall());
  ASSERT_EQ(f.count(), 2);
  for (const auto& e : f.items()) {
    // Missing text keys read as "readfailed" and missing numbers as zero.
    EXPECT_EQ(e.filename, "readfailed");
    EXPECT_EQ(e.lastip, "readfailed");
    EXPECT_EQ(e.count + e.counttoday, 0);
    EXPECT_EQ(e.lasttime + e.starttime + e.today + e.avgperday, 0);
  }
  TempDir empty;
  // A directory without the file gives false and leaves the table as it was.
  EXPECT_FALSE(f.loadmonitored(empty.path()));
  EXPECT_EQ(f.count(), 2);
}

TEST(MonitoredFile, MissingFileIsRestoredFromTheBackup) {
  TempDir dir;
  TSpecialFile a;
  ASSERT_TRUE(a.addmonitored("keep.zip"));
  ASSERT_TRUE(a.savemonitored(dir.path()));
  // An older installation wrote the backup name in capitals.
  ASSERT_EQ(std::rename(dir.file("httpspecialfiles.lst").c_str(),
                        dir.file("HTTPSPECIALFILES.LST.BAK").c_str()),
            0);
  TSpecialFile b;
  ASSERT_TRUE(b.loadmonitored(dir.path()));
  ASSERT_EQ(b.count(), 1);
  EXPECT_EQ(b.items()[0].filename, "keep.zip");
  // Loading from the backup also writes the main file again.
  EXPECT_TRUE(FileExists(dir.file("httpspecialfiles.lst")));
}

TEST(MonitoredFile, DamagedFileFallsBackToTheBackup) {
  TempDir dir;
  const std::string sound =
      "[specialfiles]\r\ncountall=0\r\nspecialfiles=1\r\n[specialfile0]\r\nfilename=ok.zip\r\n";
  // Four damaged forms: an empty file, four raw bytes including a zero byte, a header without the
  // count, and a negative count.
  for (const std::string& damaged :
       {std::string(), std::string("\xff\xfe\x00\x01", 4), std::string("[specialfiles]\r\n"),
        std::string("[specialfiles]\r\nspecialfiles=-1\r\n")}) {
    dir.write("httpspecialfiles.lst", damaged);
    dir.write("httpspecialfiles.lst.bak", sound);
    DrainLog();
    TSpecialFile f;
    ASSERT_TRUE(f.loadmonitored(dir.path()));
    ASSERT_EQ(f.count(), 1);
    EXPECT_EQ(f.items()[0].filename, "ok.zip");
    EXPECT_TRUE(AnyLineContains(DrainLog(), "backup"));
    // The first save after a load from the backup writes the main file but leaves the backup as it
    // was.
    ASSERT_TRUE(f.savemonitored(dir.path()));
    EXPECT_EQ(dir.read("httpspecialfiles.lst.bak"), sound);  // the sound copy stays
    const auto kept = DamagedCopies(dir, "httpspecialfiles.lst");
    // The damaged main file's bytes are found in one of the damaged copies kept beside it.
    EXPECT_NE(std::find(kept.begin(), kept.end(), damaged), kept.end());
  }
}

TEST(MonitoredFile, ListWithoutCountIsNotLoadedAndIsKeptAside) {
  TempDir dir;
  const std::string file = "[specialfiles]\r\ncountall=1\r\n[specialfile0]\r\nfilename=a.zip\r\n";
  dir.write("httpspecialfiles.lst", file);
  DrainLog();
  TSpecialFile f;
  // Without the count the file is not loaded and, with no backup, the table stays empty.
  EXPECT_FALSE(f.loadmonitored(dir.path()));
  EXPECT_EQ(f.count(), 0);
  EXPECT_TRUE(AnyLineContains(DrainLog(), "is damaged and has no usable backup"));
  // The save keeps the damaged text as a damaged copy and makes no backup of it.
  ASSERT_TRUE(f.savemonitored(dir.path()));
  EXPECT_EQ(DamagedCopies(dir, "httpspecialfiles.lst"), std::vector<std::string>{file});
  EXPECT_FALSE(FileExists(dir.file("httpspecialfiles.lst.bak")));
}

TEST(MonitoredFile, FailedSaveIsRetriedAtTheNextTick) {
  TempDir dir;
  TSpecialFile f;
  ASSERT_TRUE(f.addmonitored("a.zip"));
  ASSERT_TRUE(f.takemonitoredchanged());
  DrainLog();
  EXPECT_FALSE(f.savemonitored(dir.path() + "missing/"));
  // A failed save raises the change flag again, so the next tick saves again.
  EXPECT_TRUE(f.takemonitoredchanged());
  EXPECT_FALSE(f.savemonitored(dir.path() + "missing/"));
  EXPECT_EQ(DrainLog().size(), 1u);
  EXPECT_TRUE(f.savemonitored(dir.path()));
  const std::string first = dir.read("httpspecialfiles.lst");
  ASSERT_TRUE(f.addmonitored("b.zip"));
  // Each successful save first moves the previous file to the backup, so the backup holds the
  // first save's text.
  EXPECT_TRUE(f.savemonitored(dir.path()));
  EXPECT_EQ(dir.read("httpspecialfiles.lst.bak"), first);
}

// Six threads count downloads while another saves and reloads; no download may be lost and every
// saved file must load with both entries.
TEST(MonitoredConcurrency, EveryDeliveryCountedWhileSaving) {
  TempDir dir;
  TSpecialFile f;
  ASSERT_TRUE(f.addmonitored("a.zip"));
  ASSERT_TRUE(f.addmonitored("b.zip"));
  f.setcountall(true);
  constexpr int kThreads = 6;
  constexpr int kPerThread = 5000;
  std::atomic<bool> done{false};
  std::thread saver([&] {
    while (!done) {
      f.takemonitoredchanged();
      ASSERT_TRUE(f.savemonitored(dir.path()));
      TSpecialFile other;
      ASSERT_TRUE(other.loadmonitored(dir.path()));
      ASSERT_EQ(other.count(), 2);
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      int32_t n = 0;
      for (int i = 0; i < kPerThread; ++i) {
        // Odd threads count A.ZIP, matched to a.zip without regard to case, even ones b.zip; with
        // CountAll every call counts.
        EXPECT_TRUE(f.countmonitored(t % 2 ? "A.ZIP" : "b.zip", "10.0.0.1"));
        f.monitoredcount("a.zip", n);
      }
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  saver.join();
  // 6 × 5000 = 30000 downloads in all, split between the two entries.
  EXPECT_EQ(f.items()[0].count + f.items()[1].count, kThreads * kPerThread);
}

}  // namespace
}  // namespace mw
