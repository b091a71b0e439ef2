// Tests of identity resolution: the session's identity lines, login by parameters,
// member home folders, logout, password change and the login cookies.
#include "server/login.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "access/loginthrottle.h"
#include "accounts/httpdata.h"
#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "config/settings.h"
#include "support/datetime.h"
#include "support/strings.h"

namespace mw {
namespace {

using mw::testing::TempDir;

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() + "home/bob");
    settingsvalues v = settings().snapshot();
    v.homedirectory = dir_.path() + "www/";
    v.internalaccounts = true;
    v.uselogincookies = false;
    settings().setvalues(v);
    // The member table is process-wide: start from a known member each time.
    while (httpdata().membercount() > 0) httpdata().deletemember(0);
    ASSERT_TRUE(httpdata().addmember("bob", "pw", dir_.path() + "home/bob"));
    ASSERT_TRUE(httpdata().addmember("ann", "secret", dir_.path() + "home/nothere"));
    loginthrottle().Clear();
  }
  void Set(const std::function<void(settingsvalues&)>& change) {
    settingsvalues v = settings().snapshot();
    change(v);
    settings().setvalues(v);
  }
  IdentityResult Resolve(StringList params, StringList cookies = {},
                         const std::string& peer = "1.2.3.4") {
    request_ = TIdHTTPRequestInfo();
    request_.Params = std::move(params);
    for (const std::string& c : cookies) {
      const size_t eq = c.find('=');
      request_.Cookies.emplace_back(c.substr(0, eq), c.substr(eq + 1));
    }
    response_ = TIdHTTPResponseInfo();
    return resolveidentity(request_, response_, content_, RequestOrigin{"HTTP", "example:81", peer},
                           "/index.html");
  }
  TempDir dir_;
  TNameValueList content_;
  TIdHTTPRequestInfo request_;
  TIdHTTPResponseInfo response_;
};

TEST_F(LoginTest, FirstRequestOfASessionIsAnonymous) {
  const IdentityResult r = Resolve({});
  EXPECT_TRUE(r.newsession);
  EXPECT_EQ(r.user, "Anonymous");
  EXPECT_FALSE(r.loggedin);
  EXPECT_EQ(r.rootfolder, dir_.path() + "www/");
  EXPECT_EQ(content_.lines, StringList{"username=Anonymous"});
  EXPECT_EQ(request_.UserName, "Anonymous");
  // The next request of the same session is not new.
  EXPECT_FALSE(Resolve({}).newsession);
}

TEST_F(LoginTest, LoginStaysForTheSessionUntilLogout) {
  IdentityResult r = Resolve({"user=bob", "pass=pw"});
  EXPECT_TRUE(r.loginattempt);
  EXPECT_TRUE(r.loggedin);
  EXPECT_EQ(r.rootfolder, dir_.path() + "home/bob");
  EXPECT_EQ(content_.Value("username"), "bob");
  EXPECT_EQ(content_.Value("password"), "pw");
  EXPECT_EQ(request_.Password, "pw");

  r = Resolve({});
  EXPECT_FALSE(r.loginattempt);
  EXPECT_TRUE(r.loggedin);
  EXPECT_EQ(r.user, "bob");

  r = Resolve({"action=logout"});
  EXPECT_TRUE(r.logout);
  EXPECT_FALSE(r.loggedin);
  EXPECT_EQ(r.user, "Anonymous");
  EXPECT_EQ(content_.lines, StringList{"username=Anonymous"});

  // A logout from Anonymous is no logout.
  EXPECT_FALSE(Resolve({"action=logout"}).logout);
  EXPECT_FALSE(Resolve({"action=Logout"}).logout);
}

