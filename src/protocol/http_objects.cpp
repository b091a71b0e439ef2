// The request, response and list objects of the HTTP protocol layer: memory
// streams, header and name=value lists, cookies, the status table and the response
// writer (status line and headers in one write, bodies by sendfile where possible).
#include "protocol/http_objects.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "protocol/compression.h"
#include "protocol/connection.h"
#include "protocol/limits.h"
#include "support/ascii.h"

namespace mw {

// Written by hand: inet_ntop formats through sprintf, a noticeable share of the work
// of a short answer, which needs the peer's address every time.
void AddressText(const sockaddr_in& address, std::string& ip, int& port) {
  const auto* b = reinterpret_cast<const unsigned char*>(&address.sin_addr.s_addr);
  char buf[16];
  char* o = buf;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *o++ = '.';
    const unsigned v = b[i];
    if (v >= 100) *o++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *o++ = static_cast<char>('0' + v / 10 % 10);
    *o++ = static_cast<char>('0' + v % 10);
  }
  ip.assign(buf, o);
  port = ntohs(address.sin_port);
}

void AddressText(const sockaddr_storage& address, std::string& ip, int& port) {
  if (address.ss_family == AF_INET) {
    AddressText(reinterpret_cast<const sockaddr_in&>(address), ip, port);
    return;
  }
  if (address.ss_family != AF_INET6) {
    ip.clear();
    port = 0;
    return;
  }
  const auto& a6 = reinterpret_cast<const sockaddr_in6&>(address);
  if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_port = a6.sin6_port;
    std::memcpy(&a4.sin_addr, a6.sin6_addr.s6_addr + 12, 4);
    AddressText(a4, ip, port);
    return;
  }
  char buf[INET6_ADDRSTRLEN];
  ip = ::inet_ntop(AF_INET6, &a6.sin6_addr, buf, sizeof buf) ? buf : "";
  port = ntohs(a6.sin6_port);
}

void TIdContext::ResolveLocalAddress() {
  if (LocalHandle < 0) return;
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(LocalHandle, reinterpret_cast<sockaddr*>(&a), &len) == 0) AddressText(a, LocalIP, LocalPort);
  LocalHandle = -1;
}
namespace {

// Header names and values never carry CR, LF or NUL: a value holding them could
// otherwise start a header (or a body) of its own.
// Appends text without CR, LF and NUL, which would end or cut a header line.
void AppendHeaderSafe(std::string& out, std::string_view text) {
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) > '\r') continue;  // the common case, one test
    if (c == '\r' || c == '\n' || c == '\0') {
      out.append(text.substr(from, i - from));
      from = i + 1;
    }
  }
  out.append(text.substr(from));
}

// A line with one of our own header names; the value may come from anywhere.
void AddLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  AppendHeaderSafe(out, value);
  out.append("\r\n");
}

// A line whose value this code wrote itself (a number, a date).
void AddOwnLine(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

std::string_view NameOf(std::string_view line) { return line.substr(0, line.find('=')); }

}  // namespace

// ---------------------------------------------------------------------------
// TMemoryStream

int64_t TMemoryStream::Read(char* buffer, int64_t count) {
  int64_t n = std::min<int64_t>(count, Size() - pos_);
  if (n <= 0) return 0;
  std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(n));
  pos_ += n;
  return n;
}

int64_t TMemoryStream::Write(const char* buffer, int64_t count) {
  if (count <= 0) return 0;
  size_t end = static_cast<size_t>(pos_ + count);
  if (end > data_.size()) data_.resize(end);
  std::memcpy(data_.data() + pos_, buffer, static_cast<size_t>(count));
  pos_ += count;
  return count;
}

void TMemoryStream::Seek(int64_t position) { pos_ = std::clamp<int64_t>(position, 0, Size()); }

// ---------------------------------------------------------------------------
// THeaderList

std::string THeaderList::Value(std::string_view name) const {
  for (const auto& item : items)
    if (SameAsciiText(item.first, name)) return item.second;
  return {};
}

bool THeaderList::Has(std::string_view name) const {
  for (const auto& item : items)
    if (SameAsciiText(item.first, name)) return true;
  return false;
}

