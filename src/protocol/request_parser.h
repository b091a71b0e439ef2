// Pure parsers of the HTTP/1.x request: the request head (request line and header
// block), the body framing decision, the incremental chunked decoder, target and
// parameter decoding, cookies and Basic authorization. Bytes in, structures out; no
// I/O, threads or logging. Each incremental parser answers complete (with the bytes
// it consumed), need more, or an error carrying the status to answer with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/http_objects.h"
#include "protocol/limits.h"
#include "support/strings.h"

namespace mw {

enum class ParseStatus { kComplete, kNeedMore, kError };

struct ParseResult {
  ParseStatus status = ParseStatus::kNeedMore;
  size_t consumed = 0;     // bytes used, when complete
  int error_status = 0;    // HTTP status to answer with, when an error
  std::string error_text;  // what was wrong; some errors send it as the answer's text

  static ParseResult Complete(size_t consumed) { return {ParseStatus::kComplete, consumed, 0, {}}; }
  static ParseResult NeedMore() { return {}; }
  static ParseResult Error(int status, std::string text) {
    return {ParseStatus::kError, 0, status, std::move(text)};
  }
  bool ok() const { return status == ParseStatus::kComplete; }
  bool need_more() const { return status == ParseStatus::kNeedMore; }
  bool error() const { return status == ParseStatus::kError; }
};

// The text of every malformed request line (answered 400, 414 or 505).
inline constexpr std::string_view kErrorParsingCommand = "Error in parsing command.";
// The text of an Authorization header with a scheme other than Basic.
inline constexpr std::string_view kUnsupportedAuthScheme = "Unsupported authorization scheme.";

// The request line and header block as received.
struct RequestHead {
  std::string request_line;  // exactly as read, without its line end
  std::string method;        // as written (not upper-cased)
  std::string target;
  std::string version;       // "HTTP/1.1"
  int version_major = -1, version_minor = -1;
  THeaderList headers;       // folded lines joined by one blank
};

// Incremental reader of a request head. Give it the bytes received so far for this
// request, growing from call to call (the same start each time); it remembers how
// far it has looked, so feeding a head byte by byte costs linear time.
//   - Bare LF is accepted as a line end; a CR not followed by LF, a NUL, a header
//     name with a blank before the ":" or outside the token characters: 400.
//   - Request line over kMaxRequestLineLength: 414; a header line over
//     kMaxHeaderLineLength, a head over kMaxHeaderBlockSize or more header lines than
//     the given count: 400.
//   - A request line must be method, blank, target, blank, "HTTP/" major "." minor;
//     anything else is 400 (major other than 1: 505), with kErrorParsingCommand.
//     A control character, or a method character outside the token set, is refused
//     as soon as it arrives, before the line end.
class RequestHeadParser {
 public:
  explicit RequestHeadParser(int max_header_lines = kDefaultMaximumHeaderLineCount)
      : max_header_lines_(max_header_lines) {}
  // On completion `consumed` is the length of the head including its empty line.
  ParseResult Parse(std::string_view buffer, RequestHead& head);
  void Reset();

