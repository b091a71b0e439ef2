// Identity resolution, login cookies, logout and password change.
#include "server/login.h"

#include "access/loginthrottle.h"
#include "accounts/httpdata.h"
#include "config/settings.h"
#include "log/logqueue.h"
#include "support/datetime.h"
#include "support/files.h"
#include "support/strings.h"

namespace mw {

namespace {

constexpr const char* kAnonymous = "Anonymous";

// A login cookie for the whole site. It carries the password: scripts in the page
// cannot read it, other sites' pages do not send it along, and one set over HTTPS is
// never sent in clear text.
TCookie LoginCookie(const TIdHTTPResponseInfo& response, std::string name, std::string value,
                    TDateTime expires) {
  TCookie cookie;
  cookie.name = std::move(name);
  cookie.value = std::move(value);
  cookie.path.assign(1, '/');
  cookie.http_only = true;
  cookie.same_site = "Lax";
  cookie.secure = response.Context() != nullptr && response.Context()->IsTls;
  cookie.expires = expires;
  return cookie;
}

}  // namespace

std::string LoginCookieName(std::string_view host, bool password) {
  return std::string(host) + (password ? "_password" : "_username");
}

bool SendableCookieName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7F || c == ';' || c == ',' || c == '=' || c == '"') return false;
  }
  return true;
}

bool applylogincookies(TIdHTTPRequestInfo& request, const std::string& host, std::string& user,
                       std::string& password) {
  if (!settings().getuselogincookies()) return false;
  bool found = false;
  const std::string user_cookie = request.Cookie(LoginCookieName(host, false), &found);
  if (!found) return false;
  user = Base64DecodeText(user_cookie);
  request.UserName = user;
  const std::string pass_cookie = request.Cookie(LoginCookieName(host, true), &found);
  if (!found) {
    password.clear();
    return false;
  }
  password = Base64DecodeText(pass_cookie);
  request.Password = password;
  return true;
}

void setlogincookies(const TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                     const std::string& host, const std::string& user, const std::string& password) {
  if (!settings().getuselogincookies()) return;
  bool found = false;
  request.Cookie(LoginCookieName(host, false), &found);
  if (found) return;
  const TDateTime expires = Now() + kLoginCookieDays;
  for (bool is_password : {false, true}) {
    std::string name = LoginCookieName(host, is_password);
    // A Host field that would change the meaning of the Set-Cookie line gets none.
    if (!SendableCookieName(name)) return;
    response.AddCookie(LoginCookie(response, std::move(name),
                                   Base64EncodeNoPad(is_password ? password : user), expires));
  }
}

void clearlogincookies(TIdHTTPResponseInfo& response, const std::string& host) {
  if (!settings().getuselogincookies()) return;
  const TDateTime expired = Now() - 1;
  for (bool is_password : {false, true}) {
    const std::string name = LoginCookieName(host, is_password);
    if (!SendableCookieName(name)) return;
    if (TCookie* existing = response.FindCookie(name)) {
      existing->expires = expired;
      continue;
    }
    response.AddCookie(
        LoginCookie(response, name, Base64EncodeNoPad(is_password ? "-" : kAnonymous), expired));
  }
}

IdentityResult resolveidentity(TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                               TNameValueList& content, const RequestOrigin& origin,
                               const std::string& path) {
  IdentityResult r;
  const bool internal = settings().getinternalaccounts();

  // The identity the session holds; a session without one starts anonymous.
  if (!content.HasName("username")) {
    // Made at their final size: a flood of cookie-less clients keeps one per session.
    content.lines = {"username=Anonymous", "password="};
    r.newsession = true;
  } else {
    r.user = content.Value("username");
    r.password = content.Value("password");
  }

  // Credentials that come with the request (a login cookie pair, the login or the
  // password-change parameters) are guesses as far as the server can tell: while the
  // address is paused after too many failures they are not checked at all.
  const int64_t now_ms = LoginThrottleClockMs();
  const bool paused = loginthrottle().Paused(origin.peer, now_ms);
  bool failed_guess = false;

  // Login cookies, otherwise the login parameters.
  bool cookie_pair = false;
  {
    std::string user = r.user;
    std::string password = r.password;
    if (applylogincookies(request, origin.host, user, password)) {
      cookie_pair = true;
      // Paused: the pair is left unchecked and the session's own identity stays.
      if (!paused) {
        r.user = std::move(user);
        r.password = std::move(password);
      }
    } else {
      r.user = std::move(user);
      r.password = std::move(password);
      const std::string u = request.Param("user");
      const std::string p = request.Param("pass");
      if (!u.empty() && !p.empty()) {
        r.user = u;
        r.password = p;
        r.loginattempt = true;
      }
    }
  }

  if (internal) {
    // Password change.
    const std::string u = request.Param("user");
    const std::string oldpass = request.Param("oldpass");
    const std::string newpass = request.Param("newpass");
    if (!u.empty() && !oldpass.empty() && !newpass.empty()) {
      r.changeattempt = true;
      if (!paused && httpdata().changepassword(u, oldpass, newpass)) {
        r.user = u;
        r.password = newpass;
        r.passwordchanged = true;
        clearlogincookies(response, origin.host);
        setlogincookies(request, response, origin.host, r.user, r.password);
      } else if (!paused) {
        failed_guess = true;
      }
    }
    // Logout.
    if (request.Param("action") == "logout" && !r.user.empty() && r.user != kAnonymous) {
      r.logout = true;
      r.user.clear();
      r.password.clear();
      clearlogincookies(response, origin.host);
    }
  }

  // Nobody.
  if (r.user.empty()) {
    r.user = kAnonymous;
    r.password.clear();
  }

  // Into the session and the request.
  content.SetValue("username", r.user);
  content.SetValue("password", r.password);
  request.UserName = r.user;
  request.Password = r.password;

  // The member check; a paused login attempt fails without it.
  r.loggedin = !(paused && r.loginattempt) && httpdata().checkmember(origin.peer, r.user, r.password, path);
  if (!paused && !r.loggedin && (r.loginattempt || cookie_pair)) failed_guess = true;
  if (failed_guess && loginthrottle().RecordFailure(origin.peer, now_ms)) {
    addlogline(RequestLogPrefix(origin.scheme, origin.host, origin.peer, r.user) + "> " +
               std::to_string(kMaxLoginFailures) + " failed logins within " +
               std::to_string(kLoginFailureWindowMs / 1000) + " s: login attempts from " +
               origin.peer + " are not checked for " + std::to_string(kLoginPauseMs / 1000) +
               " s");
  }

  if (internal && r.loggedin) {
    // The member's home folder.
    r.rootfolder = httpdata().memberhome(r.user);
    if (!DirectoryExists(r.rootfolder)) {
      addlogline(RequestLogPrefix(origin.scheme, origin.host, origin.peer, r.user) +
                 "> Account root does not exist (" + r.rootfolder + ")");
      r.rootfolder = settings().gethomedirectory();
    }
    if (request.Param("remember") == "on") {
      setlogincookies(request, response, origin.host, r.user, r.password);
    }
  } else {
    // Not logged in (or no built-in accounts): anonymous from the next request on.
    r.rootfolder = settings().gethomedirectory();
    content.SetValue("username", kAnonymous);
    content.SetValue("password", "");
  }
  return r;
}

}  // namespace mw
