// Tests of the upload parser over a body stream: the chunked search, every error
// text, the folder and name rules, hostile names and folders, and the saved bytes.
#include "server/upload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "common/temp_dir.h"
#include "config/settings.h"
#include "platform/upload_mark.h"

namespace mw {
namespace {

using mw::testing::TempDir;

// A stream that hands out at most `step` bytes per read, like a socket would.
class TrickleStream : public TStream {
 public:
  TrickleStream(std::string data, int64_t step) : data_(std::move(data)), step_(step) {}
  int64_t Read(char* buffer, int64_t count) override {
    // n is the smallest of the request, the step and the bytes left; for example count 4096, step
    // 7 and 3 bytes left give 3.
    const int64_t n = std::min({count, step_, static_cast<int64_t>(data_.size()) - pos_});
    // At the end, or after a Seek past it, n is zero or negative and Read reports end of data with
    // 0.
    if (n <= 0) return 0;
    std::copy_n(data_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }
  int64_t Write(const char*, int64_t) override { return 0; }
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  int64_t Position() const override { return pos_; }
  // Seek only moves pos_, so the next Read continues from there.
  void Seek(int64_t p) override { pos_ = p; }

 private:
  std::string data_;
  int64_t step_;
  int64_t pos_ = 0;
};

constexpr const char* kBoundary = "----mwb7";

// One multipart part: two dashes and the boundary, CR LF, the headers, a blank line, the content
// and a closing CR LF.
std::string Part(const std::string& headers, const std::string& content) {
  return std::string("--") + kBoundary + "\r\n" + headers + "\r\n\r\n" + content + "\r\n";
}
std::string FolderPart(const std::string& folder) {
  return Part("Content-Disposition: form-data; name=\"uploadfolder\"", folder);
}
std::string FilePart(const std::string& name, const std::string& content) {
  return Part("Content-Disposition: form-data; name=\"file\"; filename=\"" + name +
                  "\"\r\nContent-Type: application/octet-stream",
              content);
}
// The closing marker is the boundary followed by two more dashes.
std::string End() { return std::string("--") + kBoundary + "--\r\n"; }
// The folder field comes before the file part; the error table shows that the reverse order fails
// with "Failed to locate file name".
std::string Body(const std::string& folder, const std::string& name, const std::string& content) {
  return FolderPart(folder) + FilePart(name, content) + End();
}

class UploadTest : public ::testing::Test {
 protected:
  // root_ is the www/ folder inside the temporary directory; in/ is a target under it and outside/
  // a sibling that is not under the root; by default no folders are listed and .exe and .dll are
  // denied.
  void SetUp() override {
    root_ = dir_.path() + "www/";
    std::filesystem::create_directories(root_ + "in");
    std::filesystem::create_directories(dir_.path() + "outside");
    SetRules("", "*.exe;*.dll;");
  }
  void SetRules(const std::string& folders, const std::string& masks) {
    settingsvalues v = settings().snapshot();
    v.upload_folders = folders;
    v.upload_masks = masks;
    settings().setvalues(v);
  }
  // The default step of 1 << 20 bytes hands a test body over in few reads; tests pass a smaller
  // step to force short reads.
  UploadResult Run(const std::string& body, UploadCaller caller = {}, int64_t step = 1 << 20) {
    TrickleStream s(body, step);
    return receiveupload(s, caller, root_);
  }
  TempDir dir_;
  std::string root_;
};

TEST(StreamFind, FindsAcrossChunksAndShortReads) {
  std::string data(3 * kUploadScanChunk, 'a');
  // The 8 pattern bytes start 3 bytes before the chunk boundary, so 3 lie in the first chunk and 5
  // in the second.
  const int64_t at = kUploadScanChunk - 3;  // straddles the first chunk boundary
  data.replace(static_cast<size_t>(at), 8, "PATTERN!");
  // Steps of 1 MiB, 7 bytes and 1 byte must all give the same offsets.
  for (int64_t step : {int64_t{1} << 20, int64_t{7}, int64_t{1}}) {
    TrickleStream s(data, step);
    EXPECT_EQ(StreamFind(s, "PATTERN!", 0), at) << step;
    EXPECT_EQ(StreamFind(s, "PATTERN!", at), at) << step;
    // From at + 1 there is no second copy of the pattern, so the search gives -1.
    EXPECT_EQ(StreamFind(s, "PATTERN!", at + 1), -1) << step;
    // An empty pattern and a start at the very end of the data both give -1.
    EXPECT_EQ(StreamFind(s, "", 0), -1) << step;
    EXPECT_EQ(StreamFind(s, "aaaa", static_cast<int64_t>(data.size())), -1) << step;
  }
}

TEST(UploadNames, NamePartAndSafety) {
  // The name part is what follows the last backslash, slash or colon, so "d:x.txt" gives "x.txt".
  EXPECT_EQ(UploadFileNamePart("C:\\Users\\x\\a.txt"), "a.txt");
  EXPECT_EQ(UploadFileNamePart("../../x"), "x");
  EXPECT_EQ(UploadFileNamePart("/etc/x"), "x");
  EXPECT_EQ(UploadFileNamePart("d:x.txt"), "x.txt");
  EXPECT_EQ(UploadFileNamePart("plain"), "plain");
  EXPECT_TRUE(SafeUploadName("a.txt"));
  // A leading ".." followed by other characters is accepted, unlike the bare ".." below.
  EXPECT_TRUE(SafeUploadName("..a"));
  // Rejected: empty, "." and "..", an embedded NUL (the length 6 keeps it in the string), CR LF,
  // and a name of 256 characters.
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."),
                                std::string("a\0.php", 6), std::string("a\r\nb"),
                                std::string(256, 'n')}) {
    EXPECT_FALSE(SafeUploadName(bad)) << bad;
  }
}

TEST_F(UploadTest, SavesTheContentExactly) {
  // Binary bytes, CR LF and a text that looks like the boundary but is not it.
  std::string content = "line1\r\nline2\r\n--" + std::string("----mwb") + "X\r\n";
  // NUL, 0x01 and 0xff bytes must come through unchanged.
  content += std::string("\0\x01\xff", 3);
  content += std::string(200000, 'z');
  // A step of 4093 bytes spreads the 200000 z's and the delimiter over many short reads.
  for (int64_t step : {int64_t{1} << 20, int64_t{4093}}) {
    // The folder has no trailing slash and the name carries a Windows path; only "a.bin" is kept
    // and joined to the folder with a slash.
    const UploadResult r = Run(Body(root_ + "in", "C:\\Users\\me\\a.bin", content), {}, step);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.size, static_cast<int64_t>(content.size()));
    EXPECT_EQ(r.saved_path, root_ + "in/a.bin");
    EXPECT_EQ(dir_.read("www/in/a.bin"), content);
  }
  // Nothing but the file is left in the folder (no temporary files).
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(root_ + "in")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(UploadTest, EmptyFileOverwritesAndOnlyTheFirstFileCounts) {
  dir_.write("www/in/e.txt", "old content");
  // This folder ends with a slash, the first file part is empty and a second file part follows it.
  const std::string body =
      FolderPart(root_ + "in/") + FilePart("e.txt", "") + FilePart("second.txt", "2") + End();
  const UploadResult r = Run(body);
  ASSERT_EQ(r.error, "");
  // The empty part writes a file of size 0 over "old content", and the second part is never saved.
  EXPECT_EQ(r.size, 0);
  EXPECT_EQ(r.saved_path, root_ + "in/e.txt");
  EXPECT_EQ(dir_.read("www/in/e.txt"), "");
  EXPECT_FALSE(std::filesystem::exists(root_ + "in/second.txt"));
}

TEST_F(UploadTest, ErrorTexts) {
  const std::string folder = root_ + "in";
  const std::string b = std::string("--") + kBoundary;
  struct Case {
    const char* what;
    std::string body;
    std::string error;
  };
  // Each row pairs a body with its exact error text. In the empty-name row the name runs on to the
  // quote inside the content, and of that raw text the name part keeps what follows the last slash
  // of "application/", giving "octet-stream\r\n\r\na", which is refused.
  const Case cases[] = {
      {"no part headers", "just some bytes", "Failed to retrieve boundary string"},
      {"no folder field", FilePart("a.txt", "x") + End(), "No target folder defined"},
      {"folder field without blank line",
       b + "\r\nContent-Disposition: form-data; name=\"uploadfolder\"\r\n" + folder,
       "Failed to locate target folder start"},
      {"folder without closing boundary",
       b + "\r\nContent-Disposition: form-data; name=\"uploadfolder\"\r\n\r\n" + folder,
       "Failed to locate target folder end"},
      {"file before folder", FilePart("a.txt", "x") + FolderPart(folder) + End(),
       "Failed to locate file name"},
      {"unterminated file name",
       FolderPart(folder) + b + "\r\nContent-Disposition: form-data; filename=\"a.txt", 
       "Failed to locate end of file name"},
      {"denied mask, any letter case", Body(folder, "Setup.EXE", "x"), "Not allowed to upload Setup.EXE"},
      {"no content start",
       FolderPart(folder) + b + "\r\nContent-Disposition: form-data; filename=\"a.txt\"\r\n",
       "Failed to locate content start"},
      {"no end of content",
       FolderPart(folder) + b + "\r\nContent-Disposition: form-data; filename=\"a.txt\"\r\n\r\ndata",
       "Failed to locate end of content"},
      {"folder outside the root", Body(dir_.path() + "outside", "a.txt", "x"),
       "Upload folder not under web root (" + dir_.path() + "outside)"},
      {"folder that does not exist", Body(root_ + "nothere", "a.txt", "x"), "Exception on saving a.txt"},
      {"empty name runs to the next quote", Body(folder, "", "a\"b"),
       "Not allowed to upload octet-stream\r\n\r\na"},
      {"dot-dot name", Body(folder, "..", "x"), "Not allowed to upload .."},
      {"dot name", Body(folder, "x/.", "x"), "Not allowed to upload ."},
      {"name with a line break", Body(folder, "a\r\nb.txt", "x"), "Not allowed to upload a\r\nb.txt"},
      {"name with NUL", Body(folder, std::string("a\0.php", 6), "x"),
       "Not allowed to upload " + std::string("a\0.php", 6)},
      {"dot-dot segment in the folder", Body(root_ + "in/../in", "a.txt", "x"),
       "Upload folder not accepted (" + root_ + "in/../in)"},
      {"relative folder", Body("../", "a.txt", "x"), "Upload folder not under web root (../)"},
  };
  // Every failure reports size -1 together with its text.
  for (const Case& c : cases) {
    const UploadResult r = Run(c.body);
    EXPECT_EQ(r.size, -1) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
  }
  // No failed case left a file behind.
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "in"));
}