TEST_F(LoginTest, FailedLoginKeepsTheAttemptedNameForThisRequestOnly) {
  const IdentityResult r = Resolve({"user=bob", "pass=wrong"});
  EXPECT_TRUE(r.loginattempt);
  EXPECT_FALSE(r.loggedin);
  EXPECT_EQ(r.user, "bob");
  EXPECT_EQ(r.rootfolder, dir_.path() + "www/");
  EXPECT_EQ(content_.lines, StringList{"username=Anonymous"});
  EXPECT_EQ(request_.UserName, "bob");
}

TEST_F(LoginTest, MissingHomeFallsBackToHomedirectory) {
  const IdentityResult r = Resolve({"user=ann", "pass=secret"});
  EXPECT_TRUE(r.loggedin);
  EXPECT_EQ(r.rootfolder, dir_.path() + "www/");
}

TEST_F(LoginTest, WithoutInternalAccountsTheLoginLastsOneRequest) {
  Set([](settingsvalues& v) { v.internalaccounts = false; });
  IdentityResult r = Resolve({"user=bob", "pass=pw"});
  EXPECT_TRUE(r.loggedin);
  EXPECT_EQ(r.rootfolder, dir_.path() + "www/");
  r = Resolve({});
  EXPECT_FALSE(r.loggedin);
  EXPECT_EQ(r.user, "Anonymous");
}

TEST_F(LoginTest, PasswordChange) {
  IdentityResult r = Resolve({"user=bob", "oldpass=bad", "newpass=n2"});
  EXPECT_TRUE(r.changeattempt);
  EXPECT_FALSE(r.passwordchanged);
  r = Resolve({"user=bob", "oldpass=pw", "newpass=n2"});
  EXPECT_TRUE(r.changeattempt);
  EXPECT_TRUE(r.passwordchanged);
  EXPECT_TRUE(r.loggedin);
  EXPECT_EQ(r.password, "n2");
  EXPECT_TRUE(httpdata().checkmember("1.2.3.4", "bob", "n2", "/"));
}

TEST_F(LoginTest, LoginCookies) {
  Set([](settingsvalues& v) { v.uselogincookies = true; });
  // Without "remember" no cookies.
  Resolve({"user=bob", "pass=pw"});
  EXPECT_TRUE(response_.Cookies.empty());

  content_ = TNameValueList();
  Resolve({"user=bob", "pass=pw", "remember=on"});
  ASSERT_EQ(response_.Cookies.size(), 2u);
  EXPECT_EQ(response_.Cookies[0].name, "example:81_username");
  EXPECT_EQ(response_.Cookies[0].value, "Ym9i");  // "bob", no padding
  EXPECT_EQ(response_.Cookies[1].name, "example:81_password");
  EXPECT_EQ(response_.Cookies[1].value, "cHc");  // "pw", no padding
  EXPECT_EQ(response_.Cookies[0].path, "/");
  EXPECT_NEAR(response_.Cookies[0].expires, Now() + 999, 0.01);
  // They carry the password: no script reads them, no other site's page sends them.
  for (const TCookie& c : response_.Cookies) {
    EXPECT_TRUE(c.http_only) << c.name;
    EXPECT_EQ(c.same_site, "Lax") << c.name;
    EXPECT_FALSE(c.secure) << c.name;  // set over plain HTTP (no TLS context)
  }

  // A fresh session with both cookies: logged in, the parameters are ignored.
  content_ = TNameValueList();
  const IdentityResult r =
      Resolve({"user=ann", "pass=secret"}, {"example:81_username=Ym9i", "example:81_password=cHc"});
  EXPECT_TRUE(r.loggedin);
  EXPECT_FALSE(r.loginattempt);
  EXPECT_EQ(r.user, "bob");

  // Cookies of another host name are not this host's.
  content_ = TNameValueList();
  EXPECT_FALSE(Resolve({}, {"localhost_username=Ym9i", "localhost_password=cHc"}).loggedin);

  // Logout expires both cookies.
  content_ = TNameValueList();
  Resolve({"action=logout"}, {"example:81_username=Ym9i", "example:81_password=cHc"});
  ASSERT_EQ(response_.Cookies.size(), 2u);
  EXPECT_EQ(response_.Cookies[0].value, Base64EncodeNoPad("Anonymous"));
  EXPECT_EQ(response_.Cookies[1].value, Base64EncodeNoPad("-"));
  EXPECT_LT(response_.Cookies[0].expires, Now());
  EXPECT_TRUE(response_.Cookies[0].http_only);
  EXPECT_EQ(response_.Cookies[1].same_site, "Lax");

  // A password change while the browser holds cookies only expires them.
  content_ = TNameValueList();
  Resolve({"user=bob", "oldpass=pw", "newpass=n3"}, {"example:81_username=Ym9i"});
  ASSERT_EQ(response_.Cookies.size(), 2u);
  EXPECT_LT(response_.Cookies[0].expires, Now());
  EXPECT_LT(response_.Cookies[1].expires, Now());
}

