// The extension gateway's server-variable table, header text handling, status text and
// Set-Cookie reading.
#include "gateways/isapi_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/datetime.h"

namespace mw {
namespace {

class IsapiVariables : public ::testing::Test {
 protected:
  IsapiVariables() {
    request_.Command = "POST";
    request_.Version = "HTTP/1.0";
    // The path carries "/cart" after the library name: FixedTable expects SCRIPT_NAME and URL to
    // end at "/dll-bin/Shop.DLL", while PATH_TRANSLATED and REDIRECT_URL keep the whole path.
    request_.Document = "/dll-bin/Shop.DLL/cart";
    request_.Host = "shop.test";
    request_.RemoteIP = "10.1.2.3";
    request_.UnparsedParams = "x=1";
    // CONTENT_LENGTH reports this as "42". SessionContentAndMissingLength later sets -1 and
    // expects "0", not "-1".
    request_.ContentLength = 42;
    request_.UserAgent = "UA";
    // The AuthUsername and AuthPassword pair feeds AUTH_NAME, AUTH_PASS and REMOTE_USER. The
    // UserName and Password pair feeds HTTP_USER and HTTP_PASS. Each field has its own value, so a
    // swapped mapping shows as a wrong result.
    request_.AuthUsername = "au";
    request_.AuthPassword = "apw";
    request_.UserName = "member";
    request_.Password = "mpw";
    request_.RawHeaders.Add("Content-Type", "text/xml");
    request_.RawHeaders.Add("Cookie", "k=v");
    request_.RawHeaders.Add("Cache-Control", "max-age=0");
    request_.RawHeaders.Add("Accept-Language", "sv");
    // No fixed entry names X-Custom. It is expected to answer as HTTP_X_CUSTOM, with the dash
    // turned into an underscore and the name upper-cased.
    request_.RawHeaders.Add("X-Custom", "custom value");
    context_.LocalIP = "192.168.0.5";
    context_.LocalPort = 8443;
    // source_ holds pointers to the two members rather than copies. A test can change request_
    // after construction, as SessionContentAndMissingLength does, and the look-up sees the change.
    source_.request = &request_;
    source_.context = &context_;
    source_.document_root = "/srv/www/";
    source_.server_admin = "root@shop.test";
    source_.server_software = "Srv (MWK3)";
    source_.path_translated = "/srv/www/dll-bin/Shop.DLL/cart";
    source_.reverse_lookup = [](const std::string& ip) { return "host-of-" + ip; };
  }

  // The helper checks the result code for one name and returns whatever text was written. The bare
  // flag is thrown away here and checked on its own at the end of FixedTable.
  std::string Value(const char* name, IsapiVariableResult expected = IsapiVariableResult::kFound) {
    std::string value;
    bool bare = false;
    EXPECT_EQ(IsapiServerVariable(source_, name, value, bare), expected) << name;
    return value;
  }

  TIdHTTPRequestInfo request_;
  TIdContext context_;
  IsapiVariableSource source_;
};

// Each row is computed from the fixture. AUTH_TYPE gives "Basic" although no field sets it.
// HTTP_DATE and HTTP_IDSESSION count as found even with an empty value. REDIRECT_STATUS and
// HTTP_REDIRECT_STATUS both give 200.
TEST_F(IsapiVariables, FixedTable) {
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"AUTH_TYPE", "Basic"},
      {"AUTH_NAME", "au"},
      {"AUTH_PASS", "apw"},
      {"CONTENT_LENGTH", "42"},
      {"CONTENT_TYPE", "text/xml"},
      {"GATEWAY_INTERFACE", "ISAPI"},
      {"PATH_TRANSLATED", "/srv/www/dll-bin/Shop.DLL/cart"},
      {"QUERY_STRING", "x=1"},
      {"REMOTE_ADDR", "10.1.2.3"},
      {"REMOTE_HOST", "host-of-10.1.2.3"},
      {"REMOTE_USER", "au"},
      {"REQUEST_METHOD", "POST"},
      {"SCRIPT_NAME", "/dll-bin/Shop.DLL"},
      {"URL", "/dll-bin/Shop.DLL"},
      {"SERVER_NAME", "shop.test"},
      {"SERVER_PORT", "8443"},
      {"SERVER_PROTOCOL", "HTTP/1.0"},
      {"SERVER_SOFTWARE", "Srv (MWK3)"},
      {"HTTP_COOKIE", "k=v"},
      {"HTTP_USER_AGENT", "UA"},
      {"HTTP_CACHE_CONTROL", "max-age=0"},
      {"HTTP_ACCEPT_LANGUAGE", "sv"},
      {"HTTP_DATE", ""},
      {"DOCUMENT_ROOT", "/srv/www/"},
      {"SERVER_ADMIN", "root@shop.test"},
      {"SERVER_ADDR", "192.168.0.5"},
      {"HTTP_CLIENT_IP", "10.1.2.3"},
      {"REDIRECT_STATUS", "200"},
      {"HTTP_REDIRECT_STATUS", "200"},
      {"REDIRECT_URL", "/dll-bin/Shop.DLL/cart"},
      {"HTTP_IDSESSION", ""},
      {"HTTP_USER", "member"},
      {"HTTP_PASS", "mpw"},
      {"server_name", "shop.test"},       // names ignore case
      {"HTTP_X_CUSTOM", "custom value"},  // any header by the look-up rule
  };
  for (const auto& c : cases) EXPECT_EQ(Value(c.name), c.value) << c.name;

