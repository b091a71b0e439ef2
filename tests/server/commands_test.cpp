// Tests of the window operations as commands, on fresh store instances: texts, exit
// codes, the settings editor's rules, the JSON answer, and export and import of the
// data files.
#include "server/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "accounts/httpdata.h"
#include "aliases/domainalias.h"
#include "aliases/rootalias.h"
#include "common/temp_dir.h"
#include "config/settings.h"
#include "server/exportimport.h"
#include "server/filestream.h"
#include "stats/specialfiles.h"
#include "stats/stats.h"

namespace mw {
namespace {

using testing::TempDir;

// Substring test used where a command's output is checked by parts, because the rest of the text
// may vary.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Fresh stores over a temporary data folder, driven like the window would be.
class CommandsTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary folder. SetUp points the settings, the save hooks and the
  // context's data folder at it, so saved files can be found with dir.file and dir.read.
  TempDir dir;
  settingsrecord settings_rec;
  THttpData members;
  TDomainRecord domains;
  TRootAliasRecord roots;
  TSpecialFile monitored;
  TServerStats stats;
  Tftptransferlist transfers;
  // OpsStores binds to the fields declared above it, and C++ initializes members in declaration
  // order, so those fields must stay declared before it.
  OpsStores stores{settings_rec, members, domains, roots, monitored, stats, transfers};
  OpsContext ctx;
  // Stays empty until GoLive installs the recording hooks.
  StringList calls;  // listener and save hooks, in call order
  std::vector<std::string> start_reasons;  // what a listener start answers
  bool listeners_come_up = true;           // whether a start leaves one running

  void SetUp() override {
    settings_rec.setmainpath(dir.path());
    // The save hooks: the first two write the root and domain alias tables into the test folder
    // whenever the settings editor saves, the third always answers false, and the last two are
    // left null.
    settings_rec.setdefaultsettings();
    settings_rec.sethooks(SettingsHooks{
        [this] { return roots.saverootaliases(dir.path()); },
        [this] { return domains.savedomainaliases(dir.path()); }, [] { return false; },
        nullptr, nullptr});
    // The data folder also appears in the "No server is running on" refusal that offline listener
    // commands give.
    ctx.data_folder = dir.path();
  }

  // Uses the fixture's context and stores. Tests that need another data folder call RunCommand
  // directly with their own OpsContext.
  CommandResult Run(const StringList& args) { return RunCommand(args, ctx, stores); }

  // Marks the context live with process id 4242 and swaps the listener and periodic-save hooks for
  // recorders that append to calls. The HTTP port reads 8080 and the HTTPS port reads 0.
  void GoLive() {
    ctx.live = true;
    ctx.server_pid = 4242;
    ctx.starthttpserver = [this] {
      calls.push_back("start");
      return start_reasons;
    };
    ctx.stophttpserver = [this] { calls.push_back("stop"); };
    // Reads as running only while listeners_come_up is set and the last recorded call is "start".
    // After a stop, or after a start the test marks as failing, the listeners read as stopped.
    ctx.httplistenersactive = [this] {
      return listeners_come_up && !calls.empty() && calls.back() == "start";
    };
    ctx.httplistenerport = [](bool https) { return https ? 0 : 8080; };
    ctx.stopperiodicsaves = [this] { calls.push_back("nosaves"); };
    ctx.startperiodicsaves = [this] { calls.push_back("saves"); };
  }
};

// Every name in a folder (recursively) with its bytes, symbolic links as their text.
std::map<std::string, std::string> FolderState(const std::string& folder) {
  // Keys are entry paths with the folder prefix cut off. Comparing two snapshots shows any file
  // created, removed, changed or relinked.
  std::map<std::string, std::string> state;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string rel = e.path().string().substr(folder.size());
    if (e.is_symlink()) {
      // A link's target is recorded as text and never read, so the state of a linked-to file
      // outside the folder does not enter the snapshot.
      state[rel] = "-> " + std::filesystem::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      // Read whole in binary mode, so the comparison is exact down to each byte, CR LF included.
      state[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      // Every other entry kind records only that it exists.
      state[rel] = "folder";
    }
  }
  return state;
}

// --- JSON ---------------------------------------------------------------------------

TEST(JsonTest, TextsSurviveDumpAndParse) {
  // Each text is dumped inside an object and parsed back. The explicit length of 5 keeps the
  // embedded zero byte, which a plain literal would end at.
  const std::string texts[] = {
      "plain", "quote \" and backslash \\", "line\r\nbreak\ttab", std::string("nul\0x", 5),
      "\xc3\xa5\xc3\xa4\xc3\xb6 \xe2\x82\xac \xf0\x9f\x98\x80", "\x7f"};
  for (const std::string& t : texts) {
    Json v = Json::object();
    v["t"] = t;
    std::string error;
    Json back;
    ASSERT_TRUE(ParseJson(DumpJson(v), back, error)) << error;
    EXPECT_EQ(back.at("t").get<std::string>(), t);
  }
  // Bytes that are not UTF-8 (an old Windows-1252 file) come out as their characters,
  // in member names too.
  EXPECT_EQ(DumpJson(Json("\xe5")), "\"\xc3\xa5\"");
  // Both a member name and an array element pass through the same byte conversion.
  Json named = Json::object();
  named["\x80"] = Json::array({"\xe9t\xe9"});
  EXPECT_EQ(DumpJson(named), "{\"\xe2\x82\xac\":[\"\xc3\xa9t\xc3\xa9\"]}");
  // 64-bit counters stay exact; members keep their order.
  Json big = Json::object();
  // The largest int64 value must come out digit for digit, which a trip through a double could not
  // do. "z" is inserted before "a" and stays first, so members are not sorted.
  big["z"] = int64_t{9223372036854775807};
  big["a"] = 1;
  EXPECT_EQ(DumpJson(big), "{\"z\":9223372036854775807,\"a\":1}");
  Json back;
  std::string error;
  ASSERT_TRUE(ParseJson(DumpJson(big), back, error));
  EXPECT_EQ(back.at("z").get<int64_t>(), int64_t{9223372036854775807});
  ASSERT_TRUE(ParseJson(R"({"a":[1,2.5,true,null,"\u00e5\ud83d\ude00"]})", back, error));
  EXPECT_EQ(back.at("a").at(4).get<std::string>(), "\xc3\xa5\xf0\x9f\x98\x80");
  EXPECT_DOUBLE_EQ(back.at("a").at(1).get<double>(), 2.5);
}

TEST(JsonTest, RefusesWhatIsNotOneJsonValue) {
  // Each text must fail and leave an error message. The cases include empty input, trailing
  // content after a complete value, a lone high-surrogate escape, an unknown escape, a raw tab
  // inside a string, and a leading zero.
  const char* cases[] = {
      "",       "garbage",      "{",         "{\"a\":}",  "[1,]",          "\"open",
      "{} {}",  "\"\\ud800\"",  "\"\\x\"",   "01x",       "\"tab\there\"", "nul",
  };
  for (const char* c : cases) {
    Json v;
    std::string error;
    EXPECT_FALSE(ParseJson(c, v, error)) << c;
    EXPECT_FALSE(error.empty()) << c;
  }
  // Nesting is bounded: 32 levels are read, deeper texts are refused.
  for (int levels : {32, 33, 100000}) {
    // For example, 32 opening and 32 closing brackets nest to depth 32 and parse; 33 is refused,
    // and 100000 must get the same refusal.
    const std::string deep = std::string(levels, '[') + std::string(levels, ']');
    Json v;
    std::string error;
    EXPECT_EQ(ParseJson(deep, v, error), levels <= 32) << levels;
  }
}

// --- settings --------------------------------------------------------------------------

TEST_F(CommandsTest, SettingsSetFollowsTheEditorsRules) {
  // Each case gives the arguments, the exit code and a text expected in out or err. Exit code 1
  // marks values the editor refuses; 2 marks malformed use.
  struct Case {
    const char* what;
    StringList args;
    int exit_code;
    const char* text;  // expected in out or err
  };
  // The low-speed case has no --yes, so the question is answered No and nothing changes. The
  // control-character case hides a second pair after CR LF inside the value.
  const Case cases[] = {
      {"port 0", {"settings", "set", "httpport=0"}, 1, "Invalid server port setting!"},
      {"port text", {"settings", "set", "httpport=abc"}, 1, "Invalid server port setting!"},
      {"https port", {"settings", "set", "httpsport=-1"}, 1, "Invalid https port setting!"},
      {"low speed, no --yes", {"settings", "set", "readspeed=9999"}, 1,
       "You have set transfer speed below 10k/sec,\nAre you sure you want to do this? No"},
      {"unknown key", {"settings", "set", "nosuchkey=1"}, 2, "unknown setting"},
      {"not a pair", {"settings", "set", "httpport"}, 2, "expected KEY=VALUE"},
      {"bad Boolean", {"settings", "set", "replacedata=maybe"}, 2, "takes 1 or 0"},
      {"bad number", {"settings", "set", "sessiontimeout=soon"}, 2, "whole number"},
      {"control character", {"settings", "set", "servername=a\r\nhttpport=1"}, 2,
       "control characters"},
      {"not offered", {"settings", "set", "internalaccounts=0"}, 1, "not offered"},
      {"unknown option", {"settings", "set", "httpport=81", "--force"}, 2, "unknown option"},
  };
  for (const Case& c : cases) {
    CommandResult r = Run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what;
    EXPECT_TRUE(Contains(r.out + r.err, c.text)) << c.what << ": " << r.out << r.err;
    // Nothing was applied or written.
    EXPECT_EQ(settings_rec.gethttpport(), 80) << c.what;
    EXPECT_EQ(settings_rec.getreadspeed(), 0) << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir.file("httpsettings.lst"))) << c.what;
  }
}

