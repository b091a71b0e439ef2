// Tests of the directory listing fragment and page: the exact layout for a small
// folder, masks, hidden entries, icons, parent links and the escaping of names.
#include "dirlist/dirlist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "config/settings.h"
#include "support/datetime.h"
#include "support/files.h"
#include "support/strings.h"

namespace mw {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh folder from mkdtemp in SetUp, and TearDown removes it with everything in
// it. Because root_ ends with "/", the helpers can append relative paths to it directly.
class DirListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing XXXXXX in place, so the template must be a writable
    // std::string passed through data() rather than a literal.
    std::string templ = (fs::temp_directory_path() / "dirlist-XXXXXX").string();
    // If the folder cannot be made, the fatal failure in SetUp keeps the test body from running
    // against an empty root_.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ + "/";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }

  // Writes a file of `size` bytes under the root and returns its path.
  std::string Put(const std::string& relative, size_t size) {
    // Parent folders are created first, so a nested path such as "site/docs/b.txt" needs no
    // separate Folder call.
    std::string path = root_ + relative;
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file already
    // has its full size when the listing reads it.
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path;
  }
  // Makes the folder and any missing parents; a folder that already exists is left as it is.
  std::string Folder(const std::string& relative) {
    std::string path = root_ + relative;
    fs::create_directories(path);
    return path;
  }
  // Sets the modification time that the listing prints in its Date column. The ASSERT ends only
  // this helper, not the calling test.
  void Touch(const std::string& relative, int y, int mo, int d, int h, int mi, int s) {
    ASSERT_TRUE(SetFileModifiedTime(root_ + relative, EncodeDateTime(y, mo, d, h, mi, s)));
  }

  // Absolute path of the temporary folder, always with a trailing "/".
  std::string root_;
};

// Exact opening of the listing table, up to and including the empty spacer row. Both the fragment
// and the page emit it, so tests build whole expected outputs as kHead + rows + Foot.
constexpr const char* kHead =
    "\r\n\r\n<!-- START of MWK GENERATED DIRLIST -->\r\n<table width=100%>\r\n"
    "<tr valign=top><td width=20></td><td><font size=2><i>Filename</i></td>"
    "<td><font size=2><i>Size</i></td><td align=right><font size=2><i>Date</i></td>"
    "</tr><tr><td></td></tr>";

// Closing rows of the table, carrying the item count and the total size in the listing's own text,
// e.g. Foot("4", "2,10 KB").
std::string Foot(const std::string& count, const std::string& total) {
  return "<tr><td></td></tr><tr valign=top><td colspan=5><font size=2><i>" + count + " items (" +
         total +
         ")</i></td></tr>\r\n</table>\r\n"
         "<!-- End of MWK GENERATED DIRLIST -->\r\n\r\n";
}

// Row for a subfolder or the ".." entry: the folder icon under icon_prefix, the link passed in
// whole, and an empty size cell.
std::string FolderRow(const std::string& icon_prefix, const std::string& link,
                      const std::string& date) {
  return "<tr valign=top><td><img width=16 src=\"" + icon_prefix +
         "FolderExt.bmp\"></td><td><font size=2>" + link +
         "</td><td><font size=2></td><td align=right><font size=2>" + date + "</td></tr>\r\n";
}

// Row for a file. Unlike FolderRow, it has a space after the img tag and before "</td>", so a file
// row can never match a folder row.
std::string FileRow(const std::string& icon, const std::string& href, const std::string& name,
                    const std::string& size, const std::string& date) {
  return "<tr valign=top><td><img width=16 src=\"" + icon + "\"> </td><td><font size=2><a href=\"" +
         href + "\">" + name + "</a></td><td><font size=2>" + size +
         "</td><td align=right><font size=2>" + date + "</td></tr>\r\n";
}

