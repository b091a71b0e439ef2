// Tests of the bandwidth-limited file stream and the transfer list: pause math,
// list entries through a stream's life, the bytes booked at its end, sendfile
// bookkeeping and the bounded shut-down wait.
#include "server/filestream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "common/temp_dir.h"
#include "stats/stats.h"

namespace mw {
namespace {

using mw::testing::TempDir;

// Each case is the share n * 1000 / limit in whole milliseconds, less t1 - t0. For example, 32768
// bytes at 10000 bytes/s give 3276 ms, and a read from 100 to 103 leaves 3273. A limit of zero or
// below, or nothing read, gives 0, and a negative result comes back as it is.
TEST(ThrottlePause, FollowsTheIntegerRule) {
  struct Case {
    const char* what;
    int64_t n;
    int32_t limit;
    uint32_t t0, t1;
    int64_t pause;
  };
  // The wrapped case runs from 0xFFFFFFFF to 2, which unsigned subtraction makes 3 ms. Its
  // expected 3274 is the 3276 ms share less only 2.
  const Case cases[] = {
      {"no limit never pauses", 32768, 0, 100, 103, 0},
      {"negative limit never pauses", 32768, -1, 100, 103, 0},
      {"nothing read never pauses", 0, 10000, 100, 103, 0},
      {"share minus the time the read took", 32768, 10000, 100, 103, 3273},
      {"read within one counter step pauses the whole share", 32768, 10000, 500, 500, 3276},
      {"integer division", 999, 1000, 0, 0, 999},
      {"a read slower than its share gives no positive pause", 100, 1000, 0, 500, -400},
      {"a wrapped counter loses one millisecond", 32768, 10000, 0xFFFFFFFFu, 2u, 3274},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThrottlePauseMs(c.n, c.limit, c.t0, c.t1), c.pause) << c.what;
  }
}

// TransferSpeed gives bytes per second from bytes and milliseconds, in whole numbers: 3000 in 1500
// ms is 2000, 1000 in 3000 ms is 333, and a zero on either side gives 0.
TEST(TransferList, SpeedAndDescription) {
  EXPECT_EQ(TransferSpeed(0, 1000), 0);
  EXPECT_EQ(TransferSpeed(1000, 0), 0);
  EXPECT_EQ(TransferSpeed(3000, 1500), 2000);
  EXPECT_EQ(TransferSpeed(1000, 3000), 333);

  Tftptransferlist list;
  EXPECT_EQ(list.maxcount(), 256);
  list.addorupdatetransfer("10.0.0.1", "/srv/a.bin", 2000, 7, 4096, 2048);
  list.addorupdatetransfer("10.0.0.2", "/srv/b.bin", 0, 8, 10, 0);
  // A known id only updates size, position and elapsed time.
  list.addorupdatetransfer("other", "/other", 1000, 7, 8192, 4096);
  // describetransfers replaces what the list held, so the leftover line goes and one line per
  // entry follows, in the order the entries were added.
  StringList lines{"left over"};
  list.describetransfers(lines);
  ASSERT_EQ(lines.size(), 2u);
  // Columns are user, file, position, size and speed. Id 7 now has position 4096, size 8192 and
  // 1000 ms, so its speed is 4096 bytes/s, shown as 4,00 KB/s with a comma as decimal mark.
  EXPECT_EQ(lines[0], "10.0.0.1||/srv/a.bin||4,00 KB||8,00 KB||4,00 KB/s||");
  // Amounts under 1 KB print as whole bytes, and zero elapsed time gives speed 0.
  EXPECT_EQ(lines[1], "10.0.0.2||/srv/b.bin||0 Byte(s)||10 Byte(s)||0 Byte(s)/s||");
  EXPECT_FALSE(list.transferidfree(7));
  EXPECT_TRUE(list.transferidfree(9));
  // A byte range shows after the name; its speed counts from its first byte.
  list.addorupdatetransfer("10.0.0.3", "/srv/c.bin", 1000, 9, 1 << 20, 1024 * 1024 - 1024, 1024 * 1023 - 1024,
                           1024 * 1024 - 1);
  // Entry 9 sits at 1047552, which shows as 1023,00 KB. Its speed is (1047552 - 1046528) = 1024
  // bytes in 1000 ms, shown as 1,00 KB/s.
  list.describetransfers(lines);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "10.0.0.3||/srv/c.bin (bytes 1046528-1048575)||1023,00 KB||1,00 MB||1,00 KB/s||");
  list.clear();
  EXPECT_EQ(list.count(), 0);
}

