// The request, response, session and connection objects that the HTTP protocol layer
// fills for every request and hands to the program's request handler.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/datetime.h"
#include "support/strings.h"

namespace mw {

class TIdHTTPServer;
class Connection;

// A seekable byte stream: request bodies (memory, or a temporary file for large ones)
// and response bodies (files, memory).
class TStream {
 public:
  virtual ~TStream() = default;
  // Reads up to `count` bytes at the current position; returns bytes read (0 at end).
  virtual int64_t Read(char* buffer, int64_t count) = 0;
  // Writes at the current position; returns bytes written.
  virtual int64_t Write(const char* buffer, int64_t count) = 0;
  virtual int64_t Size() const = 0;
  virtual int64_t Position() const = 0;
  virtual void Seek(int64_t position) = 0;
  // Zero-copy sending: a stream backed by a plain file may answer its descriptor and
  // current offset; the writer then sends with sendfile() and reports the bytes it
  // moved through Consumed() (which advances the position and does the stream's own
  // bookkeeping). Streams that must see every read (throttling) answer false.
  virtual bool SendfileSource(int& fd, int64_t& offset) {
    (void)fd;
    (void)offset;
    return false;
  }
  virtual void Consumed(int64_t bytes) { (void)bytes; }
};

class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string data) : data_(std::move(data)) {}
  int64_t Read(char* buffer, int64_t count) override;
  int64_t Write(const char* buffer, int64_t count) override;
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  int64_t Position() const override { return pos_; }
  void Seek(int64_t position) override;
  const std::string& Data() const { return data_; }
  std::string& MutableData() { return data_; }

 private:
  std::string data_;
  int64_t pos_ = 0;
};

// Name/value header lines in the order received (folded lines joined).
class THeaderList {
 public:
  std::vector<std::pair<std::string, std::string>> items;
  // First value whose name equals `name` ignoring ASCII case; "" when none.
  std::string Value(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Add(std::string name, std::string value) { items.emplace_back(std::move(name), std::move(value)); }
  // Every line as "Name: value" followed by CR LF.
  std::string Text() const;
  bool empty() const { return items.empty(); }
};

// A list of "name=value" lines (session content, request parameters).
class TNameValueList {
 public:
  StringList lines;
  // Value of the first line whose name (text before the first "=") equals `name`
  // exactly; "" when none.
  std::string Value(std::string_view name) const;
  bool HasName(std::string_view name) const;
  int IndexOfName(std::string_view name) const;
  // Sets the value of the first such line, appending one when missing; an empty
  // value removes the line.
  void SetValue(std::string_view name, std::string_view value);
  // Lines joined by CR LF (no final line end).
  std::string Text() const;
};

struct TCookie {
  std::string name, value, path, domain;
  bool secure = false, http_only = false;
  TDateTime expires = 0;  // local date-time; 0 = no expiry (session cookie)
  std::string same_site = {};  // "Lax", "Strict", "None"; empty = no attribute
  // "name=value; Path=...; Domain=...; Secure; HttpOnly; SameSite=...; Max-Age=...;
  // Expires=..."
  std::string SetCookieText() const;
};

// A browser session (see session.h for the list that owns them).
class TIdHTTPSession {
 public:
  std::string SessionID;
  std::string RemoteHost;
  TDateTime LastTimeStamp = 0;
  std::mutex Lock;          // the program holds it around every use of Content
  TNameValueList Content;   // "username", "password", ...
  // Monotonic milliseconds of the last use; staleness is measured on it so that a
  // change of the wall clock neither ends nor prolongs sessions.
  int64_t LastTouchMs = 0;
  // A logged-in member's session, as last told to the session list (SetMember); the
  // list changes it under its own lock.
  std::atomic<bool> Member{false};
};
using SessionPtr = std::shared_ptr<TIdHTTPSession>;

// Facts about the connection a request came on.
// The dotted text and the port of an IPv4 socket address.
void AddressText(const sockaddr_in& address, std::string& ip, int& port);
// The text and port of an IPv4 or IPv6 socket address: an IPv4-mapped IPv6 address
// (a client of a dual-stack socket) as plain dotted IPv4, other IPv6 addresses in
// their usual compressed form ("::1", "2001:db8::7"). Other families give "".
void AddressText(const sockaddr_storage& address, std::string& ip, int& port);

struct TIdContext {
  std::string PeerIP;
  int PeerPort = 0;
  // The local end. A listener on every local address leaves these empty and sets
  // LocalHandle; ResolveLocalAddress() asks the socket the first time they are
  // needed (only the gateways need them, and most requests never reach one).
  std::string LocalIP;
  int LocalPort = 0;
  int LocalHandle = -1;
  void ResolveLocalAddress();
  bool IsTls = false;
  TIdHTTPServer* Server = nullptr;   // the listener (ServerSoftware, sessions)
  Connection* Conn = nullptr;        // raw writes (sendfile, abortive close)
};

// Method table; the index is CommandType.
enum class THTTPCommandType { UNKNOWN = 0, HEAD, GET, POST, DELETE, PUT, TRACE, OPTIONS };

struct TIdHTTPRequestInfo {
  std::string RawHTTPCommand;
  std::string Command;
  THTTPCommandType CommandType = THTTPCommandType::UNKNOWN;
  std::string Version;
  int VersionMajor = -1, VersionMinor = -1;
  std::string URI;
  std::string Document;
  std::string QueryParams;
  std::string FormParams;
  std::string UnparsedParams;
  StringList Params;  // decoded "name=value" lines
  THeaderList RawHeaders;
  std::string Host;
  std::string RemoteIP;
  std::string Connection, ContentType, ContentEncoding, TransferEncoding, UserAgent, Referer,
      AcceptLanguage, Accept, From, Range, AcceptEncoding, AcceptCharSet, ContentVersion;
  int64_t ContentLength = -1;
  std::vector<std::pair<std::string, std::string>> Cookies;
  bool AuthExists = false;
  std::string AuthUsername, AuthPassword;
  std::string UserName, Password;      // filled by the request pipeline
  std::string MemberName;  // the member logged in for this request (pipeline); "" for others
  std::unique_ptr<TStream> PostStream;  // the body; none for form posts and bodiless requests
  SessionPtr Session;