TEST_F(UploadTest, HostileNamesLandInsideTheFolder) {
  // Every name, whether it climbs with ../ or ..\, starts at the root or carries a drive, loses
  // everything before its last separator and lands directly in in/.
  for (const char* name : {"../../x1", "..\\..\\x2", "/etc/x3", "c:x4"}) {
    const UploadResult r = Run(Body(root_ + "in", name, "data"));
    ASSERT_EQ(r.error, "") << name;
    // The saved path up to and including its last slash must be exactly root_ + "in/".
    EXPECT_EQ(r.saved_path.substr(0, r.saved_path.rfind('/') + 1), root_ + "in/") << name;
  }
  EXPECT_TRUE(std::filesystem::exists(root_ + "in/x1"));
  EXPECT_TRUE(std::filesystem::exists(root_ + "in/x4"));
}

TEST_F(UploadTest, AcceptedFoldersAndMembers) {
  std::filesystem::create_directories(dir_.path() + "drop/sub");
  // The folder is listed as "DROP/" while the disk has "drop", and drop/sub is still accepted, so
  // listed folders match whatever the letter case.
  SetRules(dir_.path() + "DROP/;", "*.exe;*.dll;");
  // Listed folders (and their sub-folders) are accepted, under the root or not.
  EXPECT_EQ(Run(Body(dir_.path() + "drop/sub", "a.txt", "1")).error, "");
  // Once a folder is listed, the default caller may no longer use in/ under the root.
  EXPECT_EQ(Run(Body(root_ + "in", "a.txt", "1")).error,
            "Upload folder not accepted (" + root_ + "in)");
  // Members with the file-tag right may name any folder; the masks still apply.
  const UploadCaller trusted{true, true};
  // A member with the file-tag right reaches outside/, which is neither listed nor under the root;
  // the .dll mask still refuses m.dll and a dot-dot segment still refuses the folder.
  EXPECT_EQ(Run(Body(dir_.path() + "outside", "m.txt", "1"), trusted).error, "");
  EXPECT_EQ(Run(Body(dir_.path() + "outside", "m.dll", "1"), trusted).error,
            "Not allowed to upload m.dll");
  EXPECT_EQ(Run(Body(dir_.path() + "outside/../outside", "m.txt", "1"), trusted).error,
            "Upload folder not accepted (" + dir_.path() + "outside/../outside)");
}

