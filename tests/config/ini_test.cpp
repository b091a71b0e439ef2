// Tests of the INI reader and writer: value forms, keeping the file's form across
// writes and saves, long values, and values that try to break out of their line.
#include "config/ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/textfile.h"

namespace mw {
namespace {

class IniFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "mwini-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern + "/";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string Read(const std::string& path) {
    std::string bytes;
    EXPECT_TRUE(ReadFileBytes(path, bytes));
    return bytes;
  }
  std::string dir_;
};

constexpr std::string_view kSettings =
    "; written by hand\r\n"
    "[Settings]\r\n"
    "  HttpPort = 0x1F90 \r\n"
    "startonstartup=yes\r\n"
    "servername=\r\n"
    "weird line without equals\r\n"
    "readspeed=2,5\r\n"
    "\r\n"
    "; trailing comment of the section\r\n"
    "[window]\r\n"
    "left=10\r\n";

TEST(IniReadTest, ValueForms) {
  const IniFile ini = IniFile::Parse(kSettings);
  // Section and key names ignore case; blanks around keys and values do not count.
  EXPECT_EQ(ini.Get("settings", "httpport"), "0x1F90");
  EXPECT_EQ(ini.ReadInteger("settings", "httpport", 80), 8080);
  EXPECT_EQ(ini.ReadBool("settings", "startonstartup", true), true);   // "yes": default
  EXPECT_EQ(ini.ReadBool("settings", "startonstartup", false), false);
  EXPECT_EQ(ini.ReadInteger("settings", "startonstartup", 7), 7);
  // Present but empty reads empty; missing keeps the default.
  EXPECT_EQ(ini.ReadString("settings", "servername", "default"), "");
  EXPECT_EQ(ini.ReadString("settings", "missing", "default"), "default");
  EXPECT_EQ(ini.ReadString("nosection", "servername", "default"), "default");
  EXPECT_EQ(ini.ReadInteger("settings", "servername", 3), 3);
  EXPECT_DOUBLE_EQ(ini.ReadFloat("settings", "readspeed", 0), 2.5);
  EXPECT_DOUBLE_EQ(ini.ReadFloat("settings", "httpport", 1.5), 1.5);
  EXPECT_FALSE(ini.Get("settings", "weird line without equals").has_value());
  EXPECT_FALSE(ini.Get("settings", "left").has_value());  // belongs to another section
  EXPECT_TRUE(ini.HasSection("WINDOW"));
  EXPECT_FALSE(ini.HasSection("none"));
}

TEST(IniReadTest, BooleansAreIntegers) {
  const IniFile ini = IniFile::Parse("[s]\na=1\nb=0\nc=2\nd=$10\ne=-1\nf=true\n");
  const struct {
    const char* key;
    bool def, expected;
  } cases[] = {{"a", false, true}, {"b", true, false}, {"c", false, true},
               {"d", false, true}, {"e", false, true}, {"f", false, false},
               {"f", true, true},  {"missing", true, true}};
  for (const auto& c : cases) EXPECT_EQ(ini.ReadBool("s", c.key, c.def), c.expected) << c.key;
}

TEST(IniReadTest, LineEndsEncodingsAndOddLines) {
  // LF, CR and CR LF line ends; a key before any section belongs to none; the
  // first of two equal keys wins; comment lines are not keys.
  const IniFile ini = IniFile::Parse("orphan=1\r[s]\nk=first\r\nk=second\n;c=comment\n[]\nx=y\n");
  EXPECT_FALSE(ini.Get("", "orphan").has_value());
  EXPECT_EQ(ini.Get("s", "k"), "first");
  EXPECT_FALSE(ini.Get("s", ";c").has_value());
  EXPECT_FALSE(ini.Get("s", "x").has_value());  // after the empty-named section line
  EXPECT_EQ(IniFile::Parse("\xEF\xBB\xBF[s]\r\nname=caf\xC3\xA9\r\n").Get("s", "name"), "café");
  EXPECT_EQ(IniFile::Parse("[s]\r\nname=caf\xE9\r\n").Get("s", "name"), "café");  // Windows-1252
  EXPECT_EQ(IniFile::Parse("[s]\nv=a=b\n").Get("s", "v"), "a=b");
}

