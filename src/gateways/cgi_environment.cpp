// The CGI environment builder, the header look-up rule and the output parser.
#include "gateways/cgi_environment.h"

#include <cctype>

#include "gateways/ascii_text.h"
#include "support/files.h"
#include "support/paths.h"
#include "support/strings.h"

namespace mw {

namespace {

using namespace gateway_text;

// First value of the header `name` (ASCII case ignored); empty when none.
std::string HeaderValue(const THeaderList& headers, std::string_view name) {
  // The first header of that name decides, even when its value is empty, so a later header of the
  // same name is never looked at.
  for (const auto& [n, v] : headers.items) {
    if (SameAscii(n, name)) return v;
  }
  return {};
}

// A line counts as a header when the text before its first colon is a valid field name: "Status:
// 404" passes, while "Hello there: x" fails because of the blank, and a line without a colon fails
// too.
bool LooksLikeHeaderLine(std::string_view line) {
  size_t colon = line.find(':');
  return colon != std::string_view::npos && IsHeaderName(line.substr(0, colon));
}

// Lines end at LF alone or at CR LF. A last piece without a line end is kept only when it is not
// empty, so "A: 1\r\nB: 2" gives two lines, "A: 1\r\n" gives one, and an empty block gives none.
std::vector<std::string_view> SplitHeaderLines(std::string_view block, bool lf_only) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= block.size()) {
    size_t end = lf_only ? block.find('\n', start) : block.find("\r\n", start);
    if (end == std::string_view::npos) {
      if (start < block.size()) lines.push_back(block.substr(start));
      break;
    }
    lines.push_back(block.substr(start, end - start));
    start = end + (lf_only ? 1 : 2);
  }
  return lines;
}

}  // namespace

// An empty value counts as not found, so the next form is tried. For example, "HTTP_X_CUSTOM"
// tries "HTTP_X_CUSTOM", then "X_CUSTOM", then "X-CUSTOM".
std::string LookupHeaderVariable(const THeaderList& headers, std::string_view name) {
  std::string value = HeaderValue(headers, name);
  if (!value.empty()) return value;
  std::string_view bare = name;
  // The prefix is compared ignoring case, so "http_" is removed as well.
  if (bare.size() >= 5 && SameAscii(bare.substr(0, 5), "HTTP_")) bare.remove_prefix(5);
  value = HeaderValue(headers, bare);
  if (!value.empty()) return value;
  std::string dashed(bare);
  for (char& c : dashed) {
    if (c == '_') c = '-';
  }
  return HeaderValue(headers, dashed);
}

// The first match ends the URL: "/cgi/run.PHP/extra" with ".php" finds position 8 and gives
// "/cgi/run.PHP". The rest ("/extra") is not part of the script's name.
std::string ScriptUrl(std::string_view document, std::string_view extension) {
  size_t pos = FindAsciiNoCase(document, extension);
  if (pos == std::string_view::npos) return std::string(document);
  return std::string(document.substr(0, pos + extension.size()));
}

std::string ScriptFilename(std::string_view root, std::string_view document, bool clean_doc) {
  std::string joined(root);
  // With clean_doc the request's folders are dropped: root "/srv/" and "/a/b/x.php" give
  // "/srv/x.php".
  if (clean_doc) {
    joined = AddTrailingBackslash(joined) + ExtractFileName(document);
  } else {
    joined += document;
  }
  return ExpandFileName(joined);
}

std::string UnsafeGatewayPath(std::string_view path) {
  // Control characters are checked over the whole path before any segment is looked at.
  for (char c : path) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return "control character in path";
  }
  size_t start = 0;
  // A segment must equal ".." exactly to be refused, so "..." or "a..b" pass. When no delimiter is
  // left, the last segment runs to the end, and start then moves past the size, which ends the
  // loop.
  while (start <= path.size()) {
    size_t end = path.find(kPathDelim, start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return "parent-folder segment in path";
    start = end + 1;
  }
  return {};
}

