// The CGI environment builder against its table, the header look-up rule, the path
// guard, and the parsing of program output into a response.
#include "gateways/cgi_environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mw {
namespace {

// Every field the builder reads gets a distinct value, so each entry of the expected table can be
// traced back to exactly one source.
TIdHTTPRequestInfo FullRequest() {
  TIdHTTPRequestInfo r;
  r.Command = "POST";
  r.Version = "HTTP/1.1";
  r.Document = "/cgi-bin/App.CGI/extra/info";
  r.Host = "example.test:8080";
  r.RemoteIP = "10.0.0.7";
  r.ContentType = "text/plain";
  r.UnparsedParams = "a=1&b=2";
  r.From = "me@example.test";
  r.Referer = "http://ref.test/";
  r.ContentEncoding = "gzip";
  r.ContentVersion = "1.0";
  r.Connection = "close";
  r.AuthUsername = "authuser";
  r.AuthPassword = "authpass";
  r.UserName = "bob";
  r.Password = "secret";
  r.AcceptLanguage = "fi";
  r.AcceptEncoding = "identity";
  r.AcceptCharSet = "utf-8";
  // Shell syntax in a header checks that values are passed as plain text.
  r.UserAgent = "() { :; }; echo $(id) `id`";
  // CONTENT_LENGTH and HTTP_CONTENT_LENGTH come from this raw header, giving "7".
  r.RawHeaders.Add("Content-Length", "7");
  r.RawHeaders.Add("Date", "Tue, 01 Jan 2030 00:00:00 GMT");
  r.RawHeaders.Add("Cache-Control", "no-cache");
  r.RawHeaders.Add("Accept", "*/*");
  r.RawHeaders.Add("If-Modified-Since", "ims");
  r.RawHeaders.Add("Derived-From", "df");
  r.RawHeaders.Add("Expires", "exp");
  r.RawHeaders.Add("Title", "title");
  r.RawHeaders.Add("Authorization", "Basic YTpi");
  r.RawHeaders.Add("Cookie", "c=1; d=2");
  // Never variables of their own.
  r.RawHeaders.Add("Proxy", "http://evil.test/");
  // Spelt with "_", this header must not become CONTENT_LENGTH or override the real length.
  r.RawHeaders.Add("Content_Length", "99");
  r.RawHeaders.Add("X_Forwarded_For", "6.6.6.6");
  return r;
}

// The extension is ".cgi" while the document has ".CGI", so script matching must ignore case; URL
// still keeps the document's own spelling.
CgiEnvironmentInput FullInput() {
  CgiEnvironmentInput in;
  in.server_software = "My Web Server (MWK1)";
  in.document_root = "/srv/site/";
  in.extension = ".cgi";
  in.action = "/extra/info";
  in.php_support = true;
  in.php_ini_path = "/etc/php/cgi/";
  in.server_admin = "admin@example.test";
  in.local_ip = "127.0.0.1";
  in.local_port = 8080;
  in.remote_host = "client.test";
  in.path = "/usr/bin:/bin";
  return in;
}

// Sizes are compared first, then entries by position, so any variable that is added, dropped,
// renamed or moved fails. SCRIPT_FILENAME joins document_root and the document with one "/", not
// two. The PHP entries appear because php_support is set. SystemRoot, COMSPEC and WINDIR are
// present but empty. No entry comes from the Proxy or underscore headers.
TEST(CgiEnvironment, FullTableInOrder) {
  const EnvironmentList expected = {
      {"SERVER_SOFTWARE", "My Web Server (MWK1)"},
      {"HTTP_CONTENT_TYPE", "text/plain"},
      {"CONTENT_TYPE", "text/plain"},
      {"URL", "/cgi-bin/App.CGI"},
      {"SCRIPT_NAME", "/cgi-bin/App.CGI"},
      {"SCRIPT_FILENAME", "/srv/site/cgi-bin/App.CGI/extra/info"},
      {"PHPRC", "/etc/php/cgi/"},
      {"REDIRECT_STATUS", "200"},
      {"HTTP_REDIRECT_STATUS", "200"},
      {"REDIRECT_URL", "/cgi-bin/App.CGI/extra/info"},
      {"PHP_SELF", "/cgi-bin/App.CGI/extra/info"},
      {"CONTENT_LENGTH", "7"},
      {"HTTP_CONTENT_LENGTH", "7"},
      {"SERVER_NAME", "example.test:8080"},
      {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"SERVER_PORT", "8080"},
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"REQUEST_METHOD", "POST"},
      {"QUERY_STRING", "a=1&b=2"},
      {"REMOTE_ADDR", "10.0.0.7"},
      {"REMOTE_HOST", "client.test"},
      {"SystemRoot", ""},
      {"COMSPEC", ""},
      {"WINDIR", ""},
      {"PATH", "/usr/bin:/bin"},
      {"PATH_INFO", "/extra/info"},
      {"REQUEST_URI", "/cgi-bin/App.CGI/extra/info"},
      {"PATH_TRANSLATED", "/srv/site/cgi-bin/App.CGI/extra/info"},
      {"HTTP_DATE", "Tue, 01 Jan 2030 00:00:00 GMT"},
      {"HTTP_CACHE_CONTROL", "no-cache"},
      {"HTTP_ACCEPT", "*/*"},
      {"HTTP_FROM", "me@example.test"},
      {"HTTP_HOST", "example.test:8080"},
      {"HTTP_IF_MODIFIED_SINCE", "ims"},
      {"HTTP_REFERER", "http://ref.test/"},
      {"HTTP_CONTENT_ENCODING", "gzip"},
      {"HTTP_CONTENT_VERSION", "1.0"},
      {"HTTP_DERIVED_FROM", "df"},
      {"HTTP_EXPIRES", "exp"},
      {"HTTP_TITLE", "title"},
      {"HTTP_CONNECTION", "close"},
      {"HTTP_AUTHORIZATION", "Basic YTpi"},
      {"HTTP_AUTH_USER", "authuser"},
      {"HTTP_USER", "bob"},
      {"HTTP_AUTH_PASS", "authpass"},
      {"HTTP_PASS", "secret"},
      {"HTTP_ACCEPT_LANGUAGE", "fi"},
      {"HTTP_ACCEPT_ENCODING", "identity"},
      {"HTTP_ACCEPT_CHARSET", "utf-8"},
      {"HTTP_USER_AGENT", "() { :; }; echo $(id) `id`"},
      {"HTTP_COOKIE", "c=1; d=2"},
      {"SERVER_ADDR", "127.0.0.1"},
      {"DOCUMENT_ROOT", "/srv/site/"},
      {"DOC_ROOT", "/srv/site/"},
      {"SERVER_ADMIN", "admin@example.test"},
  };
  const EnvironmentList env = BuildCgiEnvironment(FullRequest(), FullInput());
  // Asserting the size first keeps the loop from indexing past the end of env.
  ASSERT_EQ(env.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(env[i], expected[i]) << "entry " << i;
  }
}

