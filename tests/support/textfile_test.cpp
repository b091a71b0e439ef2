// Tests of whole-file reading, atomic replacement, copying and the retrying line
// loaders and saver.
#include "support/textfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/files.h"
#include "temp_folder.h"

namespace mw {
namespace {

using testing_support::ReadAll;
using testing_support::TempFolder;

// Names in a folder other than the given ones (left-over temporary files).
std::vector<std::string> Leftovers(const TempFolder& dir, const std::set<std::string>& known) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (!known.count(name)) out.push_back(name);
  }
  return out;
}

TEST(ReadFileBytesTest, ReadsFilesOnly) {
  TempFolder dir;
  std::string bytes = "stale";
  EXPECT_FALSE(ReadFileBytes(dir / "missing", bytes));
  EXPECT_TRUE(bytes.empty());
  EXPECT_FALSE(ReadFileBytes(dir.path(), bytes));  // a folder
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(ReadFileBytes(dir / "pipe", bytes));  // must not hang
  const std::string data("a\0b\r\n", 5);
  dir.Write("f", data);
  ASSERT_TRUE(ReadFileBytes(dir / "f", bytes));
  EXPECT_EQ(bytes, data);
}

TEST(WriteFileAtomicTest, CreatesAndReplacesWithoutLeftovers) {
  TempFolder dir;
  const std::string target = dir / "data.lst";
  ASSERT_TRUE(WriteFileAtomic(target, "one"));
  EXPECT_EQ(ReadAll(target), "one");
  struct stat created {};
  ASSERT_EQ(stat(target.c_str(), &created), 0);
  EXPECT_EQ(created.st_mode & 0777, 0600u);  // a new file is its owner's only
  chmod(target.c_str(), 0640);
  ASSERT_TRUE(WriteFileAtomic(target, "two"));
  EXPECT_EQ(ReadAll(target), "two");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // permissions kept
  ASSERT_TRUE(WriteFileAtomic(target, ""));
  EXPECT_EQ(ReadAll(target), "");
  EXPECT_TRUE(Leftovers(dir, {"data.lst"}).empty());
}

TEST(WriteFileAtomicTest, FailureLeavesTargetAndNoTemporaryFile) {
  TempFolder dir;
  EXPECT_FALSE(WriteFileAtomic(dir / "no/such/folder/x", "data"));
  // The target is a folder: the rename fails after the data was written.
  std::filesystem::create_directory(dir / "folder");
  dir.Write("folder/inside", "keep");
  EXPECT_FALSE(WriteFileAtomic(dir / "folder", "data"));
  EXPECT_EQ(ReadAll(dir / "folder/inside"), "keep");
  EXPECT_TRUE(Leftovers(dir, {"folder"}).empty());
  EXPECT_FALSE(WriteFileAtomic("", "data"));
}

