// Pure HTTP/1.x request parsing: head, framing, chunked bodies, targets, parameters,
// cookies and Basic authorization.
#include "protocol/request_parser.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "support/ascii.h"

namespace mw {
namespace {

// Bound for decimal and hexadecimal sizes, so Content-Length and chunk totals never overflow
// int64.
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

bool IsTchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // OR-ing 0x20 folds ASCII upper case onto lower case so one range test covers both; bytes such
  // as '@' or '[' land on '`' or '{', outside a..z.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also matches the string's terminating NUL, so a 0 byte must be rejected separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsTchar(c)) return false;
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Callers test for a negative result to stop at the first non-hex byte.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr uint32_t kReplacementChar = 0xFFFD;

// Appends bytes decoded as UTF-8: valid sequences as they are, every byte that does
// not start a valid (shortest-form, non-surrogate) sequence as U+FFFD.
void AppendUtf8Sanitized(std::string& out, std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0, min = 0;
    // 0xC0, 0xC1 and bytes above 0xF4 can only start overlong or out-of-range sequences; len stays
    // 0 and the byte is replaced.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07, min = 0x10000;
    }
    // A sequence cut off by the end of the bytes is invalid as a whole.
    bool valid = len > 0 && i + len <= bytes.size();
    for (size_t k = 1; valid && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms fail the min check: E0 80 80 decodes to 0, below 0x800, so it is rejected.
    if (valid && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    if (valid) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      AppendUtf8(out, kReplacementChar);
      // Only the lead byte is replaced; each following continuation byte is then seen as an
      // invalid lead, so a truncated E2 82 at the end yields two U+FFFD.
      ++i;
    }
  }
}

// Reads "%uXXXX" at text[i]; returns the code unit or -1.
int32_t PercentU(std::string_view text, size_t i) {
  // Needs six bytes: "%u" or "%U" and four hex digits, giving a unit from 0 to 0xFFFF.
  if (i + 6 > text.size() || text[i] != '%' || (text[i + 1] != 'u' && text[i + 1] != 'U'))
    return -1;
  int32_t v = 0;
  for (size_t k = 2; k < 6; ++k) {
    int h = HexValue(text[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Reads "%XX" at text[i]; returns the byte or -1.
int PercentByte(std::string_view text, size_t i) {
  // A "%" with fewer than two following bytes, or a non-hex digit, is no escape and returns -1.
  if (i + 3 > text.size() || text[i] != '%') return -1;
  int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
  if (hi < 0 || lo < 0) return -1;
  return hi * 16 + lo;
}

// Origin form ("/..."), absolute form with a host ("http://h...", "https://h...") or "*".
bool IsValidTargetForm(std::string_view target) {
  // Expects a non-empty target; ParseRequestLine checks emptiness first.
  if (target == "*" || target.front() == '/') return true;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (StartsWithAsciiNoCase(target, scheme)) {
      std::string_view rest = target.substr(scheme.size());
      std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
      size_t at = authority.rfind('@');
      if (at != std::string_view::npos) authority.remove_prefix(at + 1);
      return !authority.empty();
    }
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Request line and head

ParseResult ParseRequestLine(std::string_view line, RequestHead& head) {
  auto fail = [](int status) { return ParseResult::Error(status, std::string(kErrorParsingCommand)); };
  // The target lies between the first and last space; "GET /a b HTTP/1.1" makes " " part of the
  // target, which the byte check below then refuses.
  size_t first = line.find(' ');
  size_t last = line.rfind(' ');
  // A single space (first == last) leaves no room for both target and version.
  if (first == std::string_view::npos || first == last) return fail(400);
  std::string_view method = line.substr(0, first);
  std::string_view target = line.substr(first + 1, last - first - 1);
  std::string_view version = line.substr(last + 1);
  if (!IsToken(method) || target.empty()) return fail(400);
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7F) return fail(400);
  if (!IsValidTargetForm(target)) return fail(400);
  // "HTTP/" major "." minor, each one to three digits.
  if (version.size() < 8 || version.substr(0, 5) != "HTTP/") return fail(400);
  std::string_view numbers = version.substr(5);
  size_t dot = numbers.find('.');
  if (dot == std::string_view::npos) return fail(400);
  auto read_number = [](std::string_view s, int& out) {
    // At most three digits keeps the number at or below 999, so int cannot overflow.
    if (s.empty() || s.size() > 3) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  int major = 0, minor = 0;
  if (!read_number(numbers.substr(0, dot), major) || !read_number(numbers.substr(dot + 1), minor))
    return fail(400);
  // A well-formed version with another major, such as "HTTP/2.0", is answered 505 rather than 400;
  // "HTTP/1.10" is accepted with minor 10.
  if (major != 1) return fail(505);
  // The head is written only once every check has passed, so a refused line leaves it unchanged.
  head.request_line.assign(line);
  head.method.assign(method);
  head.target.assign(target);
  head.version.assign(version);
  head.version_major = major;
  head.version_minor = minor;
  return ParseResult::Complete(line.size());
}

namespace {

// Whether line[from, to) holds a byte no request line may hold: a control byte (a CR
// only as the last byte of the line so far), DEL, or anything but a token character
// before the first blank. `method_ended` carries the first blank across calls.
bool HasForeignRequestLineByte(std::string_view line, size_t from, size_t to, bool& method_ended) {
  for (size_t i = from; i < to; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == ' ') {
      method_ended = true;
      continue;
    }
    if (c == '\r') {
      // A CR is tolerated only as the very last byte of the line seen so far, where its LF may
      // still follow.
      if (i + 1 < line.size()) return true;
      continue;
    }
    // Before the first blank only token characters may appear; after it any byte from 0x21 up
    // except DEL passes, bytes above 0x7F included.
    if (c < 0x20 || c == 0x7F || (!method_ended && !IsTchar(c))) return true;
  }
  return false;
}

}  // namespace

// Clears every position and counter so the next request head on the connection is read from
// scratch; the header-line limit is kept.
void RequestHeadParser::Reset() {
  pos_ = 0;
  checked_ = 0;
  method_ended_ = false;
  in_headers_ = false;
  leading_empty_lines_ = 0;
  header_lines_ = 0;
}

ParseResult RequestHeadParser::ParseLine(std::string_view line, RequestHead& head) {
  // A CR is only allowed as the last byte (part of CR LF); NUL never.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // A 9000-byte request line with a NUL at byte 100 is answered 400; the same line free of foreign
  // bytes is answered 414.
  if (!in_headers_ && line.size() > kMaxRequestLineLength) {
    // Judged as if the line had arrived in pieces: a foreign byte within the length
    // limit is seen before the line is known to be too long.
    bool method_ended = false;
    if (HasForeignRequestLineByte(line, 0, kMaxRequestLineLength, method_ended))
      return ParseResult::Error(400, std::string(kErrorParsingCommand));
    return ParseResult::Error(414, std::string(kErrorParsingCommand));
  }
  // After one trailing CR was removed, any CR left is bare.
  if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos)
    return ParseResult::Error(400, "Bare CR or NUL in the request head.");
  if (!in_headers_) {
    if (line.empty()) {
      // The ninth empty line in front of a request line exceeds kMaxLeadingEmptyLines (8) and is
      // refused.
      if (++leading_empty_lines_ > kMaxLeadingEmptyLines)
        return ParseResult::Error(400, std::string(kErrorParsingCommand));
      return ParseResult::NeedMore();
    }
    ParseResult r = ParseRequestLine(line, head);
    if (r.error()) return r;
    in_headers_ = true;
    return ParseResult::NeedMore();
  }
  if (line.size() > kMaxHeaderLineLength) return ParseResult::Error(400, "Header line too long.");
  // The empty line ends the head; Parse replaces this 0 by the head's full length.
  if (line.empty()) return ParseResult::Complete(0);
  // Counted before the folding test, so continuation lines count against the limit too.
  if (++header_lines_ > max_header_lines_) return ParseResult::Error(400, "Too many header lines.");
  if (IsBlank(line.front())) {
    // Obsolete line folding: the line continues the previous value.
    if (head.headers.items.empty()) return ParseResult::Error(400, "Folded line without a header.");
    // A continuation is joined to the previous value with one space; a blank-only continuation
    // adds nothing.
    std::string_view more = TrimBlanks(line);
    std::string& value = head.headers.items.back().second;
    if (!more.empty()) {
      if (!value.empty()) value += ' ';
      value.append(more);
    }
    return ParseResult::NeedMore();
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)))
    return ParseResult::Error(400, "Malformed header line.");
  // The name keeps its case as sent; the value is trimmed of blanks and may be empty.
  head.headers.Add(std::string(line.substr(0, colon)), std::string(TrimBlanks(line.substr(colon + 1))));
  return ParseResult::NeedMore();
}

// Bytes that can never belong to a request line end it at once: a client speaking
// another protocol (a TLS handshake sent to the plain port) or sending binary junk
// is answered now instead of holding the connection until the read time-out. Only
// the bytes added since the last call are looked at, and only the first
// kMaxRequestLineLength bytes of the line: what lies beyond makes the line too long
// whatever it holds, so the answer never depends on how the bytes arrive. A CR at
// the end of the bytes so far may still be followed by its LF and is looked at again.
ParseResult RequestHeadParser::CheckPartialRequestLine(std::string_view buffer) {
  const std::string_view line = buffer.substr(pos_);
  // checked_ is absolute in the buffer while from is relative to the line start; bytes already
  // looked at are not scanned again.
  const size_t from = std::max(pos_, checked_) - pos_;
  const size_t to = std::min(line.size(), kMaxRequestLineLength);
  if (from < to && HasForeignRequestLineByte(line, from, to, method_ended_))
    return ParseResult::Error(400, std::string(kErrorParsingCommand));
  checked_ = pos_ + to;
  // A trailing CR is left unchecked, so the next call looks at it again and refuses it if anything
  // but LF follows.
  if (to > 0 && to == line.size() && line[to - 1] == '\r') --checked_;
  // The extra byte leaves room for the CR of a line exactly kMaxRequestLineLength long whose LF
  // has not arrived yet.
  if (line.size() > kMaxRequestLineLength + 1)
    return ParseResult::Error(414, std::string(kErrorParsingCommand));
  return ParseResult::NeedMore();
}

// The buffer must hold every byte since the start of the head, as pos_ indexes into it; each call
// resumes at pos_ with the grown buffer.
ParseResult RequestHeadParser::Parse(std::string_view buffer, RequestHead& head) {
  while (true) {
    // pos_ may equal the buffer size after a complete line, where find would have nothing to
    // search.
    size_t lf = pos_ < buffer.size() ? buffer.find('\n', pos_) : std::string_view::npos;
    if (lf == std::string_view::npos) {
      // No complete line yet: refuse early when the partial line or the head is
      // already too long, so a client streaming endless bytes is cut off.
      size_t partial = buffer.size() - pos_;
      if (!in_headers_) return CheckPartialRequestLine(buffer);
      if (partial > kMaxHeaderLineLength + 1)
        return ParseResult::Error(400, "Header line too long.");
      if (buffer.size() > kMaxHeaderBlockSize) return ParseResult::Error(400, "Request head too large.");
      return ParseResult::NeedMore();
    }
    // lf + 1 counts every head byte up to and including this LF.
    if (lf + 1 > kMaxHeaderBlockSize) return ParseResult::Error(400, "Request head too large.");
    std::string_view line = buffer.substr(pos_, lf - pos_);
    pos_ = lf + 1;
    // The foreign-byte scan of a partial line starts over for each new line.
    method_ended_ = false;
    ParseResult r = ParseLine(line, head);
    if (r.error()) return r;
    // The result is the head length including the blank line: "GET / HTTP/1.1\r\n\r\n" completes
    // with 18.
    if (r.ok()) return ParseResult::Complete(pos_);
  }
}

// ---------------------------------------------------------------------------
// Framing

bool ParseContentLengthValue(std::string_view text, int64_t& out) {
  text = TrimBlanks(text);
  if (text.empty()) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    // Checks before multiplying: with v above (max - d) / 10, v * 10 + d would pass int64 max.
    if (v > (kInt64Max - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

ParseResult DecideBodyFraming(const THeaderList& headers, int64_t max_body, BodyFraming& out) {
  out = BodyFraming{};
  std::string te;
  bool has_te = false;
  int cl_lines = 0;
  std::string_view cl_value;
  for (const auto& [name, value] : headers.items) {
    if (SameAsciiText(name, "Transfer-Encoding")) {
      // Several Transfer-Encoding lines are read as one comma list.
      if (has_te) te += ',';
      te += value;
      has_te = true;
    } else if (SameAsciiText(name, "Content-Length")) {
      ++cl_lines;
      cl_value = value;
    }
  }
  // Transfer-Encoding decides before Content-Length is looked at: a single "chunked" is returned
  // even with Content-Length lines present.
  if (has_te) {
    // Codings listed: only a single "chunked" (or a plain "identity") is served.
    std::vector<std::string_view> codings;
    std::string_view rest = te;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view item = TrimBlanks(rest.substr(0, comma));
      if (!item.empty()) codings.push_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    // "chunked" alone is served; "gzip, chunked" or a list of nothing but commas is refused; a
    // lone "identity" falls through to Content-Length.
    if (codings.size() == 1 && SameAsciiText(codings[0], "chunked")) {
      out.kind = BodyFraming::Kind::kChunked;
      return ParseResult::Complete(0);
    }
    if (!(codings.size() == 1 && SameAsciiText(codings[0], "identity")))
      return ParseResult::Error(400, "Unsupported transfer encoding.");
  }
  // Without Content-Length the framing stays as BodyFraming{} left it.
  if (cl_lines == 0) return ParseResult::Complete(0);
  if (cl_lines > 1) return ParseResult::Error(400, "Repeated Content-Length.");
  int64_t length = 0;
  if (!ParseContentLengthValue(cl_value, length)) return ParseResult::Error(400, "Invalid Content-Length.");
  // A declared length of 0 is a valid kLength body of no bytes.
  if (length > max_body) return ParseResult::Error(413, "Request body too large.");
  out.kind = BodyFraming::Kind::kLength;
  out.length = length;
  return ParseResult::Complete(0);
}

ExpectAction ExpectationFor(const THeaderList& headers) {
  ExpectAction action = ExpectAction::kNone;
  for (const auto& [name, value] : headers.items) {
    // Expect lines that are blank are skipped.
    if (!SameAsciiText(name, "Expect") || TrimBlanks(value).empty()) continue;
    // A value without "100-continue" (any ASCII case, anywhere in it) refuses at once;
    // "100-continue, foo" still counts as continue.
    if (FindAsciiNoCase(value, "100-continue") == std::string_view::npos) return ExpectAction::kRefuse;
    action = ExpectAction::kContinue;
  }
  return action;
}

ParseResult CheckRequestHeaders(const TIdHTTPRequestInfo& request) {
  int host_lines = 0;
  for (const auto& item : request.RawHeaders.items)
    if (SameAsciiText(item.first, "Host")) ++host_lines;
  if (host_lines > 1) return ParseResult::Error(400, "Repeated Host header.");
  // HTTP/1.1 and later need a host; request.Host comes from the Host header or from an
  // absolute-form target.
  bool http11 = request.VersionMajor > 1 || (request.VersionMajor == 1 && request.VersionMinor >= 1);
  if (http11 && request.Host.empty()) return ParseResult::Error(400, "Host header missing.");
  return ParseResult::Complete(0);
}

// ---------------------------------------------------------------------------
// Chunked bodies

ParseResult ChunkedDecoder::TakeSizeLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos)
    return ParseResult::Error(400, "Bad chunk size line.");
  size_t digits = 0;
  uint64_t size = 0;
  // The 17th digit fails before it is added, so 16 digits fill 64 bits at most and size * 16 never
  // wraps.
  while (digits < line.size() && HexValue(line[digits]) >= 0) {
    if (digits == kMaxChunkSizeDigits) return ParseResult::Error(400, "Chunk size too long.");
    size = size * 16 + static_cast<uint64_t>(HexValue(line[digits]));
    ++digits;
  }
  if (digits == 0) return ParseResult::Error(400, "Bad chunk size.");
  std::string_view rest = line.substr(digits);
  while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
  // After the digits only blanks may follow, or a ";" that starts extensions, which are ignored.
  if (!rest.empty() && rest.front() != ';') return ParseResult::Error(400, "Bad chunk size.");
  // Sixteen digits can exceed int64: "8000000000000000" is refused here.
  if (size > static_cast<uint64_t>(kInt64Max)) return ParseResult::Error(400, "Chunk size overflows.");
  int64_t n = static_cast<int64_t>(size);
  // Subtracting from the cap instead of adding to total_ keeps the test itself from overflowing.
  if (n > max_body_ - total_) return ParseResult::Error(413, "Request body too large.");
  total_ += n;
  remaining_ = n;
  // A zero-size chunk ends the data; the trailer section follows.
  state_ = n == 0 ? State::kTrailer : State::kData;
  return ParseResult::NeedMore();
}

// The data views point into input, so the caller must use them before dropping or changing input.
ParseResult ChunkedDecoder::Feed(std::string_view input, std::vector<std::string_view>& data) {
  size_t i = 0;
  while (i < input.size()) {
    switch (state_) {
      case State::kSize:
      case State::kTrailer: {
        size_t lf = input.find('\n', i);
        size_t end = lf == std::string_view::npos ? input.size() : lf;
        size_t cap = state_ == State::kSize ? kMaxChunkSizeLineLength : kMaxChunkTrailerSize;
        // line_ keeps a partial line across calls; the extra byte allows for the CR before LF.
        if (line_.size() + (end - i) > cap + 1) return ParseResult::Error(400, "Chunk line too long.");
        if (state_ == State::kTrailer) {
          // Trailer bytes are summed over every trailer line, LFs and the final empty line
          // included.
          trailer_bytes_ += end - i + (lf == std::string_view::npos ? 0 : 1);
          if (trailer_bytes_ > kMaxChunkTrailerSize) return ParseResult::Error(400, "Trailer too large.");
        }
        line_.append(input.substr(i, end - i));
        // The partial line is already copied into line_, so the caller may drop this input.
        if (lf == std::string_view::npos) return ParseResult::NeedMore();
        i = lf + 1;
        std::string line = std::move(line_);
        line_.clear();
        if (state_ == State::kSize) {
          ParseResult r = TakeSizeLine(line);
          if (r.error()) return r;
        } else {
          std::string_view l = line;
          if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
          if (l.find('\r') != std::string_view::npos || l.find('\0') != std::string_view::npos)
            return ParseResult::Error(400, "Bad trailer line.");
          if (l.empty()) {
            state_ = State::kDone;
            // i points just past the LF of the empty line; bytes beyond it belong to the next
            // request.
            return ParseResult::Complete(i);
          }
        }
        break;
      }
      case State::kData: {
        // One piece per call at most for each chunk: a chunk split across reads yields one view
        // from each input.
        size_t n = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(input.size() - i)));
        data.push_back(input.substr(i, n));
        i += n;
        remaining_ -= static_cast<int64_t>(n);
        if (remaining_ == 0) state_ = State::kDataCr;
        break;
      }
      case State::kDataCr:
        // Exactly CR then LF must follow the data; a bare LF is refused.
        if (input[i++] != '\r') return ParseResult::Error(400, "Chunk data not followed by CR LF.");
        state_ = State::kDataLf;
        break;
      case State::kDataLf:
        if (input[i++] != '\n') return ParseResult::Error(400, "Chunk data not followed by CR LF.");
        state_ = State::kSize;
        break;
      case State::kDone:
        // Once done, further input is not consumed.
        return ParseResult::Complete(i);
    }
  }
  if (state_ == State::kDone) return ParseResult::Complete(i);
  return ParseResult::NeedMore();
}

// ---------------------------------------------------------------------------
// Targets and parameters

std::string UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Consecutive %XX bytes are sanitized together, so "%C3%A9" decodes to "é" while a lone "%FF"
  // becomes U+FFFD.
  std::string run;  // bytes of the current run of %XX escapes
  size_t i = 0;
  auto flush_run = [&] {
    if (!run.empty()) {
      AppendUtf8Sanitized(out, run);
      run.clear();
    }
  };
  while (i < text.size()) {
    if (text[i] == '%') {
      int32_t unit = PercentU(text, i);
      if (unit >= 0) {
        flush_run();
        i += 6;
        uint32_t cp = static_cast<uint32_t>(unit);
        // A high surrogate joins a following low one: "%uD83D%uDE00" gives 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          int32_t low = PercentU(text, i);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
            i += 6;
          } else {
            // An unpaired high surrogate becomes U+FFFD, and the next unit is decoded on its own.
            cp = kReplacementChar;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cp = kReplacementChar;
        }
        AppendUtf8(out, cp);
        continue;
      }
      int b = PercentByte(text, i);
      if (b >= 0) {
        run += static_cast<char>(b);
        i += 3;
        continue;
      }
    }
    // A "%" that starts no escape is copied as it stands, so "%zz" stays "%zz"; "+" is left alone
    // here.
    flush_run();
    out += text[i++];
  }
  flush_run();
  return out;
}