// Turning off php_support drops PHPRC, both REDIRECT_STATUS entries, REDIRECT_URL and PHP_SELF. An
// empty action drops PATH_INFO. With clean_doc_on_filename, SCRIPT_FILENAME becomes the root plus
// the document's last segment, "/srv/site/info".
TEST(CgiEnvironment, OptionalEntries) {
  TIdHTTPRequestInfo request = FullRequest();
  request.RawHeaders = THeaderList();  // no Content-Length header at all
  CgiEnvironmentInput in = FullInput();
  in.php_support = false;
  in.action.clear();
  in.clean_doc_on_filename = true;
  in.xdebug_config = "idekey=x";
  in.xdebug_session_start = "go";
  const EnvironmentList env = BuildCgiEnvironment(request, in);
  // Returning a pointer, null when the name is absent, lets the test tell a missing entry from one
  // with an empty value.
  auto find = [&env](const std::string& name) -> const std::string* {
    for (const auto& [n, v] : env)
      if (n == name) return &v;
    return nullptr;
  };
  for (const char* absent : {"PHPRC", "REDIRECT_STATUS", "HTTP_REDIRECT_STATUS", "REDIRECT_URL",
                             "PHP_SELF", "PATH_INFO"}) {
    EXPECT_EQ(find(absent), nullptr) << absent;
  }
  // With no Content-Length header, both length variables are still present, with empty values.
  ASSERT_NE(find("CONTENT_LENGTH"), nullptr);
  EXPECT_EQ(*find("CONTENT_LENGTH"), "");
  EXPECT_EQ(*find("HTTP_CONTENT_LENGTH"), "");
  EXPECT_EQ(*find("SCRIPT_FILENAME"), "/srv/site/info");
  // This check keeps env.size() - 2 from wrapping below zero.
  ASSERT_GE(env.size(), 2u);
  // The two debugger variables are appended last, in this order.
  EXPECT_EQ(env[env.size() - 2],
            (std::pair<std::string, std::string>("XDEBUG_CONFIG", "idekey=x")));
  EXPECT_EQ(env.back(), (std::pair<std::string, std::string>("XDEBUG_SESSION_START", "go")));
}