TEST_F(CommandsTest, SettingsSetAppliesAndSaves) {
  // 0x1F90 is hexadecimal for 8080, so the port accepts that prefix. "off" is a Boolean word.
  // --yes answers the low-speed question that readspeed=5000 raises.
  CommandResult r = Run({"settings", "set", "httpport=0x1F90", "readspeed=5000",
                         "replacedata=off", "certssl=0", "defaultfiles=a.html;b.html;", "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(settings_rec.gethttpport(), 8080);
  EXPECT_EQ(settings_rec.getreadspeed(), 5000);
  EXPECT_FALSE(settings_rec.getreplacedata());
  // The two sides of the TLS method choice move together.
  EXPECT_FALSE(settings_rec.getcert_ssl());
  EXPECT_TRUE(settings_rec.getcert_tls());
  EXPECT_EQ(settings_rec.getdefaultfiles(), "a.html;b.html;");
  EXPECT_TRUE(Contains(r.out, "Are you sure you want to do this? Yes"));
  // The editor opened with an empty MIME table, so applying wrote the default one.
  EXPECT_TRUE(Contains(r.out, "default types"));
  EXPECT_TRUE(Contains(settings_rec.getmimetype(".html"), "html"));
  EXPECT_TRUE(Contains(dir.read("httpsettings.lst"), "httpport=8080"));
  EXPECT_TRUE(Contains(dir.read("mimelisting.lst"), ".html=text/"));
  // The editor saves the alias tables with the settings.
  EXPECT_TRUE(std::filesystem::exists(dir.file("httprootaliases.lst")));
  // The JSON answer lists each changed key with its new value.
  EXPECT_EQ(r.json.at("changed").at("httpport").get<int64_t>(), 8080);

  // Key lookup ignores case, so HTTPPORT finds httpport; an unknown key is malformed (2).
  CommandResult show = Run({"settings", "show", "HTTPPORT"});
  EXPECT_EQ(show.out, "8080\n");
  show = Run({"settings", "show"});
  EXPECT_TRUE(Contains(show.out, "defaultfile=a.html;b.html;\n"));
  EXPECT_TRUE(show.json.at("settings").at("replacedata").is_boolean());
  EXPECT_EQ(Run({"settings", "show", "bogus"}).exit_code, 2);
}

// Starts from a two-entry list, so the order after add, modify and delete can be read in the
// stored string.
TEST_F(CommandsTest, MimeListEditing) {
  settingsvalues v = settings_rec.snapshot();
  v.mimelist = ".html=text/html;.txt=text/plain;";
  settings_rec.setvalues(v);

  // ".HTML" collides with ".html", so the duplicate check ignores case. The message keeps the
  // spelling that was typed.
  CommandResult r = Run({"settings", "mime", "add", ".HTML", "text/x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, ".HTML is already listed.\n");
  // The new extension is stored in lower case and appended at the end of the list.
  r = Run({"settings", "mime", "add", ".Foo", "text/foo"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(settings_rec.getmimelist(), ".html=text/html;.txt=text/plain;.foo=text/foo;");
  ASSERT_EQ(Run({"settings", "mime", "modify", ".TXT", "text/x-plain"}).exit_code, 0);
  ASSERT_EQ(Run({"settings", "mime", "delete", ".html"}).exit_code, 0);
  EXPECT_EQ(settings_rec.getmimelist(), ".txt=text/x-plain;.foo=text/foo;");
  // The saved file has one "ext=type" line per entry ending in CR LF, without the list's ";"
  // separators.
  EXPECT_EQ(dir.read("mimelisting.lst"), ".txt=text/x-plain\r\n.foo=text/foo\r\n");

  // Modifying or deleting an extension that is absent is a refusal (1); the malformed input below
  // gets 2.
  EXPECT_EQ(Run({"settings", "mime", "modify", ".none", "a/b"}).exit_code, 1);
  EXPECT_EQ(Run({"settings", "mime", "delete", ".none"}).exit_code, 1);
  // A type with ";" would not survive the list; an extension needs its dot.
  EXPECT_EQ(Run({"settings", "mime", "add", ".h", "text/html; charset=utf-8"}).exit_code, 2);
  EXPECT_EQ(Run({"settings", "mime", "add", "html", "text/html"}).exit_code, 2);

  r = Run({"settings", "mime", "list"});
  EXPECT_TRUE(Contains(r.out, ".txt  text/x-plain"));
  // defaults replaces the whole table: .png gains a type and the added .foo is gone.
  r = Run({"settings", "mime", "defaults"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_TRUE(Contains(settings_rec.getmimetype(".png"), "png"));
  EXPECT_EQ(settings_rec.getmimetype(".foo"), "");
}

// --- members -----------------------------------------------------------------------------

TEST_F(CommandsTest, MemberEditorWithItsLogLines) {
  // Arguments are user, password and folder. The output is the log line the window would write.
  CommandResult r = Run({"member", "add", "bob", "pw", "/srv/bob/"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "- New member added bob\n");
  // The editor's defaults: listings allowed, file tags refused.
  EXPECT_TRUE(members.memberbrowsefolders("bob", "pw"));
  EXPECT_FALSE(members.memberallowfiletags("bob", "pw"));
  // r.changed tells which store the command touched.
  EXPECT_EQ(r.changed, kChangedMembers);

  r = Run({"member", "add", "bob", "x", "/x/"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(r.err, "- Failed to add new member bob\n"));
  EXPECT_TRUE(Contains(r.err, "exists already"));

  // Options may stand anywhere before "--"; every word after it is positional.
  ASSERT_EQ(Run({"member", "add", "amy", "--pw", "/srv/amy/", "--no-browse", "--filetags"})
                .exit_code,
            2);  // "--pw" is an option, not a password...
  ASSERT_EQ(Run({"member", "add", "--no-browse", "--filetags", "--", "amy", "--pw", "/srv/amy/"})
                .exit_code,
            0);  // ...unless it follows "--".
  EXPECT_FALSE(members.memberbrowsefolders("amy", "--pw"));
  EXPECT_TRUE(members.memberallowfiletags("amy", "--pw"));

  // Modify keeps the permissions unless told otherwise.
  r = Run({"member", "modify", "1", "amy", "new", "/srv/amy2/"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "- HTTP member modified amy\n");
  EXPECT_FALSE(members.memberbrowsefolders("amy", "new"));
  EXPECT_TRUE(members.memberallowfiletags("amy", "new"));
  r = Run({"member", "modify", "7", "x", "y", "/z/"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(r.err, "- Failed to locate member selected"));
  // A negative index is malformed (2); an index past the end is not found (1).
  EXPECT_EQ(Run({"member", "modify", "-1", "x", "y", "/z/"}).exit_code, 2);

  // Sorting by user puts amy ahead of bob, so the listing shows amy at index 0 and "delete 0"
  // removes her.
  r = Run({"member", "sort", "user"});
  ASSERT_EQ(r.exit_code, 0);
  r = Run({"member", "list"});
  EXPECT_EQ(r.json.at("members").at(0).at("user").get<std::string>(), "amy");
  EXPECT_TRUE(Contains(r.out, "0  amy"));
  r = Run({"member", "delete", "0"});
  EXPECT_EQ(r.out, "- HTTP member deleted amy\n");
  EXPECT_EQ(members.membercount(), 1);
  EXPECT_EQ(Run({"member", "delete", "5"}).exit_code, 1);
  EXPECT_EQ(Run({"member", "sort", "color"}).exit_code, 2);
}

// --- aliases ----------------------------------------------------------------------------

TEST_F(CommandsTest, AliasEditorsAndStatisticsResets) {
  ASSERT_EQ(Run({"alias", "domain", "add", "*.site.test", "/srv/site/"}).exit_code, 0);
  // shop.site.test is refused because the wildcard entry added just before already covers it.
  CommandResult r = Run({"alias", "domain", "add", "shop.site.test", "/srv/shop/"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(r.err, "matches the domain alias *.site.test"));
  // Counts one connection for a host the wildcard covers, so the reset has a figure to clear.
  domains.countdomainconnection("a.site.test");

  // A reset by host name finds the wildcard alias that matches the host, and the message names
  // that alias.
  r = Run({"alias", "domain", "reset", "a.site.test"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Domain statistics reset (*.site.test).\n");
  EXPECT_EQ(domains.items()[0].connections, 0);
  // Offline the runner saves; a running server's editor saves at once.
  EXPECT_FALSE(std::filesystem::exists(dir.file("httpdomainaliases.lst")));
  GoLive();
  ASSERT_EQ(Run({"alias", "domain", "reset", "*.site.test"}).exit_code, 0);
  EXPECT_TRUE(Contains(dir.read("httpdomainaliases.lst"), "*.site.test;/srv/site/;"));

  ASSERT_EQ(Run({"alias", "root", "add", "/music/", "/srv/mp3/"}).exit_code, 0);
  // "music" counts as the same name as "/music/"; reset and delete also accept a name without its
  // slashes, as with "/m".
  r = Run({"alias", "root", "add", "music", "/x/"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(r.err, "same name"));
  r = Run({"alias", "root", "reset", "music"});
  EXPECT_EQ(r.out, "Root statistics reset (/music/).\n");
  r = Run({"alias", "root", "modify", "0", "/m/", "/srv/m/"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = Run({"alias", "root", "list"});
  EXPECT_EQ(r.json.at("aliases").at(0).at("alias").get<std::string>(), "/m/");
  EXPECT_EQ(Run({"alias", "root", "delete", "/m"}).exit_code, 0);
  EXPECT_EQ(roots.count(), 0);

  // An unknown domain, index 3 of a one-entry table, and a name holding ";" are refusals (1). An
  // unknown alias kind is malformed (2).
  EXPECT_EQ(Run({"alias", "domain", "delete", "nothing.test"}).exit_code, 1);
  EXPECT_EQ(Run({"alias", "domain", "modify", "3", "a", "/b/"}).exit_code, 1);
  EXPECT_EQ(Run({"alias", "domain", "add", "a;b", "/b/"}).exit_code, 1);
  EXPECT_EQ(Run({"alias", "other", "list"}).exit_code, 2);
}

// --- monitored files, statistics, ban list --------------------------------------------------

TEST_F(CommandsTest, MonitoredFileCommandsWithTheirLogLines) {
  struct Step {
    StringList args;
    int exit_code;
    const char* line;
  };
  // The steps share one store and run in order. The file is added by path and named later by file
  // name only, in any case: "setup.EXE" duplicates "Setup.exe", and the second remove fails
  // because the first already took it out.
  const Step steps[] = {
      {{"monitor", "add", "/downloads/Setup.exe"}, 0, "- New file to monitor added (Setup.exe)"},
      {{"monitor", "add", "setup.EXE"}, 1, "- Failed to add new file to monitor (setup.EXE)"},
      {{"monitor", "reset", "setup.exe"}, 0, "- Monitored file setup.exe reseted"},
      {{"monitor", "reset", "none.zip"}, 1, "- Failed to reset monitored file none.zip data"},
      {{"monitor", "remove", "SETUP.exe"}, 0, "- File SETUP.exe removed from monitoring list"},
      {{"monitor", "remove", "setup.exe"}, 1, "- Failed to remove file setup.exe form monitor list"},
      {{"monitor", "countall", "on"}, 0, "Count all downloads (no same-address filter): on"},
      {{"monitor", "countall", "maybe"}, 2, "countall takes on or off"},
  };
  for (const Step& s : steps) {
    CommandResult r = Run(s.args);
    EXPECT_EQ(r.exit_code, s.exit_code) << s.line;
    EXPECT_TRUE(Contains(r.out + r.err, s.line)) << r.out << r.err;
  }
  // countall stays on, and the remove left the list empty.
  EXPECT_TRUE(monitored.getcountall());
  EXPECT_EQ(monitored.count(), 0);
}

TEST_F(CommandsTest, ClearStatsKeepsDocumentsAndAnswersTheOnlineQuestion) {
  // One of each figure, and online set, give clear something to reset and an online start time to
  // keep.
  stats.countconnection();
  stats.countdocument();
  stats.countsession();
  stats.setonline(true);
  const TDateTime onlinestarted = stats.snapshot().onlinestarted;

  // Without --online the question is answered No. Connections and sessions drop to 0, the document
  // count stays 1, and the online start time is left alone.
  CommandResult r = Run({"stats", "clear"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_TRUE(Contains(r.out, "Reset Online % too? No"));
  EXPECT_TRUE(Contains(r.out, "- Statistics Reset"));
  TServerStatsValues v = stats.snapshot();
  EXPECT_EQ(v.connections, 0);
  EXPECT_EQ(v.sessions, 0);
  EXPECT_EQ(v.documents, 1);
  EXPECT_NE(v.reset, 0);
  EXPECT_EQ(v.onlinestarted, onlinestarted);
  // Stays 0 because the context is not live.
  EXPECT_EQ(v.started, 0);  // offline: the listeners are not running
  EXPECT_EQ(r.changed, kChangedStats);

  r = Run({"stats", "clear", "--online"});
  EXPECT_TRUE(Contains(r.out, "Reset Online % too? Yes"));
  EXPECT_EQ(stats.onlinepercent(), 0);
  // clear takes no --yes, and "stats show" is not a command; both are malformed (2).
  EXPECT_EQ(Run({"stats", "clear", "--yes"}).exit_code, 2);
  EXPECT_EQ(Run({"stats", "show"}).exit_code, 2);
}

TEST_F(CommandsTest, BanListOverTheBannedSetting) {
  // Entries are stored in the banned setting as "range||notes||;". A missing note leaves the
  // middle field empty.
  ASSERT_EQ(Run({"ban", "add", "192.168.1.10-20", "office"}).exit_code, 0);
  ASSERT_EQ(Run({"ban", "add", "10.0.0.1"}).exit_code, 0);
  EXPECT_EQ(settings_rec.getbanned(), "192.168.1.10-20||office||;10.0.0.1||||;");
  EXPECT_TRUE(settings_rec.isbanned("192.168.1.15"));
  // Each add saves the settings file at once.
  EXPECT_TRUE(Contains(dir.read("httpsettings.lst"), "banned=192.168.1.10-20||office||;"));
  CommandResult r = Run({"ban", "list"});
  EXPECT_EQ(r.json.at("banned").at(0).at("notes").get<std::string>(), "office");

  // A pattern that matches no address is still added, with exit 0 and a warning on err.
  r = Run({"ban", "add", "10.*.*.*"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(Contains(r.err, "matches no address"));
  // ";" separates entries in the stored text, so an address or note that holds one is malformed
  // (2).
  EXPECT_EQ(Run({"ban", "add", "1.2.3.4;5.6.7.8"}).exit_code, 2);
  EXPECT_EQ(Run({"ban", "add", "1.2.3.4", "a;b"}).exit_code, 2);

  ASSERT_EQ(Run({"ban", "remove", "192.168.1.10-20"}).exit_code, 0);
  EXPECT_FALSE(settings_rec.isbanned("192.168.1.15"));
  // The same range text removed a second time finds nothing (1).
  EXPECT_EQ(Run({"ban", "remove", "192.168.1.10-20"}).exit_code, 1);
}

// --- listeners, status, argument helpers --------------------------------------------------

TEST_F(CommandsTest, ListenerCommandsNeedARunningServer) {
  // Before GoLive the context is not live, so every listener verb is refused, and the message
  // names the data folder.
  for (const char* verb : {"start", "stop", "shutdown"}) {
    CommandResult r = Run({verb});
    EXPECT_EQ(r.exit_code, 1) << verb;
    EXPECT_TRUE(Contains(r.err, "No server is running on " + dir.path())) << verb;
  }
  GoLive();
  // With no reasons and listeners_come_up set, httplistenersactive reads true after the recorded
  // start. The port shown comes from httplistenerport(false).
  CommandResult r = Run({"start"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Listeners running, HTTP port 8080.\n");
  r = Run({"stop"});
  EXPECT_EQ(r.out, "Listeners stopped.\n");
  EXPECT_EQ(calls, (StringList{"start", "stop"}));
  r = Run({"shutdown"});
  // shutdown records no hook call; it is reported only through r.after.
  EXPECT_EQ(r.after, AfterReply::kShutdown);
  EXPECT_EQ(Run({"start", "now"}).exit_code, 2);
}

TEST_F(CommandsTest, AFailedStartSaysWhy) {
  GoLive();
  // The cases cover both inputs: the reasons the start hook returns, and whether the listeners
  // read as running afterward. Reasons with nothing running put every reason under "did not
  // start". A reason with one listener running gives the running line on out, the reason on err,
  // and still exit 1. No reasons with nothing running gives advice on enabling a listener. Only no
  // reasons with a listener running gives exit 0.
  const std::vector<std::string> why = {"- Failed to Start HTTP Server",
                                        "- Reason: bind() failed: Address already in use"};
  struct Case {
    const char* what;
    std::vector<std::string> reasons;
    bool comes_up;
    int exit_code;
    std::string out, err;
  } cases[] = {
      {"refused port", why, false, 1, "", "The listeners did not start:\n" + why[0] + "\n" + why[1] + "\n"},
      {"one of two", {"- HTTPS Startup Cancelled, Certification Files Not Available"}, true, 1,
       "Listeners running, HTTP port 8080.\n",
       "A listener did not start:\n- HTTPS Startup Cancelled, Certification Files Not Available\n"},
      {"none enabled", {}, false, 1, "",
       "No listener is enabled: turn one on with 'marrowick settings set certhttp=1' (or "
       "certhttps=1 with certificate files).\n"},
      {"started", {}, true, 0, "Listeners running, HTTP port 8080.\n", ""},
  };
  for (const Case& c : cases) {
    start_reasons = c.reasons;
    listeners_come_up = c.comes_up;
    CommandResult r = Run({"start"});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    // The JSON keeps the raw reasons and the listener state whatever the text says.
    EXPECT_EQ(r.json.at("reasons"), Json(c.reasons)) << c.what;
    EXPECT_EQ(r.json.at("listeners").get<std::string>(), c.comes_up ? "Running" : "Stopped")
        << c.what;
  }
}

// Each alias kind is first added while its enable setting is 0, which the add reports as a note on
// err with exit 0. Once the setting is 1, a modify of entry 0 reports no note and "enabled" turns
// true.
TEST_F(CommandsTest, AliasesAddedWhileTheyAreOffCarryANote) {
  struct Case {
    StringList args;
    const char* setting;
  } cases[] = {{{"alias", "root", "add", "/m/", "/srv/m/"}, "enablerootaliases"},
               {{"alias", "domain", "add", "*.test", "/srv/t/"}, "enabledomainaliases"}};
  for (const Case& c : cases) {
    CommandResult off = Run(c.args);
    EXPECT_EQ(off.exit_code, 0) << c.setting;
    EXPECT_TRUE(Contains(off.err, std::string("Note: ") + c.args[1] + " aliases are off (" +
                                      c.setting + "=0)"))
        << off.err;
    EXPECT_FALSE(off.json.at("enabled").get<bool>());
    ASSERT_EQ(Run({"settings", "set", std::string(c.setting) + "=1"}).exit_code, 0);
    // Turns the add arguments into a modify of index 0: the verb becomes "modify" and "0" goes in
    // front of the alias.
    StringList again = c.args;
    again[2] = "modify";
    again.insert(again.begin() + 3, "0");
    CommandResult on = Run(again);
    EXPECT_EQ(on.exit_code, 0) << on.err;
    EXPECT_EQ(on.err, "");
    EXPECT_TRUE(on.json.at("enabled").get<bool>());
  }
}

TEST_F(CommandsTest, StatusShowsTheWindowsFigures) {
  stats.countconnection();
  // Offline, status still reports the stores' own figures.
  monitored.addmonitored("a.zip");
  CommandResult r = Run({"status"});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_TRUE(Contains(r.out, "Server: not running"));
  EXPECT_EQ(r.json.at("server").get<std::string>(), "not running");
  EXPECT_EQ(r.json.at("statistics").at("connections").get<int64_t>(), 1);
  EXPECT_EQ(r.json.at("monitored").at(0).at("filename").get<std::string>(), "a.zip");
  // A figure has one JSON type in every command: counts are numbers, a date that never
  // was is null.
  const Json& file = r.json.at("monitored").at(0);
  // The monitored-file object in status must equal the one from monitor list.
  EXPECT_EQ(file, Run({"monitor", "list"}).json.at("files").at(0));
  EXPECT_TRUE(file.at("count").is_number_integer());
  EXPECT_TRUE(file.at("avgperday").is_number());
  // a.zip was never downloaded, so lasttime is null while starttime is a string.
  EXPECT_TRUE(file.at("lasttime").is_null());
  EXPECT_TRUE(file.at("starttime").is_string());
  EXPECT_TRUE(r.json.at("ok").get<bool>());
  EXPECT_FALSE(r.json.at("live").get<bool>());

  GoLive();
  // Registers one active client. The listeners read as stopped because GoLive recorded no start.
  members.registeractiveuser("S1", "127.0.0.1", "Anonymous", "", "/srv/index.html");
  r = Run({"status"});
  EXPECT_TRUE(Contains(r.out, "Server: running (process 4242), listeners Stopped"));
  EXPECT_TRUE(Contains(r.out, "Up-time: Stopped"));
  EXPECT_TRUE(Contains(r.out, "Clients: 1"));
  EXPECT_EQ(r.json.at("clients").at(0).at("address").get<std::string>(), "127.0.0.1");
  EXPECT_EQ(Run({"status", "extra"}).exit_code, 2);
}

TEST_F(CommandsTest, StatusListsTheOldestClientsUpToTheLimitAndCountsTheRest) {
  GoLive();
  // Runs once with exactly the limit and once with seven more. The listing keeps the first
  // kStatusClientLimit registrations in order, from S0 on, and reports the rest only as counts.
  for (const size_t n : {kStatusClientLimit, kStatusClientLimit + 7}) {
    members.clearactiveusers();
    for (size_t i = 0; i < n; ++i)
      members.registeractiveuser("S" + std::to_string(i), "127.0.0.1", "Anonymous", "", "/srv/x");
    CommandResult r = Run({"status"});
    ASSERT_EQ(r.exit_code, 0);
    const Json& clients = r.json.at("clients");
    ASSERT_EQ(clients.size(), kStatusClientLimit);
    EXPECT_EQ(clients.at(0).at("session").get<std::string>(), "S0");
    EXPECT_EQ(clients.back().at("session").get<std::string>(),
              "S" + std::to_string(kStatusClientLimit - 1));
    EXPECT_EQ(r.json.at("clientcount").get<int64_t>(), static_cast<int64_t>(n));
    EXPECT_EQ(r.json.at("clientsnotlisted").get<int64_t>(),
              static_cast<int64_t>(n - kStatusClientLimit));
    EXPECT_TRUE(Contains(r.out, "Clients: " + std::to_string(n) + "\n")) << n;
    EXPECT_EQ(Contains(r.out, "... and 7 more not listed"), n > kStatusClientLimit) << n;
    // The first session past the limit must not appear in the text.
    EXPECT_FALSE(Contains(r.out, "  S" + std::to_string(kStatusClientLimit) + " ")) << n;
  }
}

TEST(CommandArgumentsTest, FoldersAndFilesBecomeAbsolute) {
  struct Case {
    StringList in;
    StringList out;
  };
  // AbsoluteArguments resolves folder and container arguments against "/w" and gives folders a
  // trailing slash; for example "../x" becomes "/x/" and "/abs" becomes "/abs/". A container path
  // that is already absolute, a member index word and a monitored file name stay as given.
  const Case cases[] = {
      {{"member", "add", "bob", "pw", "home"}, {"member", "add", "bob", "pw", "/w/home/"}},
      {{"member", "add", "--browse", "bob", "pw", "../x"}, {"member", "add", "--browse", "bob", "pw", "/x/"}},
      {{"member", "modify", "0", "bob", "pw", "/abs"}, {"member", "modify", "0", "bob", "pw", "/abs/"}},
      {{"alias", "root", "add", "/m/", "music"}, {"alias", "root", "add", "/m/", "/w/music/"}},
      {{"alias", "domain", "modify", "1", "h", "d"}, {"alias", "domain", "modify", "1", "h", "/w/d/"}},
      {{"export", "a.webdata", "--yes"}, {"export", "/w/a.webdata", "--yes"}},
      {{"import", "/t/b.webdata"}, {"import", "/t/b.webdata"}},
      {{"member", "delete", "home"}, {"member", "delete", "home"}},
      {{"monitor", "add", "x/y.zip"}, {"monitor", "add", "x/y.zip"}},
  };
  for (const Case& c : cases) EXPECT_EQ(AbsoluteArguments(c.in, "/w"), c.out) << c.in[1];

  // Read-only commands, export included, are told apart from those that change the stores, import
  // included.
  EXPECT_FALSE(CommandChangesData({"status"}));
  EXPECT_FALSE(CommandChangesData({"member", "list"}));
  EXPECT_FALSE(CommandChangesData({"alias", "root", "list"}));
  EXPECT_FALSE(CommandChangesData({"settings", "mime", "list"}));
  EXPECT_FALSE(CommandChangesData({"export", "x"}));
  EXPECT_TRUE(CommandChangesData({"member", "add", "a", "b", "c"}));
  EXPECT_TRUE(CommandChangesData({"settings", "mime", "defaults"}));
  EXPECT_TRUE(CommandChangesData({"import", "x"}));
}

// --- export and import ---------------------------------------------------------------------

constexpr const char* kDataFiles[] = {"httpdomainaliases.lst", "httprootaliases.lst",
                                      "httpspecialfiles.lst",  "httpsettings.lst",
                                      "statbytes.lst",         "httpmembers.lst"};

// Each file's text names the file, so an import can be compared file by file.
void FillDataFolder(const TempDir& d) {
  for (const char* name : kDataFiles) {
    d.write(name, std::string("content of ") + name + "\r\n");
  }
}

// A container written by hand from the byte layout.
std::string Record(const std::string& name, const std::string& date, uint32_t attr,
                   uint32_t crc, size_t size, size_t packed) {
  // Layout: the name starts at byte 0 and has 513 bytes before the date. The date, attribute, CRC,
  // size and packed size follow as decimal text, each in a 33-byte field, for 678 bytes in all.
  // Unused bytes stay zero and end each text.
  std::string r(678, '\0');
  auto put = [&](size_t offset, const std::string& text) {
    std::memcpy(r.data() + offset, text.data(), text.size());
  };
  put(0, name);
  put(513, date);
  put(546, std::to_string(attr));
  put(579, std::to_string(crc));
  put(612, std::to_string(size));
  put(645, std::to_string(packed));
  return r;
}

std::string Packed(const std::string& bytes) {
  // compressBound sizes the buffer for the worst case, and compress2 updates len to the bytes it
  // wrote, which the resize keeps.
  uLongf len = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(len, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &len,
            reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()),
            Z_DEFAULT_COMPRESSION);
  out.resize(len);
  return out;
}

uint32_t Crc(const std::string& bytes) {
  // zlib's CRC-32 of the unpacked bytes, starting from 0.
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string Entry(const std::string& name, const std::string& bytes) {
  const std::string packed = Packed(bytes);
  // The record carries the unpacked size and CRC, then the packed bytes follow directly.
  return Record(name, "45634.5", 0100644, Crc(bytes), bytes.size(), packed.size()) + packed;
}

std::string Header() {
  // 256 zero bytes with a leading byte and a four-letter tag from offset 1; the damaged-header
  // case changes the tag's first letter.
  std::string h(256, '\0');
  h[0] = '\x04';
  h.replace(1, 4, "SFH2");
  return h;
}

TEST_F(CommandsTest, ExportThenImportIntoAnEmptyFolderGivesEqualFiles) {
  FillDataFolder(dir);
  TempDir out;
  // The entries listed must be the six data files, in kDataFiles order.
  CommandResult r = Run({"export", out.path()});  // a folder gets the proposed name
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Web server data exported succesfully.\n");
  const std::string container = out.file("WebServerExport.webdata");
  ASSERT_TRUE(std::filesystem::exists(container));
  StringList entries;
  for (const Json& e : r.json.at("entries")) entries.push_back(e.get<std::string>());
  EXPECT_EQ(entries, StringList(std::begin(kDataFiles), std::end(kDataFiles)));

  // The container exists: replaced only with --yes.
  r = Run({"export", container});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(r.err, "Overwrite existing file? No"));
  // A data file as the container is refused before anything is asked.
  EXPECT_EQ(Run({"export", dir.file("httpmembers.lst"), "--yes"}).exit_code, 1);
  EXPECT_EQ(dir.read("httpmembers.lst"), "content of httpmembers.lst\r\n");

  TempDir target;
  // A separate context over an empty folder is not live, so the import asks nothing and leaves
  // nothing to do after the reply.
  OpsContext other;
  other.data_folder = target.path();
  r = RunCommand({"import", container}, other, stores);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Contains(r.out, "File imported."));
  EXPECT_FALSE(Contains(r.out, "restart"));
  EXPECT_EQ(r.after, AfterReply::kNothing);
  for (const char* name : kDataFiles) EXPECT_EQ(target.read(name), dir.read(name)) << name;
}

TEST_F(CommandsTest, ExportReportsMissingFilesAndGoesOn) {
  FillDataFolder(dir);
  // Each of the two missing files gets its own line on err. The other four go into the container,
  // the success line still appears, and the exit code is 1.
  std::filesystem::remove(dir.file("httpspecialfiles.lst"));
  std::filesystem::remove(dir.file("statbytes.lst"));
  CommandResult r = Run({"export", dir.file("x.webdata")});
  // The container is written with the other files; the exit code tells that the
  // export is not complete, as its messages say.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Special files file is missing, export aborted.\n"
            "Statistics file is missing (bytes), export aborted.\n");
  EXPECT_EQ(r.out, "Web server data exported succesfully.\n");
  EXPECT_EQ(r.json.at("entries").size(), 4u);

  // With no data file at all the export fails outright.
  for (const char* name : kDataFiles) std::filesystem::remove(dir.file(name));
  r = Run({"export", dir.file("y.webdata")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(r.err, "Failed to export web server data."));
}

TEST_F(CommandsTest, HandWrittenContainerImports) {
  // An empty file (checksum 0, the 8-byte empty zlib stream) and one whose CRC-32
  // has its top bit set.
  std::string high;
  // Appends a growing counter until the text's CRC-32 is at least 0x80000000, so the checksum in
  // the record is above the int32 range.
  for (int i = 0; Crc(high) < 0x80000000u; ++i) high = "members " + std::to_string(i) + "\r\n";
  const std::string container =
      Header() + Entry("statbytes.lst", "") + Entry("httpmembers.lst", high);
  ASSERT_EQ(Packed("").size(), 8u);
  dir.write("in.webdata", container);
  TempDir target;
  // Existing content means restoring the empty entry has to truncate the file.
  target.write("statbytes.lst", "old");
  OpsContext other;
  other.data_folder = target.path();
  CommandResult r = RunCommand({"import", dir.file("in.webdata")}, other, stores);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(target.read("statbytes.lst"), "");
  EXPECT_EQ(target.read("httpmembers.lst"), high);
}

TEST_F(CommandsTest, ImportRefusesDamageWithoutWritingOutsideOrPartly) {
  TempDir target;
  // Old content in two files makes any partial write visible.
  target.write("httpmembers.lst", "old members");
  target.write("httpsettings.lst", "old settings");
  OpsContext other;
  other.data_folder = target.path();
  // Writes the bytes as the container in the fixture's folder and imports them into the target
  // context, with optional extra arguments.
  auto import = [&](const std::string& bytes, StringList extra = {}) {
    dir.write("c.webdata", bytes);
    StringList args{"import", dir.file("c.webdata")};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunCommand(args, other, stores);
  };
  // Each bad case comes after this good entry, so an abort that leaves "old settings" proves the
  // earlier entry was not kept.
  const std::string good = Entry("httpsettings.lst", "new settings");

  // A damaged header: refused with its message, nothing touched.
  std::string bad_header = Header() + good;
  bad_header[1] = 'X';
  CommandResult r = import(bad_header);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(r.err, "Storage file header check failed."));

  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string unterminated = Record("httpmembers.lst", "45634.5", 0, 0, 0, 8);
  // Fills the packed-size field and the rest of the record with '7', so the field has no ending
  // zero byte.
  std::fill(unterminated.begin() + 645, unterminated.end(), '7');  // packed size without its zero
  // The cases: a name climbing out with "..", an absolute name, sizes larger than the bytes left,
  // an unterminated field, a CRC of 12345 that does not match "abc", and data that ends 300 bytes
  // into a 678-byte record.
  const Case cases[] = {
      {"climbs out", good + Entry("../escaped.lst", "x")},
      {"absolute", good + Entry("/tmp/mw-absolute.lst", "x")},
      {"runs past the end", good + Record("httpmembers.lst", "1", 0, 0, 100, 5000) + "short"},
      {"field not terminated", good + unterminated + Packed("")},
      {"checksum", good + Record("httpmembers.lst", "1", 0, 12345, 3,
                                 Packed("abc").size()) + Packed("abc")},
      {"cut inside a record", good + std::string(300, '\0')},
  };
  for (const Case& c : cases) {
    // Without --yes the import ends at the bad entry and replaces nothing.
    r = import(Header() + c.bytes);
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_TRUE(Contains(r.err, "abort import? Yes")) << c.what << r.err;
    EXPECT_EQ(target.read("httpsettings.lst"), "old settings") << c.what;
    EXPECT_EQ(target.read("httpmembers.lst"), "old members") << c.what;
    // With --yes the bad entry is passed over and the good one restored.
    r = import(Header() + c.bytes, {"--yes"});
    EXPECT_EQ(r.exit_code, 0) << c.what << r.err;
    EXPECT_EQ(target.read("httpsettings.lst"), "new settings") << c.what;
    EXPECT_EQ(target.read("httpmembers.lst"), "old members") << c.what;
    EXPECT_EQ(r.json.at("skipped").size(), 1u) << c.what;
    // Puts the old settings back for the next case.
    target.write("httpsettings.lst", "old settings");
  }
  // Neither escaping name left a file at the places checked.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "escaped.lst"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/mw-absolute.lst"));
}

TEST_F(CommandsTest, FailedImportLeavesTheDataFolderAsItWas) {
  // target is the data folder and outside lies beyond it; httpmembers.lst.real is a target for a
  // link inside the folder later on.
  TempDir target, outside;
  target.write("httpsettings.lst", "old settings");
  target.write("httpmembers.lst.real", "old members");
  outside.write("members", "outside members");
  OpsContext other;
  other.data_folder = target.path();
  auto import = [&](const std::string& bytes, StringList extra = {}) {
    dir.write("c.webdata", bytes);
    StringList args{"import", dir.file("c.webdata")};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunCommand(args, other, stores);
  };

  // A symbolic link in place of a data file that leads out of the folder: found
  // before anything is written, named once with its cause.
  ASSERT_EQ(::symlink(outside.file("members").c_str(), target.file("httpmembers.lst").c_str()), 0);
  // Taken after the link exists. Comparing afterward proves that httpsettings.lst, which comes
  // before the linked entry in the container, was not written either.
  const auto before = FolderState(target.path());
  const std::string container = Header() + Entry("httpsettings.lst", "new settings") +
                                Entry("httpdomainaliases.lst", "new domains") +
                                Entry("httpmembers.lst", "new members");
  CommandResult r = import(container);
  EXPECT_EQ(r.exit_code, 1);
  // Three lines: the cause, the abort question answered Yes, and the confirmation that nothing
  // changed.
  EXPECT_EQ(r.err,
            "Cannot restore \"httpmembers.lst\": it is a symbolic link that leads out of the "
            "data folder.\n"
            "Failed to extract \"httpmembers.lst\", abort import? Yes (--skip-damaged would go "
            "on with the next file)\n"
            "Import aborted; the data folder is as it was.\n");
  EXPECT_EQ(FolderState(target.path()), before);
  // Passed over on request, the others are restored and the outside file is untouched.
  r = import(container, {"--yes"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(target.read("httpsettings.lst"), "new settings");
  EXPECT_EQ(target.read("httpdomainaliases.lst"), "new domains");
  EXPECT_EQ(outside.read("members"), "outside members");
  // Removes the link and the file the import created, and restores the settings for the next part.
  std::filesystem::remove(target.file("httpmembers.lst"));
  std::filesystem::remove(target.file("httpdomainaliases.lst"));
  target.write("httpsettings.lst", "old settings");

  // A link to a file inside the folder is followed: the file it names is replaced.
  ASSERT_EQ(::symlink("httpmembers.lst.real", target.file("httpmembers.lst").c_str()), 0);
  r = import(Header() + Entry("httpmembers.lst", "linked members"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(target.read("httpmembers.lst.real"), "linked members");
  // The link itself remains a link; only the file it names changed.
  EXPECT_TRUE(std::filesystem::is_symlink(target.file("httpmembers.lst")));
  target.write("httpmembers.lst.real", "old members");

  // A write that fails after files were replaced (a file "sub" is restored before
  // "sub/x.lst" needs a folder of that name): everything written is put back, the
  // files the import created are removed.
  const auto state = FolderState(target.path());
  r = import(Header() + Entry("httpsettings.lst", "new settings") + Entry("sub", "a file") +
             Entry("sub/x.lst", "x") + Entry("httpdomainaliases.lst", "new domains"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(Contains(r.err, "Cannot restore \"sub/x.lst\": ")) << r.err;
  // The message names the entry as written, with no ".." parts.
  EXPECT_FALSE(Contains(r.err, "..")) << r.err;
  EXPECT_TRUE(Contains(r.err, "Import aborted; the data folder is as it was.")) << r.err;
  EXPECT_EQ(FolderState(target.path()), state);
}

TEST_F(CommandsTest, ImportOnARunningServerStopsListenersAndRestarts) {
  // GoLive makes the import take the live path: the question is answered Yes, listeners stop,
  // periodic saves stop, files are restored, and a restart is requested.
  GoLive();
  dir.write("c.webdata", Header() + Entry("httpmembers.lst", "imported"));
  CommandResult r = Run({"import", dir.file("c.webdata")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Marrowick will re-start after import,\nAre you sure so continue? Yes\n"
            "File imported.\nApplication will now restart.\n");
  EXPECT_EQ(r.after, AfterReply::kRestart);
  // The listeners stop before the files are read; periodic saves stop before the
  // first file is replaced.
  EXPECT_EQ(calls, (StringList{"stop", "nosaves"}));
  EXPECT_EQ(dir.read("httpmembers.lst"), "imported");
  // The stores the container did not replace are saved for the restart to load.
  EXPECT_TRUE(std::filesystem::exists(dir.file("Marrowick.Stat")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("httpspecialfiles.lst")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("httprootaliases.lst")));

  // An import that ends before any file is replaced does not restart; the listeners
  // stay stopped.
  calls.clear();
  // "../x" is refused before any file is replaced. The listeners were already stopped, but saves
  // were never stopped and no restart is requested.
  dir.write("d.webdata", Header() + Entry("../x", "y"));
  r = Run({"import", dir.file("d.webdata")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.after, AfterReply::kNothing);
  EXPECT_EQ(calls, (StringList{"stop"}));
  EXPECT_TRUE(Contains(r.err, "listeners stay stopped"));

  // No container: refused while the server keeps serving.
  calls.clear();
  // A missing container is refused before the stop hook runs, so calls stays empty.
  r = Run({"import", dir.file("missing.webdata")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace mw
