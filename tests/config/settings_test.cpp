// Settings: defaults, the file's value forms, saving in place, and the list lookups.
#include "config/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "common/temp_dir.h"
#include "config/ini.h"

namespace mw {
namespace {

using testing::TempDir;

// Each test gets a fresh folder as the main path, with defaults set and one load attempted. A test
// that writes a file calls loadsettings again to read it.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec.setmainpath(dir.path());
    rec.setdefaultsettings();
    // No settings file exists yet at this point, so the result is not checked.
    rec.loadsettings();
  }
  TempDir dir;
  settingsrecord rec;
};

TEST_F(SettingsTest, NoFileGivesEveryDefault) {
  // A missing file is not a failure: the load returns true and keeps every default, unlike the
  // unreadable case further down.
  ASSERT_TRUE(rec.loadsettings());
  settingsvalues v = rec.snapshot();
  EXPECT_TRUE(v.internalaccounts);
  EXPECT_EQ(v.mimelist, "");
  EXPECT_EQ(v.phpextensions, ".php;");
  EXPECT_EQ(v.servername, "My Web Server");
  EXPECT_EQ(v.httpport, 80);
  EXPECT_EQ(v.sessiontimeout, 60000);
  // Folder defaults are built under the main path, which TempDir returns with a trailing "/".
  EXPECT_EQ(v.homedirectory, dir.path() + "http/public/");
  EXPECT_EQ(v.resp_passwordchangefailed, dir.path() + "http/templates/PassChangeFailed.html");
  EXPECT_EQ(v.iconpath, dir.path() + "iconcache/");
  EXPECT_EQ(v.logfilename, dir.path() + "WebServerLog.txt");
  EXPECT_EQ(v.phpcompiler, "/usr/bin/php-cgi");
  EXPECT_EQ(v.phpinipath, "");
  EXPECT_TRUE(v.dontlogbannedips);
  EXPECT_EQ(v.upload_masks, "*.exe;*.dll;");
  // With no MIME table file, even ".html" has no type.
  EXPECT_EQ(rec.getmimetype(".html"), "");
}

TEST_F(SettingsTest, ValueFormsOfTheFile) {
  // Each line tries one form: hex written with "0x" and with "$", a word where an integer is
  // expected, a nonzero integer read as a bool, an empty value, a number with trailing letters,
  // and a ban list whose last item lacks its ";".
  dir.write("httpsettings.lst",
            "[settings]\r\nhttpport=0x1F90\r\nhttpsport=$1BB\r\nstartonstartup=yes\r\n"
            "replacedata=7\r\nservername=\r\nmaxconnections=12abc\r\n"
            "banned=1.2.3.4||x||;5.6.7.8||y||\r\ninternalaccounts=0\r\n");
  ASSERT_TRUE(rec.loadsettings());
  settingsvalues v = rec.snapshot();
  EXPECT_EQ(v.httpport, 8080);
  EXPECT_EQ(v.httpsport, 443);
  EXPECT_FALSE(v.startonstartup);  // not an integer: keeps the default
  EXPECT_TRUE(v.replacedata);      // any integer but 0 is true
  EXPECT_EQ(v.servername, "");     // present and empty
  EXPECT_EQ(v.maxconnections, 0);
  EXPECT_FALSE(v.internalaccounts);
  // Only the terminated item counts; the text after the last ";" is not an item.
  EXPECT_EQ(SplitText(v.banned).size(), 1u);
  EXPECT_TRUE(rec.isbanned("1.2.3.4"));
  EXPECT_FALSE(rec.isbanned("5.6.7.8"));  // the entry lacks its ";"
}

TEST_F(SettingsTest, MissingServernameKeyKeepsDefault) {
  // Here the keys are absent rather than empty, so both keep their defaults, unlike the empty
  // servername above.
  dir.write("httpsettings.lst", "[settings]\r\nhttpport=81\r\n");
  ASSERT_TRUE(rec.loadsettings());
  EXPECT_EQ(rec.getservername(), "My Web Server");
  EXPECT_TRUE(rec.getinternalaccounts());
}

