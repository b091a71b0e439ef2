// Tests of the request pipeline: the pure steps (URL mapping, display names, the
// Execute line's parameter text, icon mapping, gateway actions) and whole requests
// run through the handler without a socket.
#include "server/pipeline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/temp_dir.h"
#include "config/settings.h"
#include "log/logqueue.h"

namespace mw {
namespace {

using mw::testing::TempDir;

// MapUrlToPath joins root and URL with one slash and turns backslashes into slashes. It replaces
// double slashes in a single pass, so three slashes leave two. Dot segments and letter case pass
// through unchanged.
TEST(PipelineMapping, UrlToPath) {
  struct Case {
    const char* url;
    const char* path;
  };
  const Case cases[] = {
      {"/index.html", "/srv/www/index.html"},
      {"/", "/srv/www/"},
      {"", "/srv/www/"},
      {"/a/b/c.txt", "/srv/www/a/b/c.txt"},
      {"//a", "/srv/www/a"},
      {"/a//b", "/srv/www/a/b"},
      {"/a///b", "/srv/www/a//b"},  // one pass: three become two
      {"/a\\b.html", "/srv/www/a/b.html"},
      {"/../x", "/srv/www/../x"},  // dot segments stay for the access check
      {"/Mixed/Case.HTML", "/srv/www/Mixed/Case.HTML"},
  };
  for (const Case& c : cases) EXPECT_EQ(MapUrlToPath("/srv/www/", c.url), c.path) << c.url;
  // A root without a trailing slash gets one before the URL.
  EXPECT_EQ(MapUrlToPath("/srv/www", "/x"), "/srv/www/x");
}

// DisplayName compares root and path folder by folder, skipping empty names and ignoring case.
// Each unmatched root folder adds a /.. step, so /etc/passwd, two folders off /srv/www/, shows as
// /../../etc/passwd. A non-empty alias is shown in brackets in front.
TEST(PipelineMapping, DisplayNamePerFolderLevel) {
  struct Case {
    const char* root;
    const char* path;
    const char* alias;
    const char* display;
  };
  const Case cases[] = {
      {"/srv/www/", "/srv/www/index.html", "", "/index.html"},
      {"/srv/www", "/srv/www/index.html", "", "/index.html"},  // the root's last name is a folder too
      {"/srv//www/", "/srv/www//a//b.txt", "", "/a/b.txt"},   // empty names skipped
      {"/srv/www/", "/srv/www/", "", "/"},
      {"/srv/www/", "/srv/www/sub", "", "/sub"},
      {"/srv/www/", "/srv/www/sub/", "", "/sub/"},
      {"/srv/music/", "/srv/music/a/b.mp3", "music", "[music]/a/b.mp3"},
      {"/srv/www/", "/SRV/WWW/x.txt", "", "/x.txt"},  // folders compared ignoring case
      {"/srv/www/", "/srv/other/x.txt", "", "/../other/x.txt"},
      {"/srv/www/", "/etc/passwd", "", "/../../etc/passwd"},
      {"/srv/www/", "/srv/www/../x", "", "/../x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DisplayName(c.root, c.path, c.alias), c.display) << c.path;
  }
}

// Items are joined with commas. One holding a space, comma, quote or CRLF, or an empty one, is
// quoted with inner quotes doubled, and CRLF becomes one ^. Text past 128 characters keeps its
// first 126 plus two dots.
TEST(PipelineLogText, ParamsAndExecuteLine) {
  EXPECT_EQ(ParamsLogText({"a=1", "b=2"}), "a=1,b=2");
  EXPECT_EQ(ParamsLogText({"a=x y", "b=c,d", "q=say \"hi\""}),
            "\"a=x y\",\"b=c,d\",\"q=say \"\"hi\"\"\"");
  EXPECT_EQ(ParamsLogText({"t=line1\r\nline2"}), "\"t=line1^line2\"");
  EXPECT_EQ(ParamsLogText({""}), "\"\"");
  const std::string long_value = "v=" + std::string(200, 'x');
  const std::string cut = ParamsLogText({long_value});
  EXPECT_EQ(cut.size(), 128u);
  EXPECT_EQ(cut, long_value.substr(0, 126) + "..");

  // An empty action or parameter list is left out; with the last flag set the action is written as
  // Action = with spaces.
  EXPECT_EQ(ExecuteLogText("/cgi-bin/t.cgi", "", {}, false), "> Execute /cgi-bin/t.cgi");
  EXPECT_EQ(ExecuteLogText("/cgi-bin/t.cgi", "/extra", {"a=1"}, false),
            "> Execute /cgi-bin/t.cgi, Action=\"/extra\", Params=\"a=1\"");
  EXPECT_EQ(ExecuteLogText("/dll-bin/x.dll", "/go", {}, true),
            "> Execute /dll-bin/x.dll, Action = \"/go\"");
}

// MapIconRequest finds the alias case-sensitively and replaces everything through it by the icon
// folder, adding a missing slash. The remainder goes into rest, dot segments included. An empty
// alias never matches.
TEST(PipelineMapping, IconRequestsAndGatewayActions) {
  std::string path = "/srv/www/iconcache/TXT.bmp";
  std::string rest;
  EXPECT_TRUE(MapIconRequest(path, "/iconcache/", "/data/icons", rest));
  EXPECT_EQ(path, "/data/icons/TXT.bmp");
  EXPECT_EQ(rest, "TXT.bmp");
  path = "/srv/www/IconCache/TXT.bmp";  // case-sensitive
  EXPECT_FALSE(MapIconRequest(path, "/iconcache/", "/data/icons/", rest));
  path = "/srv/www/iconcache/../../etc/passwd";
  EXPECT_TRUE(MapIconRequest(path, "/iconcache/", "/data/icons/", rest));
  EXPECT_EQ(rest, "../../etc/passwd");
  path = "/srv/www/x";
  EXPECT_FALSE(MapIconRequest(path, "", "/data/icons/", rest));

  // GatewayAction returns what follows the extension, matched ignoring case, and an empty string
  // when the extension does not occur.
  EXPECT_EQ(GatewayAction("/cgi-bin/test.exe/extra/info", ".exe"), "/extra/info");
  EXPECT_EQ(GatewayAction("/cgi-bin/TEST.EXE/x", ".exe"), "/x");
  EXPECT_EQ(GatewayAction("/cgi-bin/test.cgi", ".exe"), "");

  // NUL and DEL count as control characters, while the bytes of a UTF-8 letter do not. A text
  // shorter than the prefix never starts with it.
  EXPECT_TRUE(HasControlCharacter(std::string("/a\0b", 4)));
  EXPECT_TRUE(HasControlCharacter("/a\x7f"));
  EXPECT_FALSE(HasControlCharacter("/a b\xc3\xa4"));
  EXPECT_TRUE(StartsWithIgnoringCase("/SRV/www/x", "/srv/WWW/"));
  EXPECT_FALSE(StartsWithIgnoringCase("/srv", "/srv/"));
}

// Whole requests through the handler, answered into the response object.
class PipelineRunTest : public ::testing::Test {
 protected:
  // secret.txt lies one folder above the site root, so escapes can be tested. a..b.txt exists
  // under the root, so its denial comes from the name alone.
  void SetUp() override {
    root_ = dir_.path() + "www/";
    dir_.write("www/index.html", "<p>home</p>");
    dir_.write("www/a..b.txt", "dots");
    dir_.write("www/docs/readme.txt", "read me");
    dir_.write("icons/TXT.bmp", "BM");
    dir_.write("secret.txt", "secret");
    settingsvalues v = settings().snapshot();
    v.mainpath = dir_.path();
    v.homedirectory = root_;
    v.defaultfiles = "index.html;index.php;";
    v.iconpath = dir_.path() + "icons/";
    v.iconalias = "/iconcache/";
    v.browsefolders = false;
    v.replacedata = false;
    v.mimelist = ".html=text/html;.txt=text/plain;.bmp=image/bmp;";
    v.logextensions = ".bmp;";
    v.phpextensions = ".php;";
    v.phpcompiler.clear();
    v.enablecgiapplications = true;
    v.cgialias = "/cgi-bin/";
    v.cgiextensions = ".exe;.cgi;";
    v.enableisapilibraries = false;
    v.enabledomainaliases = false;
    v.enablerootaliases = false;
    v.upload_anonymous = false;
    v.aban_enable = false;
    v.dontlogunexistingfiles = false;
    v.redirect = "/old.html=/index.html;";
    // Every response template names a file the fixture never writes.
    for (std::string settingsvalues::*field : {&settingsvalues::resp_filenotfound, &settingsvalues::resp_unauthorized,
                        &settingsvalues::resp_loginsuccesfull, &settingsvalues::resp_loginfailed,
                        &settingsvalues::resp_logoutsuccesfull, &settingsvalues::resp_uploadok,
                        &settingsvalues::resp_uploadfailed}) {
      v.*field = dir_.file("no-template.html");
    }
    settings().setvalues(v);
    // Each Get reuses this session, so the requests of one test share an identity.
    session_ = std::make_shared<TIdHTTPSession>();
    session_->SessionID = "TESTSESSION0001";
    // Lines left by earlier tests are dropped, so each Get returns only its own.
    DrainLog();
  }
  void DrainLog() {
    TDateTime t;
    std::string line;
    while (logqueue().takelogline(t, line)) {
    }
  }
  // Runs one GET and returns the log lines it left.
  StringList Get(const std::string& document, std::function<void(TIdHTTPRequestInfo&)> prepare = {}) {
    // Each run starts from a fresh request and response, so no field carries over between runs.
    request_ = TIdHTTPRequestInfo();
    request_.Command = "GET";
    request_.Document = document;
    request_.Host = "h";
    request_.Session = session_;
    if (prepare) prepare(request_);
    response_ = std::make_unique<TIdHTTPResponseInfo>(&context_);
    IdHTTPServer1CommandGet(context_, request_, *response_);
    StringList lines;
    TDateTime t;
    std::string line;
    while (logqueue().takelogline(t, line)) lines.push_back(line);
    return lines;
  }
  TempDir dir_;
  std::string root_;
  TIdContext context_ = MakeContext();
  static TIdContext MakeContext() {
    TIdContext c;
    c.PeerIP = "1.2.3.4";
    return c;
  }
  SessionPtr session_;
  TIdHTTPRequestInfo request_;
  std::unique_ptr<TIdHTTPResponseInfo> response_;
};

// / resolves to index.html, the first listed default file that exists, and Document is rewritten
// to it. The 11 bytes are the length of <p>home</p>.
TEST_F(PipelineRunTest, DefaultDocumentAndRedirect) {
  StringList log = Get("/");
  EXPECT_EQ(request_.Document, "/index.html");
  EXPECT_EQ(response_->ResponseNo(), 200);
  EXPECT_EQ(response_->ContentType, "text/html");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "HTTP://h> 1.2.3.4, Anonymous> Served /index.html (11 Byte(s), text/html)");

  // The redirect changes the file served but leaves the requested Document as it came.
  log = Get("/old.html");
  EXPECT_EQ(request_.Document, "/old.html");  // only the local path is redirected
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "HTTP://h> 1.2.3.4, Anonymous> Served /index.html (11 Byte(s), text/html)");
}

TEST_F(PipelineRunTest, AccessDeniedForEscapesAndControlCharacters) {
  // The embedded NUL needs the explicit length 16: eleven characters of /index.html, the NUL, then
  // .txt.
  const std::string cases[] = {"/../secret.txt", "/docs/../../secret.txt", "/a..b.txt",
                               std::string("/index.html\0.txt", 16), "/docs/\x01readme.txt",
                               "/iconcache/../../secret.txt", "/cgi-bin/../../x.cgi"};
  // Every case gets 403 and exactly one Access denied line, including dot segments behind the icon
  // and gateway aliases.
  for (const std::string& doc : cases) {
    const StringList log = Get(doc);
    EXPECT_EQ(response_->ResponseNo(), 403) << doc;
    ASSERT_EQ(log.size(), 1u) << doc;
    EXPECT_EQ(log[0].find("HTTP://h> 1.2.3.4, Anonymous> Access denied /"), 0u) << log[0];
  }
}

// With .bmp in logextensions the icon is served without a log line.
TEST_F(PipelineRunTest, IconsFolderListingAndMissingFiles) {
  StringList log = Get("/iconcache/TXT.bmp");
  EXPECT_EQ(response_->ResponseNo(), 200);
  EXPECT_TRUE(log.empty());  // .bmp is in logextensions

  // Without folder browsing a folder URL gets 404, like a missing file.
  log = Get("/docs");
  EXPECT_EQ(response_->ResponseNo(), 404);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "HTTP://h> 1.2.3.4, Anonymous> File not Found /docs");