// Compares one whole page, so any change to spacing, order, escaping or number format fails here.
TEST_F(DirListTest, PageMatchesTheLayoutByteForByte) {
  Put("site/docs/b.txt", 100);
  Put("site/docs/A.txt", 2048);
  Put("site/docs/archive.zip", 0);
  Put("site/docs/noext", 5);
  // The dot-named file here and the ".git" folder below must not appear in the listing at all.
  Put("site/docs/.hidden", 7);
  Folder("site/docs/sub");
  Folder("site/docs/.git");
  // Only txt.bmp exists in the local icon folder, so the .txt rows use it, while archive.zip and
  // noext fall back to Unknown.bmp.
  Put("icons/txt.bmp", 10);
  Touch("site/docs/A.txt", 2024, 3, 5, 14, 7, 8);
  Touch("site/docs/b.txt", 2023, 12, 31, 0, 0, 0);  // midnight: the date alone
  Touch("site/docs/archive.zip", 2024, 1, 2, 3, 4, 6);
  // The odd 11 seconds set here come back as 10 in the expected row.
  Touch("site/docs/noext", 2024, 6, 7, 8, 9, 11);  // shown at two-second resolution
  Touch("site/docs/sub", 2024, 2, 2, 10, 20, 30);
  // The ".." row's date is that of the parent folder "site", not of the listed one.
  Touch("site", 2020, 5, 5, 5, 5, 4);  // the ".." row shows the parent folder

  // The page banner shows the configured server name, so it is set to a known value by writing
  // back a modified snapshot.
  settingsvalues values = settings().snapshot();
  values.servername = "Test Server";
  settings().setvalues(values);

  // Taking the time before and after the call bounds the "Updated" stamp without the test needing
  // its exact value.
  const TDateTime before = Now();
  // Arguments, in order: the requested document used for the heading and links, the local folder
  // to list, the local icon folder checked for bitmaps, and the URL prefix written in img tags.
  std::string page = dirlistpage("/docs", root_ + "site/docs", root_ + "icons/", "/iconcache/");
  const TDateTime after = Now();

  // The "Updated" time is the moment of the call.
  const std::string marker = "size=3>Updated ";
  // The stamp runs from the end of the marker to the next CRLF. It is parsed, range-checked, and
  // then replaced with "@NOW@" so the rest of the page can be compared exactly.
  size_t at = page.find(marker);
  ASSERT_NE(at, std::string::npos);
  at += marker.size();
  size_t end = page.find("\r\n", at);
  ASSERT_NE(end, std::string::npos);
  TDateTime updated = 0;
  ASSERT_TRUE(TryParseDateTimeText(page.substr(at, end - at), updated));
  // TDateTime counts in days, so one second is 1/86400; the check allows one second of slack on
  // each side.
  const double second = 1.0 / 86400;
  EXPECT_GE(updated, before - second);
  EXPECT_LE(updated, after + second);
  page.replace(at, end - at, "@NOW@");

  const std::string icons = "/iconcache/";
  // Folder rows come first: ".." and then "sub". Files follow sorted ignoring case: A.txt,
  // archive.zip, b.txt, noext. For sizes, 2048 bytes prints as "2,00 KB", and the total of
  // 2048+100+0+5 = 2153 bytes is 2153/1024 ≈ 2.10, printed "2,10 KB". The count of 4 covers files
  // only.
  const std::string expected =
      std::string(
          " <html>\r\n"
          "   <HEAD>\r\n"
          "\t    <TITLE>Directory Listing</TITLE>\r\n"
          "     <meta name=\"description\" content=\"Directory Listing\">\r\n"
          "   </HEAD>\r\n"
          " <body>\r\n"
          "   <center>\r\n"
          "   <font face=\"Verdana\" color=#000000>\r\n"
          "   <table width=800>\r\n"
          "     <tr valign=top>\r\n"
          "     <td bgcolor=#000000>\r\n"
          "       <font color=#ffffff size=3>Test Server<br>\r\n"
          "     </td></tr>\r\n"
          "     <tr valign=top>\r\n"
          "     <td bgcolor=#cccccc>\r\n"
          "       <font color=#000000 size=4>Directory Listing of \r\n"
          "       <font color=#0000ff size=4>/docs<br>\r\n"
          "     </td></tr>\r\n"
          "     <tr valign=top>\r\n"
          "     <td bgcolor=#ffffff>\r\n") +
      kHead +
      FolderRow(icons, "<a href=\"/\">Up to Higher Level Directory</a><br><br>",
                "2020-05-05 05:05:04") +
      FolderRow(icons, "<a href=\"/docs/sub\">sub</a>", "2024-02-02 10:20:30") +
      FileRow(icons + "txt.bmp", "/docs/A.txt", "A.txt", "2,00 KB", "2024-03-05 14:07:08") +
      FileRow(icons + "Unknown.bmp", "/docs/archive.zip", "archive.zip", "0 Byte(s)",
              "2024-01-02 03:04:06") +
      FileRow(icons + "txt.bmp", "/docs/b.txt", "b.txt", "100 Byte(s)", "2023-12-31") +
      FileRow(icons + "Unknown.bmp", "/docs/noext", "noext", "5 Byte(s)", "2024-06-07 08:09:10") +
      Foot("4", "2,10 KB") +
      "     </td></tr>\r\n"
      "     <tr valign=top>\r\n"
      "     <td bgcolor=#cccccc>\r\n"
      "       <font face=\"Verdana\" color=#000000 size=3>Updated @NOW@\r\n"
      "     </td></tr>\r\n"
      "    </table>\r\n"
      "   </center>\r\n"
      " </body>\r\n"
      " </html>\r\n";
  EXPECT_EQ(page, expected);
}