TEST(CgiEnvironment, BlockAndEntries) {
  // The explicit length 5 keeps the embedded NUL; built from the literal alone, the string would
  // stop at "x".
  const EnvironmentList env = {{"A", "1"}, {"EMPTY", ""}, {"NUL", std::string("x\0Y=2", 5)}};
  // The 22 bytes are "A=1\0" (4), "EMPTY=\0" (7), "NUL=x\0Y=2\0" (10) and one closing NUL for the
  // whole block.
  EXPECT_EQ(EnvironmentBlock(env), std::string("A=1\0EMPTY=\0NUL=x\0Y=2\0\0", 22));
  // A NUL inside a value cannot start an entry of its own.
  EXPECT_EQ(EnvironmentEntries(env), (std::vector<std::string>{"A=1", "EMPTY=", "NUL=x"}));
}

TEST(CgiEnvironment, HeaderLookupRule) {
  THeaderList h;
  h.Add("Date", "d");
  h.Add("Cache-Control", "dashed");
  h.Add("X-Custom", "custom");
  h.Add("Accept", "acc");
  // A header whose value is empty is looked up like the others but yields "".
  h.Add("Empty", "");
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"DATE", "d"},                // as written, case ignored
      {"CACHE_CONTROL", "dashed"},  // "_" becomes "-"
      {"HTTP_X_CUSTOM", "custom"},  // "HTTP_" dropped, then "_" becomes "-"
      {"http_x_custom", "custom"},
      {"HTTP_ACCEPT", "acc"},  // "HTTP_" dropped
      {"HTTP_EMPTY", ""},      // an empty value counts as nothing
      {"HTTP_MISSING", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LookupHeaderVariable(h, c.name), c.expected) << c.name;

  // A header spelt with the underscore is found under its own name first.
  h.Add("Cache_Control", "underscored");
  // An exact name match is tried before the dashed form, so "Cache_Control" wins over
  // "Cache-Control".
  EXPECT_EQ(LookupHeaderVariable(h, "CACHE_CONTROL"), "underscored");
}

TEST(CgiEnvironment, ScriptUrlAndUnsafePaths) {
  // The document is cut after the first segment that ends with the extension, ignoring case.
  // Without such a segment, or with an empty extension, the whole document is returned.
  EXPECT_EQ(ScriptUrl("/cgi-bin/a.CGI/more", ".cgi"), "/cgi-bin/a.CGI");
  EXPECT_EQ(ScriptUrl("/cgi-bin/a.exe", ".cgi"), "/cgi-bin/a.exe");
  EXPECT_EQ(ScriptUrl("/x.php", ""), "/x.php");
  // The cut falls at "t.dll", the first match, not at the later "x.dll".
  EXPECT_EQ(ScriptUrl("/dll-bin/t.dll/x.dll", ".DLL"), "/dll-bin/t.dll");

  // UnsafeGatewayPath returns an empty string for a safe path. A ".." segment anywhere, an
  // embedded NUL, or CR/LF make a path unsafe, while ".." inside a longer segment such as "a..b"
  // or "..x" is allowed.
  struct Case {
    std::string path;
    bool safe;
  } cases[] = {
      {"/cgi-bin/a.cgi/extra", true},
      {"/a..b/c..cgi", true},
      {"/..x/x..", true},
      {"/../etc/passwd.cgi", false},
      {"/cgi-bin/../../x.cgi", false},
      {"/cgi-bin/a.cgi/..", false},
      {"..", false},
      {std::string("/a\0.cgi", 7), false},
      {"/a\r\n.cgi", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnsafeGatewayPath(c.path).empty(), c.safe) << c.path;
  }
}

