// The pure parts of the CGI gateway: the program's environment built from a request,
// the header look-up rule shared with the extension-library gateway, and the parsing
// of a program's output into status, headers and body. No I/O here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/http_objects.h"

namespace mw {

// Ordered (name, value) pairs.
using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

// Everything the environment needs besides the request itself.
struct CgiEnvironmentInput {
  std::string server_software;  // the listener's Server text
  std::string document_root;    // root folder of the request, ending in "/"
  // Full path of the file the request names (SCRIPT_FILENAME, PATH_TRANSLATED);
  // empty: document_root followed by the request's Document.
  std::string script_filename;
  std::string extension;  // the extension that selected the gateway, with its dot
  std::string action;     // the URL text after the script's extension
  bool clean_doc_on_filename = false;
  bool php_support = true;
  std::string php_ini_path;
  std::string server_admin;
  std::string xdebug_config;
  std::string xdebug_session_start;
  std::string local_ip;     // local address of the connection
  int local_port = 0;       // local port of the connection
  std::string remote_host;  // reverse name lookup of the request's RemoteIP
  // The server process's own values (empty when unset).
  std::string system_root, comspec, windir, path;
};

// Builds the program's environment in its fixed order: exactly the CGI variables, no
// others (so request headers such as "Proxy" never become variables of their own).
EnvironmentList BuildCgiEnvironment(const TIdHTTPRequestInfo& request,
                                    const CgiEnvironmentInput& input);

// The environment as one block: "NAME=value" entries each followed by a NUL, and one
// more NUL at the end.
std::string EnvironmentBlock(const EnvironmentList& environment);

// The entries as "NAME=value" texts for execve. A value holding a NUL byte is cut
// there, so no value can smuggle in an entry of its own.
std::vector<std::string> EnvironmentEntries(const EnvironmentList& environment);

// Looks a variable name up among the request headers (names compared ignoring ASCII
// case): first the name as given, then without a leading "HTTP_", then that with
// every "_" turned into "-" (so CACHE_CONTROL and HTTP_X_CUSTOM find Cache-Control
// and X-Custom). Empty when nothing matched.
std::string LookupHeaderVariable(const THeaderList& headers, std::string_view name);

// `document` up to the end of the first occurrence of `extension` (ASCII case
// ignored); all of `document` when it does not occur or the extension is empty.
std::string ScriptUrl(std::string_view document, std::string_view extension);

// Absolute, normalised `root` + `document` (with clean_doc: root + the file-name part
// of `document`).
std::string ScriptFilename(std::string_view root, std::string_view document, bool clean_doc);

// Why a request path may not be handed to a gateway: a NUL or other control
// character, or a ".." segment that could leave the root folder. Empty when fine.
std::string UnsafeGatewayPath(std::string_view path);

// A program's output split up. Lines of the header block end in CR LF (a block whose
// lines all look like "Name: value" may also end them in LF alone).
struct CgiOutput {
  bool has_header_block = false;  // a blank line was found
  int status = 200;               // from "Status", 302 with a "Location" line
  std::string content_type;       // from "Content-Type"; empty when missing
  bool has_location = false;
  // Every header line of the block as (name, value), in order, control characters
  // removed; lines without a colon are kept with the whole line as name and an empty
  // value (they are never sent).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // what follows the blank line; all output without one
};

CgiOutput ParseCgiOutput(std::string_view output);

// True for header names the server alone decides (message framing and connection
// handling); a program's lines of these names are not sent on.
bool IsServerControlledHeader(std::string_view name);

// Writes the parsed output into the response: status, content type, the header lines
// (into RawHeaders, and the sendable ones into CustomHeaders), the body as
// ContentText with ContentLength its length. Output without a header block becomes
// the body of a 200 "text/html" answer.
void ApplyCgiOutput(const CgiOutput& output, TIdHTTPResponseInfo& response);

}  // namespace mw
