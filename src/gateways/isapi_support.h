// The pure parts of the extension-library gateway: the server-variable table, the
// handling of header text a library sends, and Set-Cookie text read into a cookie.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "protocol/http_objects.h"

namespace mw {

// What a server-variable look-up answers from.
struct IsapiVariableSource {
  const TIdHTTPRequestInfo* request = nullptr;
  const TIdContext* context = nullptr;
  std::string document_root;
  std::string server_admin;
  std::string server_software;
  std::string path_translated;  // the control block's lpszPathTranslated
  // Reverse name look-up of the client address (REMOTE_HOST).
  std::function<std::string(const std::string&)> reverse_lookup;
};

enum class IsapiVariableResult {
  kFound,        // value set; the caller answers true
  kNotAnswered,  // a known name this host does not answer (PATH_INFO)
  kNotFound,     // neither in the table nor a request header
};

// The value of a server variable: the fixed table (names compared ignoring ASCII
// case), else the request header found by the header look-up rule. `bare_length`
// tells that the reported size is the bare length (AUTH_NAME, AUTH_PASS).
IsapiVariableResult IsapiServerVariable(const IsapiVariableSource& source, std::string_view name,
                                        std::string& value, bool& bare_length);

// Applies header text a library sends (CR LF separated "Name: value" lines) to the
// response: a non-zero status code first, "Connection: Keep-Alive" when keep_alive,
// Set-Cookie lines as cookies, Content-Type, Location (302 when not empty), Pragma,
// Date, Expires and LastModified (date-time text, or an HTTP date), and every other
// header line as a custom header. False when a date value does not convert; the
// dates are read last, so everything else has been applied by then.
bool ApplyIsapiHeaderText(std::string_view text, bool keep_alive, uint32_t status_code,
                          TIdHTTPResponseInfo& response);

// Applies a status text such as "200 OK" or "404 Not Found": a leading three-digit
// code becomes the status (unless a Location already made it 302) and the rest the
// reason phrase; other text becomes the reason phrase as it is. Control characters
// are dropped so the text cannot break the status line.
void ApplyIsapiStatusText(std::string_view text, TIdHTTPResponseInfo& response);

// Reads "name=value; Path=...; Domain=...; Expires=...; Max-Age=...; Secure; HttpOnly".
TCookie ParseSetCookieText(std::string_view text);

// Local date-time of a date-time given in GMT.
TDateTime GmtToLocal(TDateTime gmt);

}  // namespace mw