TEST_F(UploadTest, MembersWithoutTheFileTagRightStayInTheirFolders) {
  // root_ stands for the member's home here.
  std::filesystem::create_directories(dir_.path() + "drop/sub");
  // The link in/away lies inside the home but points to outside/; its row shows that it is
  // refused.
  std::filesystem::create_directory_symlink(dir_.path() + "outside", root_ + "in/away");
  struct Case {
    std::string folders;  // upload_folders
    std::string target;
    bool member, file_tags, accepted;
  };
  const std::string d = dir_.path();
  // Members without the right may use their home, any folder below it and the listed folders;
  // outside/ needs the file-tag right, and the last row shows a non-member refused there.
  const Case cases[] = {
      {"", root_ + "in", true, false, true},
      {"", root_, true, false, true},
      {"", d + "outside", true, false, false},
      {"", d + "drop/sub", true, false, false},
      {"", root_ + "in/away", true, false, false},  // a link out of the home
      {d + "drop/;", d + "drop/sub", true, false, true},
      {d + "drop/;", root_ + "in", true, false, true},  // the home stays theirs
      {d + "drop/;", d + "outside", true, false, false},
      {"", d + "outside", true, true, true},
      {d + "drop/;", d + "outside", true, true, true},
      {"", d + "outside", false, false, false},
  };
  for (const Case& c : cases) {
    SetRules(c.folders, "*.exe;*.dll;");
    const UploadResult r = Run(Body(c.target, "f.txt", "1"), UploadCaller{c.member, c.file_tags});
    EXPECT_EQ(r.error.empty(), c.accepted)
        << c.target << " folders=" << c.folders << " member=" << c.member
        << " filetags=" << c.file_tags << ": " << r.error;
  }
}