  settingsvalues v = settings().snapshot();
  v.browsefolders = true;
  settings().setvalues(v);
  // With browsing on, the listing names readme.txt and ContentLength equals the generated text's
  // length.
  log = Get("/docs");
  EXPECT_EQ(response_->ResponseNo(), 200);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "HTTP://h> 1.2.3.4, Anonymous> Browse folder /docs");
  EXPECT_NE(response_->ContentText.find("readme.txt"), std::string::npos);
  EXPECT_EQ(response_->ContentLength, static_cast<int64_t>(response_->ContentText.size()));

  // A home directory that does not exist gives 404, and the log names the folder rather than the
  // file.
  v.homedirectory = dir_.path() + "gone/";
  settings().setvalues(v);
  log = Get("/x.html");
  EXPECT_EQ(response_->ResponseNo(), 404);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "HTTP://h> 1.2.3.4, Anonymous> Folder doesn't exist (" + dir_.path() + "gone/)");
}

// A request without a session gets 500 with a 111-byte body, and its log line carries no user
// name.
TEST_F(PipelineRunTest, NoSessionAndPhpWithoutCompiler) {
  request_ = TIdHTTPRequestInfo();
  request_.Document = "/";
  request_.Host = "h";
  response_ = std::make_unique<TIdHTTPResponseInfo>(&context_);
  IdHTTPServer1CommandGet(context_, request_, *response_);
  EXPECT_EQ(response_->ResponseNo(), 500);
  EXPECT_EQ(response_->ContentLength, 111);
  TDateTime t;
  std::string line;
  ASSERT_TRUE(logqueue().takelogline(t, line));
  EXPECT_EQ(line, "HTTP://h> 1.2.3.4> Failed to create session");

  // Without a compiler a PHP page is an ordinary file.
  dir_.write("www/page.php", "<?php ?>");
  // With phpcompiler cleared, page.php first logs that the engine is unavailable and is then
  // served as a plain file.
  const StringList log = Get("/page.php");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "HTTP://h> 1.2.3.4, Anonymous> PHP scripting engine unavailbale");
  EXPECT_EQ(log[1].find("HTTP://h> 1.2.3.4, Anonymous> Served /page.php ("), 0u);
}

}  // namespace
}  // namespace mw
