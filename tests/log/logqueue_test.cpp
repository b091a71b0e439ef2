// The log queue and the log file writer.
#include "log/logqueue.h"

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "log/logfile.h"

namespace mw {
namespace {

using testing::TempDir;

TEST(LogQueueTest, KeepsTheNewest32InOrder) {
  Tftploglist q;
  for (int i = 0; i < 40; ++i) q.addlogline("line " + std::to_string(i));
  EXPECT_EQ(q.count(), 32);
  TDateTime t;
  std::string s;
  for (int i = 8; i < 40; ++i) {
    ASSERT_TRUE(q.takelogline(t, s));
    EXPECT_EQ(s, "line " + std::to_string(i));
    EXPECT_GT(t, 0);
  }
  EXPECT_FALSE(q.takelogline(t, s));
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