// The data folder is the main path and holds the home under http/public/; in/tpl links from the
// root into its templates, and program/ is registered as the program's content folder.
TEST_F(UploadTest, NobodyWritesIntoTheDataFolderOrTheProgramsContent) {
  const std::string d = dir_.path();
  const std::string data = d + "data/";
  std::filesystem::create_directories(data + "http/public/up");
  std::filesystem::create_directories(data + "http/templates");
  std::filesystem::create_directories(d + "program/http/templates");
  std::filesystem::create_directory_symlink(data + "http/templates", root_ + "in/tpl");
  const std::string old_main = settings().getmainpath();
  settings().setmainpath(data);
  SetProgramContentFolders({d + "program/"});
  settingsvalues v = settings().snapshot();
  const std::string old_home = v.homedirectory;
  v.homedirectory = data + "http/public/";
  settings().setvalues(v);
  struct Case {
    std::string root;  // the request's root folder
    std::string target;
    bool accepted;
  };
  const Case cases[] = {
      {data + "http/public/", data + "http/public/up", true},  // the site inside the data folder
      {root_, data + "http/public/up", true},                 // the site's root folder
      {root_, data, false},
      {data, data, false},  // not even when the data folder is the root
      {root_, data + "http/templates", false},
      {root_, root_ + "in/tpl", false},  // a link into the data folder
      {root_, d + "program/http/templates", false},
      {d + "program/", d + "program/http/templates", true},  // opened to uploads
  };
  for (const Case& c : cases) {
    for (const UploadCaller& caller : {UploadCaller{true, true}, UploadCaller{true, false}}) {
      TrickleStream s(Body(c.target, "LoginFailed.html", "x"), 1 << 20);
      const UploadResult r = receiveupload(s, caller, c.root);
      // A caller succeeds only when the row accepts the target and it either has the file-tag
      // right or the target starts with the request's root; the second row targets
      // data/http/public/up from root_, so only the caller with the right succeeds.
      const bool may = c.accepted && (caller.file_tags || c.target.rfind(c.root, 0) == 0);
      EXPECT_EQ(r.error.empty(), may) << c.target << " root=" << c.root
                                      << " filetags=" << caller.file_tags << ": " << r.error;
    }
  }
  // Whatever the caller, no LoginFailed.html reached the templates folder or the data folder
  // itself.
  EXPECT_FALSE(std::filesystem::exists(data + "http/templates/LoginFailed.html"));
  EXPECT_FALSE(std::filesystem::exists(data + "LoginFailed.html"));
  // Restores the program folders, main path and home directory in the shared settings so later
  // tests see them as before.
  SetProgramContentFolders({});
  settings().setmainpath(old_main);
  v.homedirectory = old_home;
  settings().setvalues(v);
}