EnvironmentList BuildCgiEnvironment(const TIdHTTPRequestInfo& request,
                                    const CgiEnvironmentInput& in) {
  EnvironmentList env;
  env.reserve(64);
  auto add = [&env](const char* name, std::string value) {
    env.emplace_back(name, std::move(value));
  };
  auto header = [&request](std::string_view name) {
    return LookupHeaderVariable(request.RawHeaders, name);
  };

  // The same script URL fills both URL and SCRIPT_NAME.
  const std::string url = ScriptUrl(request.Document, in.extension);
  // A script_filename given by the caller replaces the root + Document join; both branches are
  // made absolute by ExpandFileName.
  const std::string filename =
      in.script_filename.empty()
          ? ScriptFilename(in.document_root, request.Document, in.clean_doc_on_filename)
          : ExpandFileName(in.script_filename);
  // The raw Content-Length header, empty when it is absent; one value serves both CONTENT_LENGTH
  // and HTTP_CONTENT_LENGTH.
  const std::string content_length = HeaderValue(request.RawHeaders, "Content-Length");

  // Every variable below is added even when its value is empty, except PATH_INFO and the two
  // XDEBUG ones, which are added only when they hold text. The PHP block is added only with
  // php_support.
  add("SERVER_SOFTWARE", in.server_software);
  add("HTTP_CONTENT_TYPE", request.ContentType);
  add("CONTENT_TYPE", request.ContentType);
  add("URL", url);
  add("SCRIPT_NAME", url);
  add("SCRIPT_FILENAME", filename);
  if (in.php_support) {
    // The ini folder goes in bare: the value is read as a path, not parsed by a shell.
    add("PHPRC", in.php_ini_path);
    add("REDIRECT_STATUS", "200");
    add("HTTP_REDIRECT_STATUS", "200");
    add("REDIRECT_URL", request.Document);
    add("PHP_SELF", request.Document);
  }
  add("CONTENT_LENGTH", content_length);
  add("HTTP_CONTENT_LENGTH", content_length);
  add("SERVER_NAME", request.Host);
  add("SERVER_PROTOCOL", request.Version);
  add("SERVER_PORT", std::to_string(in.local_port));
  add("GATEWAY_INTERFACE", "CGI/1.1");
  add("REQUEST_METHOD", request.Command);
  add("QUERY_STRING", request.UnparsedParams);
  add("REMOTE_ADDR", request.RemoteIP);
  add("REMOTE_HOST", in.remote_host);
  add("SystemRoot", in.system_root);
  add("COMSPEC", in.comspec);
  add("WINDIR", in.windir);
  add("PATH", in.path);
  if (!in.action.empty()) add("PATH_INFO", in.action);
  add("REQUEST_URI", request.Document);
  add("PATH_TRANSLATED", filename);
  add("HTTP_DATE", header("DATE"));
  add("HTTP_CACHE_CONTROL", header("CACHE_CONTROL"));
  add("HTTP_ACCEPT", header("ACCEPT"));
  add("HTTP_FROM", request.From);
  add("HTTP_HOST", request.Host);
  add("HTTP_IF_MODIFIED_SINCE", header("IF-MODIFIED-SINCE"));
  add("HTTP_REFERER", request.Referer);
  add("HTTP_CONTENT_ENCODING", request.ContentEncoding);
  add("HTTP_CONTENT_VERSION", request.ContentVersion);
  add("HTTP_DERIVED_FROM", header("DERIVED-FROM"));
  add("HTTP_EXPIRES", header("EXPIRES"));
  add("HTTP_TITLE", header("TITLE"));
  add("HTTP_CONNECTION", request.Connection);
  add("HTTP_AUTHORIZATION", header("AUTHORIZATION"));
  add("HTTP_AUTH_USER", request.AuthUsername);
  add("HTTP_USER", request.UserName);
  add("HTTP_AUTH_PASS", request.AuthPassword);
  add("HTTP_PASS", request.Password);
  add("HTTP_ACCEPT_LANGUAGE", request.AcceptLanguage);
  add("HTTP_ACCEPT_ENCODING", request.AcceptEncoding);
  add("HTTP_ACCEPT_CHARSET", request.AcceptCharSet);
  add("HTTP_USER_AGENT", request.UserAgent);
  add("HTTP_COOKIE", header("cookie"));
  add("SERVER_ADDR", in.local_ip);
  add("DOCUMENT_ROOT", in.document_root);
  add("DOC_ROOT", in.document_root);
  add("SERVER_ADMIN", in.server_admin);
  if (!in.xdebug_config.empty()) add("XDEBUG_CONFIG", in.xdebug_config);
  if (!in.xdebug_session_start.empty()) add("XDEBUG_SESSION_START", in.xdebug_session_start);
  return env;
}

// Values are copied as they are, NUL bytes included. An empty list gives a block of one NUL.
std::string EnvironmentBlock(const EnvironmentList& environment) {
  std::string block;
  for (const auto& [name, value] : environment) {
    block += name;
    block += '=';
    block += value;
    block += '\0';
  }
  block += '\0';
  return block;
}