  // PATH_INFO has its own result, kNotAnswered. A header missing from RawHeaders gives kNotFound
  // instead.
  Value("PATH_INFO", IsapiVariableResult::kNotAnswered);
  Value("HTTP_NOT_THERE", IsapiVariableResult::kNotFound);

  std::string value;
  bool bare = false;
  // The flag is set on every call: true after AUTH_NAME, then false after AUTH_TYPE. The second
  // call must therefore clear it and not keep the earlier true.
  IsapiServerVariable(source_, "AUTH_NAME", value, bare);
  EXPECT_TRUE(bare);
  IsapiServerVariable(source_, "AUTH_TYPE", value, bare);
  EXPECT_FALSE(bare);
}

TEST_F(IsapiVariables, SessionContentAndMissingLength) {
  request_.Session = std::make_shared<TIdHTTPSession>();
  request_.Session->Content.lines = {"username=bob", "password=pw"};
  // Session lines are joined with CRLF, and no CRLF follows the last line.
  EXPECT_EQ(Value("HTTP_IDSESSION"), "username=bob\r\npassword=pw");
  request_.ContentLength = -1;
  EXPECT_EQ(Value("CONTENT_LENGTH"), "0");
}

TEST(IsapiHeaderText, SetsTheResponse) {
  TIdHTTPResponseInfo r;
  // With true and 201, the response takes status 201 and Connection "Keep-Alive". The next test
  // passes false and expects Connection to stay empty.
  ASSERT_TRUE(ApplyIsapiHeaderText(
      "X-First: 1\r\nContent-type: text/plain\r\nSet-Cookie: a=b; Path=/p; HttpOnly\r\n"
      "Set-Cookie: c=d\r\nPragma: no-cache\r\nDate: 2030-01-02 03:04:05\r\n"
      "LastModified: 2029-12-31\r\nContent-Length: 5\r\nX-Split: v\rInjected: w",
      true, 201, r));
  EXPECT_EQ(r.ResponseNo(), 201);
  EXPECT_EQ(r.Connection, "Keep-Alive");
  EXPECT_EQ(r.ContentType, "text/plain");
  EXPECT_EQ(r.Pragma, "no-cache");
  EXPECT_TRUE(r.Location.empty());
  ASSERT_EQ(r.Cookies.size(), 2u);
  EXPECT_EQ(r.Cookies[0].name, "a");
  EXPECT_EQ(r.Cookies[0].value, "b");
  EXPECT_EQ(r.Cookies[0].path, "/p");
  EXPECT_TRUE(r.Cookies[0].http_only);
  EXPECT_EQ(r.Cookies[1].name, "c");
  // This Date is in "yyyy-mm-dd hh:mm:ss" form and is compared without GmtToLocal. The RFC-style
  // Expires value in the next test goes through GmtToLocal.
  EXPECT_DOUBLE_EQ(r.Date, EncodeDateTime(2030, 1, 2, 3, 4, 5));
  // The header is spelled "LastModified" with no dash, and it still sets the LastModified field.
  EXPECT_DOUBLE_EQ(r.LastModified, EncodeDate(2029, 12, 31));
  // Other headers go out as they are (a bare CR ends a line too), but never the length.
  EXPECT_EQ(r.CustomHeaders.Value("X-First"), "1");
  EXPECT_EQ(r.CustomHeaders.Value("X-Split"), "v");
  EXPECT_EQ(r.CustomHeaders.Value("Injected"), "w");
  EXPECT_FALSE(r.CustomHeaders.Has("Content-Length"));
}