// With the fourth argument false, folders and the ".." entry get no rows. The count therefore
// covers a.txt alone, and a total under 1024 bytes is printed in bytes.
TEST_F(DirListTest, FragmentListsFilesOnlyWithoutFolderRows) {
  Put("f/a.txt", 3);
  Folder("f/sub");
  // The URL prefix already ends with "/", and file names are appended to it directly.
  std::string text = dirlistfragment("/files/", root_ + "f", false, root_, "/i/");
  EXPECT_EQ(text.find("FolderExt.bmp"), std::string::npos);
  EXPECT_EQ(text.find("Up to Higher Level Directory"), std::string::npos);
  EXPECT_NE(text.find("<a href=\"/files/a.txt\">a.txt</a>"), std::string::npos);
  EXPECT_NE(text.find(Foot("1", "3 Byte(s)")), std::string::npos);
}

TEST_F(DirListTest, EmptyMissingAndHiddenOnlyFolders) {
  Put("hidden/.a", 10);
  Put("hidden/.b", 20);
  // What a listing with nothing to show yields: the header, then a footer with a count of 0 and "0
  // Byte(s)".
  const std::string empty_table = kHead + Foot("0", "0 Byte(s)");
  struct Case {
    const char* what;
    std::string search_path;
    std::string expected;
  };
  // Only an empty search path gives the error text, with no table. A folder holding only
  // dot-files, a missing folder and a mask matching nothing all give the same empty table, unlike
  // the unreadable folder tested at the end.
  const Case cases[] = {
      {"empty search path", "", "Error: Invalid directory mask<br>"},
      {"hidden files only", root_ + "hidden/", empty_table},
      {"missing folder", root_ + "nothere/", empty_table},
      {"mask matching nothing", root_ + "hidden/*.zip", empty_table},
  };
  for (const Case& c : cases) {
    // Streaming c.what names the failing case in the test output.
    EXPECT_EQ(dirlistfragment("/", c.search_path, false, root_, "/i/"), c.expected) << c.what;
  }
}

TEST_F(DirListTest, MaskListsOnlyMatchingFilesIgnoringCase) {
  Put("m/one.zip", 1000);
  Put("m/Two.ZIP", 24);
  Put("m/three.txt", 5000);
  // The mask "*.zip" also matches "Two.ZIP", so matching ignores case. The two sizes, 1000+24 =
  // 1024 bytes, give the "1,00 KB" total checked below.
  std::string text = dirlistfragment("/m/", root_ + "m/*.zip", true, root_, "/i/");
  EXPECT_NE(text.find(">one.zip<"), std::string::npos);
  EXPECT_NE(text.find(">Two.ZIP<"), std::string::npos);
  EXPECT_EQ(text.find("three.txt"), std::string::npos);
  // Even with folder rows on, the ".." entry must pass the mask, so it gets no row here.
  EXPECT_EQ(text.find("Up to Higher Level Directory"), std::string::npos);  // ".." is no zip
  // "one.zip" sorts before "Two.ZIP" only if case is ignored; in byte order "T" comes first.
  EXPECT_LT(text.find(">one.zip<"), text.find(">Two.ZIP<"));
  EXPECT_NE(text.find(Foot("2", "1,00 KB")), std::string::npos);
}