std::string THeaderList::Text() const {
  std::string out;
  for (const auto& item : items) {
    AppendHeaderSafe(out, item.first);
    out.append(": ");
    AppendHeaderSafe(out, item.second);
    out.append("\r\n");
  }
  return out;
}

// ---------------------------------------------------------------------------
// TNameValueList

int TNameValueList::IndexOfName(std::string_view name) const {
  for (size_t i = 0; i < lines.size(); ++i)
    if (NameOf(lines[i]) == name && lines[i].find('=') != std::string::npos) return static_cast<int>(i);
  return -1;
}

std::string TNameValueList::Value(std::string_view name) const {
  int i = IndexOfName(name);
  if (i < 0) return {};
  const std::string& line = lines[static_cast<size_t>(i)];
  return line.substr(line.find('=') + 1);
}

bool TNameValueList::HasName(std::string_view name) const { return IndexOfName(name) >= 0; }

void TNameValueList::SetValue(std::string_view name, std::string_view value) {
  int i = IndexOfName(name);
  if (value.empty()) {
    if (i >= 0) lines.erase(lines.begin() + i);
    return;
  }
  // The line found is rewritten in place, keeping its storage.
  std::string& line = i >= 0 ? lines[static_cast<size_t>(i)] : lines.emplace_back();
  line.assign(name);
  line += '=';
  line.append(value);
}

std::string TNameValueList::Text() const {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\r\n";
    out += lines[i];
  }
  return out;
}

// ---------------------------------------------------------------------------
// TCookie

std::string TCookie::SetCookieText() const {
  std::string out;
  out.reserve(name.size() + value.size() + path.size() + domain.size() + 48);
  AppendHeaderSafe(out, name);
  out += '=';
  AppendHeaderSafe(out, value);
  if (!path.empty()) {
    out += "; Path=";
    AppendHeaderSafe(out, path);
  }
  if (!domain.empty()) {
    out += "; Domain=";
    AppendHeaderSafe(out, domain);
  }
  if (secure) out += "; Secure";
  if (http_only) out += "; HttpOnly";
  if (!same_site.empty()) {
    out += "; SameSite=";
    AppendHeaderSafe(out, same_site);
  }
  if (expires > 0) {
    double seconds = std::floor((expires - Now()) * 86400.0);
    out += "; Max-Age=" + std::to_string(static_cast<int64_t>(std::max(0.0, seconds)));
    out += "; Expires=" + HttpDateText(expires);
  }
  return out;
}

// ---------------------------------------------------------------------------
// TIdHTTPRequestInfo

std::string TIdHTTPRequestInfo::Param(std::string_view name) const {
  for (const auto& line : Params) {
    size_t eq = line.find('=');
    if (eq != std::string::npos && std::string_view(line).substr(0, eq) == name) return line.substr(eq + 1);
  }
  return {};
}

std::string TIdHTTPRequestInfo::Cookie(std::string_view name, bool* found) const {
  for (const auto& c : Cookies) {
    if (c.first == name) {
      if (found) *found = true;
      return c.second;
    }
  }
  if (found) *found = false;
  return {};
}

// ---------------------------------------------------------------------------
// Status table and response

std::string_view ResponseTextFor(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method not allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Long";
    case 414: return "Request-URI Too Long. 256 Chars max";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway timeout";
    case 505: return "HTTP version not supported";
    default: return "Unknown Response Code";
  }
}

void TIdHTTPResponseInfo::SetResponseNo(int code) {
  response_no_ = code;
  ResponseText = std::string(ResponseTextFor(code));
}

TCookie* TIdHTTPResponseInfo::FindCookie(std::string_view name) {
  for (auto& c : Cookies)
    if (c.name == name) return &c;
  return nullptr;
}

namespace {
std::string DefaultBody(int code, std::string_view reason) {
  return "<HTML><BODY><B>" + std::to_string(code) + " " + std::string(reason) + "</B></BODY></HTML>";
}
}  // namespace

std::string DefaultStatusBody(int code) { return DefaultBody(code, ResponseTextFor(code)); }

void TIdHTTPResponseInfo::SetGeneratedBody(std::string content_type, std::string text) {
  ContentType = std::move(content_type);
  CharSet = "utf-8";
  ContentLength = static_cast<int64_t>(text.size());
  ContentText = std::move(text);
  generated_ = true;
}