 private:
  ParseResult ParseLine(std::string_view line, RequestHead& head);
  ParseResult CheckPartialRequestLine(std::string_view buffer);
  int max_header_lines_;
  size_t pos_ = 0;  // start of the first line not yet taken
  size_t checked_ = 0;  // end of the partial request line bytes already checked
  bool method_ended_ = false;  // the partial request line has its first blank
  bool in_headers_ = false;
  int leading_empty_lines_ = 0;
  int header_lines_ = 0;
};

// Parses a request line into `head` (method, target, version); error as above.
ParseResult ParseRequestLine(std::string_view line, RequestHead& head);

// How the request body is delimited.
struct BodyFraming {
  enum class Kind { kNone, kLength, kChunked };
  Kind kind = Kind::kNone;
  int64_t length = 0;  // for kLength
};

// Reads a Content-Length value: optional blanks around one or more decimal digits
// ("010" is 10). Signs, hexadecimal, lists, inner blanks, empty text and values
// beyond 63 bits are refused (false).
bool ParseContentLengthValue(std::string_view text, int64_t& out);

// Decides the framing from the headers. Transfer-Encoding (any case; several lines
// joined) of exactly "chunked" frames the body by chunks, whatever Content-Length
// says; "identity" counts as absent; any other coding: 400. More than one
// Content-Length line or an invalid value: 400. A length above max_body: 413.
ParseResult DecideBodyFraming(const THeaderList& headers, int64_t max_body, BodyFraming& out);

// What an "Expect" header asks for: nothing, the 100-continue interim answer, or an
// expectation this server cannot meet (417).
enum class ExpectAction { kNone, kContinue, kRefuse };
ExpectAction ExpectationFor(const THeaderList& headers);

// Header checks before the body: more than one Host line: 400; an HTTP/1.1 (or later)
// request without a host (header empty and no absolute target): 400.
ParseResult CheckRequestHeaders(const TIdHTTPRequestInfo& request);

// Incremental decoder of a chunked body. Feed it the bytes that follow the head, in
// pieces of any size; the decoded data comes back as views into the input. Bad or
// overflowing sizes, chunk data not followed by CR LF, bare CR or NUL in size and
// trailer lines: 400; a decoded total above max_body: 413 (checked at the size line,
// before any data of that chunk). Trailer lines are read and dropped. On completion
// `consumed` is the number of bytes of this call's input used.
class ChunkedDecoder {
 public:
  explicit ChunkedDecoder(int64_t max_body = kDefaultMaxRequestBodySize) : max_body_(max_body) {}
  ParseResult Feed(std::string_view input, std::vector<std::string_view>& data);
  int64_t total() const { return total_; }
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State { kSize, kData, kDataCr, kDataLf, kTrailer, kDone };
  ParseResult TakeSizeLine(std::string_view line);
  State state_ = State::kSize;
  std::string line_;  // the size or trailer line read so far
  int64_t remaining_ = 0;
  int64_t total_ = 0;
  size_t trailer_bytes_ = 0;
  int64_t max_body_;
};

// URL decoding: runs of "%" escapes form bytes decoded as UTF-8 (each invalid byte
// becomes U+FFFD, so overlong forms never yield "." or "/"); "%u"/"%U" and four
// hexadecimal digits give that character (a surrogate pair of two such escapes one
// character, a lone surrogate U+FFFD); "%" without valid digits and every other
// character stay unchanged ("+" included). "%00" gives a NUL byte: callers that
// build paths must refuse it.
std::string UrlDecode(std::string_view text);

// The parts of a request target.
struct TargetParts {
  std::string uri;       // target without the query
  std::string query;     // text after the first "?", still encoded
  std::string document;  // decoded path ("*" for "*")
  std::string host;      // host[:port] of an absolute target, else empty
};
// Splits a target. Origin form ("/..."), absolute form ("http://" or "https://",
// any case) and "*" are valid; anything else is false.
bool SplitTarget(std::string_view target, TargetParts& out);

// Splits at every "&", replaces "+" by a blank, URL-decodes, one line per piece
// (an empty text gives no line; a final "&" adds none).
void DecodeParams(std::string_view text, StringList& params);
// The number of lines DecodeParams would add for `text`, without decoding it.
size_t CountParams(std::string_view text);
// FormParams, then "&", then QueryParams, each only when non-empty.
std::string BuildUnparsedParams(std::string_view form_params, std::string_view query_params);
// True when the media type (before any ";") is application/x-www-form-urlencoded.
bool IsFormUrlEncoded(std::string_view content_type);

// Splits one Cookie header value at ";" into (name, value) pairs; blanks around
// pieces are dropped and one pair of double quotes around a value is removed.
void ParseCookieHeader(std::string_view value,
                       std::vector<std::pair<std::string, std::string>>& cookies);

// Fills AuthExists/AuthUsername/AuthPassword from the Authorization header: Basic
// (any case) is Base64 "user:password"; any other scheme is an error with
// kUnsupportedAuthScheme (status 400). No header: nothing happens.
ParseResult DecodeAuthorization(TIdHTTPRequestInfo& request);

// Whether a request with this method (upper-case) may carry a body: false for GET,
// HEAD, OPTIONS, TRACE, DELETE and CONNECT, whose bodies have no meaning; true for
// every other method (POST, PUT, PATCH, unknown ones).
bool MethodCarriesBody(std::string_view method);

// Index of a method word in the method table, ignoring case (UNKNOWN when absent).
THTTPCommandType CommandTypeOf(std::string_view method);

// Moves a parsed head into the request object: RawHTTPCommand, Command
// (upper-cased), CommandType, Version with its numbers, RawHeaders, the named header
// fields, ContentLength (-1 unless one valid Content-Length line), URI, QueryParams,
// Document, Host (the header, else the host of an absolute target) and Cookies.
void ApplyRequestHead(RequestHead&& head, TIdHTTPRequestInfo& request);

}  // namespace mw
