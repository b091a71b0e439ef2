// The log queue and the log file writer.
#include "log/logqueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "log/logfile.h"

namespace mw {
namespace {

using testing::TempDir;

// Takes every waiting line.
std::vector<std::string> TakeAll(Tftploglist& q) {
  std::vector<std::string> lines;
  TDateTime t;
  std::string s;
  while (q.takelogline(t, s)) {
    EXPECT_GT(t, 0);
    lines.push_back(s);
  }
  return lines;
}

std::vector<std::string> Numbered(const std::string& prefix, int from, int to) {
  std::vector<std::string> lines;
  for (int i = from; i < to; ++i) lines.push_back(prefix + std::to_string(i));
  return lines;
}

TEST(LogQueueTest, KeepsTheNewest32InOrderAndSaysHowManyWereDropped) {
  Tftploglist q;
  for (int i = 0; i < 40; ++i) q.addlogline("line " + std::to_string(i));
  EXPECT_EQ(q.count(), 32);
  std::vector<std::string> expected{"- 8 log lines were dropped"};
  for (const auto& l : Numbered("line ", 8, 40)) expected.push_back(l);
  EXPECT_EQ(TakeAll(q), expected);
  EXPECT_EQ(q.count(), 0);

  // Drained: the count starts again, and a queue that never overflowed says nothing.
  for (int i = 0; i < 3; ++i) q.addlogline("x" + std::to_string(i));
  EXPECT_EQ(TakeAll(q), Numbered("x", 0, 3));
}

TEST(LogQueueTest, LinesDroppedWhileDrainingAreReportedWhereTheyWere) {
  Tftploglist q;
  for (int i = 0; i < 32; ++i) q.addlogline("a" + std::to_string(i));
  TDateTime t;
  std::string s;
  ASSERT_TRUE(q.takelogline(t, s));
  EXPECT_EQ(s, "a0");
  // 33 more while the drain is on its way: a1 to a31 and b0, b1 are dropped.
  for (int i = 0; i < 34; ++i) q.addlogline("b" + std::to_string(i));
  std::vector<std::string> expected{"- 33 log lines were dropped"};
  for (const auto& l : Numbered("b", 2, 34)) expected.push_back(l);
  EXPECT_EQ(TakeAll(q), expected);
}

TEST(LogQueueTest, KeptLinesAreNeverDroppedAndKeepTheirPlace) {
  Tftploglist q;
  q.addlogline("first");
  q.addlogline("limit reached", LogPriority::kKeep);
  for (int i = 0; i < 50; ++i) q.addlogline("flood " + std::to_string(i));
  q.addlogline("limit again", LogPriority::kKeep);
  q.addlogline("last");
  EXPECT_EQ(q.count(), 34);  // the 32 newest ordinary lines and the two kept ones
  // "first" and flood 0 to 18 are dropped; the kept line older than them comes first.
  std::vector<std::string> expected{"limit reached", "- 20 log lines were dropped"};
  for (const auto& l : Numbered("flood ", 19, 50)) expected.push_back(l);
  expected.push_back("limit again");
  expected.push_back("last");
  EXPECT_EQ(TakeAll(q), expected);

  // A flood of kept lines is bounded too.
  const int kept = static_cast<int>(Tftploglist::kMaxKept) + 5;
  for (int i = 0; i < kept; ++i) q.addlogline("k" + std::to_string(i), LogPriority::kKeep);
  expected = {"- 5 log lines were dropped"};
  for (const auto& l : Numbered("k", 5, kept)) expected.push_back(l);
  EXPECT_EQ(TakeAll(q), expected);

  q.addlogline("kept", LogPriority::kKeep);
  q.addlogline("plain");
  q.clearloglines();
  EXPECT_TRUE(TakeAll(q).empty());
}

TEST(LogQueueTest, ControlCharactersCannotForgeLines) {
  Tftploglist q;
  q.addlogline("a\r\n12:00:00 - HTTP Server Started\x1b[31m");
  TDateTime t;
  std::string s;
  ASSERT_TRUE(q.takelogline(t, s));
  EXPECT_EQ(s.find_first_of("\r\n\x1b"), std::string::npos);
  EXPECT_EQ(s, "a  12:00:00 - HTTP Server Started [31m");

  // C1 controls (U+0080 to U+009F, two bytes in UTF-8) become one blank each; other
  // characters, tabs and the U+00A0 just after the range stay.
  q.addlogline("x\xc2\x9b" "2J\xc2\x85y\tz \xc2\xa0 \xc3\xa9 \xe2\x80\x9b");
  ASSERT_TRUE(q.takelogline(t, s));
  EXPECT_EQ(s, "x 2J y\tz \xc2\xa0 \xc3\xa9 \xe2\x80\x9b");
}

TEST(LogQueueTest, RequestLogPrefix) {
  EXPECT_EQ(RequestLogPrefix("HTTP", "192.168.1.2", "192.168.1.5", "Anonymous") + "> Served x",
            "HTTP://192.168.1.2> 192.168.1.5, Anonymous> Served x");
}

TEST(LogFileTest, DailyFileNames) {
  TDateTime t = EncodeDateTime(2024, 12, 8, 13, 0, 0);
  EXPECT_EQ(DailyLogFileName("/data/WebServerLog.txt", t), "/data/WebServerLog081224.txt");
  EXPECT_EQ(DailyLogFileName("/logs.txt/WebServerLog.txt", t), "/logs081224.txt");
  EXPECT_EQ(DailyLogFileName("/data/log", t), "/data/log081224");
}

TEST(LogFileTest, AppendModeWritesEachLineAtOnce) {
  TempDir dir;
  dir.write("log.txt", "old\r\n");
  TAPI_LogFile f;
  f.SetFilename(dir.file("log.txt"));
  f.Add("one");
  f.Add("");
  f.Add("two");
  EXPECT_EQ(dir.read("log.txt"), "old\r\none\r\ntwo\r\n");
  f.CloseLogFile();
  EXPECT_EQ(dir.read("log.txt"), "old\r\none\r\ntwo\r\n");
}

TEST(LogFileTest, MaxLinesKeepsTheNewestAtClose) {
  TempDir dir;
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "l" + std::to_string(i) + "\r\n";
  dir.write("log.txt", ten);
  {
    TAPI_LogFile f;
    f.SetFilename(dir.file("log.txt"));
    f.SetMaxLines(3);
    f.SetMaxLines(-5);  // ignored
    EXPECT_EQ(f.MaxLines(), 3);
    f.Add("new");
  }
  EXPECT_EQ(dir.read("log.txt"), "l8\r\nl9\r\nnew\r\n");
}

TEST(LogFileTest, ChangingTheNameCompletesTheOldFile) {
  TempDir dir;
  TAPI_LogFile f;
  f.SetMaxLines(5);
  f.SetFilename(dir.file("a.txt"));
  f.Add("before midnight");
  f.SetFilename(dir.file("b.txt"));
  EXPECT_EQ(dir.read("a.txt"), "before midnight\r\n");
  f.Add("after midnight");
  f.CloseLogFile();
  EXPECT_EQ(dir.read("b.txt"), "after midnight\r\n");
}

TEST(LogFileTest, ChangingMaxLinesAtRunTimeLosesNoLine) {
  // Lines written under the first limit, then under the second: the file holds every
  // line the second limit keeps (all of them in append mode).
  struct Case {
    int first;
    int second;
    std::string file;  // at the end
  };
  const Case cases[] = {
      {5, 0, "old1\r\nold2\r\na0\r\na1\r\na2\r\nb0\r\nb1\r\nb2\r\n"},
      {0, 5, "a1\r\na2\r\nb0\r\nb1\r\nb2\r\n"},
      {3, 6, "a0\r\na1\r\na2\r\nb0\r\nb1\r\nb2\r\n"},  // the buffer had cut to 3
      {6, 2, "b1\r\nb2\r\n"},
      {0, 0, "old1\r\nold2\r\na0\r\na1\r\na2\r\nb0\r\nb1\r\nb2\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " -> " + std::to_string(c.second));
    TempDir dir;
    dir.write("log.txt", "old1\r\nold2\r\n");
    TAPI_LogFile f;
    f.SetFilename(dir.file("log.txt"));
    f.SetMaxLines(c.first);
    for (int i = 0; i < 3; ++i) f.Add("a" + std::to_string(i));
    f.SetMaxLines(c.second);
    for (int i = 0; i < 3; ++i) f.Add("b" + std::to_string(i));
    // In append mode every line is on disk at once.
    if (c.second == 0) {
      EXPECT_EQ(dir.read("log.txt"), c.file);
    }
    f.CloseLogFile();
    EXPECT_EQ(dir.read("log.txt"), c.file);
  }
}

TEST(LogFileTest, MissingFolderDropsLinesQuietly) {
  TempDir dir;
  TAPI_LogFile f;
  f.SetFilename(dir.file("no/such/folder/log.txt"));
  f.Add("lost");
  EXPECT_EQ(f.LastMessage(), "lost");
  f.CloseLogFile();
}

}  // namespace
}  // namespace mw