TEST_F(SettingsTest, LongValuesAreReadWhole) {
  // A ban list longer than the 2,047 characters an older reader kept: nothing is cut.
  std::string banned;
  for (int i = 0; i < 300; ++i) banned += "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "||note||;";
  ASSERT_GT(banned.size(), 2047u);
  settingsvalues v = rec.snapshot();
  v.banned = banned;
  rec.setvalues(v);
  ASSERT_TRUE(rec.savesettings());
  // A second record reads the saved file, so the value passes through save and load, not just
  // memory.
  settingsrecord again;
  again.setmainpath(dir.path());
  again.setdefaultsettings();
  ASSERT_TRUE(again.loadsettings());
  EXPECT_EQ(again.getbanned(), banned);
  // This is the last item, so a match shows that the end of the list survived.
  EXPECT_TRUE(again.isbanned("10.0.1.43"));
}

TEST_F(SettingsTest, SavingKeepsForeignLinesAndDuplicatesNothing) {
  dir.write("httpsettings.lst",
            "; my notes\r\n[other]\r\nx=1\r\n[settings]\r\nfavourite=blue\r\nhttpport=8081\r\n");
  ASSERT_TRUE(rec.loadsettings());
  ASSERT_TRUE(rec.savesettings());
  // A second save must rewrite its own keys in place rather than append copies.
  ASSERT_TRUE(rec.savesettings());
  std::string text = dir.read("httpsettings.lst");
  // The comment line, the foreign section and the unknown key keep their place and order, and the
  // existing httpport line is updated where it stands.
  EXPECT_NE(text.find("; my notes\r\n[other]\r\nx=1\r\n[settings]\r\nfavourite=blue\r\nhttpport=8081\r\n"),
            std::string::npos);
  // The first and last "httpport=" are found at the same place, so only one such line exists.
  EXPECT_EQ(text.find("httpport="), text.rfind("httpport="));
  EXPECT_NE(text.find("mainpath=" + dir.path()), std::string::npos);
  EXPECT_NE(text.find("certhttp=1\r\n"), std::string::npos);
  EXPECT_NE(text.find("defaultfile=index.html;index.php;\r\n"), std::string::npos);
  // The MIME list is not stored in the settings file, and no "build=" key is written.
  EXPECT_EQ(text.find("mimelist"), std::string::npos);
  EXPECT_EQ(text.find("build="), std::string::npos);
}

TEST_F(SettingsTest, MimeTableFileRoundTrip) {
  // The table has a duplicate ".mp3" and a line without "=". Lookups ignore case, the first ".mp3"
  // wins, and saving writes the file back byte for byte, odd lines included.
  dir.write("mimelisting.lst", ".html=text/html\r\n.mp3=audio/x-mpg\r\n.mp3=video/mpeg\r\nnoequals\r\n");
  ASSERT_TRUE(rec.loadsettings());
  EXPECT_EQ(rec.getmimetype(".HTML"), "text/html");
  EXPECT_EQ(rec.getmimetype(".mp3"), "audio/x-mpg");
  EXPECT_EQ(rec.getmimetype(".gz"), "");
  EXPECT_EQ(rec.getmimetype(""), "");
  ASSERT_TRUE(rec.savesettings());
  EXPECT_EQ(dir.read("mimelisting.lst"),
            ".html=text/html\r\n.mp3=audio/x-mpg\r\n.mp3=video/mpeg\r\nnoequals\r\n");
}

TEST_F(SettingsTest, UnreadableFilesKeepTheDefaultsAndAreNotWrittenOver) {
  // Folders stand in for files that cannot be read (as root, permissions would not
  // stop the reader).
  std::filesystem::create_directory(dir.file("httpsettings.lst"));
  dir.write("mimelisting.lst", ".html=text/html\r\n");
  rec.setdefaultsettings();
  // The load reports failure, yet the defaults stay and the MIME table still loads.
  EXPECT_FALSE(rec.loadsettings());
  EXPECT_TRUE(rec.getinternalaccounts());  // the default, not the record's zero value
  EXPECT_EQ(rec.getmimetype(".html"), "text/html");  // the MIME table loads all the same
  EXPECT_FALSE(rec.savesettings());  // never over a settings file it could not read

  std::filesystem::remove(dir.file("httpsettings.lst"));
  std::filesystem::remove(dir.file("mimelisting.lst"));
  // Now the table's name is a folder holding a file, so the table cannot be read and is reported
  // as unloaded.
  std::filesystem::create_directory(dir.file("mimelisting.lst"));
  dir.write("mimelisting.lst/admin-table", "kept");
  EXPECT_FALSE(rec.loadsettings());
  EXPECT_TRUE(rec.mimeunloaded());
  EXPECT_EQ(rec.getmimetype(".html"), "");
  // Saving the settings (a ban, settings applied without touching the table) leaves
  // the table's file alone.
  ASSERT_TRUE(rec.addbannedaddress("1.2.3.4", "x"));
  settingsvalues v = rec.snapshot();
  v.servername = "Other";
  // The mimelist is left unchanged here; the table's folder and its file must stay as they were,
  // while the settings file is still written.
  ASSERT_EQ(rec.applysettings(v, false, {}), ApplyOutcome::kSuccess);
  EXPECT_EQ(dir.read("mimelisting.lst/admin-table"), "kept");
  EXPECT_NE(dir.read("httpsettings.lst").find("servername=Other"), std::string::npos);
  // Edited on purpose: the old one is moved aside, the new table written.
  v.mimelist = ".txt=text/plain;";
  ASSERT_EQ(rec.applysettings(v, false, {}), ApplyOutcome::kSuccess);
  EXPECT_FALSE(rec.mimeunloaded());
  // The new table is written one item per line with CR LF ends and without the ";" separators.
  EXPECT_EQ(dir.read("mimelisting.lst"), ".txt=text/plain\r\n");
  bool kept = false;
  // The old folder is looked up under a "mimelisting.lst.damaged-" name; the file inside it shows
  // it was moved aside, not deleted.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("mimelisting.lst.damaged-", 0) == 0) {
      kept = dir.read(name + "/admin-table") == "kept";
    }
  }
  EXPECT_TRUE(kept);
}

