// Server variables, header text and cookie text of the extension-library gateway.
#include "gateways/isapi_support.h"

#include <cctype>
#include <cmath>
#include <mutex>
#include <vector>

#include "gateways/ascii_text.h"
#include "gateways/cgi_environment.h"
#include "support/datetime.h"
#include "support/strings.h"

namespace mw {

namespace {

using namespace gateway_text;

// Variables answered by a request-header look-up, with the header name used.
struct HeaderVariable {
  const char* variable;
  const char* header;
};
// Searched before any other name. A match always reports kFound, even when the header is absent
// and the value comes back empty.
constexpr HeaderVariable kHeaderVariables[] = {
    {"CONTENT_TYPE", "content-type"},
    {"HTTP_COOKIE", "cookie"},
    {"HTTP_CACHE_CONTROL", "CACHE_CONTROL"},
    {"HTTP_DATE", "DATE"},
    {"HTTP_ACCEPT", "ACCEPT"},
    {"HTTP_FROM", "FROM"},
    {"HTTP_HOST", "HOST"},
    {"HTTP_IF_MODIFIED_SINCE", "IF-MODIFIED-SINCE"},
    {"HTTP_REFERER", "REFERER"},
    {"HTTP_CONTENT_ENCODING", "CONTENT-ENCODING"},
    {"HTTP_CONTENT_VERSION", "CONTENT-VERSION"},
    {"HTTP_DERIVED_FROM", "DERIVED-FROM"},
    {"HTTP_EXPIRES", "EXPIRES"},
    {"HTTP_TITLE", "TITLE"},
    {"HTTP_CONNECTION", "CONNECTION"},
    {"HTTP_AUTHORIZATION", "AUTHORIZATION"},
    {"HTTP_ACCEPT_LANGUAGE", "ACCEPT-LANGUAGE"},
    {"HTTP_ACCEPT_ENCODING", "ACCEPT-ENCODING"},
};

// Joins the session's content lines with CR LF, with no trailing separator, while holding the
// session's lock. Lines "a" and "b" give "a\r\nb". No session gives empty text.
std::string SessionText(const TIdHTTPRequestInfo& request) {
  if (!request.Session) return {};
  std::lock_guard<std::mutex> lock(request.Session->Lock);
  std::string text;
  const StringList& lines = request.Session->Content.lines;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += lines[i];
  }
  return text;
}

// Longer text passes too, so the caller checks what follows the digits. The cast to unsigned char
// keeps std::isdigit defined for bytes above 127.
bool ThreeDigits(std::string_view s) {
  return s.size() >= 3 && std::isdigit(static_cast<unsigned char>(s[0])) &&
         std::isdigit(static_cast<unsigned char>(s[1])) &&
         std::isdigit(static_cast<unsigned char>(s[2]));
}

// A date header value: date-time text first, else an HTTP date (which is GMT).
bool ReadHeaderDate(std::string_view value, bool text_is_gmt, TDateTime& out) {
  TDateTime dt = 0;
  if (TryParseDateTimeText(value, dt)) {
    out = text_is_gmt ? GmtToLocal(dt) : dt;
    return true;
  }
  // Reached only when the text is not date-time text. A result of zero or less counts as failure.
  double http = ParseHttpDate(value);
  if (http > 0) {
    out = GmtToLocal(http);
    return true;
  }
  return false;
}

}  // namespace

// Days past 25569, times 86400, give the seconds that go to UnixToDateTime as a time_t. The floor
// keeps the millisecond part non-negative. Rounding can reach 1000: a fraction of 0.9996 s gives
// lround(999.6) = 1000. That overflow is carried into t, so ms stays within 0..999.
TDateTime GmtToLocal(TDateTime gmt) {
  const double seconds = (gmt - 25569.0) * 86400.0;
  const double whole = std::floor(seconds);
  int ms = static_cast<int>(std::lround((seconds - whole) * 1000.0));
  std::time_t t = static_cast<std::time_t>(whole);
  if (ms >= 1000) {
    ms -= 1000;
    ++t;
  }
  return UnixToDateTime(t, ms);
}