// In byte order "A.txt" and "C.txt" would both precede "b.txt", so this order holds only for a
// comparison that ignores case.
TEST_F(DirListTest, SortsIgnoringCase) {
  Put("s/b.txt", 1);
  Put("s/A.txt", 1);
  Put("s/C.txt", 1);
  std::string text = dirlistfragment("/", root_ + "s", false, root_, "/i/");
  size_t a = text.find(">A.txt<"), b = text.find(">b.txt<"), c = text.find(">C.txt<");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST_F(DirListTest, SortsLongNamesThatShareTheirStartAndNamesEqualButForCase) {
  // Names alike in their first eight bytes and beyond, a name that is the start of
  // another, and names equal but for case (ordered by their bytes: capitals first).
  const std::vector<std::string> sorted = {
      "abc",          "abcdefgh",    "abcdefgh.txt", "ABCDEFGHIJ1", "abcdefghij1",
      "Abcdefghij10", "abcdefghij2", "abcdefgHz",    "b",
  };
  // Files are created in reverse of the expected order, so a listing that simply kept creation
  // order would fail.
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) Put("o/" + *it, 1);
  std::string text = dirlistfragment("/", root_ + "o", false, root_, "/i/");
  // Each name must be found after the previous one. The table header precedes every row, so the
  // first name is always past position 0.
  size_t last = 0;
  for (const std::string& name : sorted) {
    const size_t at = text.find(">" + name + "<");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
}

TEST_F(DirListTest, IconIsTheExtensionBitmapWhenPresent) {
  Put("z/archive.zip", 1);
  Put("icons/Unknown.bmp", 1);
  // zip.bmp does not exist yet, so the row falls back to Unknown.bmp under the icon URL prefix.
  std::string without = dirlistfragment("/", root_ + "z/", false, root_ + "icons/", "/ic/");
  EXPECT_NE(without.find("src=\"/ic/Unknown.bmp\"> "), std::string::npos);
  Put("icons/zip.bmp", 1);
  // The second call sees the icon added after the first, so the presence of icons is checked on
  // each listing.
  std::string with = dirlistfragment("/", root_ + "z/", false, root_ + "icons/", "/ic/");
  EXPECT_NE(with.find("src=\"/ic/zip.bmp\"> "), std::string::npos);

  // The icon name is the text after the last dot, with its case kept, plus ".bmp". A name with no
  // dot gives ".bmp" alone.
  EXPECT_EQ(DirListIconName("readme.TXT"), "TXT.bmp");
  EXPECT_EQ(DirListIconName("a.tar.gz"), "gz.bmp");
  EXPECT_EQ(DirListIconName("Makefile"), ".bmp");
}

// One trailing "/" is dropped, then everything after the last remaining "/" is removed. For
// "/docs/sub/", this gives "/docs/sub" and then "/docs/". "docs/" becomes "docs", which has no "/"
// left, so it stays "docs".
TEST(DirListParentUrlTest, RemovesTheLastSegment) {
  struct Case {
    const char* prefix;
    const char* parent;
  } const cases[] = {
      {"/docs/sub/", "/docs/"}, {"/docs/", "/"}, {"/", ""},       {"", ""},
      {"docs/", "docs"},        {"/a", "/"},     {"/a/b", "/a/"},
  };
  for (const Case& c : cases) EXPECT_EQ(DirListParentUrl(c.prefix), c.parent) << c.prefix;
}

TEST_F(DirListTest, TopFolderParentRowLinksToEmptyUrl) {
  Put("top/index.txt", 1);
  // At the top document "/", the parent URL is empty, so the ".." link has href="" and the heading
  // shows "/".
  std::string page = dirlistpage("/", root_ + "top/", root_, "/i/");
  EXPECT_NE(page.find("<a href=\"\">Up to Higher Level Directory</a>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/index.txt\">index.txt</a>"), std::string::npos);
  EXPECT_NE(page.find("size=4>/<br>"), std::string::npos);
}

TEST_F(DirListTest, EmptyLocalFolderGivesTheErrorTextInThePage) {
  // With an empty local folder, the page still renders, and the error text takes the place of the
  // table inside the white cell.
  std::string page = dirlistpage("/x", "", root_, "/i/");
  EXPECT_NE(page.find("<td bgcolor=#ffffff>\r\nError: Invalid directory mask<br>     </td></tr>"),
            std::string::npos);
}

// Names are HTML-escaped in link text and URL-encoded in href. The expected strings use the same
// HtmlEscape and UrlEncodePath helpers, so this checks where they are applied rather than their
// exact output.
TEST_F(DirListTest, NamesCannotInjectMarkup) {
  const std::string evil = "<img src=x onerror=alert(1)>.txt";
  const std::string quoted = "say \"hi\" & bye.txt";
  Put("e/" + evil, 1);
  Put("e/" + quoted, 1);
  Folder("e/<b>dir");
  std::string text = dirlistfragment("/e/", root_ + "e/", true, root_, "/i/");
  // None of the raw markup from the names may occur anywhere in the fragment, not just inside the
  // rows checked below.
  EXPECT_EQ(text.find("<img src=x"), std::string::npos);
  EXPECT_EQ(text.find("<b>"), std::string::npos);
  EXPECT_EQ(text.find("\"hi\""), std::string::npos);
  EXPECT_NE(text.find("<a href=\"/e/" + UrlEncodePath(evil) + "\">" + HtmlEscape(evil) + "</a>"),
            std::string::npos);
  EXPECT_NE(
      text.find("<a href=\"/e/" + UrlEncodePath(quoted) + "\">" + HtmlEscape(quoted) + "</a>"),
      std::string::npos);
  EXPECT_NE(text.find("<a href=\"/e/" + UrlEncodePath("<b>dir") + "\">" + HtmlEscape("<b>dir")),
            std::string::npos);

  // The requested document reaches the page only escaped: encoded in links, escaped
  // in the heading.
  Put("e/<b>dir/inner.txt", 1);
  // Here the heading and the link prefix both come from the document argument, which itself
  // contains "<b>".
  std::string page = dirlistpage("/e/<b>dir", root_ + "e/<b>dir", root_, "/i/");
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find("size=4>" + HtmlEscape("/e/<b>dir") + "<br>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"" + UrlEncodePath("/e/<b>dir/") + "inner.txt\">"),
            std::string::npos);
}

