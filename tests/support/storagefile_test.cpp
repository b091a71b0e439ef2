// Tests of the ".webdata" container: round trips, a container written byte by byte,
// header checks, name look-up, and damaged or hostile entries.
#include "support/storagefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/files.h"

namespace mw {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A header is 256 bytes: a 0x04 byte and "SFH2", then zero padding.
const std::string kHeader = "\x04SFH2"s + std::string(251, '\0');
// zlib streams of "" and of "a" at the default level.
const std::string kEmptyBody = "\x78\x9c\x03\x00\x00\x00\x00\x01"s;
// This body is nine bytes long, which is why the records for "a" carry the packed size "9".
const std::string kBodyOfA = "\x78\x9c\x4b\x04\x00\x00\x62\x00\x62"s;

// A slot of `size` bytes: the text, then zeros (no zero when the text fills it).
std::string Slot(const std::string& text, size_t size) {
  // Text longer than the slot is cut to its size. Text that exactly fills the slot is left without
  // a terminating zero, which is how the hostile cases build fields that lack their zero.
  std::string slot = text.substr(0, size);
  slot.resize(size, '\0');
  return slot;
}

// A record is 678 bytes: a 513-byte name, then five 33-byte fields for date, attribute, checksum,
// size and packed size. Each field is decimal text padded with zeros, and a body of packed-size
// bytes follows the record.
std::string Record(const std::string& name, const std::string& date, const std::string& attr,
                   const std::string& crc, const std::string& size, const std::string& packed) {
  return Slot(name, 513) + Slot(date, 33) + Slot(attr, 33) + Slot(crc, 33) + Slot(size, 33) +
         Slot(packed, 33);
}

// Sizes the buffer with compressBound, then shrinks it to the length compress2 reports. The return
// code is not checked.
std::string Compress(const std::string& data) {
  uLongf length = compressBound(data.size());
  std::string out(length, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &length,
            reinterpret_cast<const Bytef*>(data.data()), data.size(), Z_DEFAULT_COMPRESSION);
  out.resize(length);
  return out;
}

// zlib's crc32 started from 0, the value the container stores as decimal text in its checksum
// field.
uint32_t Crc(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// A well-formed entry of `data` named `name`.
std::string Entry(const std::string& name, const std::string& data,
                  const std::string& attr = "33188") {
  // Every entry gets the date 45000.5 and, by default, attribute 33188, the same value written for
  // a regular file with mode 0644.
  std::string body = Compress(data);
  return Record(name, "45000.5", attr, std::to_string(Crc(data)), std::to_string(data.size()),
                std::to_string(body.size())) +
         body;
}

// Each test gets a fresh folder from mkdtemp to hold the container. Messages sent through OnError
// are collected so a test can check whether an error was raised.
class StorageFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "storage-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ + "/";
    store_.Filename = root_ + "export.webdata";
    store_.OnError = [this](const std::string& message) { messages_.push_back(message); };
  }
  void TearDown() override {
    // The error_code overload of remove_all keeps cleanup from throwing when removal fails.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static void Write(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Every regular file under the root, relative to it.
  std::set<std::string> FilesUnderRoot() const {
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      // Links are skipped so that a target reached through a planted link is not counted as a file
      // under the root.
      if (e.is_regular_file() && !e.is_symlink()) {
        files.insert(fs::relative(e.path(), root_).string());
      }
    }
    return files;
  }

  std::string root_;
  TAPI_StorageFile store_;
  StringList messages_;
};