IsapiVariableResult IsapiServerVariable(const IsapiVariableSource& source, std::string_view name,
                                        std::string& value, bool& bare_length) {
  // Both outputs are reset first, so they are empty and false unless a branch sets them.
  bare_length = false;
  value.clear();
  // source.request must not be null, because it is dereferenced without a check.
  const TIdHTTPRequestInfo& rq = *source.request;
  auto is = [name](std::string_view n) { return SameAscii(name, n); };

  for (const HeaderVariable& hv : kHeaderVariables) {
    if (is(hv.variable)) {
      value = LookupHeaderVariable(rq.RawHeaders, hv.header);
      return IsapiVariableResult::kFound;
    }
  }
  if (is("AUTH_TYPE")) {
    value = "Basic";
  } else if (is("AUTH_NAME")) {
    value = rq.AuthUsername;
    bare_length = true;
  } else if (is("AUTH_PASS")) {
    value = rq.AuthPassword;
    bare_length = true;
  } else if (is("CONTENT_LENGTH")) {
    // A zero or negative length reports "0".
    value = std::to_string(rq.ContentLength > 0 ? rq.ContentLength : 0);
  } else if (is("GATEWAY_INTERFACE")) {
    value = "ISAPI";
  } else if (is("PATH_INFO")) {
    // Leaves value empty and returns kNotAnswered, which is distinct from kNotFound.
    return IsapiVariableResult::kNotAnswered;
  } else if (is("PATH_TRANSLATED")) {
    value = source.path_translated;
  } else if (is("QUERY_STRING")) {
    value = rq.UnparsedParams;
  } else if (is("REMOTE_ADDR") || is("HTTP_CLIENT_IP")) {
    value = rq.RemoteIP;
  } else if (is("REMOTE_HOST")) {
    // Without a reverse_lookup, the client address itself is returned.
    value = source.reverse_lookup ? source.reverse_lookup(rq.RemoteIP) : rq.RemoteIP;
  } else if (is("REMOTE_USER")) {
    value = rq.AuthUsername;
  } else if (is("REQUEST_METHOD")) {
    value = rq.Command;
  } else if (is("SCRIPT_NAME") || is("URL")) {
    value = ScriptUrl(rq.Document, ".DLL");
  } else if (is("SERVER_NAME")) {
    value = rq.Host;
  } else if (is("SERVER_PORT")) {
    // Without a context, the port reports 0 and SERVER_ADDR reports empty text.
    value = std::to_string(source.context ? source.context->LocalPort : 0);
  } else if (is("SERVER_PROTOCOL")) {
    value = rq.Version;
  } else if (is("SERVER_SOFTWARE")) {
    value = source.server_software;
  } else if (is("HTTP_USER_AGENT")) {
    value = rq.UserAgent;
  } else if (is("DOCUMENT_ROOT")) {
    value = source.document_root;
  } else if (is("SERVER_ADMIN")) {
    value = source.server_admin;
  } else if (is("SERVER_ADDR")) {
    value = source.context ? source.context->LocalIP : "";
  } else if (is("REDIRECT_STATUS") || is("HTTP_REDIRECT_STATUS")) {
    value = "200";
  } else if (is("REDIRECT_URL")) {
    value = rq.Document;
  } else if (is("HTTP_IDSESSION")) {
    value = SessionText(rq);
  } else if (is("HTTP_USER")) {
    value = rq.UserName;
  } else if (is("HTTP_PASS")) {
    value = rq.Password;
  } else {
    // Any other name is looked up as a header. Unlike the table entries, an empty result here
    // counts as not found.
    value = LookupHeaderVariable(rq.RawHeaders, name);
    return value.empty() ? IsapiVariableResult::kNotFound : IsapiVariableResult::kFound;
  }
  return IsapiVariableResult::kFound;
}

// Splits on ';' and trims each part. The first part gives the name and value; later parts are
// attributes matched ignoring ASCII case, and unknown ones are dropped. Example: "id=7; Path=/;
// Secure" gives name "id", value "7", path "/" and secure set.
TCookie ParseSetCookieText(std::string_view text) {
  TCookie cookie;
  size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = TrimBlanks(text.substr(start, end - start));
    size_t eq = part.find('=');
    // Without '=', substr(0, npos) takes the whole part as the key and the value stays empty, so
    // bare Secure and HttpOnly still match.
    std::string_view key = TrimBlanks(part.substr(0, eq));
    std::string value = eq == std::string_view::npos
                            ? std::string()
                            : StripControls(TrimBlanks(part.substr(eq + 1)));
    if (first) {
      cookie.name = StripControls(key);
      cookie.value = value;
      first = false;
    } else if (SameAscii(key, "Path")) {
      cookie.path = value;
    } else if (SameAscii(key, "Domain")) {
      cookie.domain = value;
    } else if (SameAscii(key, "Secure")) {
      cookie.secure = true;
    } else if (SameAscii(key, "HttpOnly")) {
      cookie.http_only = true;
    } else if (SameAscii(key, "Expires")) {
      double gmt = ParseHttpDate(value);
      // An Expires value that fails to parse leaves expires unchanged.
      if (gmt > 0) cookie.expires = GmtToLocal(gmt);
    } else if (SameAscii(key, "Max-Age")) {
      int64_t seconds = 0;
      // Adds the seconds to Now() as a fraction of a day: 3600 adds 3600/86400, about 0.0417 days.
      // A later Expires or Max-Age part overwrites an earlier one.
      if (TryTextToInt64(value, seconds))
        cookie.expires = Now() + static_cast<double>(seconds) / 86400.0;
    }
    // After the last part, end + 1 passes the size and ends the loop. A trailing ';' yields one
    // more empty part, which matches no attribute.
    start = end + 1;
  }
  return cookie;
}