TEST_F(SettingsTest, ExtensionMatchesAreSubstringSearches) {
  // ".php" is found inside ".php5", so the match is a substring search of the path, not a test of
  // how the name ends.
  auto m = rec.matchphpextension("/x.php5/index.html");
  EXPECT_TRUE(m.found);
  EXPECT_EQ(m.extension, ".php");
  EXPECT_EQ(m.position, 3u);
  // The upper-case ".CGI" still matches.
  EXPECT_TRUE(rec.matchcgiextension("/cgi-bin/T.CGI").found);
  EXPECT_FALSE(rec.matchisapiextension("/a.html").found);
}

TEST_F(SettingsTest, ListLookups) {
  settingsvalues v = rec.snapshot();
  v.logextensions = ".html;";
  v.redirect = "/b.html=/two.html;/a.html=/one.html;/x.html=;";
  v.upload_folders = "/srv/up/;";
  rec.setvalues(v);
  // "a.htm" counts as unlogged although only ".html" is listed; a name without an extension does
  // not.
  EXPECT_TRUE(rec.isunloggedextension("a.htm"));
  EXPECT_FALSE(rec.isunloggedextension("README"));
  // The redirect lookup ignores the case of the path. A path that is not listed comes back
  // unchanged, and so does one whose item has an empty target.
  EXPECT_EQ(rec.getredirect("/A.HTML"), "/one.html");
  EXPECT_EQ(rec.getredirect("/c.html"), "/c.html");
  EXPECT_EQ(rec.getredirect("/x.html"), "/x.html");
  // The default masks "*.exe;*.dll;" deny "Setup.EXE" whatever its case.
  EXPECT_TRUE(rec.isuploaddenied("Setup.EXE"));
  EXPECT_FALSE(rec.isuploaddenied("notes.txt"));
  // An upload folder matches as a prefix of the path, ignoring case; an empty path never matches.
  EXPECT_TRUE(rec.isuploadfolder("/SRV/UP/sub"));
  EXPECT_FALSE(rec.isuploadfolder("/srv/other"));
  EXPECT_FALSE(rec.isuploadfolder(""));
  EXPECT_FALSE(rec.anyuploadfolder());
  StringList defaults;
  rec.getdefaultfiles(defaults);
  // The default files come from splitting on ";", with the empty text after the last separator
  // dropped.
  EXPECT_EQ(defaults, (StringList{"index.html", "index.php"}));
}