// Content, the modification time to within half a millisecond, permission bits and empty files all
// survive a write and a restore, including an entry in a subfolder.
TEST_F(StorageFileTest, RoundTripRestoresContentDatesAndPermissions) {
  const std::string data = root_ + "data/";
  std::string binary;
  for (int i = 0; i < 100000; ++i) binary += static_cast<char>((i * 7919) >> 3);
  Write(data + "httpsettings.lst", "[settings]\r\nservername=Mine\r\n");
  Write(data + "httpmembers.lst", binary);
  Write(data + "empty.lst", "");
  Write(data + "sub/nested.lst", "nested");
  ASSERT_EQ(::chmod((data + "httpmembers.lst").c_str(), 0640), 0);
  const TDateTime when = EncodeDateTime(2024, 2, 29, 13, 14, 15, 250);
  ASSERT_TRUE(SetFileModifiedTime(data + "httpsettings.lst", when));

  const StringList files = {data + "httpsettings.lst", data + "httpmembers.lst", data + "empty.lst",
                            data + "sub/nested.lst"};
  ASSERT_TRUE(store_.AddFiles(files, data));
  EXPECT_EQ(Read(store_.Filename).substr(0, 256), kHeader);

  StringList names;
  ASSERT_TRUE(store_.FileList(names));
  // Names come back relative to the base folder, in the order the files were given.
  EXPECT_EQ(names,
            (StringList{"httpsettings.lst", "httpmembers.lst", "empty.lst", "sub/nested.lst"}));

  const std::string out = root_ + "restored/";
  for (const std::string& name : names) EXPECT_TRUE(store_.ExtractFile(name, out)) << name;
  EXPECT_EQ(Read(out + "httpsettings.lst"), Read(data + "httpsettings.lst"));
  EXPECT_EQ(Read(out + "httpmembers.lst"), binary);
  EXPECT_EQ(Read(out + "sub/nested.lst"), "nested");
  EXPECT_TRUE(fs::exists(out + "empty.lst"));
  EXPECT_EQ(fs::file_size(out + "empty.lst"), 0u);
  TDateTime restored = 0;
  ASSERT_TRUE(GetFileModifiedTime(out + "httpsettings.lst", restored));
  EXPECT_NEAR(restored, when, 0.5 / 86400000);
  struct stat st {};
  ASSERT_EQ(::stat((out + "httpmembers.lst").c_str(), &st), 0);
  // 0640 is restored as stored, not widened or narrowed on the way.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(messages_.empty());
}

TEST_F(StorageFileTest, HandWrittenContainerReadsBack) {
  const std::string repeated(1000, 'x');
  const std::string repeated_body = Compress(repeated);
  ASSERT_LT(repeated_body.size(), repeated.size());
  // The container is built by hand from fixed fields, so this reading check does not depend on the
  // writer.
  Write(store_.Filename,
        kHeader + Record("empty.txt", "45634.5", "33188", "0", "0", "8") + kEmptyBody +
            Record("a.txt", "45000.25", "33152", "3904355907", "1", "9") + kBodyOfA +
            Record("last.txt", "44000", "33188", std::to_string(Crc(repeated)), "1000",
                   std::to_string(repeated_body.size())) +
            repeated_body);

  StringList names;
  ASSERT_TRUE(store_.FileList(names));
  EXPECT_EQ(names, (StringList{"empty.txt", "a.txt", "last.txt"}));

  std::string name, stream;
  uint32_t crc = 0;
  TDateTime date = 0;
  uint16_t attr = 0;
  int64_t size = -1;
  // Indexes count from zero, so 1 is the second entry.
  ASSERT_TRUE(store_.ExtractFile(1, name, stream, crc, date, attr, size));
  EXPECT_EQ(name, "a.txt");
  EXPECT_EQ(stream, "a");
  // 3904355907 is above 2^31, so the checksum field has to be read as an unsigned 32-bit value.
  EXPECT_EQ(crc, 3904355907u);  // the top bit set
  EXPECT_EQ(date, 45000.25);
  EXPECT_EQ(attr, 33152);
  EXPECT_EQ(size, 1);
  // With three entries, index 3 is past the end and fails.
  EXPECT_FALSE(store_.ExtractFile(3, name, stream, crc, date, attr, size));

  const std::string out = root_ + "out/";
  EXPECT_TRUE(store_.ExtractFile("empty.txt", out));
  EXPECT_TRUE(store_.ExtractFile("a.txt", out));
  EXPECT_TRUE(store_.ExtractFile("last.txt", out));
  EXPECT_EQ(Read(out + "empty.txt"), "");
  EXPECT_EQ(Read(out + "a.txt"), "a");
  EXPECT_EQ(Read(out + "last.txt"), repeated);
  TDateTime restored = 0;
  ASSERT_TRUE(GetFileModifiedTime(out + "empty.txt", restored));
  EXPECT_NEAR(restored, 45634.5, 0.5 / 86400000);
  struct stat st {};
  ASSERT_EQ(::stat((out + "a.txt").c_str(), &st), 0);
  // Attribute 33152 yields 0600, so the restored mode comes from the record.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(messages_.empty());
}