TEST_F(DirListTest, NamesCannotBecomeTags) {
  // Listing text goes into pages the tag processor reads again: "|" in a name is
  // written as a character reference (the link encodes it anyway).
  Put("t/||DELETE(victim.txt)", 1);
  Folder("t/a|b");
  std::string text = dirlistfragment("/t/", root_ + "t/", true, root_, "/i/");
  // No "|" may survive anywhere, not even inside the href.
  EXPECT_EQ(text.find('|'), std::string::npos);
  // In the link text only "|" becomes a character reference, and the parentheses stay. The href
  // encodes all three characters.
  EXPECT_NE(text.find("<a href=\"/t/%7C%7CDELETE%28victim.txt%29\">&#124;&#124;DELETE(victim.txt)</a>"),
            std::string::npos);
  EXPECT_NE(text.find("<a href=\"/t/a%7Cb\">a&#124;b</a>"), std::string::npos);
}

TEST_F(DirListTest, UnreadableFolderIsAnError) {
  // A folder that exists but cannot be opened (here a link that points at itself)
  // is a file-system error, unlike a missing folder.
  ASSERT_EQ(::symlink((root_ + "loop").c_str(), (root_ + "loop").c_str()), 0);
  EXPECT_THROW(dirlistfragment("/", root_ + "loop/", true, root_, "/i/"), std::system_error);
}

}  // namespace
}  // namespace mw