TEST(BanPatternTest, Table) {
  struct Row {
    const char* pattern;
    const char* address;
    bool match;
  } rows[] = {
      {"192.168.1.10-20", "192.168.1.15", true},
      {"192.168.1.10-20", "192.168.1.21", false},
      {"10.*.*.*", "10.1.2.3", false},
      {"10.0.0", "10.0.0.0", true},
      {"10.0.0", "10.0.0.1", false},
      {"127.0.0-255", "127.0.0.77", true},
      {"1.2.3.4", "1.2.3.4", true},
      {"1.2.3.4", "::1", false},
      {"1.2.3.4", "", false},
      // IPv6: an address in any spelling, or a prefix; dotted IPv4 compares as mapped.
      {"::1", "::1", true},
      {"2001:db8::7", "2001:0db8:0:0:0:0:0:7", true},
      {"2001:db8::7", "2001:db8::8", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/129", "2001:db8::1", false},
      {"2001:db8::/x", "2001:db8::1", false},
      {"::ffff:10.0.0.0/104", "10.1.2.3", true},
      {"::ffff:10.0.0.0/104", "11.1.2.3", false},
      {"::/0", "192.168.0.1", true},
      {"2001:db8::7", "", false},
      {"fe80::1", "garbage", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(MatchBanPattern(r.pattern, r.address), r.match) << r.pattern << " vs " << r.address;
  }
}

TEST_F(SettingsTest, AddBannedAddressAppendsAndSaves) {
  settingsvalues v = rec.snapshot();
  // The second item lacks its ";"; after the append it is gone, and the new item follows the last
  // terminated one.
  v.banned = "1.1.1.1||a||;2.2.2.2||unterminated";
  rec.setvalues(v);
  // The ";" in the notes is stored as ",", while the "||" in the notes stays as written.
  EXPECT_TRUE(rec.addbannedaddress("3.3.3.3", "Autoban: File not found /x;4.4.4.4||"));
  EXPECT_EQ(rec.getbanned(), "1.1.1.1||a||;3.3.3.3||Autoban: File not found /x,4.4.4.4||||;");
  EXPECT_FALSE(rec.isbanned("4.4.4.4"));  // a ";" in the notes cannot add a pattern
  EXPECT_FALSE(rec.addbannedaddress("3.3.3.3", "again", true));
  IniFile ini;
  // The add also saved the file, and the file holds the same ban list as the record.
  ASSERT_TRUE(ini.Load(dir.file("httpsettings.lst")));
  EXPECT_EQ(ini.ReadString("settings", "banned", ""), rec.getbanned());
}

TEST_F(SettingsTest, ApplySettingsValidatesAndAsks) {
  std::vector<std::string> errors, questions;
  bool answer = false;
  // The callbacks record every question and error; while answer is false, every question is
  // declined.
  SettingsEditorCallbacks ui{[&](const std::string& q) {
                               questions.push_back(q);
                               return answer;
                             },
                             [&](const std::string& e) { errors.push_back(e); }};
  settingsvalues v = rec.snapshot();
  v.httpport = 0;
  // A rejected port stops the apply before anything changes, so the port stays at the default 80.
  EXPECT_EQ(rec.applysettings(v, false, ui), ApplyOutcome::kInvalidHttpPort);
  EXPECT_EQ(errors.back(), "Invalid server port setting!");
  EXPECT_EQ(rec.gethttpport(), 80);
  v.httpport = 8080;
  v.httpsport = -1;
  EXPECT_EQ(rec.applysettings(v, false, ui), ApplyOutcome::kInvalidHttpsPort);
  EXPECT_EQ(errors.back(), "Invalid https port setting!");
  v.httpsport = 8443;
  v.readspeed = 9999;
  // 9999 is below the 10000 limit, so the user is asked. The decline cancels the apply and leaves
  // all values as they were.
  EXPECT_EQ(rec.applysettings(v, false, ui), ApplyOutcome::kCancelled);
  EXPECT_EQ(questions.back(),
            "You have set transfer speed below 10k/sec,\rAre you sure you want to do this?");
  EXPECT_EQ(rec.gethttpport(), 80);
  // 10000 is at the limit, so no question is asked: the question count does not change.
  v.readspeed = 10000;
  v.writespeed = 5;
  v.internalaccounts = false;
  size_t asked = questions.size();
  EXPECT_EQ(rec.applysettings(v, false, ui), ApplyOutcome::kSuccess);
  EXPECT_EQ(questions.size(), asked);
  EXPECT_EQ(rec.gethttpport(), 8080);
  EXPECT_EQ(rec.getwritespeed(), 0);          // not offered by the editor
  EXPECT_TRUE(rec.getinternalaccounts());     // not offered by the editor
  EXPECT_NE(dir.read("httpsettings.lst").find("httpport=8080"), std::string::npos);
}

TEST_F(SettingsTest, ApplySettingsSavesAliasesFirstAndRestarts) {
  std::vector<std::string> calls;
  // The recorded order shows the first two hooks run before the stop and start hooks. The third
  // hook only returns true.
  rec.sethooks({[&] { calls.push_back("root"); return true; },
                [&] { calls.push_back("domain"); return true; },
                [&] { return true; },
                [&] { calls.push_back("stop"); },
                [&] { calls.push_back("start"); }});
  EXPECT_EQ(rec.applysettings(rec.snapshot(), true, {}), ApplyOutcome::kSuccess);
  EXPECT_EQ(calls, (std::vector<std::string>{"root", "domain", "stop", "start"}));
  std::vector<std::string> errors;
  // A failing first hook gives kSaveFailed and exactly one error message; the other hooks and the
  // question callback are null here.
  rec.sethooks({[] { return false; }, nullptr, nullptr, nullptr, nullptr});
  EXPECT_EQ(rec.applysettings(rec.snapshot(), false, {nullptr, [&](const std::string& e) { errors.push_back(e); }}),
            ApplyOutcome::kSaveFailed);
  EXPECT_EQ(errors, (std::vector<std::string>{"Failed to save applied settings."}));
}

// Every item must read ".ext=type", be unique by extension and equal its lower-cased form.
TEST(MimeTableTest, DefaultTableHasOneLowerCaseItemPerExtension) {
  StringList table = createmimetable();
  ASSERT_FALSE(table.empty());
  std::set<std::string> exts;
  for (const auto& item : table) {
    auto eq = item.find('=');
    ASSERT_NE(eq, std::string::npos) << item;
    EXPECT_TRUE(exts.insert(item.substr(0, eq)).second) << "duplicate " << item;
    EXPECT_EQ(item, LowerCaseNordic(item));
    EXPECT_EQ(item[0], '.');
  }
  EXPECT_GE(exts.size(), 371u);
  for (const char* e : {".html", ".htm", ".css", ".txt", ".gif", ".jpg", ".pdf", ".zip"}) {
    EXPECT_TRUE(exts.count(e)) << e;
  }
}

TEST(MimeTableTest, TellingRowsOfTheBuiltInList) {
  // Given an empty path, the table is just the built-in list: 371 distinct extensions.
  StringList table = createmimetable("");
  std::map<std::string, std::string> types;
  // Each item is split at its first "="; emplace keeps the first type if an extension ever
  // repeated.
  for (const auto& item : table) types.emplace(item.substr(0, item.find('=')), item.substr(item.find('=') + 1));
  EXPECT_EQ(types.size(), 371u);
  const std::pair<const char*, const char*> rows[] = {
      {".htm", "text/html"}, {".html", "text/html"}, {".css", "text/css"},
      {".js", "text/javascript"}, {".txt", "text/plain"}, {".xml", "text/xml"},
      {".shtml", "server-parsed-html"}, {".gif", "image/gif"}, {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"}, {".png", "image/x-png"}, {".ico", "image/x-icon"},
      {".bmp", "image/bmp"}, {".svg", "image/svg-xml"}, {".pdf", "application/pdf"},
      {".zip", "application/x-zip-compressed"}, {".gz", "application/x-gzip"},
      {".tar", "application/x-tar"}, {".mp3", "audio/x-mpg"}, {".wav", "audio/x-wav"},
      {".mpg", "video/mpeg"}, {".mpeg", "video/x-mpeg2a"}, {".avi", "video/x-msvideo"},
      {".mov", "video/quicktime"}, {".exe", "application/x-msdos-program"},
      {".dll", "application/x-msdos-program"}, {".bat", "application/x-msdos-program"},
      {".swf", "application/x-shockwave-flash"}, {".doc", "application/msword"},
      {".xls", "application/x-msexcel"}, {".ppt", "application/mspowerpoint"},
      {".ogg", "application/ogg"}};
  // A missing extension reads as an empty type through operator[], so it fails against the
  // expected type.
  for (const auto& [ext, type] : rows) EXPECT_EQ(types[ext], type) << ext;
  for (const char* none : {".php", ".cgi", ".rtf", ".csv"}) EXPECT_EQ(types.count(none), 0u) << none;
}

TEST(MimeTableTest, RegisteredTypesOverlayTheBuiltInList) {
  TempDir dir;
  // Each line gives a type and then extensions, and comment lines are skipped. The type is stored
  // in lower case, "png" replaces the built-in type, and the new "csv" lands at the end of the
  // table.
  dir.write("mime.types", "# comment\nIMAGE/PNG png\ntext/csv csv\n");
  StringList table = createmimetable(dir.file("mime.types"));
  EXPECT_NE(std::find(table.begin(), table.end(), ".png=image/png"), table.end());
  EXPECT_EQ(table.back(), ".csv=text/csv");
}

}  // namespace
}  // namespace mw