TEST_F(StorageFileTest, WrittenRecordHasTheFixedLayout) {
  Write(root_ + "d/a.txt", "a");
  ASSERT_TRUE(SetFileModifiedTime(root_ + "d/a.txt", 45000.25));
  ASSERT_EQ(::chmod((root_ + "d/a.txt").c_str(), 0644), 0);
  ASSERT_TRUE(store_.AddFiles({root_ + "d/a.txt"}, root_ + "d"));
  const std::string bytes = Read(store_.Filename);
  // The file holds 256 header bytes, 678 record bytes and 9 body bytes, so the body starts at
  // offset 934.
  ASSERT_EQ(bytes.size(), 256u + 678u + 9u);
  EXPECT_EQ(bytes.substr(256, 678), Record("a.txt", "45000.25", "33188", "3904355907", "1", "9"));
  EXPECT_EQ(bytes.substr(934), kBodyOfA);

  StorageRecord record;
  record.name = "x";
  record.date = 45634.123456789012;
  char expected[64];
  // Dates are written with 15 significant digits, as "%.15g" produces them.
  std::snprintf(expected, sizeof expected, "%.15g", record.date);
  auto formatted = FormatStorageRecord(record);
  ASSERT_TRUE(formatted.has_value());
  EXPECT_EQ(formatted->substr(513, 33), Slot(expected, 33));
  // A 513-character name leaves no room for the terminating zero in the 513-byte slot, so
  // formatting fails.
  record.name = std::string(513, 'n');
  EXPECT_FALSE(FormatStorageRecord(record).has_value());
}

TEST_F(StorageFileTest, NamesAreTakenRelativeToTheBaseFolder) {
  Write(root_ + "data/a.lst", "1");
  Write(root_ + "other/b.lst", "2");
  // b.lst lies outside the base folder, so its stored name climbs up with "..".
  ASSERT_TRUE(store_.AddFiles({root_ + "data/a.lst", root_ + "other/b.lst"}, root_ + "data/"));
  StringList names;
  ASSERT_TRUE(store_.FileList(names));
  EXPECT_EQ(names, (StringList{"a.lst", "../other/b.lst"}));
  // A name that climbs out of the folder is never restored.
  EXPECT_FALSE(store_.ExtractFile("../other/b.lst", root_ + "restore/"));
  // The refused restore leaves the source file as it was.
  EXPECT_EQ(Read(root_ + "other/b.lst"), "2");
}

// An empty list, any missing file or an unset Filename make AddFiles fail. The container already
// written keeps its exact bytes.
TEST_F(StorageFileTest, AddFilesRefusesAndKeepsTheOldContainer) {
  Write(root_ + "a.lst", "1");
  ASSERT_TRUE(store_.AddFiles({root_ + "a.lst"}, root_));
  const std::string before = Read(store_.Filename);
  EXPECT_FALSE(store_.AddFiles({}, root_));
  EXPECT_FALSE(store_.AddFiles({root_ + "a.lst", root_ + "missing.lst"}, root_));
  EXPECT_EQ(Read(store_.Filename), before);
  TAPI_StorageFile unnamed;
  EXPECT_FALSE(unnamed.AddFiles({root_ + "a.lst"}, root_));
}

// The first byte, the case of the signature and the full 256-byte length are all checked.
TEST_F(StorageFileTest, DamagedHeaderIsRejected) {
  struct Case {
    const char* what;
    std::string bytes;
  } const cases[] = {
      {"first byte not 04", "\x05SFH2"s + std::string(251, '\0') + Entry("a.txt", "a")},
      {"other signature", "\x04SFH3"s + std::string(251, '\0') + Entry("a.txt", "a")},
      {"signature in lower case", "\x04sfh2"s + std::string(251, '\0') + Entry("a.txt", "a")},
      {"shorter than a header", "\x04SFH2"s + std::string(200, '\0')},
      {"empty file", ""},
  };
  for (const Case& c : cases) {
    Write(store_.Filename, c.bytes);
    messages_.clear();
    // FileList clears a list that arrives with old content, even when it fails.
    StringList names = {"stale"};
    EXPECT_FALSE(store_.FileList(names)) << c.what;
    EXPECT_TRUE(names.empty()) << c.what;
    // Each failure reports the same message once through OnError and leaves it in LastError.
    EXPECT_EQ(messages_, StringList{"Storage file header check failed."}) << c.what;
    EXPECT_EQ(store_.LastError, "Storage file header check failed.") << c.what;

    std::string name = "a.txt", stream;
    EXPECT_EQ(store_.FileIndex(name), -1) << c.what;
    EXPECT_FALSE(store_.ExtractFile("a.txt", stream)) << c.what;
    EXPECT_FALSE(store_.ExtractFile("a.txt", root_ + "out/")) << c.what;
  }
  // No refused extraction left a file in the output folder.
  EXPECT_FALSE(fs::exists(root_ + "out/a.txt"));
}

