// The request pipeline: the one handler both listeners call for every GET, HEAD and
// POST. It resolves who is asking and under which folder, maps the URL to a file,
// recognises gateway requests and uploads, checks access and picks the answer.
// The pure steps (path mapping, display names, log texts) are exposed for tests.
#pragma once

#include <string>
#include <string_view>

#include "protocol/http_objects.h"
#include "support/strings.h"

namespace mw {

// The request handler of both listeners.
void IdHTTPServer1CommandGet(TIdContext& context, TIdHTTPRequestInfo& request,
                             TIdHTTPResponseInfo& response);

// The methods this server answers, as its Allow header lists them.
inline constexpr std::string_view kAllowedMethods = "GET, HEAD, POST, OPTIONS";
// The handler of every other method of both listeners: OPTIONS gets 200 with the
// Allow header and no body, any other method (PUT, DELETE, PATCH, ...) 405 with the
// same header; nothing is done.
void IdHTTPServer1CommandOther(TIdContext& context, TIdHTTPRequestInfo& request,
                               TIdHTTPResponseInfo& response);

// A URL path as a path relative to a folder: "/" and "\" become "/", one leading "/"
// is removed, then every "//" pair becomes "/" in one left-to-right pass (so three in
// a row become two). Nothing else changes: "." and ".." segments and letter case
// stay as requested.
std::string UrlToRelativePath(std::string_view url_path);
// The file path of a URL path under `root`: root with a trailing "/", followed by the
// URL path with its slashes made "/" and one leading "/" removed; then every "//"
// pair of the whole becomes "/" in one pass.
std::string MapUrlToPath(const std::string& root, std::string_view url_path);

// "/" followed by `path` relative to the folder `root`, level by level: "../" for
// each level of root that path leaves, then the rest (folder names compared ignoring
// case). With an alias name, "[" + alias + "]" comes first.
std::string DisplayName(const std::string& root, const std::string& path,
                        const std::string& alias_name);

// The parameter list as comma-delimited text: an item holding a blank, a control
// character, a comma or a double quote is put in double quotes with its own quotes
// doubled; then every CR becomes "^", every LF goes, and a text longer than 128
// characters is cut to 126 followed by "..".
std::string ParamsLogText(const StringList& params);
// The message of a gateway run: "> Execute " + display name, then the action (", Action="
// or for ISAPI ", Action = ", in double quotes) when there is one, then ", Params=" and
// the quoted parameter text when there are parameters.
std::string ExecuteLogText(const std::string& display_name, const std::string& action,
                           const StringList& params, bool isapi);

// A byte below 0x20 or DEL.
bool HasControlCharacter(std::string_view text);
// `text` begins with `prefix`, letters compared with the program's own folding.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix);

// Icon requests: when the relative form of `icon_alias` ("/iconcache/" gives
// "iconcache/") occurs in `path` (case-sensitive, first occurrence), everything up to
// and including it is replaced by `icon_path` with a trailing "/". True when mapped;
// `rest` receives the part after the alias.
bool MapIconRequest(std::string& path, const std::string& icon_alias, const std::string& icon_path,
                    std::string& rest);

// The text of `document` after the first occurrence of `extension` (ignoring case);
// empty when it does not occur.
std::string GatewayAction(std::string_view document, std::string_view extension);

}  // namespace mw