bool SplitTarget(std::string_view target, TargetParts& out) {
  out = TargetParts{};
  if (target == "*") {
    out.uri.assign(1, '*');
    out.document.assign(1, '*');
    return true;
  }
  size_t q = target.find('?');
  std::string_view before = target.substr(0, q);
  // The query is everything after the first "?", kept undecoded.
  if (q != std::string_view::npos) out.query.assign(target.substr(q + 1));
  out.uri.assign(before);
  std::string_view path = before;
  if (StartsWithAsciiNoCase(before, "http://") || StartsWithAsciiNoCase(before, "https://")) {
    // The prefix check above guarantees "//" is the scheme's own.
    std::string_view rest = before.substr(before.find("//") + 2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);  // the query was cut off already
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty()) return false;
    out.host.assign(authority);
    path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  } else if (before.empty() || before.front() != '/') {
    return false;
  }
  // uri keeps the raw path; document is its decoded form.
  out.document = UrlDecode(path);
  return true;
}

void DecodeParams(std::string_view text, StringList& params) {
  size_t i = 0;
  while (i < text.size()) {
    size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) amp = text.size();
    std::string piece(text.substr(i, amp - i));
    // "+" becomes a space before decoding, so "%2B" still yields "+".
    for (char& c : piece)
      if (c == '+') c = ' ';
    // Empty pieces are kept: "a&&b" adds three lines, the middle one empty; a trailing "&" adds
    // none.
    params.push_back(UrlDecode(piece));
    i = amp + 1;
  }
}