// Going by the booked sums, removetransfer's fifth and sixth arguments count as written and read:
// 3 written and 11 + 4 = 15 read. Statistics are process-wide, so the test compares snapshot
// differences.
TEST(TransferList, RemoveBooksBytesEvenWithoutEntry) {
  Tftptransferlist list;
  const TServerStatsValues before = serverstats().snapshot();
  list.addorupdatetransfer("u", "f", 0, 1, 10, 5);
  list.addorupdatetransfer("u", "g", 0, 2, 10, 5);
  list.removetransfer("u", "f", 0, 1, 3, 11, 10, 5);
  list.removetransfer("u", "x", 0, 99, 0, 4, 0, 0);  // no such entry: still booked
  const TServerStatsValues after = serverstats().snapshot();
  EXPECT_EQ(list.count(), 1);
  EXPECT_EQ(list.items()[0].id, 2);
  EXPECT_EQ(after.bytesread - before.bytesread, 15);
  EXPECT_EQ(after.byteswritten - before.byteswritten, 3);
}

// waitforempty returns true at once for an empty list and false once the given milliseconds pass
// with an entry still there.
TEST(TransferList, ShutdownWaitIsBounded) {
  Tftptransferlist list;
  EXPECT_TRUE(list.waitforempty(0));
  list.addorupdatetransfer("u", "f", 0, 1, 1, 0);
  EXPECT_FALSE(list.waitforempty(150));
  EXPECT_EQ(list.count(), 1);  // entries left behind stay
}

class FileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.write("data.bin", std::string(5000, 'x')); }
  std::string File() const { return dir_.file("data.bin"); }
  TempDir dir_;
};

// A stream destroyed without any read adds no list entry and books no bytes.
TEST_F(FileStreamTest, UnreadStreamLeavesNoEntryAndBooksNothing) {
  const TServerStatsValues before = serverstats().snapshot();
  const int entries = transferlist().count();
  { thttp_filestream s("1.2.3.4", File(), FileStreamMode::kRead, 0); }
  const TServerStatsValues after = serverstats().snapshot();
  EXPECT_EQ(transferlist().count(), entries);
  EXPECT_EQ(after.bytesread, before.bytesread);
  EXPECT_EQ(after.byteswritten, before.byteswritten);
}

// Both streams get distinct ids. a reads 3000 + 2000 bytes and then 0 at end of file, and b reads
// 10. Destroying them removes both entries and books 5000 + 10 = 5010 read bytes.
TEST_F(FileStreamTest, ReadsKeepTheEntryExactAndDestroyBooksTheBytes) {
  const TServerStatsValues before = serverstats().snapshot();
  {
    thttp_filestream a("1.2.3.4", File(), FileStreamMode::kRead, 0);
    thttp_filestream b("1.2.3.4", File(), FileStreamMode::kRead, 0);
    EXPECT_NE(a.id(), b.id());
    char buf[3000];
    EXPECT_EQ(a.Read(buf, sizeof buf), 3000);
    EXPECT_EQ(b.Read(buf, 10), 10);
    EXPECT_EQ(a.Read(buf, sizeof buf), 2000);
    EXPECT_EQ(a.Read(buf, sizeof buf), 0);  // end of file
    EXPECT_EQ(a.Position(), 5000);
    EXPECT_EQ(a.bytesread(), 5000);

    // Two downloads of one client: two entries, each with its own position.
    int found = 0;
    for (const auto& e : transferlist().items()) {
      if (e.id == a.id()) {
        ++found;
        EXPECT_EQ(e.username, "1.2.3.4");
        EXPECT_EQ(e.filename, File());
        EXPECT_EQ(e.pos, 5000);
        EXPECT_EQ(e.size, 5000);
      } else if (e.id == b.id()) {
        ++found;
        EXPECT_EQ(e.pos, 10);
      }
    }
    EXPECT_EQ(found, 2);
  }
  for (const auto& e : transferlist().items()) EXPECT_NE(e.filename, File());
  const TServerStatsValues after = serverstats().snapshot();
  EXPECT_EQ(after.bytesread - before.bytesread, 5010);
  EXPECT_EQ(after.byteswritten - before.byteswritten, 0);
}