TEST(WriteFileAtomicTest, ReplacesTheTargetOfALink) {
  TempFolder dir;
  dir.Write("real", "old");
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  ASSERT_TRUE(WriteFileAtomic(dir / "link", "new"));
  EXPECT_EQ(ReadAll(dir / "real"), "new");
  struct stat st {};
  ASSERT_EQ(lstat((dir / "link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(RemoveStaleTemporaryFilesTest, RemovesWhatAKilledWriterLeftAndNothingElse) {
  TempFolder dir;
  dir.Write("data.lst", "old");
  // A writer killed in the middle of its write (by the file-size limit's signal)
  // leaves its temporary file, named as the writer names it.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The limit's signal ends the child without a core file.
    signal(SIGXFSZ, SIG_DFL);
    const struct rlimit no_core {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    const struct rlimit one_byte {1, 1};
    setrlimit(RLIMIT_FSIZE, &one_byte);
    WriteFileAtomic(dir / "data.lst", std::string(4096, 'x'));
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(Leftovers(dir, {"data.lst"}).size(), 1u);
  // Names that only look alike, and a folder, stay.
  const std::vector<std::string> lookalikes = {".x.tmp-1-2",   "x.tmp-1-2-3", ".x.tmp-1-2-3b",
                                               ".x.tmp--2-3",  ".tmp-1-2-3",  ".x.tmp-1-2-3-4"};
  for (const auto& name : lookalikes) dir.Write(name, "keep");
  std::filesystem::create_directory(dir / ".d.tmp-1-2-3");
  dir.Write(".other.lst.tmp-7-8-9", "stale");

  EXPECT_EQ(RemoveStaleTemporaryFiles(dir.path()), 2);
  std::set<std::string> kept(lookalikes.begin(), lookalikes.end());
  kept.insert({"data.lst", ".d.tmp-1-2-3"});
  EXPECT_TRUE(Leftovers(dir, kept).empty());
  EXPECT_EQ(ReadAll(dir / "data.lst"), "old");
  EXPECT_EQ(RemoveStaleTemporaryFiles(dir / "missing"), 0);
}

TEST(CopyFileReplaceTest, CopiesBytesModeAndTime) {
  TempFolder dir;
  const std::string from = dir.Write("a", std::string(200000, 'x') + "end");
  chmod(from.c_str(), 0600);
  const TDateTime when = EncodeDateTime(2020, 5, 6, 7, 8, 10);
  ASSERT_TRUE(SetFileModifiedTime(from, when));
  dir.Write("b", "old");
  ASSERT_TRUE(CopyFileReplace(from, dir / "b"));
  EXPECT_EQ(ReadAll(dir / "b"), ReadAll(from));
  TDateTime copied = 0;
  ASSERT_TRUE(GetFileModifiedTime(dir / "b", copied));
  EXPECT_DOUBLE_EQ(copied, when);
  struct stat st {};
  ASSERT_EQ(stat((dir / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(CopyFileReplace(dir / "missing", dir / "c"));
  EXPECT_FALSE(FileExists(dir / "c"));
}

TEST(LinkOrCopyFileReplaceTest, TheBackupKeepsTheOldFileAcrossAReplacement) {
  TempFolder dir;
  dir.Write("f.lst", "old");
  dir.Write("f.lst.bak", "older");
  ASSERT_TRUE(LinkOrCopyFileReplace(dir / "f.lst", dir / "f.lst.bak"));
  EXPECT_EQ(ReadAll(dir / "f.lst.bak"), "old");
  ASSERT_TRUE(WriteFileAtomic(dir / "f.lst", "new"));
  EXPECT_EQ(ReadAll(dir / "f.lst"), "new");
  EXPECT_EQ(ReadAll(dir / "f.lst.bak"), "old");
  // A file reached through a link is copied: the backup is a file of its own.
  dir.Write("real", "through a link");
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "g.lst").c_str()), 0);
  ASSERT_TRUE(LinkOrCopyFileReplace(dir / "g.lst", dir / "g.lst.bak"));
  struct stat st {};
  ASSERT_EQ(lstat((dir / "g.lst.bak").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadAll(dir / "g.lst.bak"), "through a link");
  EXPECT_FALSE(LinkOrCopyFileReplace(dir / "missing", dir / "h.lst.bak"));
  // Nothing is left under a temporary name.
  for (const auto& e : std::filesystem::directory_iterator(std::string(dir / ""))) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos);
  }
}

TEST(RetryLoaderTest, LoadsLinesOfAnyEncoding) {
  TempFolder dir;
  StringList list{"stale"};
  dir.Write("utf8", "\xEF\xBB\xBF" "eka\r\ntoka\rkolmas\nneljäs");
  ASSERT_TRUE(LoadListRetry(dir / "utf8", list, false, 0));
  EXPECT_EQ(list, (StringList{"eka", "toka", "kolmas", "neljäs"}));
  dir.Write("ansi", "p\xE4iv\xE4\r\n");
  ASSERT_TRUE(LoadListRetry(dir / "ansi", list, true, -1));
  EXPECT_EQ(list, StringList{"päivä"});
  dir.Write("empty", "");
  ASSERT_TRUE(LoadListRetry(dir / "empty", list, false, 0));
  EXPECT_TRUE(list.empty());

  std::string text = "stale";
  ASSERT_TRUE(LoadTextRetry(dir / "utf8", text, true, 100));
  EXPECT_EQ(text, "eka\r\ntoka\r\nkolmas\r\nneljäs\r\n");
}

TEST(RetryLoaderTest, TextIsTheLinesEachFollowedByCrLf) {
  // Every kind of line end, lines without an end, empty lines and encodings: the text
  // equals the loaded lines joined, each followed by CR LF.
  const struct {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"a", "a\r\n"},
      {"a\r\n", "a\r\n"},
      {"a\nb", "a\r\nb\r\n"},
      {"a\rb\r", "a\r\nb\r\n"},
      {"\n", "\r\n"},
      {"\r\n\r\n", "\r\n\r\n"},
      {"a\r\r\nb", "a\r\n\r\nb\r\n"},
      {"a\n\rb", "a\r\n\r\nb\r\n"},
      {"a\n\n\nb\r\n", "a\r\n\r\n\r\nb\r\n"},
      {"\xEF\xBB\xBFx\ry", "x\r\ny\r\n"},
      {"p\xE4iv\xE4\n", "p\xC3\xA4iv\xC3\xA4\r\n"},
      // Text that nearly has every line ended by CR LF already.
      {"a\r\nb", "a\r\nb\r\n"},
      {"a\r\n\r", "a\r\n\r\n"},
      {"\r", "\r\n"},
      {"a\r\nb\n", "a\r\nb\r\n"},
      {"\na\r\n", "\r\na\r\n"},
      {"\xEF\xBB\xBF" "a\r\n", "a\r\n"},
      {"p\xE4\r\n", "p\xC3\xA4\r\n"},
  };
  TempFolder dir;
  for (const auto& c : cases) {
    const std::string path = dir.Write("page", c.bytes);
    std::string text = "stale";
    ASSERT_TRUE(LoadTextRetry(path, text, false, 0)) << c.bytes;
    EXPECT_EQ(text, c.text) << c.bytes;
    StringList lines;
    ASSERT_TRUE(LoadListRetry(path, lines, false, 0));
    std::string joined;
    for (const auto& line : lines) joined += line + "\r\n";
    EXPECT_EQ(text, joined) << c.bytes;
  }
}

TEST(BoundedLoaderTest, LineCountsEqualTheLoadedLinesInEveryEncoding) {
  // Line ends of every kind, in every encoding, and a file as short as a mark: the
  // streamed count equals the number of lines the list loader gives.
  const std::string cases[] = {
      "", "a", "a\r\n", "a\nb", "a\rb\r", "\n", "\r\n\r\n", "a\r\r\nb", "a\n\rb",
      "p\xE4iv\xE4\n\xE4", "\xEF\xBB\xBF", "\xEF\xBB", "\xEF\xBB\xBFx\ry\n",
      std::string("\xFF\xFE" "a\0\r\0\n\0b\0\r\0", 12),           // UTF-16 LE
      std::string("\xFE\xFF" "\0a\0\n\0\n\0b", 10),                // UTF-16 BE
      std::string("\xFF\xFE" "\x0A\x0D\x0D\x0A" "x", 7),            // units that only look like ends
      std::string("\xFF\xFE" "a\0\n", 5),                             // an odd final byte
      "\xFF\xFE", "\xFE",
  };
  TempFolder dir;
  for (const std::string& bytes : cases) {
    const std::string path = dir.Write("lines", bytes);
    StringList lines;
    ASSERT_TRUE(LoadListRetry(path, lines, false, 0));
    int64_t count = -1;
    EXPECT_EQ(CountLinesRetry(path, count, false, 0, 1024), BoundedLoad::kLoaded);
    EXPECT_EQ(count, static_cast<int64_t>(lines.size())) << testing::PrintToString(bytes);
  }
  // Pieces larger than one read buffer, a CR LF cut between two reads.
  std::string big(65535, 'x');
  big += "\r\ny\n";
  const std::string path = dir.Write("big", big);
  int64_t count = 0;
  EXPECT_EQ(CountLinesRetry(path, count, false, 0, 16), BoundedLoad::kLoaded);
  EXPECT_EQ(count, 2);
}

TEST(BoundedLoaderTest, FilesThatReportNoSizeAreBoundedByWhatIsRead) {
  TempFolder dir;
  const std::string path = dir.Write("ten", "0123456789");
  std::string text = "stale";
  EXPECT_EQ(LoadTextRetryBounded(path, text, false, 0, 10), BoundedLoad::kLoaded);
  EXPECT_EQ(text, "0123456789\r\n");
  EXPECT_EQ(LoadTextRetryBounded(path, text, false, 0, 9), BoundedLoad::kTooLarge);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(LoadTextRetryBounded(dir / "missing", text, true, -1, 9), BoundedLoad::kFailed);

  // Files of /proc report size 0; reading stops at the bound. The page map of the
  // process runs to gigabytes, its status to a few lines.
  EXPECT_EQ(LoadTextRetryBounded("/proc/self/pagemap", text, false, 0, 4096),
            BoundedLoad::kTooLarge);
  int64_t count = 0;
  EXPECT_EQ(CountLinesRetry("/proc/self/pagemap", count, false, 0, 4096), BoundedLoad::kTooLarge);
  EXPECT_EQ(CountLinesRetry("/proc/self/status", count, false, 0, 1 << 20), BoundedLoad::kLoaded);
  EXPECT_GT(count, 10);
  // A file that reports a size is counted up to it, however large.
  EXPECT_EQ(CountLinesRetry(path, count, false, 0, 4), BoundedLoad::kLoaded);
  EXPECT_EQ(count, 1);
}

TEST(RetryLoaderTest, MissingFileOrFolderFailsAtOnce) {
  TempFolder dir;
  StringList list{"stale"};
  // Waiting without a limit must still return: there is nothing to wait for.
  EXPECT_FALSE(LoadListRetry(dir / "missing", list, true, -1));
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(LoadListRetry(dir.path(), list, true, -1));
  std::string text = "stale";
  EXPECT_FALSE(LoadTextRetry(dir / "missing", text, true, -1));
  EXPECT_TRUE(text.empty());
}

TEST(RetryLoaderTest, UnreadableFileGivesUpWithoutWaitOrAfterTheLimit) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempFolder dir;
  const std::string path = dir.Write("locked", "x\r\n");
  chmod(path.c_str(), 0);
  StringList list{"stale"};
  EXPECT_FALSE(LoadListRetry(path, list, false, 0));
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(LoadListRetry(path, list, true, 0));
}

TEST(SaveListRetryTest, WritesUtf8LinesWithCrLf) {
  TempFolder dir;
  const std::string path = dir / "out.lst";
  ASSERT_TRUE(SaveListRetry(path, {"a", "", "ä"}));
  EXPECT_EQ(ReadAll(path), "a\r\n\r\n\xC3\xA4\r\n");
  ASSERT_TRUE(SaveListRetry(path, {}));
  EXPECT_EQ(ReadAll(path), "");
  StringList back;
  ASSERT_TRUE(SaveListRetry(path, {"x;y", "z"}));
  ASSERT_TRUE(LoadListRetry(path, back, false, 0));
  EXPECT_EQ(back, (StringList{"x;y", "z"}));
  EXPECT_FALSE(SaveListRetry(dir / "no/folder/x", {"a"}));
}

}  // namespace
}  // namespace mw