std::vector<std::string> EnvironmentEntries(const EnvironmentList& environment) {
  std::vector<std::string> entries;
  entries.reserve(environment.size());
  for (const auto& [name, value] : environment) {
    std::string_view v = value;
    // Only the text before a value's first NUL is kept, so "a\0B=c" becomes "NAME=a".
    size_t nul = v.find('\0');
    if (nul != std::string_view::npos) v = v.substr(0, nul);
    std::string entry = name;
    entry += '=';
    entry += v;
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool IsServerControlledHeader(std::string_view name) {
  return SameAscii(name, "Content-Length") || SameAscii(name, "Transfer-Encoding") ||
         SameAscii(name, "Connection");
}

CgiOutput ParseCgiOutput(std::string_view output) {
  CgiOutput result;
  // By default the header block ends at the first CR LF CR LF, and the body starts four bytes
  // later.
  size_t crlf = output.find("\r\n\r\n");
  size_t header_end = crlf;
  size_t body_start = crlf == std::string_view::npos ? crlf : crlf + 4;
  bool lf_only = false;
  // Many programs end their lines with LF alone. Such a block is taken as headers only
  // when it comes first and every line of it is a header line, so ordinary text
  // without headers still ends up as the body.
  size_t lf = output.find("\n\n");
  // An LF-only block wins only when it comes before any CR LF CR LF. "Content-Type:
  // text/plain\n\nhi" gives a header block with the body "hi", while "Hello\n\nworld" stays all
  // body.
  if (lf != std::string_view::npos && (crlf == std::string_view::npos || lf < crlf)) {
    std::string_view block = output.substr(0, lf);
    auto lines = SplitHeaderLines(block, true);
    bool all_headers = !lines.empty();
    for (auto line : lines) {
      // A stray CR before the LF is ignored here, so mixed line ends still count as header lines.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!LooksLikeHeaderLine(line)) {
        all_headers = false;
        break;
      }
    }
    if (all_headers) {
      header_end = lf;
      body_start = lf + 2;
      lf_only = true;
    }
  }
  // With no blank line the whole output is the body, has_header_block stays false and status stays
  // 200.
  if (header_end == std::string_view::npos) {
    result.body = std::string(output);
    return result;
  }
  result.has_header_block = true;
  result.body = std::string(output.substr(body_start));
  std::string_view status_value;
  bool has_status = false;
  // Every line is kept in headers, duplicates included. Only the first Content-Type and the first
  // Status set their fields.
  for (std::string_view line : SplitHeaderLines(output.substr(0, header_end), lf_only)) {
    if (lf_only && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    // A line without a colon is kept whole as a name with an empty value.
    if (colon == std::string_view::npos) {
      result.headers.emplace_back(StripControls(line), std::string());
      continue;
    }
    std::string name = StripControls(TrimBlanks(line.substr(0, colon)));
    std::string value = StripControls(TrimBlanks(line.substr(colon + 1)));
    if (SameAscii(name, "Content-Type") && result.content_type.empty()) {
      result.content_type = value;
    } else if (SameAscii(name, "Status") && !has_status) {
      has_status = true;
      // The raw text after the colon is kept and trimmed only when the code is read.
      status_value = line.substr(colon + 1);
    } else if (SameAscii(name, "Location")) {
      result.has_location = true;
    }
    result.headers.emplace_back(std::move(name), std::move(value));
  }
  if (has_status) {
    std::string_view s = TrimBlanks(status_value);
    // Only the first three characters are read: "404 Not Found" gives 404 and "4040" also gives
    // 404. "99" is too short, and "099" gives 99, which is below 100, so status stays 200.
    if (s.size() >= 3 && std::isdigit(static_cast<unsigned char>(s[0])) &&
        std::isdigit(static_cast<unsigned char>(s[1])) &&
        std::isdigit(static_cast<unsigned char>(s[2]))) {
      int code = (s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0');
      if (code >= 100) result.status = code;
    }
  }
  // A Location line always wins: "Status: 301" together with a Location gives 302.
  if (result.has_location) result.status = 302;
  return result;
}

void ApplyCgiOutput(const CgiOutput& output, TIdHTTPResponseInfo& response) {
  // Output without a blank line gets a fixed 200 "text/html" answer and no program headers at all.
  if (!output.has_header_block) {
    response.ContentType = "text/html";
    response.SetResponseNo(200);
  } else {
    // This may be empty when the block had no Content-Type line.
    response.ContentType = output.content_type;
    response.SetResponseNo(output.status);
    for (const auto& [name, value] : output.headers) {
      // RawHeaders receives every line, even lines without a colon and framing headers.
      // CustomHeaders receives only valid names that the server does not control.
      response.RawHeaders.Add(name, value);
      if (!IsHeaderName(name)) continue;
      if (IsServerControlledHeader(name)) continue;
      response.CustomHeaders.Add(name, value);
    }
  }
  response.ContentText = output.body;
  // The length always comes from the body's bytes; a Content-Length sent by the program is never
  // used for it.
  response.ContentLength = static_cast<int64_t>(output.body.size());
}

}  // namespace mw