bool ApplyIsapiHeaderText(std::string_view text, bool keep_alive, uint32_t status_code,
                          TIdHTTPResponseInfo& response) {
  // Applied before any line is read, so a non-empty Location later still forces 302.
  if (status_code != 0) response.SetResponseNo(static_cast<int>(status_code));
  if (keep_alive) response.Connection = "Keep-Alive";

  bool have_type = false, have_location = false, have_pragma = false;
  std::string content_type, location, pragma;
  // The date lines are read after the other headers have been applied, so a date that
  // does not convert fails the request without losing them.
  struct DateLine {
    TDateTime* target;
    std::string value;
    bool gmt_text;
  };
  std::vector<DateLine> dates;
  bool have_date = false, have_expires = false, have_modified = false;
  const StringList lines = SplitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Needs the exact prefix with one space after the colon. A cookie whose name is empty is
    // dropped.
    if (StartsWithAscii(line, "Set-Cookie: ")) {
      TCookie cookie = ParseSetCookieText(line.substr(12));
      if (!cookie.name.empty()) response.AddCookie(std::move(cookie));
      continue;
    }
    size_t colon = line.find(':');
    // Lines without a colon, including blank lines, are ignored.
    if (colon == std::string_view::npos) continue;
    std::string_view name = TrimBlanks(line.substr(0, colon));
    std::string value = StripControls(TrimBlanks(line.substr(colon + 1)));
    if (SameAscii(name, "Content-type")) {
      if (!have_type) content_type = value;
      have_type = true;
    } else if (SameAscii(name, "Location")) {
      if (!have_location) location = value;
      have_location = true;
    } else if (SameAscii(name, "Pragma")) {
      if (!have_pragma) pragma = value;
      have_pragma = true;
    } else if (SameAscii(name, "Date") || SameAscii(name, "Expires") ||
               SameAscii(name, "LastModified")) {
      const bool is_date = SameAscii(name, "Date");
      const bool is_expires = SameAscii(name, "Expires");
      // Binds to the flag of whichever date header this line is. So only the first line of each
      // kind counts, even when that first line is then skipped.
      bool& seen = is_date ? have_date : is_expires ? have_expires : have_modified;
      if (seen) continue;
      seen = true;
      if (i == 0) continue;  // a date on the first line is not looked at
      TDateTime* target = is_date      ? &response.Date
                          : is_expires ? &response.Expires
                                       : &response.LastModified;
      // Only Expires date-time text is treated as GMT. Date-time text for Date and LastModified is
      // kept as given.
      dates.push_back({target, std::move(value), is_expires});
    } else if (IsHeaderName(name) && !IsServerControlledHeader(name) &&
               !SameAscii(name, "Status")) {
      response.CustomHeaders.Add(std::string(name), value);
    }
  }
  if (have_type) response.ContentType = content_type;
  response.Location = location;
  if (!location.empty()) response.SetResponseNo(302);
  response.Pragma = pragma;
  for (const DateLine& d : dates) {
    TDateTime dt = 0;
    // Dates are applied in line order. The first that fails returns false, leaving later dates
    // unset and earlier ones applied.
    if (!ReadHeaderDate(d.value, d.gmt_text, dt)) return false;
    *d.target = dt;
  }
  return true;
}

void ApplyIsapiStatusText(std::string_view text, TIdHTTPResponseInfo& response) {
  const std::string clean = StripControls(text);
  std::string_view t = TrimBlanks(clean);
  if (t.empty()) return;
  // "404 Not Found" gives code 404 and reason "Not Found", and "200" alone sets only the code.
  // "2000 x" fails this test because the fourth character is not a space.
  if (ThreeDigits(t) && (t.size() == 3 || t[3] == ' ')) {
    const int code = (t[0] - '0') * 100 + (t[1] - '0') * 10 + (t[2] - '0');
    std::string_view reason = TrimBlanks(t.substr(3));
    // A Location header has made the answer a redirect; a non-redirect status text
    // does not undo that.
    if (!response.Location.empty() && (code < 300 || code > 399)) return;
    // A code below 100, such as "042", leaves the status alone but can still set the reason.
    if (code >= 100) response.SetResponseNo(code);
    if (!reason.empty()) response.ResponseText = std::string(reason);
    return;
  }
  // Text not led by a three-digit code becomes the whole reason phrase, and the status code is
  // unchanged.
  response.ResponseText = std::string(t);
}

}  // namespace mw
