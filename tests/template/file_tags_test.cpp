// File and folder tags: included files (also including themselves), file facts
// with their error texts and log lines, folder dates, sizes and listings, and the
// member-only delete and rename.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "page_fixture.h"
#include "support/files.h"
#include "version.h"

namespace mw {
namespace {

using testing::PageTest;
using testing::TempDir;

// Each test gets a fresh temporary folder in dir_ on top of PageTest's fixed clock, empty stores
// and collected log lines.
class FileTags : public PageTest {
 protected:
  // Builds the log line a file tag writes when its path is absent or refused: for tag "||FILESIZE"
  // and path /t/none.txt it gives Prefix() + "> File does not exist (||FILESIZE = /t/none.txt)".
  std::string Missing(const char* tag, const std::string& path) const {
    return Prefix() + "> File does not exist (" + tag + " = " + path + ")";
  }
  TempDir dir_;
};

// 2048 bytes show as "2,00 KB", with a comma as the decimal mark, while 100 bytes stay in bytes as
// "100 Byte(s)".
TEST_F(FileTags, FileSizeAndItsErrors) {
  dir_.write("a.txt", std::string(2048, 'x'));
  dir_.write("b.txt", std::string(100, 'x'));
  EXPECT_EQ(Run("||FILESIZE(" + dir_.file("a.txt") + ")"), "2,00 KB");
  EXPECT_EQ(Run("||FILESIZE(" + dir_.file("b.txt") + ")"), "100 Byte(s)");
  EXPECT_TRUE(log_.empty());

  // Two equal uses: one computation, one log line, both replaced.
  const std::string missing = dir_.file("none.txt");
  EXPECT_EQ(Run("||FILESIZE(" + missing + ") / ||FILESIZE(" + missing + ")"),
            "ERR: file size / ERR: file size");
  EXPECT_EQ(log_, std::vector<std::string>{Missing("||FILESIZE", missing)});

  // A folder is not a file.
  EXPECT_EQ(Run("||FILESIZE(" + dir_.path() + ")"), "ERR: file size");
}

// The two names differ only in letter case, so the expected sizes (100 against 2048) prove each
// path reached its own file rather than one shared cached result.
TEST_F(FileTags, PathsDifferingInLetterCaseNameTheirOwnFiles) {
  dir_.write("x/Case.txt", std::string(100, 'x'));
  dir_.write("x/case.txt", std::string(2048, 'x'));
  const std::string upper = dir_.file("x/Case.txt");
  const std::string lower = dir_.file("x/case.txt");
  EXPECT_EQ(Run("||FILESIZE(" + upper + ") ||FILESIZE(" + lower + ")"), "100 Byte(s) 2,00 KB");
  // Each included file ends with "\r\n", so the bracketed result joins both contents, each
  // followed by a line break.
  EXPECT_EQ(Run("[||LOADCONTENT(" + upper + ")|" + "|LOADCONTENT(" + lower + ")]"),
            "[" + std::string(100, 'x') + "\r\n" + std::string(2048, 'x') + "\r\n]");
  // The tag name still ignores case once the upper-case use is there.
  EXPECT_EQ(Run("||FILESIZE(" + upper + ") ||filesize(" + upper + ")"), "100 Byte(s) 100 Byte(s)");
  EXPECT_TRUE(log_.empty());
}

TEST_F(FileTags, RelativePathsUseTheCurrentFolder) {
  dir_.write("rel.txt", std::string(10, 'x'));
  // The current folder is saved and restored before the expectation, so a failing check cannot
  // leave the process inside the temporary folder.
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  const std::string page = Run("||FILESIZE(rel.txt)");
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(page, "10 Byte(s)");
}

// An empty argument leaves its use as written, and the valid use after it is also left untouched;
// a blank between the tag name and "(" is not read as a tag, and none of these uses logs.
TEST_F(FileTags, AFailingUseBlocksLaterUsesAndBlankBeforeBracketIsNoTag) {
  dir_.write("a.txt", "x");
  const std::string valid = "||FILESIZE(" + dir_.file("a.txt") + ")";
  EXPECT_EQ(Run("||FILESIZE() " + valid), "||FILESIZE() " + valid);
  EXPECT_EQ(Run("||FILESIZE (" + dir_.file("a.txt") + ")"),
            "||FILESIZE (" + dir_.file("a.txt") + ")");
  EXPECT_TRUE(log_.empty());
}

// With no closing bracket, the last character is taken off the path and kept after the result, so
// the file written is "a.tx" and the trailing "t" remains.
TEST_F(FileTags, UnterminatedUseLosesTheLastCharacter) {
  dir_.write("a.tx", std::string(100, 'x'));
  EXPECT_EQ(Run("size ||FILESIZE(" + dir_.file("a.txt")), "size 100 Byte(s)t");
}

TEST_F(FileTags, FileRevDateAndLineCount) {
  dir_.write("plain.txt", "a\r\nb\r\nc");
  dir_.write("final.txt", "a\nb\nc\n");
  dir_.write("empty.txt", "");
  const std::string plain = dir_.file("plain.txt");
  // This modification time is the one ||FILEDATE must show, with seconds.
  ASSERT_TRUE(SetFileModifiedTime(plain, EncodeDateTime(2023, 1, 2, 3, 4, 6)));

  // The running test program carries the version text; a plain text file has none, which logs
  // "Failed to get revision" rather than "does not exist".
  EXPECT_EQ(Run("||FILEREV(/proc/self/exe)"), MARROWICK_VERSION_TEXT);
  EXPECT_EQ(Run("||FILEREV(" + plain + ")"), "ERR: file rev");
  EXPECT_EQ(log_, std::vector<std::string>{Prefix() +
                                           "> Failed to get revision (||FILEREV = " + plain + ")"});
  EXPECT_EQ(Run("||FILEREV(" + dir_.file("no.exe") + ")"), "ERR: file rev");
  EXPECT_EQ(log_, std::vector<std::string>{Missing("||FILEREV", dir_.file("no.exe"))});

  EXPECT_EQ(Run("||FILEDATE(" + plain + ")"), "2023-01-02 03:04:06");
  EXPECT_EQ(Run("||FILEDATE(" + dir_.file("no.txt") + ")"), "ERR: file date");
  EXPECT_EQ(log_, std::vector<std::string>{Missing("||FILEDATE", dir_.file("no.txt"))});

  // Both "a\r\nb\r\nc" and "a\nb\nc\n" count 3 lines, so a final line break adds no line, and an
  // empty file counts 0.
  EXPECT_EQ(Run("||FILELINECOUNT(" + plain + ")"), "3");
  EXPECT_EQ(Run("||FILELINECOUNT(" + dir_.file("final.txt") + ")"), "3");
  EXPECT_EQ(Run("||FILELINECOUNT(" + dir_.file("empty.txt") + ")"), "0");
  EXPECT_EQ(Run("||FILELINECOUNT(" + dir_.file("no.txt") + ")"), "ERR: line count");
  EXPECT_EQ(log_, std::vector<std::string>{Missing("||FILELINECOUNT", dir_.file("no.txt"))});
}

// A loaded file's ||DATE and ||USER are replaced in the same call, giving the fixed date
// 2024-05-10 and Anonymous.
TEST_F(FileTags, LoadContentInsertsLinesAndItsTagsRunInTheSamePass) {
  dir_.write("abc.txt", "abc");
  dir_.write("date.txt", "today ||DATE\nby ||USER");
  EXPECT_EQ(Run("[||LOADCONTENT(" + dir_.file("abc.txt") + ")]"), "[abc\r\n]");
  EXPECT_EQ(Run("||LOADCONTENT(" + dir_.file("date.txt") + ")"),
            "today 2024-05-10\r\nby Anonymous\r\n");
  EXPECT_EQ(Run("||LOADCONTENT(" + dir_.file("none.txt") + ")"), "ERR: load content");
  EXPECT_EQ(log_, std::vector<std::string>{Missing("||LOADCONTENT", dir_.file("none.txt"))});
}

// The memory file exists, so the log says "Failed to open file" instead of "does not exist", and
// the error texts still take the place of both uses.
TEST_F(FileTags, FilesThatExistButCannotBeReadGiveUpAfterABoundedWait) {
  // Reading this process's memory file at offset 0 always fails.
  const std::string page = "||LOADCONTENT(/proc/self/mem) ||FILELINECOUNT(/proc/self/mem)";
  EXPECT_EQ(Run(page), "ERR: load content ERR: line count");
  EXPECT_EQ(log_, (std::vector<std::string>{
                      Prefix() + "> Failed to open file (||LOADCONTENT = /proc/self/mem)",
                      Prefix() + "> Failed to open file (||FILELINECOUNT = /proc/self/mem)"}));
}

TEST_F(FileTags, FileReadsAreBoundedByTheBytesRead) {
  // Files of /proc report size 0: what is read decides. The page map of the process
  // runs to gigabytes.
  for (const char* page :
       {"||LOADCONTENT(/proc/self/pagemap)", "||FILELINECOUNT(/proc/self/pagemap)"}) {
    // Run lets TagPageTooLarge escape for both tags.
    EXPECT_THROW(Run(page), TagPageTooLarge) << page;
  }
  // A small /proc file is counted normally: the result is not an error text.
  EXPECT_EQ(Run("[||FILELINECOUNT(/proc/self/status)]").find("[ERR"), std::string::npos);
  // A file just over the bound is not included; a large file is still counted.
  dir_.write("big.txt", std::string(kMaxReplacedPageBytes, 'x') + "\n");
  // big.txt holds kMaxReplacedPageBytes plus one bytes, so including it breaks the bound, while
  // counting needs no such room and finds the single line.
  EXPECT_THROW(Run("||LOADCONTENT(" + dir_.file("big.txt") + ")"), TagPageTooLarge);
  EXPECT_EQ(Run("||FILELINECOUNT(" + dir_.file("big.txt") + ")"), "1");
}

TEST_F(FileTags, SelfIncludingFilesEndWithOneLogLine) {
  const std::string self = dir_.file("self.txt");
  dir_.write("self.txt", "||LOADCONTENT(" + self + ")");
  const std::string page = Run("||LOADCONTENT(" + self + ")");
  // The result still begins with the tag as written, because the loop stops once the use limit is
  // reached, below the page bound, with one log line.
  EXPECT_EQ(page.rfind("||LOADCONTENT(" + self + ")", 0), 0u);
  EXPECT_LT(page.size(), kMaxReplacedPageBytes);
  EXPECT_EQ(log_,
            std::vector<std::string>{Prefix() + "> Too many uses of ||LOADCONTENT, the rest is "
                                                "left as written"});

  // Two files including each other, with other tags around: those still work.
  dir_.write("a.txt", "A ||LOADCONTENT(" + dir_.file("b.txt") + ")");
  dir_.write("b.txt", "B ||LOADCONTENT(" + dir_.file("a.txt") + ")");
  const std::string cycle = Run("||USER ||LOADCONTENT(" + dir_.file("a.txt") + ") ||DATE");
  // Two files loading each other stop the same way; ||USER before and ||DATE after are still
  // replaced, and only one line is logged.
  EXPECT_EQ(cycle.rfind("Anonymous A B A B", 0), 0u);
  EXPECT_NE(cycle.find("2024-05-10"), std::string::npos);
  EXPECT_EQ(log_.size(), 1u);
}

TEST_F(FileTags, FolderDatesAndSizes) {
  dir_.write("a.txt", std::string(100, 'x'));
  dir_.write("sub/b.txt", std::string(50, 'x'));
  std::filesystem::create_directories(dir_.file("empty"));
  ASSERT_TRUE(SetFileModifiedTime(dir_.file("a.txt"), EncodeDateTime(2023, 1, 1, 10, 0, 0)));
  ASSERT_TRUE(SetFileModifiedTime(dir_.file("sub/b.txt"), EncodeDateTime(2023, 6, 1, 0, 0, 0)));
  const std::string folder = dir_.path();

  // Without the flag, only a.txt in the folder itself counts; with TRUE, sub/b.txt's later date
  // wins and only the date is shown; an empty folder gives 1899-12-30.
  EXPECT_EQ(Run("||LASTCHANGED(" + folder + ")"), "2023-01-01 10:00:00");
  EXPECT_EQ(Run("||LASTCHANGED(" + folder + ";TRUE)"), "2023-06-01");
  EXPECT_EQ(Run("||LASTCHANGED(" + dir_.file("empty") + ";TRUE)"), "1899-12-30");

  // Without the flag only a.txt counts (100); with it sub/b.txt adds 50 for 150; a missing folder
  // gives 0 bytes and no log line.
  EXPECT_EQ(Run("||DIRSIZE(" + folder + ")"), "100 Byte(s)");
  EXPECT_EQ(Run("||DIRSIZE(" + folder + ";true)"), "150 Byte(s)");
  EXPECT_EQ(Run("||DIRSIZE(" + dir_.file("none") + ";true)"), "0 Byte(s)");
  EXPECT_TRUE(log_.empty());
}

TEST_F(FileTags, DirListListsFilesOnly) {
  dir_.write("a.txt", "x");
  dir_.write("sub/b.txt", "x");
  // The listing links a.txt under the given "/files" prefix and leaves out the subfolder and its
  // file.
  const std::string page = Run("||DIRLIST(" + dir_.path() + ";/files)");
  EXPECT_NE(page.find("<!-- START of MWK GENERATED DIRLIST -->"), std::string::npos);
  EXPECT_NE(page.find("href=\"/files/a.txt\""), std::string::npos);
  EXPECT_EQ(page.find("b.txt"), std::string::npos);
  EXPECT_EQ(page.find("FolderExt.bmp"), std::string::npos);

  // An empty folder part is invalid; with more than five parts, the surplus "rest;more" is quoted
  // in the log.
  EXPECT_EQ(Run("||DIRLIST(;/files/)"), "ERR: dir list");
  EXPECT_EQ(log_, std::vector<std::string>{Prefix() + "> ||DIRLIST invalid info ()"});
  EXPECT_EQ(Run("||DIRLIST(;a;b;c;rest;more)"), "ERR: dir list");
  EXPECT_EQ(log_, std::vector<std::string>{Prefix() + "> ||DIRLIST invalid info (rest;more)"});
}

TEST_F(FileTags, FolderThatCannotBeReadShowsNoLocalPath) {
  // Found by fuzzing: a folder name too long for the file system made the listing
  // throw out of the page (a 500 answer showing the local path), while the size tag
  // of the same folder showed 0 bytes. Both tags now give their own answer.
  const std::string folder = dir_.file(std::string(300, 'a'));
  EXPECT_EQ(Run("[||DIRLIST(" + folder + "/x)]"), "[ERR: dir list]");
  ASSERT_EQ(log_.size(), 1u);
  // The log names the folder and the open() failure, and the page shows only the error text.
  EXPECT_EQ(log_[0], Prefix() + "> ||DIRLIST cannot read the folder (" + folder +
                         "/x): open() failed: File name too long");
  log_.clear();
  EXPECT_EQ(Run("[||DIRSIZE(" + folder + "/x;true)]"), "[0 Byte(s)]");
  EXPECT_TRUE(log_.empty());
}

TEST_F(FileTags, DeleteAndRenameOnlyForMembersWithTheRight) {
  dir_.write("victim.txt", "x");
  const std::string victim = dir_.file("victim.txt");
  const std::string page = "||DELETE(" + victim + ")";
  // Without the file-tag right, the use stays on the page as written and the file is kept.
  EXPECT_EQ(Run(page), page);  // anonymous
  ASSERT_TRUE(httpdata().addmember("anna", "pw", "/"));
  ctx_.user = "anna";
  ctx_.password = "pw";
  EXPECT_EQ(Run(page), page);  // a member without the right
  EXPECT_TRUE(FileExists(victim));

  // setmemberallowfiletags grants the right; then deleting a missing file or an empty folder
  // succeeds silently, while a folder with content and a rename of a missing file give their error
  // texts.
  httpdata().setmemberallowfiletags("anna", "pw", true);
  dir_.write("full/f.txt", "x");
  std::filesystem::create_directories(dir_.file("hollow"));
  struct Case {
    std::string page;
    std::string expected;
  } cases[] = {
      {"[||DELETE(" + victim + ")]", "[]"},
      {"[||DELETE(" + dir_.file("never.txt") + ")]", "[]"},
      {"[||DELETE(" + dir_.file("full") + ")]", "[ERR: delete]"},
      {"[||DELETE(" + dir_.file("hollow") + ")]", "[]"},
      {"[||RENAME(" + dir_.file("full/f.txt") + ";" + dir_.file("full/g.txt") + ")]", "[]"},
      {"[||RENAME(" + dir_.file("missing.txt") + ";" + dir_.file("b.txt") + ")]", "[ERR: rename]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.page), c.expected) << c.page;
  EXPECT_FALSE(FileExists(victim));
  EXPECT_TRUE(DirectoryExists(dir_.file("full")));
  EXPECT_FALSE(DirectoryExists(dir_.file("hollow")));
  EXPECT_TRUE(FileExists(dir_.file("full/g.txt")));
  EXPECT_TRUE(log_.empty());
}

TEST_F(FileTags, RefusedPathsCountAsMissing) {
  dir_.write("a.txt", "abc");
  // A path check that refuses everything makes LOADCONTENT report a missing file and makes DIRSIZE
  // show 0 bytes.
  ctx_.path_allowed = [](const std::string&) { return false; };
  EXPECT_EQ(Run("||LOADCONTENT(" + dir_.file("a.txt") + ")"), "ERR: load content");
  EXPECT_EQ(log_, std::vector<std::string>{Missing("||LOADCONTENT", dir_.file("a.txt"))});
  EXPECT_EQ(Run("||DIRSIZE(" + dir_.path() + ")"), "0 Byte(s)");
}

}  // namespace
}  // namespace mw