// After Seek(100) the unthrottled stream hands out its descriptor at offset 100. Consumed(1900)
// moves it to 100 + 1900 = 2000, counts 1900 as read and updates the entry; only those 1900 are
// booked. A limit of 10000 refuses SendfileSource.
TEST_F(FileStreamTest, SendfileOnlyWhenUnthrottledAndConsumedDoesTheBookkeeping) {
  const TServerStatsValues before = serverstats().snapshot();
  {
    thttp_filestream s("5.6.7.8", File(), FileStreamMode::kRead, 0);
    int fd = -1;
    int64_t offset = -1;
    s.Seek(100);
    ASSERT_TRUE(s.SendfileSource(fd, offset));
    EXPECT_GE(fd, 0);
    EXPECT_EQ(offset, 100);
    s.Consumed(1900);
    EXPECT_EQ(s.Position(), 2000);
    EXPECT_EQ(s.bytesread(), 1900);
    bool seen = false;
    for (const auto& e : transferlist().items()) {
      if (e.id == s.id()) {
        seen = true;
        EXPECT_EQ(e.pos, 2000);
      }
    }
    EXPECT_TRUE(seen);

    thttp_filestream throttled("5.6.7.8", File(), FileStreamMode::kRead, 10000);
    EXPECT_FALSE(throttled.SendfileSource(fd, offset));
  }
  const TServerStatsValues after = serverstats().snapshot();
  EXPECT_EQ(after.bytesread - before.bytesread, 1900);
}

// A 200-byte read at 1000 bytes/s owes a 200 ms pause; the check allows 10 ms below it.
TEST_F(FileStreamTest, ThrottledReadPausesAtLeastItsShare) {
  thttp_filestream s("u", File(), FileStreamMode::kRead, 1000);
  char buf[200];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.Read(buf, sizeof buf), 200);  // 200 bytes at 1000 bytes/s: 200 ms
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 190);
}

// The five written bytes reach the file and are booked as written when the stream is destroyed.
TEST_F(FileStreamTest, WritesCountAsBytesWritten) {
  const TServerStatsValues before = serverstats().snapshot();
  {
    thttp_filestream s("u", dir_.file("out.bin"), FileStreamMode::kCreate, 0);
    EXPECT_EQ(s.Write("hello", 5), 5);
    EXPECT_EQ(s.Size(), 5);
  }
  EXPECT_EQ(dir_.read("out.bin"), "hello");
  const TServerStatsValues after = serverstats().snapshot();
  EXPECT_EQ(after.byteswritten - before.byteswritten, 5);
}

TEST_F(FileStreamTest, SizeIsTakenAtOpenAndGrowsOnlyWithOwnWrites) {
  // The size an answer announces stays put while the file changes underneath; a
  // size the caller already knows is used as given.
  thttp_filestream s("u", File(), FileStreamMode::kRead, 0);
  // After the file is rewritten with 7000 bytes, both streams still report 5000, and known still
  // reads.
  thttp_filestream known("u", File(), 0, 5000);
  dir_.write("data.bin", std::string(7000, 'y'));
  EXPECT_EQ(s.Size(), 5000);
  EXPECT_EQ(known.Size(), 5000);
  char buf[10];
  EXPECT_EQ(known.Read(buf, sizeof buf), 10);
  {
    // Opened after the rewrite, this stream sees 7000 bytes; writing 4 at 6998 ends at 7002, so
    // its size grows to that.
    thttp_filestream w("u", File(), FileStreamMode::kReadWrite, 0);
    EXPECT_EQ(w.Size(), 7000);
    w.Seek(6998);
    EXPECT_EQ(w.Write("abcd", 4), 4);
    EXPECT_EQ(w.Size(), 7002);
  }
}

// The error text has to contain the missing file's full path.
TEST_F(FileStreamTest, MissingFileThrowsNamingIt) {
  try {
    thttp_filestream s("u", dir_.file("missing"), FileStreamMode::kRead, 0);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(dir_.file("missing")), std::string::npos);
  }
}

}  // namespace
}  // namespace mw