// A missing container fails without any message, unlike a damaged one.
TEST_F(StorageFileTest, MissingContainerListsNothingQuietly) {
  StringList names;
  EXPECT_FALSE(store_.FileList(names));
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(messages_.empty());
  std::string stream;
  EXPECT_FALSE(store_.ExtractFile("a", stream));
}

// Look-up ignores case, accepts wildcards and returns the first matching index. On a match it
// rewrites the given name to the stored spelling; without one the name stays as given.
TEST_F(StorageFileTest, FileIndexMatchesIgnoringCase) {
  Write(store_.Filename,
        kHeader + Entry("httpsettings.lst", "settings") + Entry("HttpMembers.lst", "members"));
  struct Case {
    std::string given;
    int index;
    std::string stored;
  } const cases[] = {
      {"HTTPSETTINGS.LST", 0, "httpsettings.lst"}, {"httpmembers.lst", 1, "HttpMembers.lst"},
      {"*MEMBERS*", 1, "HttpMembers.lst"},         {"*.lst", 0, "httpsettings.lst"},
      {"nothing.lst", -1, "nothing.lst"},          {"", -1, ""},
  };
  for (const Case& c : cases) {
    std::string name = c.given;
    EXPECT_EQ(store_.FileIndex(name), c.index) << c.given;
    EXPECT_EQ(name, c.stored) << c.given;
  }
  std::string stream;
  ASSERT_TRUE(store_.ExtractFile("HTTPMEMBERS.LST", stream));
  EXPECT_EQ(stream, "members");
}

// Each case puts a good entry before a damaged second one. Unsafe names can still be read into
// memory by index but are never restored to disk, while damaged fields make even that read fail.
// No regular file besides the container ever appears under the root, and the good entry still
// restores.
TEST_F(StorageFileTest, HostileEntriesAreRefusedWithoutWritingOutside) {
  const std::string body_a = kBodyOfA;
  const std::string crc_a = "3904355907";
  // This body inflates to 100000 bytes while its record declares a size of 1.
  const std::string bomb_body = Compress(std::string(100000, 'x'));
  struct Case {
    const char* what;
    std::string entry;  // record and body of the second entry
    bool readable;      // the by-index extraction into memory succeeds
  } const cases[] = {
      {"climbs out with ..", Record("../escape.txt", "45000", "33188", crc_a, "1", "9") + body_a,
       true},
      {"climbs out inside the name",
       Record("sub/../../escape.txt", "45000", "33188", crc_a, "1", "9") + body_a, true},
      {"climbs out with backslashes",
       Record("..\\..\\escape.txt", "45000", "33188", crc_a, "1", "9") + body_a, true},
      {"absolute name", Record(root_ + "abs.txt", "45000", "33188", crc_a, "1", "9") + body_a,
       true},
      {"drive name", Record("C:\\escape.txt", "45000", "33188", crc_a, "1", "9") + body_a, true},
      {"name without its zero",
       Record(std::string(513, 'n'), "45000", "33188", crc_a, "1", "9") + body_a, false},
      {"date without its zero",
       Record("d.txt", std::string(33, '4'), "33188", crc_a, "1", "9") + body_a, false},
      {"date not a number", Record("d.txt", "45000,5", "33188", crc_a, "1", "9") + body_a, false},
      {"checksum not a number", Record("d.txt", "45000", "33188", "x", "1", "9") + body_a, false},
      {"size without its zero",
       Record("d.txt", "45000", "33188", crc_a, std::string(33, '1'), "9") + body_a, false},
      {"negative size", Record("d.txt", "45000", "33188", crc_a, "-1", "9") + body_a, false},
      {"packed size past the end", Record("d.txt", "45000", "33188", crc_a, "1", "1000") + body_a,
       false},
      {"huge packed size",
       Record("d.txt", "45000", "33188", crc_a, "1", "99999999999999999") + body_a, false},
      {"packed size not a number", Record("d.txt", "45000", "33188", crc_a, "1", "9x") + body_a,
       false},
      {"packed size without its zero",
       Record("d.txt", "45000", "33188", crc_a, "1", std::string(33, '9')) + body_a, false},
      {"body expands past its size",
       Record("d.txt", "45000", "33188", crc_a, "1", std::to_string(bomb_body.size())) + bomb_body,
       false},
      {"body is not zlib", Record("d.txt", "45000", "33188", crc_a, "1", "9") + "garbage!!", false},
  };
  for (const Case& c : cases) {
    Write(store_.Filename, kHeader + Entry("ok.txt", "ok") + c.entry);
    messages_.clear();
    StringList names;
    store_.FileList(names);
    // Both names are listed even when the second entry is damaged.
    ASSERT_EQ(names.size(), 2u) << c.what;

    std::string name, stream;
    uint32_t crc = 0;
    TDateTime date = 0;
    uint16_t attr = 0;
    int64_t size = 0;
    EXPECT_EQ(store_.ExtractFile(1, name, stream, crc, date, attr, size), c.readable) << c.what;
    EXPECT_FALSE(store_.ExtractFile(names[1], root_ + "a/b/out/")) << c.what;
    EXPECT_FALSE(messages_.empty()) << c.what;
    // Shows that a refused entry wrote nothing, not even part of a file.
    EXPECT_EQ(FilesUnderRoot(), std::set<std::string>{"export.webdata"}) << c.what;
    // The entry before the damage still restores.
    EXPECT_TRUE(store_.ExtractFile("ok.txt", stream)) << c.what;
    EXPECT_EQ(stream, "ok") << c.what;
  }
}