void TIdHTTPResponseInfo::PrepareBody() {
  if (!generated_ || ContentStream || ContentText.size() <= kMinCompressedBodySize) return;
  if (!ContentEncoding.empty() || !TransferEncoding.empty()) return;
  if (ContentLength >= 0 && ContentLength != static_cast<int64_t>(ContentText.size())) return;
  // Caches must keep the compressed and the plain answer apart.
  Vary = "Accept-Encoding";
  if (!ClientAcceptsGzip) return;
  std::string packed;
  if (!GzipCompress(ContentText, packed)) return;
  ContentText = std::move(packed);
  ContentLength = static_cast<int64_t>(ContentText.size());
  ContentEncoding = "gzip";
}

std::string TIdHTTPResponseInfo::BuildHeader() {
  if (!AuthRealm.empty()) {
    SetResponseNo(401);
    if (ContentText.empty() && !ContentStream) {
      ContentType = "text/html; charset=utf-8";
      ContentText = DefaultBody(response_no_, ResponseText);
    }
  }
  if (ContentLength < 0 && (TransferEncoding.empty() || SameAsciiText(TransferEncoding, "identity"))) {
    if (!ContentText.empty())
      ContentLength = static_cast<int64_t>(ContentText.size());
    else if (ContentStream)
      ContentLength = ContentStream->Size();
    else
      ContentLength = 0;
  }
  // A body of unknown length ends with the connection: a client reading a kept-alive
  // connection could not tell where it stops.
  if (ContentLength < 0) CloseConnection = true;
  std::string h;
  h.reserve(512);
  h += "HTTP/1.1 ";
  h += std::to_string(response_no_);
  h += ' ';
  AppendHeaderSafe(h, ResponseText);
  h += "\r\n";
  if (CloseConnection)
    AddOwnLine(h, "Connection", "close");
  else
    AddLine(h, "Connection", Connection.empty() ? std::string_view("keep-alive") : std::string_view(Connection));
  if (!ContentVersion.empty()) AddLine(h, "Content-Version", ContentVersion);
  if (!ContentDisposition.empty()) AddLine(h, "Content-Disposition", ContentDisposition);
  if (!ContentEncoding.empty()) AddLine(h, "Content-Encoding", ContentEncoding);
  if (!ContentLanguage.empty()) AddLine(h, "Content-Language", ContentLanguage);
  if (!ContentType.empty()) {
    if (!CharSet.empty() && ContentType.find("charset=") == std::string::npos)
      AddLine(h, "Content-Type", ContentType + "; charset=" + CharSet);
    else
      AddLine(h, "Content-Type", ContentType);
  }
  if (ContentLength >= 0) AddOwnLine(h, "Content-Length", std::to_string(ContentLength));
  if (!CacheControl.empty()) AddLine(h, "Cache-control", CacheControl);
  if (Date > 0) AddOwnLine(h, "Date", HttpDateText(Date));
  if (!ETag.empty()) AddLine(h, "ETag", ETag);
  if (Expires > 0) AddOwnLine(h, "Expires", HttpDateText(Expires));
  if (!Pragma.empty()) AddLine(h, "Pragma", Pragma);
  if (!Vary.empty()) AddLine(h, "Vary", Vary);
  if (!TransferEncoding.empty()) AddLine(h, "Transfer-Encoding", TransferEncoding);
  h += CustomHeaders.Text();
  if (!ContentRange.empty()) AddLine(h, "Content-Range", ContentRange);
  if (!AcceptRanges.empty()) AddLine(h, "Accept-Ranges", AcceptRanges);
  if (LastModifiedUnix > 0)
    AddOwnLine(h, "Last-Modified", HttpDateOfUnix(LastModifiedUnix));
  else if (LastModified > 0)
    AddOwnLine(h, "Last-Modified", HttpDateText(LastModified));
  if (!Server.empty()) AddLine(h, "Server", Server);
  if (!Location.empty()) AddLine(h, "Location", Location);
  if (!AuthRealm.empty()) AddLine(h, "WWW-Authenticate", "Basic realm=\"" + AuthRealm + "\"");
  for (const auto& cookie : Cookies) AddOwnLine(h, "Set-Cookie", cookie.SetCookieText());  // already made safe
  h += "\r\n";
  return h;
}