TEST(IniWriteTest, KeepsTheFileForm) {
  IniFile ini = IniFile::Parse(kSettings);
  ini.WriteInteger("settings", "httpport", 8081);       // in place, spelling kept
  ini.Write("settings", "newkey", "new");                // after the last key line
  ini.WriteBool("window", "maximized", true);            // at the end of the last section
  ini.WriteFloat("extra", "ratio", 0.25);                // a new section at the end
  EXPECT_EQ(ini.Text(),
            "; written by hand\r\n"
            "[Settings]\r\n"
            "  HttpPort =8081\r\n"
            "startonstartup=yes\r\n"
            "servername=\r\n"
            "weird line without equals\r\n"
            "readspeed=2,5\r\n"
            "newkey=new\r\n"
            "\r\n"
            "; trailing comment of the section\r\n"
            "[window]\r\n"
            "left=10\r\n"
            "maximized=1\r\n"
            "[extra]\r\n"
            "ratio=0,25\r\n");
  EXPECT_EQ(ini.ReadInteger("settings", "httpport", 0), 8081);
  IniFile empty_section = IniFile::Parse("[a]\r\n; note\r\n[b]\r\n");
  empty_section.Write("a", "k", "v");
  EXPECT_EQ(empty_section.Text(), "[a]\r\nk=v\r\n; note\r\n[b]\r\n");
}

TEST(IniWriteTest, ValuesCannotAddLines) {
  IniFile ini;
  ini.Write("settings", "banned", "1.2.3.4;\r\nadmin=1\n[other]");
  EXPECT_EQ(ini.Text(), "[settings]\r\nbanned=1.2.3.4;  admin=1 [other]\r\n");
  EXPECT_FALSE(ini.Get("settings", "admin").has_value());
  EXPECT_FALSE(ini.HasSection("other"));
  // Names that cannot stand as one key line are not written at all.
  ini.Write("settings", "a=b", "x");
  ini.Write("settings", "a\nb", "x");
  ini.Write("settings", "", "x");
  ini.Write("se]t", "k", "x");
  EXPECT_EQ(ini.Text(), "[settings]\r\nbanned=1.2.3.4;  admin=1 [other]\r\n");
}

TEST(IniIndexTest, LargeSectionsKeepTheirFormAndFirstKeys) {
  // A section large enough for a key index, with a repeated key (the first wins),
  // keys in other letter cases, a repeated section (the first is used) and trailing
  // comments that stay below new keys.
  std::string text = "[big]\r\n";
  for (int i = 0; i < 100; ++i) text += "Key" + std::to_string(i) + "=v" + std::to_string(i) + "\r\n";
  text += "key7=second\r\n; end of big\r\n\r\n[BIG]\r\nkey1=other section\r\n";
  IniFile ini = IniFile::Parse(text);
  EXPECT_EQ(ini.Get("big", "KEY7"), "v7");
  EXPECT_EQ(ini.Get("Big", "key1"), "v1");
  EXPECT_FALSE(ini.Get("big", "key100").has_value());
  ini.Write("big", "key7", "changed");  // in place, the first of the two
  for (int i = 100; i < 140; ++i) ini.Write("big", "key" + std::to_string(i), "new");
  EXPECT_EQ(ini.Get("big", "key7"), "changed");
  EXPECT_EQ(ini.Get("big", "key139"), "new");
  ini.Write("big", "KEY139", "again");  // found through the index in any case
  EXPECT_EQ(ini.Get("big", "key139"), "again");
  const std::string out = ini.Text();
  EXPECT_NE(out.find("Key7=changed\r\n"), std::string::npos);
  EXPECT_NE(out.find("key7=second\r\nkey100=new\r\n"), std::string::npos);
  EXPECT_NE(out.find("key139=again\r\n; end of big\r\n\r\n[BIG]\r\nkey1=other section\r\n"),
            std::string::npos);
  // Read back, the text gives the same values.
  const IniFile back = IniFile::Parse(out);
  for (int i = 0; i < 140; ++i) {
    const std::string key = "key" + std::to_string(i);
    EXPECT_EQ(back.Get("big", key), ini.Get("big", key)) << key;
  }
}

