// Table tests of the pure request parsers: head, framing, chunked bodies, targets,
// parameters, cookies and authorization, including split-point runs.
#include "protocol/request_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mw {
namespace {

// Table tests for the request parsing helpers. ParseWhole gives RequestHeadParser one buffer, and
// ParsePieces gives it a growing prefix of that buffer, so each head is checked both whole and
// split at several byte counts, and the results must agree. Decode does the same for
// ChunkedDecoder and gathers the data views each Feed returns. Further tables cover Content-Length
// values, body framing, Expect, URL decoding, target splitting, parameters, cookies, Basic
// authorization, filling TIdHTTPRequestInfo from a head, and the Host rules.
ParseResult ParseWhole(std::string_view text, RequestHead& head, int max_lines = 1024) {
  RequestHeadParser p(max_lines);
  return p.Parse(text, head);
}

// Feeds a head in pieces cut at `step` bytes (growing buffer, same start).
ParseResult ParsePieces(std::string_view text, size_t step, RequestHead& head) {
  // One parser is fed prefixes that all start at the same byte, so it must keep its place between
  // calls over a buffer that only grows.
  RequestHeadParser p;
  ParseResult r;
  // The prefix grows by step each time, for example 3, 6, 9, and is clamped to the full text on
  // the last call.
  for (size_t n = step; ; n += step) {
    r = p.Parse(text.substr(0, std::min(n, text.size())), head);
    // The loop stops at the first final answer, or once the whole text was offered and the parser
    // still wants more.
    if (!r.need_more() || n >= text.size()) return r;
  }
}

// Each well-formed head must parse the same whether it arrives whole or in pieces of 1, 3 or 7
// bytes. Values lose the blanks around them, continuation lines are joined with one blank, leading
// empty lines are skipped, and the method keeps the case it was sent in.
TEST(RequestHeadParser, AcceptsWellFormedHeads) {
  struct Case {
    const char* description;
    std::string text;
    std::string method, target, version;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Case cases[] = {
      {"CR LF line ends", "GET /a?b=1 HTTP/1.1\r\nHost: x\r\nUser-Agent:  t \r\n\r\n", "GET", "/a?b=1",
       "HTTP/1.1", {{"Host", "x"}, {"User-Agent", "t"}}},
      {"bare LF line ends", "get / HTTP/1.0\nA: 1\n\n", "get", "/", "HTTP/1.0", {{"A", "1"}}},
      {"folded line joined with one blank", "GET / HTTP/1.1\r\nX: a\r\n  b\r\n\tc\r\nY: z\r\n\r\n", "GET", "/",
       "HTTP/1.1", {{"X", "a b c"}, {"Y", "z"}}},
      {"leading empty line skipped", "\r\nPOST /p HTTP/1.1\r\n\r\n", "POST", "/p", "HTTP/1.1", {}},
      {"empty value", "GET * HTTP/1.1\r\nX:\r\n\r\n", "GET", "*", "HTTP/1.1", {{"X", ""}}},
      {"absolute target", "GET http://h:81/x HTTP/1.1\r\n\r\n", "GET", "http://h:81/x", "HTTP/1.1", {}},
  };
  for (const auto& c : cases) {
    for (size_t step : {c.text.size(), size_t{1}, size_t{3}, size_t{7}}) {
      RequestHead head;
      ParseResult r = ParsePieces(c.text, step, head);
      ASSERT_TRUE(r.ok()) << c.description << " step " << step << ": " << r.error_text;
      // Consumed covers the whole head, including the final empty line.
      EXPECT_EQ(r.consumed, c.text.size()) << c.description;
      EXPECT_EQ(head.method, c.method) << c.description;
      EXPECT_EQ(head.target, c.target) << c.description;
      EXPECT_EQ(head.version, c.version) << c.description;
      EXPECT_EQ(head.headers.items, c.headers) << c.description;
    }
  }
}

// Only the head is consumed; the body bytes and the bytes of the next request stay for the caller.
TEST(RequestHeadParser, ReportsOnlyTheHeadAsConsumed) {
  RequestHead head;
  std::string text = "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET";
  ParseResult r = ParseWhole(text, head);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(text.substr(r.consumed), "abcGET");
}

// Most faults give 400, version 2.0 gives 505 and an overlong request line gives 414. Fed byte by
// byte, each case must give the same status as when fed whole.
TEST(RequestHeadParser, RefusesMalformedHeads) {
  struct Case {
    const char* description;
    std::string text;
    int status;
  };
  const std::string long_target(kMaxRequestLineLength, 'a');
  const std::string long_value(kMaxHeaderLineLength, 'v');
  // The cases that hold a NUL pass an explicit length, because constructing from a plain literal
  // would stop at the NUL.
  const Case cases[] = {
      {"request line without a blank", "GET\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"double blank", "GET  / HTTP/1.1\r\n\r\n", 400},
      {"tab in request line", "GET\t/ HTTP/1.1\r\n\r\n", 400},
      {"tab inside target", "GET /a\tb HTTP/1.1\r\n\r\n", 400},
      {"huge version", "GET / HTTP/4294967295.255\r\n\r\n", 400},
      {"version 2", "GET / HTTP/2.0\r\n\r\n", 505},
      {"lower-case protocol name", "GET / http/1.1\r\n\r\n", 400},
      {"relative target", "GET index.html HTTP/1.1\r\n\r\n", 400},
      {"bad method characters", "G(T / HTTP/1.1\r\n\r\n", 400},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", 400},
      {"empty header name", "GET / HTTP/1.1\r\n: x\r\n\r\n", 400},
      {"bare CR inside a header", "GET / HTTP/1.1\r\nA: 1\rB: 2\r\n\r\n", 400},
      {"NUL inside a header", std::string("GET / HTTP/1.1\r\nA: 1\0\r\n\r\n", 24), 400},
      {"NUL inside the request line", std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), 400},
      {"folded first header", "GET / HTTP/1.1\r\n x\r\n\r\n", 400},
      {"request line one byte over the cap", "GET /" + long_target + " HTTP/1.1\r\n\r\n", 414},
      {"header line one byte over the cap", "GET / HTTP/1.1\r\nX: " + long_value + "\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    RequestHead head;
    ParseResult r = ParseWhole(c.text, head);
    ASSERT_TRUE(r.error()) << c.description;
    EXPECT_EQ(r.error_status, c.status) << c.description;
    RequestHead head2;
    // A fresh head is used so that nothing left from the whole-buffer run can affect this one.
    ParseResult r2 = ParsePieces(c.text, 1, head2);
    EXPECT_TRUE(r2.error()) << c.description << " (byte by byte)";
    EXPECT_EQ(r2.error_status, c.status) << c.description << " (byte by byte)";
  }
}

// Limits are exact: a line at the cap passes. They are also early: an endless line or an endless
// header is refused before any line end arrives.
TEST(RequestHeadParser, LimitsAreExactAndEarly) {
  // A request line exactly at the cap is fine.
  std::string target = "/" + std::string(kMaxRequestLineLength - 14, 'a');
  std::string line = "GET " + target + " HTTP/1.1";
  ASSERT_EQ(line.size(), kMaxRequestLineLength);
  RequestHead head;
  EXPECT_TRUE(ParseWhole(line + "\r\n\r\n", head).ok());

  // An endless request line is refused before its end arrives.
  RequestHeadParser p;
  std::string endless = "GET /" + std::string(kMaxRequestLineLength + 10, 'a');
  // No CR LF is present, so the 414 must come from the length alone.
  EXPECT_EQ(p.Parse(endless, head).error_status, 414);

  // Endless header bytes without a line end are refused too.
  RequestHeadParser p2;
  std::string endless_header = "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeaderLineLength + 10, 'v');
  // An endless header line gives 400, not 414, which is kept for the request line.
  EXPECT_EQ(p2.Parse(endless_header, head).error_status, 400);

  // Many short header lines: the block cap and the line count cap.
  std::string many = "GET / HTTP/1.1\r\n";
  while (many.size() <= kMaxHeaderBlockSize) many += "X: 0123456789012345678901234567890123456789\r\n";
  RequestHead h2;
  // A line-count cap of 100000 keeps that cap out of the way, so this 400 comes from the total
  // size of the header block.
  EXPECT_EQ(ParseWhole(many + "\r\n", h2, 100000).error_status, 400);
  std::string counted = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 5; ++i) counted += "X: 1\r\n";
  RequestHead h3, h4;
  // With a cap of 5 header lines, five lines pass and a sixth gives 400.
  EXPECT_TRUE(ParseWhole(counted + "\r\n", h3, 5).ok());
  EXPECT_EQ(ParseWhole(counted + "X: 1\r\n\r\n", h4, 5).error_status, 400);
}

// Bytes that no request line may contain end the parse at once with 400 and kErrorParsingCommand,
// without waiting for a line end. Prefixes that are still valid keep asking for more. High bytes
// are refused in the method but allowed in the target.
TEST(RequestHeadParser, RefusesForeignBytesBeforeTheLineEnds) {
  // Bytes no request line may hold end the request at once, before any line end
  // arrives: a TLS handshake sent to the plain port, binary junk, a control
  // character, a method outside the token set.
  struct Case {
    const char* description;
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      {"TLS ClientHello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), true},
      {"NUL in the method", std::string("GE\0", 3), true},
      {"tab after the method", "GET\t/", true},
      {"control character in the target", "GET /a\x01", true},
      {"DEL in the target", "GET /a\x7f", true},
      {"method outside the token set", "G@T", true},
      {"high byte in the method", "G\xc3\xa9T /", true},
      {"partial request line", "GET /index.html HTTP/1.1", false},
      {"request line up to its CR", "GET /index.html HTTP/1.1\r", false},
      {"high bytes in the target", "GET /\xc3\xa9", false},
      {"after leading empty lines", "\r\n\r\nGET /", false},
      {"method only", "OPTIONS", false},
  };
  for (const Case& c : cases) {
    for (size_t step : {c.text.size(), size_t{1}}) {
      RequestHeadParser p;
      RequestHead head;
      ParseResult r;
      // Each case is fed both whole and byte by byte through growing prefixes, as ParsePieces
      // does.
      for (size_t n = step;; n += step) {
        r = p.Parse(std::string_view(c.text).substr(0, std::min(n, c.text.size())), head);
        if (!r.need_more() || n >= c.text.size()) break;
      }
      if (c.refused) {
        EXPECT_TRUE(r.error()) << c.description << " step " << step;
        EXPECT_EQ(r.error_status, 400) << c.description;
        EXPECT_EQ(r.error_text, kErrorParsingCommand) << c.description;
      } else {
        EXPECT_TRUE(r.need_more()) << c.description << " step " << step;
      }
    }
  }
  // Once the request line is complete, header bytes are judged line by line as before.
  RequestHeadParser p;
  RequestHead head;
  // After the request line, a high byte in a header value is not refused early; the unfinished
  // line just waits for more.
  EXPECT_TRUE(p.Parse("GET / HTTP/1.1\r\nX-Y: \xc3\xa9", head).need_more());
}

TEST(RequestHeadParser, OverlongLineGetsOneAnswerHoweverItArrives) {
  // A request line over the length limit that also holds a foreign byte: the byte
  // decides when it lies within the limit, the length when it lies beyond, whether
  // the line arrives whole, byte by byte or in pieces of any size.
  const size_t limit = kMaxRequestLineLength;
  // Builds a line of the given total length, "GET /" followed by letters, with one byte replaced
  // at index at.
  auto line_with = [](size_t at, char byte, size_t length) {
    std::string line = "GET /" + std::string(length - 5, 'A');
    line[at] = byte;
    return line;
  };
  struct Case {
    const char* description;
    std::string line;
    int status;
  };
  // An early control byte and a high byte in the method decide the outcome, 400, even though the
  // line is also far over the limit.
  std::string found = std::string("\x01\x80") + std::string(8200, 'A') + " / HTTP/1.1";
  const Case cases[] = {
      {"found by fuzzing: control byte first, high byte in the method", found, 400},
      {"control byte in the target", line_with(10, '\x01', limit + 100), 400},
      {"NUL as the last byte within the limit", line_with(limit - 1, '\0', limit + 100), 400},
      {"bare CR within the limit", line_with(100, '\r', limit + 100), 400},
      {"control byte just beyond the limit", line_with(limit, '\x01', limit + 100), 414},
      {"NUL far beyond the limit", line_with(limit + 50, '\0', limit + 100), 414},
      {"bare CR beyond the limit", line_with(limit + 1, '\r', limit + 100), 414},
      {"only too long", line_with(7, 'A', limit + 100), 414},
  };
  for (const Case& c : cases) {
    const std::string text = c.line + "\r\nHost: a\r\n\r\n";
    // Piece sizes around the limit put the foreign byte and the limit on every side of a piece
    // boundary, and the answer must not change.
    for (size_t step : {text.size(), size_t{1}, size_t{2}, size_t{1000}, size_t{4096}, limit - 1,
                        limit, limit + 1, limit + 2}) {
      RequestHead head;
      const ParseResult r = ParsePieces(text, step, head);
      EXPECT_TRUE(r.error()) << c.description << ", pieces of " << step;
      EXPECT_EQ(r.error_status, c.status) << c.description << ", pieces of " << step;
    }
  }
}

// Only decimal digits, with optional blanks around them, are accepted. Leading zeros are fine and
// INT64_MAX is the largest value. One more than that, a sign, hex, trailing text, an inner blank,
// a list or an empty value is refused.
TEST(ContentLength, ValuesAreReadStrictly) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},        {"010", true, 10},   {" 42 ", true, 42},
      {"9223372036854775807", true, INT64_MAX},   {"9223372036854775808", false, 0},
      {"99999999999999999999", false, 0},         {"+5", false, 0},
      {"-1", false, 0},      {"0x10", false, 0},  {"1Z", false, 0},
      {"1 2", false, 0},     {"", false, 0},      {"1, 0", false, 0},
  };
  for (const auto& c : cases) {
    // The output starts at -7 so a value left unwritten would show; it is compared only when
    // parsing succeeds.
    int64_t v = -7;
    EXPECT_EQ(ParseContentLengthValue(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

// Framing is decided from the headers with a body cap of 1000. Chunked beats Content-Length and
// identity is ignored. Any other coding, chunked twice, or a duplicate or malformed length gives
// 400, even two equal lengths. A length over the cap gives 413.
TEST(BodyFraming, DecidesFromHeaders) {
  using K = BodyFraming::Kind;
  struct Case {
    const char* description;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;  // 0 = accepted
    K kind;
    int64_t length;
  };
  const Case cases[] = {
      {"no body headers", {}, 0, K::kNone, 0},
      {"length", {{"Content-Length", "5"}}, 0, K::kLength, 5},
      {"leading zeros", {{"content-length", "010"}}, 0, K::kLength, 10},
      {"chunked any case", {{"Transfer-Encoding", "Chunked"}}, 0, K::kChunked, 0},
      {"chunked wins over length", {{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}}, 0, K::kChunked, 0},
      {"identity is no coding", {{"Transfer-Encoding", "identity"}, {"Content-Length", "2"}}, 0, K::kLength, 2},
      {"gzip refused", {{"Transfer-Encoding", "gzip"}}, 400, K::kNone, 0},
      {"chunked then gzip refused", {{"Transfer-Encoding", "chunked, gzip"}}, 400, K::kNone, 0},
      {"chunked twice refused", {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, 400, K::kNone, 0},
      {"two lengths refused", {{"Content-Length", "1"}, {"Content-Length", "2"}}, 400, K::kNone, 0},
      {"duplicate equal lengths refused", {{"Content-Length", "1"}, {"Content-Length", "1"}}, 400, K::kNone, 0},
      {"length list refused", {{"Content-Length", "1, 0"}}, 400, K::kNone, 0},
      {"signed length refused", {{"Content-Length", "+5"}}, 400, K::kNone, 0},
      {"empty length refused", {{"Content-Length", ""}}, 400, K::kNone, 0},
      {"length over the cap", {{"Content-Length", "1001"}}, 413, K::kNone, 0},
  };
  for (const auto& c : cases) {
    THeaderList h;
    h.items = c.headers;
    BodyFraming f;
    // The second argument, 1000, is the largest body allowed, so "1001" is one byte over it.
    ParseResult r = DecideBodyFraming(h, 1000, f);
    if (c.status) {
      EXPECT_EQ(r.error_status, c.status) << c.description;
    } else {
      ASSERT_TRUE(r.ok()) << c.description;
      EXPECT_EQ(f.kind, c.kind) << c.description;
      EXPECT_EQ(f.length, c.length) << c.description;
    }
  }
}

// An Expect of 100-continue in any case asks for a Continue, any other value is refused, and no
// Expect header needs no action.
TEST(Expectation, ContinueOrRefuse) {
  THeaderList none, cont, other, mixed;
  cont.Add("Expect", "100-Continue");
  other.Add("Expect", "magic");
  EXPECT_EQ(ExpectationFor(none), ExpectAction::kNone);
  EXPECT_EQ(ExpectationFor(cont), ExpectAction::kContinue);
  EXPECT_EQ(ExpectationFor(other), ExpectAction::kRefuse);
}

// Outcome of one Decode run: the final status, the error status, all decoded data joined together,
// and the bytes consumed across every piece.
struct ChunkOutcome {
  ParseStatus status;
  int error_status = 0;
  std::string data;
  size_t consumed = 0;
};

// Feeds input to one decoder in pieces of step bytes, with a body cap of 1000 unless another is
// given.
ChunkOutcome Decode(std::string_view input, size_t step, int64_t cap = 1000) {
  ChunkedDecoder d(cap);
  ChunkOutcome out;
  size_t fed = 0;
  while (true) {
    std::string_view piece = input.substr(fed, std::min(step, input.size() - fed));
    std::vector<std::string_view> data;
    ParseResult r = d.Feed(piece, data);
    // The views are appended right away, before the next piece is fed.
    for (auto v : data) out.data.append(v);
    if (r.ok()) {
      out.status = ParseStatus::kComplete;
      // On completion, consumed is the size of the earlier pieces plus what the last Feed used, so
      // bytes after the body, such as a next request, are left out.
      out.consumed = fed + r.consumed;
      return out;
    }
    if (r.error()) {
      out.status = ParseStatus::kError;
      out.error_status = r.error_status;
      return out;
    }
    fed += piece.size();
    // Once all input is used without a final answer, the decoder is still waiting for more.
    if (fed >= input.size()) {
      out.status = ParseStatus::kNeedMore;
      return out;
    }
  }
}

// Each body must decode the same in pieces of 1, 2 or 5 bytes, and consumption stops after the
// final empty line. For "two chunks", "3\r\nabc\r\n" is 8 bytes, "2\r\nde\r\n" is 7 and the final
// "0\r\n\r\n" is 5, which gives 20 and leaves "GET" unconsumed.
TEST(ChunkedDecoder, DecodesBodies) {
  struct Case {
    const char* description;
    std::string input;
    std::string data;
    size_t consumed;
  };
  const Case cases[] = {
      {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\nGET", "abcde", 20},
      {"extension and upper-case hex", "A;name=val\r\n0123456789\r\n0\r\n\r\n", "0123456789", 29},
      {"blank before extension", "2 ;x\r\nhi\r\n0\r\n\r\n", "hi", 15},
      {"bare LF after size", "2\nhi\r\n0\n\n", "hi", 9},
      {"trailers dropped", "1\r\nz\r\n0\r\nX-T: 1\r\nY: 2\r\n\r\n", "z", 25},
      {"empty body", "0\r\n\r\n", "", 5},
      {"sixteen digits of zero-padded size", "0000000000000001\r\nq\r\n0\r\n\r\n", "q", 26},
  };
  for (const auto& c : cases) {
    for (size_t step : {c.input.size(), size_t{1}, size_t{2}, size_t{5}}) {
      ChunkOutcome o = Decode(c.input, step);
      ASSERT_EQ(o.status, ParseStatus::kComplete) << c.description << " step " << step;
      EXPECT_EQ(o.data, c.data) << c.description;
      EXPECT_EQ(o.consumed, c.consumed) << c.description;
    }
  }
}

// A size must be bare hex, with no sign or blank. Sizes too large to hold, data not followed
// directly by CR LF, a bare CR, or a NUL give 400. A chunk or a running total over the cap of 1000
// gives 413: hex 3e9 is 1001, and two chunks of hex 300, 768 each, add up to 1536.
TEST(ChunkedDecoder, RefusesBadBodies) {
  struct Case {
    const char* description;
    std::string input;
    int status;
  };
  const Case cases[] = {
      {"size Z", "Z\r\n", 400},
      {"leading blank", " 5\r\nabcde\r\n0\r\n\r\n", 400},
      {"plus sign", "+5\r\nabcde\r\n0\r\n\r\n", 400},
      {"underscore", "5_0\r\n", 400},
      {"empty size line", "\r\n", 400},
      {"seventeen f", "fffffffffffffffff\r\n", 400},
      {"sixteen f overflow", "ffffffffffffffff\r\n", 400},
      {"bigger than the cap", "3e9\r\n", 413},
      {"sum bigger than the cap", "300\r\n" + std::string(0x300, 'a') + "\r\n300\r\n", 413},
      {"data not followed by CR LF", "3\r\nabcX\r\n0\r\n\r\n", 400},
      {"data followed by LF only", "3\r\nabc\n0\r\n\r\n", 400},
      {"bare CR in size line", "3\rx\r\nabc\r\n", 400},
      {"NUL in trailer", std::string("0\r\nA: \0\r\n\r\n", 11), 400},
      {"endless size line", "1;" + std::string(kMaxChunkSizeLineLength + 10, 'x'), 400},
  };
  for (const auto& c : cases) {
    for (size_t step : {c.input.size(), size_t{1}}) {
      ChunkOutcome o = Decode(c.input, step);
      ASSERT_EQ(o.status, ParseStatus::kError) << c.description << " step " << step;
      EXPECT_EQ(o.error_status, c.status) << c.description;
    }
  }
}

// Data cut short and an unfinished trailer section both ask for more instead of failing.
TEST(ChunkedDecoder, WaitsForMoreWhenIncomplete) {
  EXPECT_EQ(Decode("5\r\nab", 100).status, ParseStatus::kNeedMore);
  EXPECT_EQ(Decode("0\r\nTrailer: x\r\n", 100).status, ParseStatus::kNeedMore);
}

// Each %XX escape is decoded once and '+' is left alone. %u escapes and decoded bytes come out as
// UTF-8. Invalid or overlong sequences and lone surrogates do not pass through as given, and
// malformed escapes stay literal.
TEST(UrlDecode, DecodesAsDesigned) {
  struct Case {
    const char* description;
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "/a/b.html", "/a/b.html"},
      {"plus stays", "/a+b", "/a+b"},
      {"space escape", "/a%20b", "/a b"},
      {"UTF-8 run", "/%C3%A4%e2%82%ac", "/\xC3\xA4\xE2\x82\xAC"},
      {"percent-u", "/%u00e4%U20AC", "/\xC3\xA4\xE2\x82\xAC"},
      {"surrogate pair", "%uD83D%uDE00", "\xF0\x9F\x98\x80"},
      {"lone surrogate", "%uD83Dx", "\xEF\xBF\xBDx"},
      {"dots decoded once", "/%2e%2e/x", "/../x"},
      {"double encoding stays literal", "/%252e", "/%2e"},
      {"overlong dot never a dot", "/%c0%ae%c0%ae/", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD/"},
      {"lone ff", "/%ff", "/\xEF\xBF\xBD"},
      {"truncated sequence", "%C3x", "\xEF\xBF\xBDx"},
      {"bad escape stays", "/100%/%zz%4", "/100%/%zz%4"},
      {"percent-u too short", "%u12", "%u12"},
      {"NUL decoded", "/a%00b", std::string("/a\0b", 4)},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlDecode(c.in), c.out) << c.description;
}

// The first '?' separates uri from query, and document is the decoded path. For an absolute target
// the host, with port and without user info, is taken out, and the path becomes "/" when none is
// given. Relative targets, and absolute targets without a host, fail.
TEST(SplitTarget, SplitsForms) {
  struct Case {
    const char* description;
    std::string target;
    bool ok;
    std::string uri, query, document, host;
  };
  const Case cases[] = {
      {"origin form", "/a%20b/c.html?x=1&y=%20", true, "/a%20b/c.html", "x=1&y=%20", "/a b/c.html", ""},
      {"first question mark splits", "/a?b?c", true, "/a", "b?c", "/a", ""},
      {"asterisk", "*", true, "*", "", "*", ""},
      {"absolute form", "http://Example.org:8080/p/q?z", true, "http://Example.org:8080/p/q", "z", "/p/q",
       "Example.org:8080"},
      {"absolute without path", "HTTPS://h", true, "HTTPS://h", "", "/", "h"},
      {"user info dropped", "http://u:p@h/x", true, "http://u:p@h/x", "", "/x", "h"},
      {"relative refused", "a/b", false, "", "", "", ""},
      {"absolute without host refused", "http:///x", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    TargetParts p;
    ASSERT_EQ(SplitTarget(c.target, p), c.ok) << c.description;
    if (!c.ok) continue;
    EXPECT_EQ(p.uri, c.uri) << c.description;
    EXPECT_EQ(p.query, c.query) << c.description;
    EXPECT_EQ(p.document, c.document) << c.description;
    EXPECT_EQ(p.host, c.host) << c.description;
  }
}

TEST(Params, DecodeAndJoin) {
  StringList params;
  // '+' becomes a blank before %-decoding, so an escaped %2B remains a plus; the empty item
  // between two '&' is kept.
  DecodeParams("a=1+2&b=%41%2B&&c", params);
  EXPECT_EQ(params, (StringList{"a=1 2", "b=A+", "", "c"}));
  params.clear();
  // A trailing '&' adds no empty entry.
  DecodeParams("x=1&", params);
  EXPECT_EQ(params, (StringList{"x=1"}));
  params.clear();
  DecodeParams("", params);
  EXPECT_TRUE(params.empty());

  // CountParams counts exactly the lines DecodeParams adds.
  for (const char* text : {"", "a", "a=1+2&b=%41%2B&&c", "x=1&", "&", "&&", "&a", "a&&&"}) {
    StringList decoded;
    DecodeParams(text, decoded);
    EXPECT_EQ(CountParams(text), decoded.size()) << text;
  }

  // The two parts are joined with '&' only when both are non-empty.
  EXPECT_EQ(BuildUnparsedParams("a=1", "b=2"), "a=1&b=2");
  EXPECT_EQ(BuildUnparsedParams("", "b=2"), "b=2");
  EXPECT_EQ(BuildUnparsedParams("a=1", ""), "a=1");

  // The media type is compared without regard to case, and parameters after ';' are ignored.
  EXPECT_TRUE(IsFormUrlEncoded("application/x-www-form-urlencoded"));
  EXPECT_TRUE(IsFormUrlEncoded("Application/X-WWW-Form-UrlEncoded; charset=UTF-8"));
  EXPECT_FALSE(IsFormUrlEncoded("multipart/form-data; boundary=x"));
  EXPECT_FALSE(IsFormUrlEncoded(""));
}

// Items are split on ';', blanks around each are trimmed, and surrounding quotes are removed. A
// name without '=' gets an empty value. Empty items and items with an empty name are skipped. A
// later call appends to the list, keeping duplicate names.
TEST(Cookies, SplitIntoPairs) {
  std::vector<std::pair<std::string, std::string>> cookies;
  ParseCookieHeader(" IDHTTPSESSIONID=abc; x=\"q v\" ;;flag; =skip; e=", cookies);
  ParseCookieHeader("IDHTTPSESSIONID=def", cookies);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"IDHTTPSESSIONID", "abc"}, {"x", "q v"}, {"flag", ""}, {"e", ""}, {"IDHTTPSESSIONID", "def"}};
  EXPECT_EQ(cookies, expected);
}

// Only Basic is accepted, with the scheme in any case and the encoded text with or without
// padding. The password is everything after the first colon, or empty when there is no colon. Any
// other scheme fails with a fixed message and leaves AuthExists false.
TEST(Authorization, BasicOnly) {
  struct Case {
    const char* description;
    const char* header;  // nullptr = no header
    bool ok, exists;
    std::string user, pass;
  };
  const Case cases[] = {
      {"no header", nullptr, true, false, "", ""},
      {"basic", "Basic dXNlcjpwYTpzcw==", true, true, "user", "pa:ss"},
      {"scheme any case", "bAsIc dXNlcjpwYTpzcw", true, true, "user", "pa:ss"},
      {"no colon", "Basic dXNlcg==", true, true, "user", ""},
      {"other scheme", "Bearer abc", false, false, "", ""},
  };
  for (const auto& c : cases) {
    TIdHTTPRequestInfo req;
    if (c.header) req.RawHeaders.Add("Authorization", c.header);
    ParseResult r = DecodeAuthorization(req);
    EXPECT_EQ(r.ok(), c.ok) << c.description;
    if (!c.ok) {
      EXPECT_EQ(r.error_text, "Unsupported authorization scheme.") << c.description;
    }
    EXPECT_EQ(req.AuthExists, c.exists) << c.description;
    EXPECT_EQ(req.AuthUsername, c.user) << c.description;
    EXPECT_EQ(req.AuthPassword, c.pass) << c.description;
  }
}

TEST(ApplyRequestHead, FillsTheRequestObject) {
  RequestHead head;
  std::string text =
      "post /dir/a%20b.php?q=1+2 HTTP/1.1\r\n"
      "Host: example.org:8080\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 7\r\nUser-Agent: UA\r\nReferer: r\r\nAccept-Language: fi\r\n"
      "Accept: */*\r\nFrom: f\r\nRange: bytes=0-1\r\nAccept-Encoding: gzip\r\n"
      "Accept-Charset: utf-8\r\nContent-Version: 2\r\nConnection: close\r\n"
      "Content-Encoding: ce\r\nCookie: a=1; b=2\r\nCookie: c=3\r\n\r\n";
  ASSERT_TRUE(ParseWhole(text, head).ok());
  TIdHTTPRequestInfo req;
  ApplyRequestHead(std::move(head), req);
  // RawHTTPCommand keeps the line as it was sent, while Command is upper-cased.
  EXPECT_EQ(req.RawHTTPCommand, "post /dir/a%20b.php?q=1+2 HTTP/1.1");
  EXPECT_EQ(req.Command, "POST");
  EXPECT_EQ(req.CommandType, THTTPCommandType::POST);
  EXPECT_EQ(req.Version, "HTTP/1.1");
  EXPECT_EQ(req.VersionMajor, 1);
  EXPECT_EQ(req.VersionMinor, 1);
  EXPECT_EQ(req.URI, "/dir/a%20b.php");
  EXPECT_EQ(req.QueryParams, "q=1+2");
  // URI keeps its escapes and QueryParams keeps its '+', while Document is decoded.
  EXPECT_EQ(req.Document, "/dir/a b.php");
  EXPECT_EQ(req.Host, "example.org:8080");
  EXPECT_EQ(req.ContentLength, 7);
  EXPECT_EQ(req.UserAgent, "UA");
  EXPECT_EQ(req.Referer, "r");
  EXPECT_EQ(req.AcceptLanguage, "fi");
  EXPECT_EQ(req.Accept, "*/*");
  EXPECT_EQ(req.From, "f");
  EXPECT_EQ(req.Range, "bytes=0-1");
  EXPECT_EQ(req.AcceptEncoding, "gzip");
  EXPECT_EQ(req.AcceptCharSet, "utf-8");
  EXPECT_EQ(req.ContentVersion, "2");
  EXPECT_EQ(req.Connection, "close");
  EXPECT_EQ(req.ContentEncoding, "ce");
  EXPECT_EQ(req.Cookies.size(), 3u);
  EXPECT_EQ(req.Cookie("c"), "3");
  // Both Cookie headers add to Cookies, three pairs in all, and RawHeaders keeps all 16 header
  // lines.
  EXPECT_EQ(req.RawHeaders.items.size(), 16u);

  const struct {
    const char* method;
    THTTPCommandType type;
  } methods[] = {{"HEAD", THTTPCommandType::HEAD},       {"get", THTTPCommandType::GET},
                 {"DELETE", THTTPCommandType::DELETE},   {"Put", THTTPCommandType::PUT},
                 {"TRACE", THTTPCommandType::TRACE},     {"OPTIONS", THTTPCommandType::OPTIONS},
                 {"PATCH", THTTPCommandType::UNKNOWN},   {"UNKNOWN", THTTPCommandType::UNKNOWN}};
  // Method names map without regard to case; PATCH has no type of its own and maps to UNKNOWN.
  for (const auto& m : methods) EXPECT_EQ(CommandTypeOf(m.method), m.type) << m.method;
}

// HTTP/1.1 needs one non-empty Host unless the target is absolute. HTTP/1.0 may leave Host out,
// but two Host headers fail even under 1.0.
TEST(CheckRequestHeaders, HostRules) {
  struct Case {
    const char* description;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"1.1 with host", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"1.1 without host", "GET / HTTP/1.1\r\n\r\n", false},
      {"1.1 with empty host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", false},
      {"1.1 absolute target", "GET http://h/ HTTP/1.1\r\n\r\n", true},
      {"1.0 without host", "GET / HTTP/1.0\r\n\r\n", true},
      {"two hosts", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    RequestHead head;
    ASSERT_TRUE(ParseWhole(c.text, head).ok()) << c.description;
    TIdHTTPRequestInfo req;
    ApplyRequestHead(std::move(head), req);
    ParseResult r = CheckRequestHeaders(req);
    EXPECT_EQ(r.ok(), c.ok) << c.description;
    if (!c.ok) {
      EXPECT_EQ(r.error_status, 400) << c.description;
    }
  }
}

}  // namespace
}  // namespace mw