TEST_F(LoginTest, FailedCredentialsPauseTheAddressWithoutChecking) {
  Set([](settingsvalues& v) { v.uselogincookies = true; });
  TNameValueList bob_session;
  std::swap(content_, bob_session);
  ASSERT_TRUE(Resolve({"user=bob", "pass=pw"}).loggedin);  // a member already logged in
  std::swap(content_, bob_session);
  testing::DrainLog();
  // Every way of bringing credentials counts a failure: login, password change, cookies.
  const StringList guesses[] = {{"user=bob", "pass=a"}, {"user=bob", "oldpass=b", "newpass=x"},
                                {"user=nobody", "pass=c"}, {"user=bob", "pass=d"}};
  for (const StringList& g : guesses) {
    content_ = TNameValueList();
    EXPECT_FALSE(Resolve(g).loggedin);
  }
  EXPECT_FALSE(testing::AnyLineContains(testing::DrainLog(), "not checked"));
  content_ = TNameValueList();
  EXPECT_FALSE(Resolve({}, {"example:81_username=Ym9i", "example:81_password=eA"}).loggedin);
  const StringList log = testing::DrainLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "HTTP://example:81> 1.2.3.4, bob> 5 failed logins within 60 s: "
                    "login attempts from 1.2.3.4 are not checked for 60 s");

  // Paused: the right password fails, a password change is refused unchecked, a cookie
  // pair is ignored; nothing more is logged.
  content_ = TNameValueList();
  IdentityResult r = Resolve({"user=bob", "pass=pw"});
  EXPECT_TRUE(r.loginattempt);
  EXPECT_FALSE(r.loggedin);
  r = Resolve({"user=bob", "oldpass=pw", "newpass=n9"});
  EXPECT_TRUE(r.changeattempt);
  EXPECT_FALSE(r.passwordchanged);
  EXPECT_TRUE(httpdata().checkmember("9.9.9.9", "bob", "pw", "/"));
  content_ = TNameValueList();
  EXPECT_FALSE(Resolve({}, {"example:81_username=Ym9i", "example:81_password=cHc"}).loggedin);
  EXPECT_TRUE(testing::DrainLog().empty());

  // A session that logged in before keeps its identity; other addresses are not paused.
  std::swap(content_, bob_session);
  r = Resolve({});
  EXPECT_TRUE(r.loggedin);
  EXPECT_EQ(r.user, "bob");
  content_ = TNameValueList();
  EXPECT_TRUE(Resolve({"user=bob", "pass=pw"}, {}, "5.6.7.8").loggedin);
}

TEST(LoginCookieNames, UnsendableHostNamesGetNoCookie) {
  EXPECT_TRUE(SendableCookieName("localhost:8080_username"));
  EXPECT_FALSE(SendableCookieName("a; Path=/x_username"));
  EXPECT_FALSE(SendableCookieName("a=b_username"));
  EXPECT_FALSE(SendableCookieName(""));
}

}  // namespace
}  // namespace mw