// Splits exactly as DecodeParams does, so the count equals the lines it would add: "a&&b" gives 3,
// "" gives 0.
size_t CountParams(std::string_view text) {
  size_t count = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t amp = text.find('&', i);
    ++count;
    if (amp == std::string_view::npos) break;
    i = amp + 1;
  }
  return count;
}

std::string BuildUnparsedParams(std::string_view form_params, std::string_view query_params) {
  std::string out(form_params);
  // The "&" joins only when both sides hold something; form parameters come first.
  if (!form_params.empty() && !query_params.empty()) out += '&';
  out.append(query_params);
  return out;
}

bool IsFormUrlEncoded(std::string_view content_type) {
  // Media type parameters after ";" such as a charset are ignored, and the type is compared in any
  // ASCII case.
  return SameAsciiText(TrimBlanks(content_type.substr(0, content_type.find(';'))),
                      "application/x-www-form-urlencoded");
}

void ParseCookieHeader(std::string_view value,
                       std::vector<std::pair<std::string, std::string>>& cookies) {
  while (!value.empty()) {
    size_t semi = value.find(';');
    std::string_view piece = TrimBlanks(value.substr(0, semi));
    value = semi == std::string_view::npos ? std::string_view() : value.substr(semi + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view name = TrimBlanks(piece.substr(0, eq));
    std::string_view val = eq == std::string_view::npos ? std::string_view() : TrimBlanks(piece.substr(eq + 1));
    // One pair of surrounding double quotes is stripped from the value.
    if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
    // A piece without "=" becomes a cookie with an empty value; a piece with an empty name is
    // dropped.
    if (name.empty()) continue;
    cookies.emplace_back(std::string(name), std::string(val));
  }
}

ParseResult DecodeAuthorization(TIdHTTPRequestInfo& request) {
  if (!request.RawHeaders.Has("Authorization")) return ParseResult::Complete(0);
  const std::string header = request.RawHeaders.Value("Authorization");
  std::string_view value = TrimBlanks(header);
  size_t blank = value.find_first_of(" \t");
  std::string_view scheme = value.substr(0, blank);
  // Any scheme other than Basic, in any ASCII case, is answered 400.
  if (!SameAsciiText(scheme, "Basic")) return ParseResult::Error(400, std::string(kUnsupportedAuthScheme));
  // A header of only "Basic" decodes an empty credential.
  std::string_view encoded = blank == std::string_view::npos ? std::string_view() : TrimBlanks(value.substr(blank));
  std::string decoded = Base64DecodeText(encoded);
  // Splitting at the first colon lets the password hold colons; without a colon the whole text is
  // the user name and the password is empty.
  size_t colon = decoded.find(':');
  request.AuthExists = true;
  request.AuthUsername = decoded.substr(0, colon);
  request.AuthPassword = colon == std::string::npos ? std::string() : decoded.substr(colon + 1);
  return ParseResult::Complete(0);
}

bool MethodCarriesBody(std::string_view method) {
  // Compared exactly, so lower-case or unknown methods are taken to carry a body.
  for (std::string_view bodiless : {"GET", "HEAD", "OPTIONS", "TRACE", "DELETE", "CONNECT"})
    if (method == bodiless) return false;
  return true;
}

THTTPCommandType CommandTypeOf(std::string_view method) {
  static constexpr std::string_view kMethods[] = {"UNKNOWN", "HEAD",  "GET",   "POST",
                                                  "DELETE",  "PUT",   "TRACE", "OPTIONS"};
  // The index is cast to the enum, so the array order must follow THTTPCommandType's numbering;
  // index 0 is never matched by name.
  for (size_t i = 1; i < std::size(kMethods); ++i)
    if (SameAsciiText(method, kMethods[i])) return static_cast<THTTPCommandType>(i);
  return THTTPCommandType::UNKNOWN;
}

void ApplyRequestHead(RequestHead&& head, TIdHTTPRequestInfo& request) {
  request.RawHTTPCommand = std::move(head.request_line);
  request.Command = std::move(head.method);
  // "get" becomes "GET"; RawHTTPCommand keeps the method as sent.
  for (char& c : request.Command) c = AsciiUpper(c);
  request.CommandType = CommandTypeOf(request.Command);
  request.Version = std::move(head.version);
  request.VersionMajor = head.version_major;
  request.VersionMinor = head.version_minor;
  request.RawHeaders = std::move(head.headers);
  // One walk over the header lines: each field takes the first line with its name
  // (ignoring ASCII case), Content-Length counts its lines, cookies come from all.
  struct Field {
    std::string_view name;
    std::string* target;
  };
  std::string host;
  const Field fields[] = {
      {"Connection", &request.Connection},         {"Content-Type", &request.ContentType},
      {"Content-Encoding", &request.ContentEncoding}, {"Transfer-Encoding", &request.TransferEncoding},
      {"User-Agent", &request.UserAgent},          {"Referer", &request.Referer},
      {"Accept-Language", &request.AcceptLanguage}, {"Accept", &request.Accept},
      {"From", &request.From},                     {"Range", &request.Range},
      {"Accept-Encoding", &request.AcceptEncoding}, {"Accept-Charset", &request.AcceptCharSet},
      {"Content-Version", &request.ContentVersion}, {"Host", &host},
  };
  // Clearing first leaves fields whose header is absent empty even on a reused request.
  for (const Field& f : fields) f.target->clear();
  // One bit per entry of fields: the first line with a name wins and later ones are skipped.
  uint32_t taken = 0;
  int cl_lines = 0;
  const std::string* content_length = nullptr;
  request.Cookies.clear();
  for (const auto& [name, value] : request.RawHeaders.items) {
    if (SameAsciiText(name, "Content-Length")) {
      // Only the first Content-Length is kept; with a second line ContentLength stays -1.
      if (cl_lines++ == 0) content_length = &value;
      continue;
    }
    if (SameAsciiText(name, "Cookie")) {
      ParseCookieHeader(value, request.Cookies);
      continue;
    }
    for (size_t i = 0; i < std::size(fields); ++i) {
      if ((taken >> i & 1u) == 0 && SameAsciiText(name, fields[i].name)) {
        *fields[i].target = value;
        taken |= 1u << i;
        break;
      }
    }
  }
  // -1 stands for no length: absent, repeated or unreadable.
  request.ContentLength = -1;
  int64_t length = 0;
  if (cl_lines == 1 && ParseContentLengthValue(*content_length, length)) request.ContentLength = length;
  TargetParts parts;
  // The target already passed IsValidTargetForm in ParseRequestLine, which accepts the same forms
  // SplitTarget does.
  SplitTarget(head.target, parts);
  request.URI = std::move(parts.uri);
  request.QueryParams = std::move(parts.query);
  request.Document = std::move(parts.document);
  // A Host header wins over the authority of an absolute-form target.
  request.Host = host.empty() ? std::move(parts.host) : std::move(host);
}

}  // namespace mw
