// Tests of the access log: the Combined Log Format line and the buffered writer
// (nothing lost, the setting followed, reopening after a rotation).
#include "log/accesslog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"

namespace mw {
namespace {

using mw::testing::TempDir;

// The file is read in binary mode, so bytes compare exactly. A missing file gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The POSIX TZ sign is reversed, so "UTC-2" is two hours east of UTC. tzset makes libc read it
// again. TearDown restores the earlier value, or unsets TZ if there was none.
class AccessLogLine : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? tz : "";
    had_ = tz != nullptr;
    ::setenv("TZ", "UTC-2", 1);  // two hours east of UTC
    ::tzset();
  }
  void TearDown() override {
    if (had_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::string saved_;
  bool had_ = false;
};

// 22:13:20 UTC plus two hours crosses midnight into 15 November, shown with a +0200 offset. Empty
// user, request, referer and agent, and a byte count of 0, each print as "-". Spaces and control
// bytes become \xNN, and quote and backslash get a backslash.
TEST_F(AccessLogLine, CombinedLogFormat) {
  struct Case {
    const char* description;
    AccessRecord record;
    std::string line;
  };
  // 1700000000 is 2023-11-14 22:13:20 UTC.
  const Case cases[] = {
      {"a plain answer",
       {"127.0.0.1", "", 1700000000, "GET /a.html HTTP/1.1", 200, 512, "http://h/", "curl/8"},
       "127.0.0.1 - - [15/Nov/2023:00:13:20 +0200] \"GET /a.html HTTP/1.1\" 200 512 \"http://h/\" \"curl/8\"\n"},
      {"a member, no body, no headers",
       {"::1", "anna", 1700000000, "HEAD / HTTP/1.0", 304, 0, "", ""},
       "::1 - anna [15/Nov/2023:00:13:20 +0200] \"HEAD / HTTP/1.0\" 304 - \"-\" \"-\"\n"},
      {"a head that could not be read",
       {"10.0.0.1", "", 1700000000, "", 400, 0, "", ""},
       "10.0.0.1 - - [15/Nov/2023:00:13:20 +0200] \"-\" 400 - \"-\" \"-\"\n"},
      {"quotes, backslashes and control bytes are escaped",
       {"10.0.0.1", "a b", 1700000000, "GET /\"x\\ HTTP/1.1", 404, 10, "r\x1b[2J", "ag\"ent\r\nX"},
       "10.0.0.1 - a\\x20b [15/Nov/2023:00:13:20 +0200] \"GET /\\\"x\\\\ HTTP/1.1\" 404 10 \"r\\x1b[2J\" "
       "\"ag\\\"ent\\x0d\\x0aX\"\n"},
      {"UTF-8 stays readable",
       {"10.0.0.1", "", 1700000000, "GET /r\xc3\xa9p HTTP/1.1", 200, 1, "", ""},
       "10.0.0.1 - - [15/Nov/2023:00:13:20 +0200] \"GET /r\xc3\xa9p HTTP/1.1\" 200 1 \"-\" \"-\"\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(CombinedLogLine(c.record), c.line) << c.description;
}

TEST(AccessLogWriter, EveryLineOfManyThreadsArrivesWhole) {
  TempDir dir;
  const std::string path = dir.file("access.log");
  TAccessLog log;
  log.Start([&] { return path; });
  ASSERT_TRUE(log.Enabled());
  // 4 threads times 20000 gives 80000 lines, which the final count must match.
  constexpr int kThreads = 4, kLines = 20000;  // past the wake-up size, several times
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) log.Add("line " + std::to_string(t) + " " + std::to_string(i) + "\n");
    });
  }
  for (auto& th : threads) th.join();
  log.Stop();  // writes what is left
  std::istringstream in(ReadAll(path));
  std::vector<int> next(kThreads, 0);
  std::string word;
  int t = 0, i = 0, lines = 0;
  // A torn or interleaved line would break this parse or put a thread's numbers out of order.
  while (in >> word >> t >> i) {
    ASSERT_EQ(word, "line");
    ASSERT_EQ(i, next[static_cast<size_t>(t)]) << "thread " << t;  // each thread's lines in order
    ++next[static_cast<size_t>(t)];
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST(AccessLogWriter, OffWithoutAPathAndReopenedAfterARotation) {
  TempDir dir;
  const std::string path = dir.file("access.log");
  // The mutex guards setting, which the test changes while the log keeps the callback that reads
  // it.
  std::mutex mu;
  std::string setting;
  TAccessLog log;
  log.Start([&] {
    std::lock_guard<std::mutex> g(mu);
    return setting;
  });
  EXPECT_FALSE(log.Enabled());
  // The log is off while the setting is empty, so this line appears in neither file.
  log.Add("dropped\n");
  {
    std::lock_guard<std::mutex> g(mu);
    setting = path;
  }
  std::string error;
  ASSERT_TRUE(log.Reopen(error)) << error;  // takes the new setting at once
  EXPECT_EQ(log.Path(), path);
  log.Add("first\n");
  log.Flush();
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);  // logrotate moves it
  // The descriptor is still open, so "second" follows the renamed file to access.log.1. Only
  // Reopen creates a fresh access.log.
  log.Add("second\n");
  ASSERT_TRUE(log.Reopen(error)) << error;  // "second" still goes to the moved file
  log.Add("third\n");
  log.Stop();
  EXPECT_EQ(ReadAll(path + ".1"), "first\nsecond\n");
  EXPECT_EQ(ReadAll(path), "third\n");
}

}  // namespace
}  // namespace mw
