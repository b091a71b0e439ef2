// Tests of the status pages: built-in bodies and lengths, templates sent as
// documents, and the autoban step of the file-not-found page.
#include "server/statuspages.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "access/autoban.h"
#include "common/temp_dir.h"
#include "config/settings.h"
#include "server/delivery.h"
#include "support/datetime.h"

namespace mw {
namespace {

using mw::testing::TempDir;

using SendFn = void (*)(TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&, const std::string&,
                        const std::string&, const std::string&);

// One row per page with a send function: the function under test, the built-in page it falls back
// to, that page's expected body size in bytes, and a pointer to the settings field naming its
// template, so one loop can handle every page alike.
struct PageCase {
  const char* name;
  SendFn send;
  const BuiltinStatusPage* page;
  size_t length;
  // A pointer to member, applied as v.*template_field, lets SetUp and the template test write each
  // page's own setting without naming it.
  std::string settingsvalues::*template_field;
};

// The upload-failed row wraps senduploadfailed in a captureless lambda, because that function can
// also take a status (413 further down) and a captureless lambda with exactly the SendFn
// parameters converts to that pointer type.
const PageCase kPages[] = {
    {"file not found", sendfilenotfound, &kPageFileNotFound, 104, &settingsvalues::resp_filenotfound},
    {"unauthorized", sendunauthorized, &kPageUnauthorized, 103, &settingsvalues::resp_unauthorized},
    {"login", sendloginsuccesfull, &kPageLoginSuccesfull, 95, &settingsvalues::resp_loginsuccesfull},
    {"login failed", sendloginfailed, &kPageLoginFailed, 102, &settingsvalues::resp_loginfailed},
    {"logout", sendlogoutsuccesfull, &kPageLogoutSuccesfull, 69,
     &settingsvalues::resp_logoutsuccesfull},
    {"password changed", sendpasswordchanged, &kPagePasswordChanged, 106,
     &settingsvalues::resp_passwordchanged},
    {"password change failed", sendpasswordchangefailed, &kPagePasswordChangeFailed, 115,
     &settingsvalues::resp_passwordchangefailed},
    {"upload ok", senduploadok, &kPageUploadOk, 104, &settingsvalues::resp_uploadok},
    {"upload failed",
     [](TIdContext& c, TIdHTTPRequestInfo& rq, TIdHTTPResponseInfo& rs, const std::string& u,
        const std::string& p, const std::string& peer) { senduploadfailed(c, rq, rs, u, p, peer); },
     &kPageUploadFailed, 111, &settingsvalues::resp_uploadfailed},
};

class StatusPagesTest : public ::testing::Test {
 protected:
  // Every test starts from the current global settings with autoban off, no banned addresses and
  // each template pointed at a file that is never written, so the sends answer with their built-in
  // pages unless a test changes that.
  void SetUp() override {
    settingsvalues v = settings().snapshot();
    v.mainpath = dir_.path();
    // Mapping .txt to text/plain is how the template test recognises that a template file, not a
    // built-in page, was sent.
    v.mimelist = ".html=text/html;.txt=text/plain;";
    v.replacedata = false;
    v.aban_enable = false;
    v.banned.clear();
    for (const PageCase& c : kPages) v.*c.template_field = dir_.file("missing.html");
    settings().setvalues(v);
  }
  // Copies the whole settings snapshot, lets the caller change it and stores it back, so fields a
  // test does not touch keep what SetUp gave them.
  void Set(const std::function<void(settingsvalues&)>& change) {
    settingsvalues v = settings().snapshot();
    change(v);
    settings().setvalues(v);
  }
  TempDir dir_;
  TIdContext context_;
};

TEST_F(StatusPagesTest, BuiltInPagesHaveTheirStatusBodyAndLength) {
  // The session-failed page has no send function in the table, so its size and its 500 status are
  // checked here directly.
  EXPECT_EQ(kPageSessionFailed.body.size(), 111u);
  EXPECT_EQ(kPageSessionFailed.status, 500);
  for (const PageCase& c : kPages) {
    EXPECT_EQ(c.page->body.size(), c.length) << c.name;
    TIdHTTPRequestInfo request;
    request.Document = "/x";
    TIdHTTPResponseInfo response(&context_);
    // Each send gets the user name, an empty password and the peer address; the response must
    // carry the page's own status and exact body.
    c.send(context_, request, response, "Anonymous", "", "10.0.0.1");
    EXPECT_EQ(response.ResponseNo(), c.page->status) << c.name;
    EXPECT_EQ(response.ContentType, "text/html") << c.name;
    EXPECT_EQ(response.CharSet, "utf-8") << c.name;
    // ContentLength counts the body's bytes, for example 104 for the file-not-found page.
    EXPECT_EQ(response.ContentLength, static_cast<int64_t>(c.length)) << c.name;
    EXPECT_EQ(response.ContentText, c.page->body) << c.name;
  }
  // Failures carry a failure status; successful outcomes stay 200.
  const std::pair<const BuiltinStatusPage*, int> statuses[] = {
      {&kPageFileNotFound, 404},    {&kPageUnauthorized, 403},        {&kPageLoginSuccesfull, 200},
      {&kPageLoginFailed, 403},     {&kPageLogoutSuccesfull, 200},    {&kPagePasswordChanged, 200},
      {&kPagePasswordChangeFailed, 403}, {&kPageUploadOk, 200},      {&kPageUploadFailed, 400}};
  for (const auto& [page, status] : statuses) EXPECT_EQ(page->status, status) << page->body;
  EXPECT_EQ(kPageUploadOk.body,
            "<html><body><h2><font color=#00ff00>File Upoloaded</font></h2><br><a "
            "href=\"/\">Continue</a></body></html>");
}

TEST_F(StatusPagesTest, EmptyTemplateSettingGivesTheBuiltInPage) {
  // With the setting empty there is no file to look for, and the unauthorized outcome answers with
  // its built-in 403 page.
  Set([](settingsvalues& v) { v.resp_unauthorized.clear(); });
  TIdHTTPRequestInfo request;
  TIdHTTPResponseInfo response(&context_);
  sendunauthorized(context_, request, response, "Anonymous", "", "10.0.0.1");
  EXPECT_EQ(response.ResponseNo(), 403);
}

TEST_F(StatusPagesTest, ExistingTemplateIsSentAsADocumentWithTheOutcomesStatus) {
  // Once a template exists it is sent like any file: its type comes from the .txt entry of the
  // mime list and LastModified from the file, while the status stays the outcome's own, for
  // instance 404 for file-not-found.
  dir_.write("page.txt", "custom page");
  for (const PageCase& c : kPages) {
    Set([&](settingsvalues& v) { v.*c.template_field = dir_.file("page.txt"); });
    TIdHTTPRequestInfo request;
    request.Command = "GET";
    request.CommandType = THTTPCommandType::GET;
    TIdHTTPResponseInfo response(&context_);
    c.send(context_, request, response, "Anonymous", "", "10.0.0.1");
    EXPECT_EQ(response.ResponseNo(), c.page->status) << c.name;
    EXPECT_EQ(response.ContentType, "text/plain") << c.name;
    EXPECT_GT(response.LastModified, 0) << c.name;
  }
  // An upload failure answers with its cause's status.
  Set([&](settingsvalues& v) { v.resp_uploadfailed = dir_.file("page.txt"); });
  TIdHTTPRequestInfo request;
  request.Command = "GET";
  TIdHTTPResponseInfo response(&context_);
  // The extra argument replaces the upload-failed page's usual 400, so here the answer is 413 even
  // with a template.
  senduploadfailed(context_, request, response, "Anonymous", "", "10.0.0.1", 413);
  EXPECT_EQ(response.ResponseNo(), 413);
}

TEST_F(StatusPagesTest, AFailuresTemplateIsNeverNotModified) {
  dir_.write("nf.txt", "custom not found");
  Set([&](settingsvalues& v) {
    v.resp_filenotfound = dir_.file("nf.txt");
    v.resp_loginsuccesfull = dir_.file("nf.txt");
  });
  // The file's own modification time as an HTTP date makes If-Modified-Since match the template
  // exactly.
  const std::string stamp = HttpDateOfUnix(GetFileFacts(dir_.file("nf.txt")).mtime);
  for (const bool failure : {true, false}) {
    TIdHTTPRequestInfo request;
    request.Command = "GET";
    request.RawHeaders.Add("If-Modified-Since", stamp);
    TIdHTTPResponseInfo response(&context_);
    if (failure) {
      sendfilenotfound(context_, request, response, "Anonymous", "", "10.0.0.1");
    } else {
      sendloginsuccesfull(context_, request, response, "Anonymous", "", "10.0.0.1");
    }
    // The file-not-found outcome keeps 404 although its template is unchanged, while the login
    // page with the same file answers 304.
    EXPECT_EQ(response.ResponseNo(), failure ? 404 : 304);
  }
}

// With a limit of two misses, the first two file-not-found answers are plain 404s; the third and
// fourth throw runtime_error and the address is banned once.
TEST_F(StatusPagesTest, AutobanBansOnceAndRaisesAfterTheLimit) {
  Set([](settingsvalues& v) {
    v.aban_enable = true;
    v.aban_filenotfound = 2;
  });
  const std::string peer = "10.9.8.7";
  autoban().purgemisses(0);
  for (int i = 0; i < 2; ++i) {
    TIdHTTPRequestInfo request;
    request.Document = "/missing" + std::to_string(i);
    TIdHTTPResponseInfo response(&context_);
    sendfilenotfound(context_, request, response, "Anonymous", "", peer);
    EXPECT_EQ(response.ResponseNo(), 404);
  }
  EXPECT_FALSE(settings().isbanned(peer));
  for (int i = 0; i < 2; ++i) {
    TIdHTTPRequestInfo request;
    // The semicolon stays in the document and appears unchanged in the error text.
    request.Document = "/gone;x";
    TIdHTTPResponseInfo response(&context_);
    try {
      sendfilenotfound(context_, request, response, "Anonymous", "", peer);
      FAIL() << "no autoban error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Autoban: File not found /gone;x");
    }
  }
  EXPECT_TRUE(settings().isbanned(peer));
  // The address is listed once although it missed again after the ban.
  EXPECT_EQ(SplitText(settings().getbanned()).size(), 1u);
  // The item keeps the first 200 characters of a long document (the error text all).
  const std::string long_peer = "10.9.8.5";
  // 1 + 150 + 100 + 2 bytes make 253; the ban entry keeps the first 200, that is the slash, the
  // 150 a's and 49 b's, so the two bytes of the accented letter are cut away while the thrown text
  // keeps all 253.
  const std::string document = "/" + std::string(150, 'a') + std::string(100, 'b') + "\xC3\xA5";
  // Rounds 0 and 1 reach the limit of two misses with "/m"; round 2 is the third miss and throws
  // with the long document.
  for (int i = 0; i < 3; ++i) {
    TIdHTTPRequestInfo request;
    request.Document = i < 2 ? "/m" : document;
    TIdHTTPResponseInfo response(&context_);
    if (i < 2) {
      sendfilenotfound(context_, request, response, "Anonymous", "", long_peer);
      continue;
    }
    EXPECT_THROW(sendfilenotfound(context_, request, response, "Anonymous", "", long_peer),
                 std::runtime_error);
  }
  const StringList items = SplitText(settings().getbanned());
  ASSERT_EQ(items.size(), 2u);
  // The second entry has the form address||reason||, the reason being the shortened error text.
  EXPECT_EQ(items[1], long_peer + "||Autoban: File not found " + document.substr(0, 200) + "||");
  // Another address is counted on its own.
  TIdHTTPRequestInfo request;
  TIdHTTPResponseInfo response(&context_);
  // The empty document is this address's first miss, counted apart from the two banned addresses,
  // so it gets a plain 404.
  sendfilenotfound(context_, request, response, "Anonymous", "", "10.9.8.6");
  EXPECT_EQ(response.ResponseNo(), 404);
  autoban().purgemisses(0);
}

}  // namespace
}  // namespace mw
