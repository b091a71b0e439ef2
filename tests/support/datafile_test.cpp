// Damaged data files kept aside and the backup-then-replace write of a store's file.
#include "support/datafile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_dir.h"

namespace mw {
namespace {

using testing::TempDir;

std::vector<std::string> Names(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(KeepDamagedFileTest, CopiesUnderADatedNameThatIsNeverTaken) {
  TempDir dir;
  dir.write("f.lst", "damaged bytes");
  const TDateTime when = EncodeDateTime(2024, 12, 8, 13, 5, 9);
  std::string first, second;
  ASSERT_TRUE(KeepDamagedFile(dir.file("f.lst"), when, first));
  ASSERT_TRUE(KeepDamagedFile(dir.file("f.lst"), when, second));
  EXPECT_EQ(first, dir.file("f.lst.damaged-20241208-130509"));
  EXPECT_EQ(second, dir.file("f.lst.damaged-20241208-130509-2"));
  EXPECT_EQ(dir.read("f.lst.damaged-20241208-130509"), "damaged bytes");
  EXPECT_EQ(dir.read("f.lst"), "damaged bytes");  // a copy: the file stays until replaced

  // Nothing there: nothing to keep, and that is no failure.
  std::string none = "x";
  EXPECT_TRUE(KeepDamagedFile(dir.file("missing.lst"), when, none));
  EXPECT_EQ(none, "");

  // What cannot be read as a file is moved aside instead.
  ASSERT_EQ(::mkfifo(dir.file("pipe.lst").c_str(), 0600), 0);
  std::string moved;
  ASSERT_TRUE(KeepDamagedFile(dir.file("pipe.lst"), when, moved));
  EXPECT_EQ(moved, dir.file("pipe.lst.damaged-20241208-130509"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("pipe.lst")));
}

TEST(DataFileGuardTest, DamagedFilesSurviveEverySave) {
  // The main file and its backup as found at load, whether each failed to load, and
  // whether the backup was loaded instead; after two saves every original byte is in
  // the file, its backup or a kept copy.
  struct Case {
    const char* what;
    bool main_damaged;
    const char* backup;  // nullptr: none
    bool backup_damaged;
    std::vector<std::string> after_first;  // file names after the first save
  };
  const std::string kept = ".damaged-";
  const Case cases[] = {
      {"sound file", false, "old", false, {"f.lst", "f.lst.bak"}},
      {"damaged, no backup", true, nullptr, false, {"f.lst", "f.lst.damaged-"}},
      {"damaged, sound backup used", true, "sound", false,
       {"f.lst", "f.lst.bak", "f.lst.damaged-"}},
      {"damaged, damaged backup", true, "bad backup", true,
       {"f.lst", "f.lst.bak", "f.lst.bak.damaged-", "f.lst.damaged-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write("f.lst", "original");
    if (c.backup) dir.write("f.lst.bak", c.backup);
    DataFileGuard guard;
    if (c.main_damaged) {
      guard.MarkDamaged(dir.file("f.lst"));
      guard.KeepBackup();
    }
    if (c.backup_damaged) guard.MarkDamaged(dir.file("f.lst.bak"));
    std::vector<std::string> log;
    ASSERT_TRUE(guard.Write(dir.file("f.lst"), "first", log));
    std::vector<std::string> names = Names(dir);
    for (std::string& n : names) {
      if (n.find(kept) != std::string::npos) n = n.substr(0, n.find(kept) + kept.size());
    }
    EXPECT_EQ(names, c.after_first);
    EXPECT_EQ(dir.read("f.lst"), "first");
    if (c.main_damaged) {
      ASSERT_EQ(log.size(), c.backup_damaged ? 2u : 1u);
      EXPECT_EQ(log[0].rfind("- Damaged file " + dir.file("f.lst") + " kept as ", 0), 0u);
    } else {
      EXPECT_TRUE(log.empty());
    }
    // The backup is left alone at the first save after a damaged load.
    EXPECT_EQ(dir.read("f.lst.bak"), c.main_damaged ? (c.backup ? c.backup : "") : "original");

    ASSERT_TRUE(guard.Write(dir.file("f.lst"), "second", log));
    EXPECT_EQ(dir.read("f.lst.bak"), "first");
    // Every damaged original is somewhere (a sound one has simply been saved over).
    std::vector<std::string> contents;
    for (const std::string& n : Names(dir)) contents.push_back(dir.read(n));
    if (c.main_damaged) {
      EXPECT_NE(std::find(contents.begin(), contents.end(), "original"), contents.end());
    }
    // (A sound backup that was loaded lives on in the saved file.)
    if (c.backup_damaged) {
      EXPECT_NE(std::find(contents.begin(), contents.end(), c.backup), contents.end());
    }
    // Kept once: a third save adds no copy.
    const size_t files = Names(dir).size();
    ASSERT_TRUE(guard.Write(dir.file("f.lst"), "third", log));
    EXPECT_EQ(Names(dir).size(), files);
  }
}

TEST(DataFileGuardTest, FailuresLeaveTheFileAndFilesWithoutBackup) {
  TempDir dir;
  std::vector<std::string> log;
  DataFileGuard guard;
  EXPECT_FALSE(guard.Write(dir.file("no/such/folder/f.lst"), "x", log));
  EXPECT_TRUE(log.empty());

  // Without a backup copy (the statistics file), no ".bak" appears.
  dir.write("f.lst", "old");
  DataFileGuard plain(false);
  ASSERT_TRUE(plain.Write(dir.file("f.lst"), "new", log));
  EXPECT_FALSE(std::filesystem::exists(dir.file("f.lst.bak")));
  EXPECT_EQ(dir.read("f.lst"), "new");
}

}  // namespace
}  // namespace mw