TEST_F(UploadTest, FilesFromCallersWithoutTheFileTagRightAreMarked) {
  for (const UploadCaller& caller :
       {UploadCaller{false, false}, UploadCaller{true, false}, UploadCaller{true, true}}) {
    const UploadResult r = Run(Body(root_ + "in", "page.html", "||DATE"), caller);
    ASSERT_EQ(r.error, "");
    // Callers without the file-tag right get their file marked, member or not; r.marked and
    // IsMarkedUpload on the saved file agree.
    EXPECT_EQ(r.marked, !caller.file_tags);
    EXPECT_EQ(IsMarkedUpload(root_ + "in/page.html"), !caller.file_tags);
  }
}

TEST(UploadRunRule, NamesTheServerWouldRun) {
  settingsvalues v = settings().snapshot();
  const settingsvalues old = v;
  v.mimelist = ".html=text/html;.css=text/css;.png=image/png;";
  v.phpextensions = ".php;";
  v.cgiextensions = ".exe;.cgi;";
  v.isapiextensions = ".dll;";
  struct Case {
    const char* name;
    bool replacedata, runs;
  };
  // With replacedata off, names with an extension from the php, cgi or isapi lists count, even
  // ".php" inside "a.php.txt"; with it on, .html in any letter case and .css count too, but .png,
  // a bare name and .zip do not.
  const Case cases[] = {
      {"a.html", true, true},    {"a.HTML", true, true},   {"a.css", true, true},
      {"a.html", false, false},  {"a.png", true, false},   {"a.php", false, true},
      {"a.php.txt", false, true}, {"x.cgi", false, true},  {"lib.dll", false, true},
      {"notes", true, false},    {"a.zip", true, false},
  };
  for (const Case& c : cases) {
    v.replacedata = c.replacedata;
    settings().setvalues(v);
    EXPECT_EQ(WouldRunUploadedName(c.name), c.runs) << c.name << " replacedata=" << c.replacedata;
  }
  // Puts back the settings saved before the loop.
  settings().setvalues(old);
}

TEST_F(UploadTest, SymbolicLinksCannotLeadOutside) {
  // A folder link planted inside the root that points outside it.
  std::filesystem::create_directory_symlink(dir_.path() + "outside", root_ + "in/link");
  // Targeting the link folder is refused with the folder's own text in the message, and nothing
  // reaches outside/.
  const UploadResult r = Run(Body(root_ + "in/link", "a.txt", "x"));
  EXPECT_EQ(r.error, "Upload folder not accepted (" + root_ + "in/link)");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "outside/a.txt"));

  // A file link planted under the target name: replaced, never written through.
  dir_.write("outside/victim.txt", "keep");
  std::filesystem::create_symlink(dir_.path() + "outside/victim.txt", root_ + "in/v.txt");
  // Uploading over the file link replaces the link with a regular file holding "new", while the
  // file it pointed to keeps "keep".
  const UploadResult w = Run(Body(root_ + "in", "v.txt", "new"));
  EXPECT_EQ(w.error, "");
  EXPECT_EQ(dir_.read("outside/victim.txt"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(root_ + "in/v.txt"));
  EXPECT_EQ(dir_.read("www/in/v.txt"), "new");
}

}  // namespace
}  // namespace mw