// The checksum mismatch stops extraction before the target is replaced, so the existing file keeps
// "old".
TEST_F(StorageFileTest, WrongChecksumLeavesTheExistingFile) {
  Write(store_.Filename,
        kHeader + Record("victim.txt", "45000", "33188", "12345", "1", "9") + kBodyOfA);
  Write(root_ + "out/victim.txt", "old");
  EXPECT_FALSE(store_.ExtractFile("victim.txt", root_ + "out/"));
  EXPECT_EQ(Read(root_ + "out/victim.txt"), "old");
}

// out/link leads to a folder outside and out/file.txt to a file outside, and extraction through
// either is refused. alias.txt leads to a file inside out, so writing through it is allowed.
TEST_F(StorageFileTest, PlantedLinksDoNotLeadOutOfTheFolder) {
  fs::create_directories(root_ + "out");
  Write(root_ + "outside/victim.txt", "old");
  fs::create_directory_symlink(root_ + "outside", root_ + "out/link");
  fs::create_symlink(root_ + "outside/victim.txt", root_ + "out/file.txt");
  fs::create_symlink(root_ + "out/inner.txt", root_ + "out/alias.txt");
  Write(store_.Filename, kHeader + Entry("link/x.txt", "x") + Entry("file.txt", "new") +
                             Entry("alias.txt", "kept inside"));
  EXPECT_FALSE(store_.ExtractFile("link/x.txt", root_ + "out/"));
  EXPECT_FALSE(fs::exists(root_ + "outside/x.txt"));
  EXPECT_FALSE(store_.ExtractFile("file.txt", root_ + "out/"));
  EXPECT_EQ(Read(root_ + "outside/victim.txt"), "old");
  // A link whose target stays inside the folder is followed.
  Write(root_ + "out/inner.txt", "");
  EXPECT_TRUE(store_.ExtractFile("alias.txt", root_ + "out/"));
  EXPECT_EQ(Read(root_ + "out/inner.txt"), "kept inside");
}

TEST_F(StorageFileTest, DamageAfterSomeEntriesKeepsTheEntriesBefore) {
  // Five trailing bytes, too short for a record, follow two good entries.
  Write(store_.Filename, kHeader + Entry("one.txt", "1") + Entry("two.txt", "2") + "short");
  StringList names;
  // FileList fails and sets LastError, but keeps the names read before the damage, and those
  // entries still extract.
  EXPECT_FALSE(store_.FileList(names));
  EXPECT_EQ(names, (StringList{"one.txt", "two.txt"}));
  EXPECT_FALSE(store_.LastError.empty());
  std::string stream;
  EXPECT_TRUE(store_.ExtractFile("two.txt", stream));
  EXPECT_EQ(stream, "2");
}

// A safe name is relative and treats both "/" and "\" as separators. It has no empty, "." or ".."
// component, no leading separator and no drive prefix; "..a" is an ordinary name.
TEST(StorageNameTest, SafeNames) {
  struct Case {
    const char* name;
    bool safe;
  } const cases[] = {
      {"httpsettings.lst", true},
      {"sub/a.lst", true},
      {"sub\\a.lst", true},
      {"..", false},
      {"../a", false},
      {"a/../b", false},
      {"a/..", false},
      {"./a", false},
      {"/etc/passwd", false},
      {"\\a", false},
      {"C:\\a", false},
      {"c:a", false},
      {"", false},
      {"a//b", false},
      {"a/", false},
      {"..a", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSafeStorageName(c.name), c.safe) << c.name;
}

}  // namespace
}  // namespace mw
