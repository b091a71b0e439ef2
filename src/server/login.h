// Identity resolution of every request: the identity kept in the session, login
// cookies, login and password-change parameters, logout, the member check and the
// root folder of a logged-in member.
#pragma once

#include <string>
#include <string_view>

#include "protocol/http_objects.h"

namespace mw {

// Login cookies live this many days.
inline constexpr int kLoginCookieDays = 999;

// What the identity steps leave for the pipeline.
struct IdentityResult {
  std::string user;      // "Anonymous" when nobody is logged in (or the attempted name)
  std::string password;
  bool loggedin = false;
  bool loginattempt = false;
  bool changeattempt = false;
  bool passwordchanged = false;
  bool logout = false;
  bool newsession = false;  // the session had no "username" line before
  std::string rootfolder;   // member home or homedirectory (as stored, not yet ending in "/")
};

// Who is asking, for the request's log lines.
struct RequestOrigin {
  std::string scheme;  // "HTTP" / "HTTPS"
  std::string host;    // the Host field as received
  std::string peer;    // the peer address
};

// Runs the identity steps with the session's content (the caller holds the session
// lock): reads and writes `content`, sets the request's UserName and Password, may add
// login cookies to the response. `path` is the request path after redirection.
// Credentials that come with the request (login cookies, login or password-change
// parameters) and fail count against the peer address (loginthrottle); while the
// address is paused they are not checked: a login or password change fails, a cookie
// pair is ignored.
IdentityResult resolveidentity(TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                               TNameValueList& content, const RequestOrigin& origin,
                               const std::string& path);

// Names of the two login cookies of a host.
std::string LoginCookieName(std::string_view host, bool password);
// Whether a cookie name made from the Host field can be sent without changing the
// meaning of the Set-Cookie line (no blanks, controls, ";", ",", "=" or quotes).
bool SendableCookieName(std::string_view name);

// Reads the login cookies (only with uselogincookies): true when both were present.
// Sets the request's UserName (and Password) from them.
bool applylogincookies(TIdHTTPRequestInfo& request, const std::string& host, std::string& user,
                       std::string& password);
// Adds both login cookies (path "/", 999 days), unless the request brought a username
// cookie already (only with uselogincookies).
void setlogincookies(const TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                     const std::string& host, const std::string& user, const std::string& password);
// Makes both login cookies expire (only with uselogincookies).
void clearlogincookies(TIdHTTPResponseInfo& response, const std::string& host);

}  // namespace mw
