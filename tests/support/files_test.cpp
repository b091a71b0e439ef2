// Tests of path helpers, file facts, the folder scanner, shell-style operations,
// the data folder and the program's version.
#include "support/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/textfile.h"
#include "temp_folder.h"
#include "version.h"

namespace mw {
namespace {

using testing_support::ReadAll;
using testing_support::TempFolder;

// Points $XDG_DATA_HOME somewhere for one test and restores it afterwards.
class ScopedDataHome {
 public:
  // Remembers whether the variable was set and its old value before replacing it, so the
  // destructor can bring back exactly the earlier state.
  explicit ScopedDataHome(const std::string& value) {
    if (const char* old = std::getenv("XDG_DATA_HOME")) {
      had_ = true;
      old_ = old;
    }
    setenv("XDG_DATA_HOME", value.c_str(), 1);
  }
  // Uses unsetenv when there was no earlier value, so later tests see the variable as never set
  // rather than set to something.
  ~ScopedDataHome() {
    if (had_) {
      setenv("XDG_DATA_HOME", old_.c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

// The folder part keeps its trailing slash, and the extension comes from the last dot of the name
// only. "/x.d/readme" has none because its dot lies in the folder, while "a.tar.gz" gives ".gz".
TEST(PathTest, ExtractParts) {
  struct Case {
    std::string_view path, folder, name, ext;
  };
  const Case cases[] = {
      {"/srv/www/index.html", "/srv/www/", "index.html", ".html"},
      {"/srv/www/", "/srv/www/", "", ""},
      {"a.tar.gz", "", "a.tar.gz", ".gz"},
      {"/x.d/readme", "/x.d/", "readme", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractFilePath(c.path), c.folder) << c.path;
    EXPECT_EQ(ExtractFileName(c.path), c.name) << c.path;
    EXPECT_EQ(ExtractFileExt(c.path), c.ext) << c.path;
  }
}

// Dot segments and doubled slashes collapse, and ".." at the root stays at the root. A relative
// name is resolved against the working folder, and both sides of that check go through
// ExpandFileName so they are normalised alike.
TEST(PathTest, ExpandFileName) {
  EXPECT_EQ(ExpandFileName("/a/./b/../c"), "/a/c");
  EXPECT_EQ(ExpandFileName("/a//b/"), "/a/b/");
  EXPECT_EQ(ExpandFileName("/../../x"), "/x");
  EXPECT_EQ(ExpandFileName("/"), "/");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  EXPECT_EQ(ExpandFileName("x/../y"), ExpandFileName(std::string(cwd) + "/y"));
  EXPECT_EQ(ProgramFolder().back(), '/');
}

// FileExists holds only for files and DirectoryExists only for folders. ForceDirectories accepts a
// trailing slash and succeeds when the chain already exists. It fails on an empty path or when a
// file sits where a folder is needed.
TEST(FileFactsTest, ExistsAndForceDirectories) {
  TempFolder dir;
  dir.Write("f", "x");
  EXPECT_TRUE(FileExists(dir / "f"));
  EXPECT_FALSE(FileExists(dir.path()));
  EXPECT_TRUE(DirectoryExists(dir.path()));
  EXPECT_FALSE(DirectoryExists(dir / "f"));
  EXPECT_TRUE(ForceDirectories(dir / "a/b/c/"));
  EXPECT_TRUE(DirectoryExists(dir / "a/b/c"));
  EXPECT_TRUE(ForceDirectories(dir / "a/b/c"));  // already there
  EXPECT_FALSE(ForceDirectories(dir / "f/sub"));  // a file is in the way
  EXPECT_FALSE(ForceDirectories(""));
  // Only the last folder of the chain gets the given mode.
  const mode_t old_mask = umask(022);
  // With the umask fixed at 022 the intermediate folders get 0777 minus 022, that is 0755, while
  // the last folder alone gets the requested 0700.
  EXPECT_TRUE(ForceDirectories(dir / "p/q/data/", 0700));
  // The umask is process-wide, so it is put back at once to leave files created by other tests
  // unaffected.
  umask(old_mask);
  struct stat st {};
  ASSERT_EQ(stat((dir / "p/q").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat((dir / "p/q/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Only the group and other bits are cleared, and the owner's bits, execute included, stay: 0755
// becomes 0700 and 0400 stays 0400.
TEST(FileFactsTest, RestrictFilesToOwner) {
  TempFolder dir;
  struct Case {
    const char* name;
    mode_t before, after;
  };
  const Case cases[] = {
      {"open.lst", 0644, 0600}, {"group.lst", 0640, 0600}, {"exec.lst", 0755, 0700},
      {"tight.lst", 0600, 0600}, {"owner-ro.lst", 0400, 0400},
  };
  for (const Case& c : cases) {
    dir.Write(c.name, "x");
    ASSERT_EQ(chmod((dir / c.name).c_str(), c.before), 0);
  }
  std::filesystem::create_directory(dir / "sub");
  dir.Write("sub/inner.lst", "x");
  ASSERT_EQ(chmod((dir / "sub/inner.lst").c_str(), 0644), 0);
  ASSERT_EQ(symlink((dir / "sub/inner.lst").c_str(), (dir / "link.lst").c_str()), 0);

  // Three files change: open, group and exec. tight and owner-ro already lack group and other
  // bits, and the file in the subfolder and the link are not counted.
  EXPECT_EQ(RestrictFilesToOwner(dir.path()), 3);
  for (const Case& c : cases) {
    struct stat st {};
    ASSERT_EQ(stat((dir / c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after) << c.name;
  }
  // Files below the folder and link targets are not data files of the folder.
  struct stat st {};
  ASSERT_EQ(stat((dir / "sub/inner.lst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A second pass returns 0, so the count reports changes made, not files seen.
  EXPECT_EQ(RestrictFilesToOwner(dir.path()), 0);  // nothing left to change
  EXPECT_FALSE(RestrictToOwner(dir / "missing"));
}

// A missing file gives -1 for its size, 0 for its date and false for its modified time. A folder
// gives size 0 and no modified time.
TEST(FileFactsTest, SizeAndDates) {
  TempFolder dir;
  EXPECT_EQ(GetFileSize64(dir / "missing"), -1);
  EXPECT_EQ(GetFileDate(dir / "missing"), 0);
  TDateTime t = 5;
  EXPECT_FALSE(GetFileModifiedTime(dir / "missing", t));
  EXPECT_FALSE(GetFileModifiedTime(dir.path(), t));

  const std::string f = dir.Write("setup.exe", std::string(1234, 'z'));
  EXPECT_EQ(GetFileSize64(f), 1234);
  EXPECT_EQ(GetFileSize64(dir.path()), 0);  // a folder entry has no size
  // A wildcard name finds the first matching entry, as a directory search does.
  EXPECT_EQ(GetFileSize64(dir / "*.EXE"), 1234);
  // A mask matching nothing gives -1 as for a missing file. Matching ignores case, since "*.EXE"
  // found setup.exe.
  EXPECT_EQ(GetFileSize64(dir / "*.zip"), -1);

  const TDateTime odd = EncodeDateTime(2021, 6, 7, 8, 9, 11, 345);
  ASSERT_TRUE(SetFileModifiedTime(f, odd));
  ASSERT_TRUE(GetFileModifiedTime(f, t));
  EXPECT_DOUBLE_EQ(t, odd);  // millisecond resolution
  // GetFileDate keeps only an even whole second, so 08:09:11.345 comes back as 08:09:10, while
  // GetFileModifiedTime keeps the milliseconds.
  EXPECT_DOUBLE_EQ(GetFileDate(f), EncodeDateTime(2021, 6, 7, 8, 9, 10));  // even second
  EXPECT_FALSE(SetFileModifiedTime(dir / "missing", odd));
}

TEST(FileFactsTest, Crc32IsZlibs) {
  TempFolder dir;
  // "123456789" is the standard CRC-32 check string. An empty file, a missing path and a folder
  // all give 0, so 0 alone does not tell them apart.
  EXPECT_EQ(FileCrc32(dir.Write("check", "123456789")), 0xCBF43926u);
  EXPECT_EQ(FileCrc32(dir.Write("empty", "")), 0u);
  EXPECT_EQ(FileCrc32(dir / "missing"), 0u);
  EXPECT_EQ(FileCrc32(dir.path()), 0u);
  // 300000 bytes of i*7 cut to a byte, zeros included, are compared with one zlib crc32 call over
  // the whole buffer.
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const uLong expected =
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(big.data()),
            static_cast<uInt>(big.size()));
  EXPECT_EQ(FileCrc32(dir.Write("big", big)), static_cast<uint32_t>(expected));
}

// Dot entries and everything inside a dot folder are left out, files only are listed, and the mask
// matches regardless of case.
TEST(ScanFolderTest, HiddenEntriesAndMask) {
  TempFolder dir;
  dir.Write("a.txt", "12345");
  dir.Write(".b.txt", "hidden");
  dir.Write("c.TXT", "1");
  dir.Write("d.bin", "1");
  dir.Write(".svn/e.txt", "inside dot folder");
  dir.Write("sub/f.txt", "123");
  StringList list;
  // The returned count is not the number of names listed: six here, against two names in the list.
  EXPECT_EQ(ScanFolder(list, dir.path(), "*.txt", false, false), 6);
  EXPECT_EQ(list, (StringList{dir / "a.txt", dir / "c.TXT"}));
  list.clear();
  // The folder is also given without its trailing slash, and the listed paths still come out with
  // one separator.
  const std::string no_slash = dir.path().substr(0, dir.path().size() - 1);
  EXPECT_EQ(ScanFolder(list, no_slash, "*.txt", true, false), 9);
  EXPECT_EQ(list, (StringList{dir / "a.txt", dir / "c.TXT", dir / "sub/f.txt"}));
  list.clear();
  EXPECT_EQ(ScanFolder(list, dir / "missing", "*", true, false), 0);
  EXPECT_TRUE(list.empty());
}

TEST(ScanFolderTest, DetailedLines) {
  TempFolder dir;
  const std::string f = dir.Write("a|b.txt", "12345");  // "|" is a legal name character
  // The mode is set explicitly so the detailed line does not depend on the umask.
  chmod(f.c_str(), 0644);
  const TDateTime when = EncodeDateTime(2022, 1, 2, 3, 4, 6);
  ASSERT_TRUE(SetFileModifiedTime(f, when));
  StringList list;
  ScanFolder(list, dir.path(), "*", false, true);
  ASSERT_EQ(list.size(), 1u);
  // A detailed line is the path, the date as FloatToText, the size and st_mode in decimal with its
  // file-type bits, each followed by "|". The "|" inside the name is kept as it is.
  EXPECT_EQ(list[0], f + "|" + FloatToText(when) + "|5|" + std::to_string(S_IFREG | 0644) + "|");
}

TEST(ScanFolderTest, LinkLoopEnds) {
  TempFolder dir;
  dir.Write("sub/a.txt", "1");
  // The link leads from sub back to the scanned folder. The scan still ends and lists a.txt once.
  ASSERT_EQ(symlink(dir.path().c_str(), (dir / "sub/loop").c_str()), 0);
  StringList list;
  EXPECT_EQ(ScanFolder(list, dir.path(), "*", true, false), 1);
  EXPECT_EQ(list, StringList{dir / "sub/a.txt"});
}

// An empty folder gives 0. Without recursion only old.txt counts; with recursion the file in deep
// wins. The hidden file, though newest, counts in neither case.
TEST(LatestFileDateTest, NewestMatchingFile) {
  TempFolder dir;
  EXPECT_EQ(LatestFileDate(dir.path(), "*.*", true), 0);
  const TDateTime older = EncodeDateTime(2020, 1, 1, 10, 0, 0);
  const TDateTime newer = EncodeDateTime(2023, 3, 4, 5, 6, 8);
  ASSERT_TRUE(SetFileModifiedTime(dir.Write("old.txt", "x"), older));
  // The name holds "|", the separator of detailed scan lines, yet its date is still read back
  // correctly.
  ASSERT_TRUE(SetFileModifiedTime(dir.Write("deep/new|x.txt", "x"), newer));
  ASSERT_TRUE(SetFileModifiedTime(dir.Write(".hidden.txt", "x"), newer + 100));
  // The dates come back from their 15-digit text in the scan lines: within a millisecond.
  constexpr double kMs = 1.0 / 86400000;
  EXPECT_NEAR(LatestFileDate(dir.path(), "*.*", false), older, kMs);
  EXPECT_NEAR(LatestFileDate(dir.path(), "*.*", true), newer, kMs);
  EXPECT_EQ(LatestFileDate(dir / "missing", "*.*", true), 0);
}

// Renaming refuses a folder, a missing source and an existing target, and on refusal the target
// keeps its content.
TEST(ShellOperationsTest, Rename) {
  TempFolder dir;
  std::filesystem::create_directory(dir / "folder");
  EXPECT_FALSE(ShellRenameFile(dir / "folder", dir / "other"));
  EXPECT_FALSE(ShellRenameFile(dir / "missing", dir / "other"));
  dir.Write("a.txt", "a");
  dir.Write("b.txt", "b");
  EXPECT_FALSE(ShellRenameFile(dir / "a.txt", dir / "b.txt"));  // no silent replace
  EXPECT_EQ(ReadAll(dir / "b.txt"), "b");
  ASSERT_TRUE(ShellRenameFile(dir / "a.txt", dir / "c.txt"));
  EXPECT_EQ(ReadAll(dir / "c.txt"), "a");
  EXPECT_FALSE(FileExists(dir / "a.txt"));
}

TEST(ShellOperationsTest, DeleteIntoTheTrashAndPlain) {
  TempFolder dir;
  // Moves the trash under the temporary folder so the user's own trash is never touched.
  ScopedDataHome home(dir / "data");
  EXPECT_FALSE(ShellDeleteFile(dir / "missing", true));
  std::filesystem::create_directory(dir / "folder");
  // A folder is refused even for a plain delete and stays where it is.
  EXPECT_FALSE(ShellDeleteFile(dir / "folder", false));
  EXPECT_TRUE(DirectoryExists(dir / "folder"));

  dir.Write("site/old.html", "first");
  // The layout follows the freedesktop trash convention: the file moves to Trash/files, and a
  // .trashinfo file under Trash/info records its original path and deletion date.
  ASSERT_TRUE(ShellDeleteFile(dir / "site/old.html", true));
  EXPECT_FALSE(FileExists(dir / "site/old.html"));
  EXPECT_EQ(ReadAll(dir / "data/Trash/files/old.html"), "first");
  const std::string info = ReadAll(dir / "data/Trash/info/old.html.trashinfo");
  EXPECT_NE(info.find("[Trash Info]\nPath=" + dir / "site/old.html" + "\n"), std::string::npos)
      << info;
  EXPECT_NE(info.find("DeletionDate="), std::string::npos);
  // A second file of the same name gets a name of its own in the trash.
  dir.Write("site/old.html", "second");
  // A name clash in Trash/files gives the new file the suffix ".2", and the earlier trashed file
  // stays untouched.
  ASSERT_TRUE(ShellDeleteFile(dir / "site/old.html", true));
  EXPECT_EQ(ReadAll(dir / "data/Trash/files/old.html"), "first");
  EXPECT_EQ(ReadAll(dir / "data/Trash/files/old.html.2"), "second");

  dir.Write("plain.txt", "x");
  ASSERT_TRUE(ShellDeleteFile(dir / "plain.txt", false));
  EXPECT_FALSE(FileExists(dir / "plain.txt"));
  EXPECT_FALSE(FileExists(dir / "data/Trash/files/plain.txt"));
}

// Copying creates the whole destination chain, dst and iconcache, and copies nested folders. A
// missing source fails.
TEST(ShellOperationsTest, CopyFolderAndMoveFile) {
  TempFolder dir;
  EXPECT_FALSE(ShellCopyFolder(dir / "missing", dir / "copy"));
  dir.Write("src/a.png", "png");
  dir.Write("src/deep/b.html", "html");
  ASSERT_TRUE(ShellCopyFolder(dir / "src", dir / "dst/iconcache"));
  EXPECT_EQ(ReadAll(dir / "dst/iconcache/a.png"), "png");
  EXPECT_EQ(ReadAll(dir / "dst/iconcache/deep/b.html"), "html");

  dir.Write("target.lst", "old");
  // Unlike ShellRenameFile, moving replaces an existing target. Moving a source that is already
  // gone fails.
  ASSERT_TRUE(ShellMoveFile(dir / "src/a.png", dir / "target.lst"));
  EXPECT_EQ(ReadAll(dir / "target.lst"), "png");
  EXPECT_FALSE(FileExists(dir / "src/a.png"));
  EXPECT_FALSE(ShellMoveFile(dir / "src/a.png", dir / "target.lst"));
}

// The name loses its folder and only its last extension, and the subfolder goes between the data
// home and the name. The folder is created only when the last argument is true.
TEST(DataFolderTest, UnderTheUsersDataFolder) {
  TempFolder dir;
  ScopedDataHome home(dir / "xdg");
  EXPECT_EQ(DataFolderPath("Marrowick", "", false, false), dir / "xdg/Marrowick");
  EXPECT_FALSE(DirectoryExists(dir / "xdg/Marrowick"));
  EXPECT_EQ(DataFolderPath("/opt/Marrowick.exe", "Sub", true, true), dir / "xdg/Sub/Marrowick");
  EXPECT_TRUE(DirectoryExists(dir / "xdg/Sub/Marrowick"));
  EXPECT_EQ(DataFolderPath("a.b.c", "", false, false), dir / "xdg/a.b");
}

// A relative XDG_DATA_HOME is not used. The path falls back to .local/share under the home folder
// and stays absolute.
TEST(DataFolderTest, RelativeXdgIsIgnored) {
  ScopedDataHome home("relative/path");
  const std::string p = DataFolderPath("Marrowick", "", false, false);
  EXPECT_EQ(p.front(), '/');
  EXPECT_NE(p.find("/.local/share/Marrowick"), std::string::npos) << p;
}

// Only the running executable reports a version, equal to the compile-time version macros. Any
// other file, existing or not, gives false.
TEST(FileVersionTest, OnlyTheProgramItselfHasOne) {
  TempFolder dir;
  FileVersion v;
  EXPECT_FALSE(GetFileVersion(dir.Write("other", "x"), v));
  EXPECT_FALSE(GetFileVersion(dir / "missing", v));
  ASSERT_TRUE(GetFileVersion("/proc/self/exe", v));
  EXPECT_EQ(v.major, MARROWICK_VERSION_MAJOR);
  EXPECT_EQ(v.minor, MARROWICK_VERSION_MINOR);
  EXPECT_EQ(v.release, MARROWICK_VERSION_RELEASE);
  EXPECT_EQ(v.build, MARROWICK_VERSION_BUILD);
}

}  // namespace
}  // namespace mw