// A Location header gives 302 whatever Status says. A Status that is not a number, or is a
// two-digit code, leaves 200. Without a blank line the whole output is the body. Only the first
// blank line splits headers from body.
TEST(CgiOutput, ParsesHeaderBlocks) {
  struct Case {
    const char* what;
    std::string output;
    bool has_block;
    int status;
    std::string type;
    std::string body;
  } cases[] = {
      {"status line", "Status: 404 Not Found\r\nContent-Type: text/plain\r\n\r\nbody", true, 404,
       "text/plain", "body"},
      {"location wins over status", "Location: /x\r\nStatus: 200\r\n\r\n", true, 302, "", ""},
      {"unusable status", "Status: abc\r\nContent-type: a/b\r\n\r\nx", true, 200, "a/b", "x"},
      {"short status", "Status: 20\r\n\r\n", true, 200, "", ""},
      {"no blank line", "no headers at all\r\nreally", false, 200, "",
       "no headers at all\r\nreally"},
      {"empty output", "", false, 200, "", ""},
      {"LF-only header lines", "Content-Type: text/plain\nX-A: 1\n\nbody\n", true, 200,
       "text/plain", "body\n"},
      {"LF text that is no header block", "just text\n\nmore", false, 200, "", "just text\n\nmore"},
      {"blank lines inside the body stay", "X-A: 1\r\n\r\nbody\r\n\r\nmore", true, 200, "",
       "body\r\n\r\nmore"},
  };
  for (const auto& c : cases) {
    CgiOutput out = ParseCgiOutput(c.output);
    EXPECT_EQ(out.has_header_block, c.has_block) << c.what;
    EXPECT_EQ(out.status, c.status) << c.what;
    EXPECT_EQ(out.content_type, c.type) << c.what;
    EXPECT_EQ(out.body, c.body) << c.what;
  }
}

TEST(CgiOutput, AppliesToResponse) {
  TIdHTTPResponseInfo response;
  // The header block mixes a plain header, a Content-Length, a line with a bare CR, and a line
  // without a colon, and is followed by an 8-byte body.
  ApplyCgiOutput(ParseCgiOutput("Status: 404 Not Found\r\nContent-Type: text/plain\r\n"
                                "X-One: 1\r\nContent-Length: 999\r\nX-Evil: a\rInjected: b\r\n"
                                "Location-less line\r\n\r\nnot here"),
                 response);
  EXPECT_EQ(response.ResponseNo(), 404);
  EXPECT_EQ(response.ResponseText, "Not Found");
  EXPECT_EQ(response.ContentType, "text/plain");
  EXPECT_EQ(response.ContentText, "not here");
  // The length is that of "not here", 8 bytes; the program's own Content-Length of 999 is not
  // used.
  EXPECT_EQ(response.ContentLength, 8);
  // Every line is kept as written...
  EXPECT_EQ(response.RawHeaders.items.size(), 6u);
  // ...and every sendable one goes out, but the length is the server's own and a bare
  // CR cannot start a header line.
  const std::vector<std::pair<std::string, std::string>> sent = {{"Status", "404 Not Found"},
                                                                 {"Content-Type", "text/plain"},
                                                                 {"X-One", "1"},
                                                                 {"X-Evil", "aInjected: b"}};
  // Content-Length and the line without a colon are left out. The bare CR is removed, so
  // "Injected: b" stays part of X-Evil's value.
  EXPECT_EQ(response.CustomHeaders.items, sent);

  TIdHTTPResponseInfo plain;
  ApplyCgiOutput(ParseCgiOutput("hello"), plain);
  EXPECT_EQ(plain.ResponseNo(), 200);
  // Output without a header block gets status 200, text/html and no custom headers.
  EXPECT_EQ(plain.ContentType, "text/html");
  EXPECT_EQ(plain.ContentText, "hello");
  EXPECT_TRUE(plain.CustomHeaders.empty());
}

}  // namespace
}  // namespace mw