TEST(IsapiHeaderText, LocationDatesAndFailures) {
  TIdHTTPResponseInfo r;
  ASSERT_TRUE(ApplyIsapiHeaderText("Location: /next\r\nExpires: Sun, 06 Nov 1994 08:49:37 GMT",
                                   false, 0, r));
  // The status argument is 0 here, and the Location header alone makes the status 302.
  EXPECT_EQ(r.ResponseNo(), 302);
  EXPECT_EQ(r.Location, "/next");
  EXPECT_TRUE(r.Connection.empty());
  EXPECT_DOUBLE_EQ(r.Expires, GmtToLocal(EncodeDateTime(1994, 11, 6, 8, 49, 37)));

  // A date on the first line is not looked at; a date that does not convert fails.
  TIdHTTPResponseInfo first;
  EXPECT_TRUE(ApplyIsapiHeaderText("Date: garbage\r\nX-A: 1", false, 0, first));
  // The skipped first-line date leaves Date at 0, and the call still returns true.
  EXPECT_EQ(first.Date, 0);
  TIdHTTPResponseInfo bad;
  EXPECT_FALSE(ApplyIsapiHeaderText("X-A: 1\r\nDate: garbage", false, 0, bad));

  // The failing date comes after the other headers, which still apply, wherever the
  // date line stands.
  for (const char* text :
       {"X-A: 1\r\nDate: garbage\r\nContent-type: text/plain\r\nLocation: /x\r\nPragma: no-cache",
        "X-A: 1\r\nContent-type: text/plain\r\nLocation: /x\r\nPragma: no-cache\r\nDate: "
        "garbage"}) {
    TIdHTTPResponseInfo late;
    EXPECT_FALSE(ApplyIsapiHeaderText(text, false, 0, late)) << text;
    EXPECT_EQ(late.ContentType, "text/plain") << text;
    EXPECT_EQ(late.Location, "/x") << text;
    EXPECT_EQ(late.ResponseNo(), 302) << text;
    EXPECT_EQ(late.Pragma, "no-cache") << text;
    EXPECT_EQ(late.CustomHeaders.Value("X-A"), "1") << text;
  }
}

// A leading number becomes the code. A bare "503" takes the standard reason. Text with no number
// keeps 200 and becomes the whole reason. CR and LF are removed rather than splitting the line, so
// "Fine" and "X-Injected: 1" join.
TEST(IsapiStatusText, CodeAndReason) {
  struct Case {
    const char* text;
    bool location;
    int code;
    const char* reason;
  } cases[] = {
      {"404 Not Found", false, 404, "Not Found"},
      {"200 OK", false, 200, "OK"},
      {"503", false, 503, "Service Unavailable"},
      {"Custom words", false, 200, "Custom words"},
      {"200 Fine\r\nX-Injected: 1", false, 200, "FineX-Injected: 1"},
      {"200 OK", true, 302, "Moved Temporarily"},  // a redirect stays one
      {"301 Moved", true, 301, "Moved"},
  };
  for (const auto& c : cases) {
    TIdHTTPResponseInfo r;
    // This sets up the state a Location header leaves behind: a 302 with a target. With it, "200
    // OK" cannot undo the redirect, but "301 Moved" replaces the code.
    if (c.location) {
      r.Location = "/x";
      r.SetResponseNo(302);
    }
    ApplyIsapiStatusText(c.text, r);
    EXPECT_EQ(r.ResponseNo(), c.code) << c.text;
    EXPECT_EQ(r.ResponseText, c.reason) << c.text;
  }
}

TEST(IsapiSetCookie, Attributes) {
  TCookie c = ParseSetCookieText(
      "id=42; Domain=shop.test; Path=/; Secure; HttpOnly; "
      "Expires=Sun, 06 Nov 2044 08:49:37 GMT");
  EXPECT_EQ(c.name, "id");
  EXPECT_EQ(c.value, "42");
  EXPECT_EQ(c.domain, "shop.test");
  EXPECT_EQ(c.path, "/");
  EXPECT_TRUE(c.secure);
  EXPECT_TRUE(c.http_only);
  // The GMT expiry is converted to local time, like the Expires header in ApplyIsapiHeaderText.
  EXPECT_DOUBLE_EQ(c.expires, GmtToLocal(EncodeDateTime(2044, 11, 6, 8, 49, 37)));

  TCookie aged = ParseSetCookieText("s=1; Max-Age=86400");
  // TDateTime counts in days, so Max-Age 86400 seconds adds 1.0. The 0.01-day tolerance is about
  // 14 minutes.
  EXPECT_NEAR(aged.expires, Now() + 1.0, 0.01);
  // A text with no "=" becomes the name and leaves the value empty.
  TCookie bare = ParseSetCookieText("flag");
  EXPECT_EQ(bare.name, "flag");
  EXPECT_EQ(bare.value, "");
}

}  // namespace
}  // namespace mw