  // Value of the first parameter line named `name` ("" when none).
  std::string Param(std::string_view name) const;
  // Value of the first cookie named `name` exactly; found tells whether it exists.
  std::string Cookie(std::string_view name, bool* found = nullptr) const;
};

// Generated bodies up to this size are sent as they are: compressing them saves
// less than it costs.
inline constexpr size_t kMinCompressedBodySize = 1024;

// Reason phrase of a status code ("Unknown Response Code" for unlisted codes).
std::string_view ResponseTextFor(int code);
// The short page of a status: "<HTML><BODY><B>" code reason "</B></BODY></HTML>".
std::string DefaultStatusBody(int code);

class TIdHTTPResponseInfo {
 public:
  explicit TIdHTTPResponseInfo(TIdContext* context = nullptr) : context_(context) {}

  int ResponseNo() const { return response_no_; }
  // Also sets ResponseText from the status table.
  void SetResponseNo(int code);
  std::string ResponseText = "OK";
  std::string ContentType;
  std::string CharSet;
  int64_t ContentLength = -1;
  std::string ContentText;
  std::unique_ptr<TStream> ContentStream;
  TDateTime LastModified = 0, Date = 0, Expires = 0;
  // The same moment as LastModified in Unix seconds, when known exactly (a file's
  // time, the clock): the header is then written from it, since a local time in the
  // hour repeated at the end of daylight saving time names two moments.
  std::time_t LastModifiedUnix = 0;
  std::string Location, Server, CacheControl, Pragma, ETag, ContentDisposition,
      ContentEncoding, ContentLanguage, ContentVersion, TransferEncoding, AcceptRanges,
      ContentRange;
  // "Vary": set by the writer on a body it may compress ("Accept-Encoding").
  std::string Vary;
  // First byte of ContentStream that is sent (a byte range); ContentLength bytes
  // follow from there.
  int64_t ContentStreamOffset = 0;
  THeaderList CustomHeaders;
  THeaderList RawHeaders;  // read by the template engine; empty unless placed there
  std::vector<TCookie> Cookies;
  bool CloseConnection = true;
  std::string Connection;  // "close" / "keep-alive"
  std::string AuthRealm;
  bool HeaderHasBeenWritten() const { return header_written_; }
  SessionPtr Session;

  // Facts of the request the answer is written for, set by the protocol layer:
  // a HEAD request gets the status line and headers of the answer (its length
  // included) but never a body; a client that accepts gzip gets generated bodies
  // compressed.
  bool HeadOnly = false;
  bool ClientAcceptsGzip = false;

  // A body the server built itself (a listing, a status page, a page from the tag
  // processor): sent with "; charset=utf-8" after its type and, when larger than
  // kMinCompressedBodySize, gzip-compressed for clients that accept it. Sets
  // ContentType, CharSet, ContentText and ContentLength.
  void SetGeneratedBody(std::string content_type, std::string text);
  bool GeneratedBody() const { return generated_; }
  // Bytes of the status line and headers once written (0 before).
  int64_t HeaderBytes() const { return header_bytes_; }

  // Writes the status line and headers; throws std::runtime_error("Header has already
  // been written.") when called twice.
  void WriteHeader();
  // Writes the header when needed, then ContentText, else ContentStream from its
  // start, else the "<HTML><BODY><B>code reason</B></BODY></HTML>" line; clears
  // ContentText afterwards.
  void WriteContent();
  // Adds a cookie (replacing none).
  void AddCookie(TCookie cookie) { Cookies.push_back(std::move(cookie)); }
  // The cookie named `name`, or nullptr.
  TCookie* FindCookie(std::string_view name);
  // Builds the header block exactly as WriteHeader sends it (for tests and writers).
  std::string BuildHeader();

  TIdContext* Context() const { return context_; }

 private:
  // Compresses a generated body when the client accepts it (once, before the header).
  void PrepareBody();
  TIdContext* context_;
  int response_no_ = 200;
  bool header_written_ = false;
  bool generated_ = false;
  int64_t header_bytes_ = 0;
};

}  // namespace mw