void TIdHTTPResponseInfo::WriteHeader() {
  if (header_written_) throw std::runtime_error("Header has already been written.");
  PrepareBody();
  std::string header = BuildHeader();
  header_written_ = true;
  header_bytes_ = static_cast<int64_t>(header.size());
  if (context_ && context_->Conn) context_->Conn->Write(header, ContentStream != nullptr && !HeadOnly);
}

void TIdHTTPResponseInfo::WriteContent() {
  ::mw::Connection* conn = context_ ? context_->Conn : nullptr;
  if (!header_written_) {
    // Nothing to send: the short status page, announced with its true length.
    if (ContentText.empty() && !ContentStream) {
      ContentText = DefaultBody(response_no_, ResponseText);
      if (ContentType.empty()) {
        ContentType = "text/html";
        CharSet = "utf-8";
      }
    }
    PrepareBody();
    std::string header = BuildHeader();
    header_written_ = true;
    header_bytes_ = static_cast<int64_t>(header.size());
    if (HeadOnly) {
      // The answer's headers, its length included; the body stays here.
      if (conn) conn->Write(header);
      ContentText.clear();
      return;
    }
    if (!ContentText.empty()) {
      if (conn) conn->Write(header, ContentText);
      ContentText.clear();
      return;
    }
    if (conn) {
      int fd = -1;
      int64_t offset = 0;
      const bool whole_file = ContentStream && ContentStream->SendfileSource(fd, offset);
      // A small file sent whole at once (no pacing) leaves with its header in one
      // write; as the connection's last answer it is held for the end of stream, so
      // that both go out in one segment.
      if (whole_file && ContentLength > 0 && ContentLength <= static_cast<int64_t>(kInlineFileBytes)) {
        const int64_t start = std::max<int64_t>(0, ContentStreamOffset);
        char body[kInlineFileBytes];
        const size_t want = static_cast<size_t>(ContentLength);
        size_t have = 0;
        while (have < want) {
          const ssize_t n = ::pread(fd, body + have, want - have, static_cast<off_t>(start + have));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          have += static_cast<size_t>(n);
        }
        if (have == want) {
          conn->Write(header, std::string_view(body, have), /*more=*/CloseConnection);
          ContentStream->Consumed(static_cast<int64_t>(have));
          return;
        }
      }
      // A larger file as the connection's last answer: its last bytes leave with the
      // end of stream instead of in a segment of their own. Paced or generated bodies
      // are not held: their parts must not wait.
      if (CloseConnection && whole_file) conn->HoldUntilClose();
      conn->Write(header, /*more=*/ContentLength != 0);
    }
  }
  if (HeadOnly) {
    ContentText.clear();
    return;
  }
  if (!ContentText.empty()) {
    if (conn) conn->Write(ContentText);
    ContentText.clear();
    return;
  }
  if (!ContentStream || !conn) return;
  TStream& stream = *ContentStream;
  const int64_t start = std::max<int64_t>(0, ContentStreamOffset);
  stream.Seek(start);
  // The body ends at the length the header announced, also when the file grows
  // meanwhile: bytes past it would belong to no answer. Without an announced length
  // it ends with the stream.
  const int64_t end = ContentLength;
  int fd = -1;
  int64_t offset = 0;
  while (stream.SendfileSource(fd, offset)) {
    int64_t left = (end >= 0 ? start + end : stream.Size()) - offset;
    if (left <= 0) return;
    int64_t sent = conn->SendFile(fd, offset, std::min<int64_t>(left, 1 << 20));
    if (sent <= 0) return;
    stream.Consumed(sent);
  }
  std::vector<char> buf(kCopyBufferSize);
  int64_t written = 0;
  while (end < 0 || written < end) {
    int64_t want = static_cast<int64_t>(buf.size());
    if (end >= 0) want = std::min(want, end - written);
    int64_t n = stream.Read(buf.data(), want);
    if (n <= 0) break;
    conn->Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    written += n;
  }
}

}  // namespace mw