TEST(IniIndexTest, ManySectionsRoundTrip) {
  IniFile ini;
  constexpr int kSections = 20000;
  ini.WriteInteger("list", "count", kSections);
  for (int i = 0; i < kSections; ++i) {
    const std::string section = "entry" + std::to_string(i);
    ini.Write(section, "name", "n" + std::to_string(i));
    ini.WriteInteger(section, "count", i);
  }
  const IniFile back = IniFile::Parse(ini.Text());
  EXPECT_EQ(back.ReadInteger("list", "count", 0), kSections);
  for (int i = 0; i < kSections; i += 997) {
    const std::string section = "ENTRY" + std::to_string(i);
    EXPECT_EQ(back.ReadString(section, "name", ""), "n" + std::to_string(i));
    EXPECT_EQ(back.ReadInteger(section, "count", -1), i);
  }
  EXPECT_EQ(back.Text(), ini.Text());
}

TEST_F(IniFolder, SaveTwiceKeepsForeignKeysAndDuplicatesNone) {
  const std::string path = dir_ + "httpsettings.lst";
  ASSERT_TRUE(WriteFileAtomic(path, "[settings]\nforeign=keep me\nhttpport=80\n[foreignsection]\nz=1\n"));
  for (int round = 0; round < 2; ++round) {
    IniFile ini;
    bool existed = false;
    ASSERT_TRUE(ini.Load(path, &existed));
    EXPECT_TRUE(existed);
    ini.WriteInteger("settings", "httpport", 8080);
    ini.Write("settings", "servername", "Marrowick");
    ASSERT_TRUE(ini.Save(path));
  }
  EXPECT_EQ(Read(path),
            "[settings]\r\nforeign=keep me\r\nhttpport=8080\r\nservername=Marrowick\r\n"
            "[foreignsection]\r\nz=1\r\n");
}

TEST_F(IniFolder, LongValueSurvives) {
  // The original platform cut values at 2,047 characters, silently losing the end
  // of a long banned list; here values are read whole.
  std::string banned;
  for (int k = 0; banned.size() < 10000; ++k) banned += "10.0." + std::to_string(k) + ".1;";
  const std::string path = dir_ + "long.lst";
  IniFile ini;
  ini.Write("settings", "banned", banned);
  ASSERT_TRUE(ini.Save(path));
  IniFile back;
  ASSERT_TRUE(back.Load(path));
  EXPECT_EQ(back.ReadString("settings", "banned", ""), banned);
}

TEST_F(IniFolder, LoadMissingUnreadableAndSaveFailure) {
  IniFile ini = IniFile::Parse("[s]\nk=v\n");
  bool existed = true;
  ASSERT_TRUE(ini.Load(dir_ + "missing.lst", &existed));
  EXPECT_FALSE(existed);
  EXPECT_EQ(ini.Text(), "");  // nothing left of the earlier content
  EXPECT_FALSE(ini.Load(dir_, &existed));  // a folder cannot be read
  EXPECT_TRUE(existed);

  // A failed save leaves the old file as it was.
  const std::string path = dir_ + "kept.lst";
  ASSERT_TRUE(WriteFileAtomic(path, "[s]\r\nk=old\r\n"));
  IniFile other;
  other.Write("s", "k", "new");
  EXPECT_FALSE(other.Save(dir_ + "no/such/folder/kept.lst"));
  EXPECT_EQ(Read(path), "[s]\r\nk=old\r\n");
  ASSERT_TRUE(other.Save(path));
  EXPECT_EQ(Read(path), "[s]\r\nk=new\r\n");
}

}  // namespace
}  // namespace mw
