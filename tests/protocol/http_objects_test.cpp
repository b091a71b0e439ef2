// Tests of the request/response objects: lists, streams, cookies, the status table
// and the response writer (header text and order, body framing, sendfile).
#include "protocol/http_objects.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zlib.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include "protocol/connection.h"
#include "protocol/file_stream.h"

namespace mw {
namespace {

// Tests the HTTP request and response value types and the response writer. Small tests fix the
// status table, address text, header and name/value lists, memory and temporary-file streams, and
// Set-Cookie text. BuildHeader tests fix header order, defaults, lengths, and the removal of CR
// and LF from values. Writer tests run TIdHTTPResponseInfo against a Connection over a socket pair
// through Capture, which returns every byte the other end received. Each expectation can therefore
// compare the exact bytes sent for text, stream, file and default bodies, HEAD, gzip, ranges and
// announced-length cut-offs.
TEST(StatusTable, ReasonPhrases) {
  const std::pair<int, const char*> cases[] = {
      {100, "Continue"}, {200, "OK"}, {203, "Non-authoritative Information"}, {302, "Moved Temporarily"},
      {405, "Method not allowed"}, {413, "Request Entity Too Long"}, {416, "Requested Range Not Satisfiable"},
      {414, "Request-URI Too Long. 256 Chars max"}, {504, "Gateway timeout"},
      {505, "HTTP version not supported"}, {418, "Unknown Response Code"}, {0, "Unknown Response Code"}};
  // Codes missing from the table, both 418 and 0 here, fall back to one catch-all phrase.
  for (const auto& [code, text] : cases) EXPECT_EQ(ResponseTextFor(code), text) << code;
  TIdHTTPResponseInfo r;
  // A new response starts at 200 with "OK". SetResponseNo also replaces ResponseText from the
  // table, so the number and the text stay in step.
  EXPECT_EQ(r.ResponseNo(), 200);
  EXPECT_EQ(r.ResponseText, "OK");
  r.SetResponseNo(404);
  EXPECT_EQ(r.ResponseText, "Not Found");
}

TEST(Addresses, DottedTextAndPortAsInetNtop) {
  // Each address makes a round trip: inet_pton fills sin_addr, and AddressText must give back the
  // same dotted text and the port converted out of network byte order.
  for (const char* text : {"0.0.0.0", "127.0.0.1", "10.20.3.255", "192.168.100.9", "255.255.255.255"}) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8443);
    ASSERT_EQ(inet_pton(AF_INET, text, &a.sin_addr), 1);
    std::string ip;
    int port = 0;
    AddressText(a, ip, port);
    EXPECT_EQ(ip, text);
    EXPECT_EQ(port, 8443);
  }
}

TEST(Lists, HeaderAndNameValueLists) {
  THeaderList h;
  h.Add("Content-Type", "a");
  h.Add("content-type", "b");
  // THeaderList keeps duplicates in the order they were added and compares names without regard to
  // case, so Value returns the first match, "a", not the later "b".
  EXPECT_EQ(h.Value("CONTENT-TYPE"), "a");
  EXPECT_TRUE(h.Has("content-TYPE"));
  EXPECT_FALSE(h.Has("Host"));
  // Text writes every entry with its name spelled as it was added, each line ending in CR LF.
  EXPECT_EQ(h.Text(), "Content-Type: a\r\ncontent-type: b\r\n");

  TNameValueList l;
  l.SetValue("username", "bob");
  l.SetValue("password", "x=y");
  // Setting a name that already exists replaces its value in place, so username stays first in the
  // text.
  l.SetValue("username", "amy");
  // Entries are joined by CR LF with no trailing one, and a value keeps every '=' after the first.
  EXPECT_EQ(l.Text(), "username=amy\r\npassword=x=y");
  EXPECT_EQ(l.Value("password"), "x=y");
  // Unlike THeaderList, names here are matched with case, so "Username" finds nothing and gives an
  // empty string.
  EXPECT_EQ(l.Value("Username"), "");
  EXPECT_EQ(l.IndexOfName("password"), 1);
  // Setting an empty value removes the name instead of storing "username=".
  l.SetValue("username", "");
  EXPECT_FALSE(l.HasName("username"));
  EXPECT_EQ(l.Text(), "password=x=y");
}

TEST(Streams, MemoryAndTemporaryFile) {
  TMemoryStream m;
  EXPECT_EQ(m.Write("hello", 5), 5);
  m.Seek(1);
  // A write at position 1 overwrites two bytes in place and does not insert them, so the length
  // stays 5.
  EXPECT_EQ(m.Write("EL", 2), 2);
  m.Seek(0);
  char buf[16] = {};
  // The read asks for 16 bytes but gets the 5 that exist; the next read starts at the end and
  // returns 0.
  EXPECT_EQ(m.Read(buf, 16), 5);
  EXPECT_EQ(std::string(buf, 5), "hELlo");
  EXPECT_EQ(m.Read(buf, 16), 0);

  auto f = TFileStream::CreateTemporary();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Write("abcdef", 6), 6);
  EXPECT_EQ(f->Size(), 6);
  f->Seek(2);
  EXPECT_EQ(f->Read(buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "cde");
  int fd = -1;
  int64_t off = 0;
  // After a seek to 2 and a read of 3, the position is 5. SendfileSource reports the descriptor
  // together with that current offset.
  EXPECT_TRUE(f->SendfileSource(fd, off));
  EXPECT_EQ(off, 5);
}

TEST(Cookies, SetCookieText) {
  TCookie c;
  c.name = "IDHTTPSESSIONID";
  c.value = "abc";
  c.path = "/";
  c.http_only = true;
  // Only the attributes that are set appear, always in the order Path, Domain, Secure, HttpOnly,
  // SameSite.
  EXPECT_EQ(c.SetCookieText(), "IDHTTPSESSIONID=abc; Path=/; HttpOnly");
  TCookie d{"n", "v\r\nSet-Cookie: evil=1", "/p", "example.org", true, false, 0};
  // CR and LF are removed from the value, so the injected text stays inside this one cookie and
  // cannot start a new header line.
  EXPECT_EQ(d.SetCookieText(), "n=vSet-Cookie: evil=1; Path=/p; Domain=example.org; Secure");
  c.secure = true;
  c.same_site = "Lax";
  EXPECT_EQ(c.SetCookieText(), "IDHTTPSESSIONID=abc; Path=/; Secure; HttpOnly; SameSite=Lax");
  TCookie e{"n", "v", "", "", false, false, Now() + 1.0};
  std::string t = e.SetCookieText();
  // An expiry one day ahead (Now() + 1.0 counts in days) gives a Max-Age near 86400 seconds. Only
  // the prefix "86" is checked because the exact count depends on timing.
  EXPECT_NE(t.find("; Max-Age=86"), std::string::npos) << t;
  EXPECT_NE(t.find(" GMT"), std::string::npos) << t;
}

TEST(ResponseHeader, OrderAndDefaults) {
  TIdHTTPResponseInfo r;
  // In UTF-8 "héllo" is six bytes, so Content-Length counts bytes, not characters.
  r.ContentText = "héllo";
  r.ContentType = "text/plain";
  r.CharSet = "utf-8";
  r.Server = "Marrowick (MWK1)";
  r.Location = "/x\r\nInjected: 1";
  r.CacheControl = "no-cache";
  r.CustomHeaders.Add("X-Extra", "1");
  r.CustomHeaders.Add("Server", "repeated");
  r.ContentRange = "bytes 0-1/2";
  r.AddCookie({"a", "1", "/", "", false, false, 0});
  r.AddCookie({"b", "2", "", "", false, false, 0});
  // Fixed fields come first, then custom headers in the order they were added, then Content-Range,
  // Server, Location and the cookies. A custom Server header does not replace the built-in one, CR
  // LF inside Location is dropped, and a cookie with no path gets no Path attribute.
  EXPECT_EQ(r.BuildHeader(),
            "HTTP/1.1 200 OK\r\n"
            "Connection: close\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 6\r\n"
            "Cache-control: no-cache\r\n"
            "X-Extra: 1\r\n"
            "Server: repeated\r\n"
            "Content-Range: bytes 0-1/2\r\n"
            "Server: Marrowick (MWK1)\r\n"
            "Location: /xInjected: 1\r\n"
            "Set-Cookie: a=1; Path=/\r\n"
            "Set-Cookie: b=2\r\n"
            "\r\n");
}

TEST(ResponseHeader, AuthRealmAndLengths) {
  TIdHTTPResponseInfo r;
  r.AuthRealm = "Members";
  // Building the header with AuthRealm set turns the response into a 401: it gets that status, a
  // default HTML page as ContentText, and a Basic challenge that names the realm.
  std::string h = r.BuildHeader();
  EXPECT_EQ(r.ResponseNo(), 401);
  EXPECT_EQ(r.ContentText, "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>");
  EXPECT_NE(h.find("HTTP/1.1 401 Unauthorized\r\n"), std::string::npos);
  EXPECT_NE(h.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(h.find("WWW-Authenticate: Basic realm=\"Members\"\r\n"), std::string::npos);
  // 49 is the byte length of the generated page: 12 bytes for the HTML and BODY tags, 3 for B, 16
  // for the status text, then 4, 7 and 7 for the closing tags.
  EXPECT_NE(h.find("Content-Length: 49\r\n"), std::string::npos);

  TIdHTTPResponseInfo s;
  s.ContentStream = std::make_unique<TMemoryStream>("12345");
  // For a stream body the announced length is the size of the stream.
  EXPECT_NE(s.BuildHeader().find("Content-Length: 5\r\n"), std::string::npos);

  TIdHTTPResponseInfo chunked;
  chunked.TransferEncoding = "chunked";
  std::string ch = chunked.BuildHeader();
  // A chunked transfer coding sends no Content-Length at all.
  EXPECT_EQ(ch.find("Content-Length"), std::string::npos);
  EXPECT_NE(ch.find("Transfer-Encoding: chunked\r\n"), std::string::npos);

  TIdHTTPResponseInfo empty;
  // A response with no body still announces a length of zero.
  EXPECT_NE(empty.BuildHeader().find("Content-Length: 0\r\n"), std::string::npos);

  TIdHTTPResponseInfo dated;
  dated.Date = EncodeDateTime(2024, 1, 2, 3, 4, 5);
  dated.LastModified = dated.Date;
  std::string dh = dated.BuildHeader();
  // Date and Last-Modified are both formatted with HttpDateText from the stored values.
  EXPECT_NE(dh.find("\r\nDate: " + HttpDateText(dated.Date) + "\r\n"), std::string::npos);
  EXPECT_NE(dh.find("\r\nLast-Modified: " + HttpDateText(dated.Date) + "\r\n"), std::string::npos);
}

// Runs a response writer against one end of a socket pair and returns what the
// other end received.
template <typename Fn>
std::string Capture(Fn&& write) {
  int sv[2];
  // SOCK_CLOEXEC keeps both ends from leaking into processes that other tests may start.
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::string got;
  // The reader runs on its own thread so that large bodies cannot block the writer on a full
  // socket buffer. It stops at end of stream, which arrives once the writer end is closed.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(sv[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  {
    // Connection takes ownership of sv[0]. Leaving this block destroys it and closes that end,
    // which ends the reader's loop.
    Connection conn{ScopedFd(sv[0])};
    TIdContext ctx;
    ctx.Conn = &conn;
    write(ctx);
  }
  // The reader is joined before sv[1] is closed, so it never reads from a descriptor that has
  // already been closed.
  reader.join();
  ::close(sv[1]);
  return got;
}

TEST(ResponseWriter, TextStreamFileAndDefault) {
  std::string text = Capture([](TIdContext& ctx) {
    TIdHTTPResponseInfo r(&ctx);
    r.ContentText = "body";
    // WriteContent sends the header first if it has not gone out yet, then the body, and
    // afterwards ContentText is empty.
    r.WriteContent();
    EXPECT_TRUE(r.HeaderHasBeenWritten());
    EXPECT_TRUE(r.ContentText.empty());
    // Once the header has been written, a second WriteHeader throws instead of sending it again.
    EXPECT_THROW(r.WriteHeader(), std::runtime_error);
  });
  EXPECT_EQ(text, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\nbody");

  std::string big(300000, 'x');
  // Every seventh byte varies, so a block sent twice or out of place would show in the comparison.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  std::string streamed = Capture([&](TIdContext& ctx) {
    TIdHTTPResponseInfo r(&ctx);
    r.ContentStream = std::make_unique<TMemoryStream>(big);
    r.ContentStream->Seek(100);  // written from its start all the same
    r.WriteContent();
  });
  EXPECT_EQ(streamed, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 300000\r\n\r\n" + big);

  std::string filed = Capture([&](TIdContext& ctx) {
    auto f = TFileStream::CreateTemporary();
    // Nothing seeks the file back after this write, yet the whole file is expected after the
    // header.
    f->Write(big.data(), static_cast<int64_t>(big.size()));
    TIdHTTPResponseInfo r(&ctx);
    r.ContentStream = std::move(f);
    // Calling WriteHeader before WriteContent must not make the header go out twice.
    r.WriteHeader();
    r.WriteContent();
  });
  EXPECT_EQ(filed, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 300000\r\n\r\n" + big);

  std::string fallback = Capture([](TIdContext& ctx) {
    TIdHTTPResponseInfo r(&ctx);
    // With no body set, a non-200 status gets a short HTML page that names the status, typed as
    // text/html in UTF-8.
    r.SetResponseNo(404);
    r.WriteContent();
  });
  const std::string page = "<HTML><BODY><B>404 Not Found</B></BODY></HTML>";
  EXPECT_EQ(fallback, "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                          std::to_string(page.size()) + "\r\n\r\n" + page);
}

// For HEAD, every kind of body must still announce its real length while nothing follows the blank
// line, even after repeated writes. The short 404 page is 46 bytes, three fewer than the 401 page
// with its longer status text.
TEST(ResponseWriter, HeadGetsTheHeadersOfEveryKindOfAnswer) {
  std::string big(5000, 'x');
  struct Case {
    const char* description;
    std::function<void(TIdHTTPResponseInfo&)> fill;
    std::string length_line;
  };
  const Case cases[] = {
      {"text", [](TIdHTTPResponseInfo& r) { r.ContentText = "body"; }, "Content-Length: 4"},
      {"generated page", [](TIdHTTPResponseInfo& r) { r.SetGeneratedBody("text/html", "<p>x</p>"); },
       "Content-Length: 8"},
      {"stream", [&](TIdHTTPResponseInfo& r) { r.ContentStream = std::make_unique<TMemoryStream>(big); },
       "Content-Length: 5000"},
      {"file",
       [&](TIdHTTPResponseInfo& r) {
         auto f = TFileStream::CreateTemporary();
         f->Write(big.data(), static_cast<int64_t>(big.size()));
         r.ContentStream = std::move(f);
       },
       "Content-Length: 5000"},
      {"the short status page", [](TIdHTTPResponseInfo& r) { r.SetResponseNo(404); }, "Content-Length: 46"},
  };
  for (const Case& c : cases) {
    std::string got = Capture([&](TIdContext& ctx) {
      TIdHTTPResponseInfo r(&ctx);
      r.HeadOnly = true;
      c.fill(r);
      r.WriteContent();
      r.WriteContent();  // a second call sends nothing either
    });
    EXPECT_NE(got.find("\r\n" + c.length_line + "\r\n"), std::string::npos) << c.description << ": " << got;
    // The reply must end right after the first blank line.
    EXPECT_EQ(got.size(), got.find("\r\n\r\n") + 4) << c.description << ": nothing after the headers";
  }
}

// Gzip is applied only to bodies set through SetGeneratedBody that are longer than
// kMinCompressedBodySize, and only for a client that accepts it. Vary: Accept-Encoding is sent for
// every generated body above that size, whether or not the client accepts gzip.
TEST(ResponseWriter, GeneratedBodiesAreCompressedForClientsThatAcceptGzip) {
  std::string page;
  for (int i = 0; i < 200; ++i) page += "<tr><td>row " + std::to_string(i) + "</td></tr>\r\n";
  struct Case {
    const char* description;
    bool generated;
    bool accepts;
    std::string body;
    bool compressed;
    bool vary;
  };
  const Case cases[] = {
      {"generated, accepted", true, true, page, true, true},
      {"generated, not accepted", true, false, page, false, true},
      {"generated, 1 KiB or less", true, true, page.substr(0, kMinCompressedBodySize), false, false},
      {"not generated (a gateway's output)", false, true, page, false, false},
  };
  for (const Case& c : cases) {
    // Each case also runs as HEAD, which must send the same headers as GET and no body.
    for (const bool head : {false, true}) {
      std::string got = Capture([&](TIdContext& ctx) {
        TIdHTTPResponseInfo r(&ctx);
        r.ClientAcceptsGzip = c.accepts;
        r.HeadOnly = head;
        if (c.generated) {
          r.SetGeneratedBody("text/html", c.body);
        } else {
          r.ContentType = "text/html";
          r.ContentText = c.body;
        }
        r.WriteContent();
      });
      const std::string header = got.substr(0, got.find("\r\n\r\n") + 4);
      const std::string body = got.substr(header.size());
      EXPECT_EQ(header.find("\r\nContent-Encoding: gzip\r\n") != std::string::npos, c.compressed) << c.description;
      EXPECT_EQ(header.find("\r\nVary: Accept-Encoding\r\n") != std::string::npos, c.vary) << c.description;
      // Only SetGeneratedBody adds the charset parameter to the content type.
      EXPECT_EQ(header.find("charset=utf-8") != std::string::npos, c.generated) << c.description;
      const std::string length = header.substr(header.find("Content-Length: ") + 16);
      // The announced length is read back so the body that arrived can be compared with it.
      const int64_t announced = std::stoll(length.substr(0, length.find("\r\n")));
      if (head) {
        EXPECT_TRUE(body.empty()) << c.description;
        continue;
      }
      EXPECT_EQ(announced, static_cast<int64_t>(body.size())) << c.description;
      if (c.compressed) {
        // The repetitive table rows must shrink to less than a quarter of their size, which shows
        // that compression really took place.
        EXPECT_LT(body.size(), c.body.size() / 4) << c.description;
        // The 16 spare bytes let inflate write past the original length, so an overlong result
        // shows up as a mismatch and not as a stop at the end of the buffer.
        std::string plain(c.body.size() + 16, '\0');
        z_stream z{};
        // In zlib, 15 + 16 asks for a 32 KiB window and gzip header decoding.
        ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
        z.avail_in = static_cast<uInt>(body.size());
        z.next_out = reinterpret_cast<Bytef*>(plain.data());
        z.avail_out = static_cast<uInt>(plain.size());
        EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
        plain.resize(plain.size() - z.avail_out);
        inflateEnd(&z);
        EXPECT_EQ(plain, c.body) << c.description;
      } else {
        EXPECT_EQ(body, c.body) << c.description;
      }
    }
  }
}

// A 206 response with ContentStreamOffset and ContentLength set must send exactly that slice. This
// is checked both for a temporary file and for a memory stream.
TEST(ResponseWriter, ARangeOfAStreamStartsAtItsOffset) {
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  for (const bool file : {true, false}) {
    std::string got = Capture([&](TIdContext& ctx) {
      TIdHTTPResponseInfo r(&ctx);
      if (file) {
        auto f = TFileStream::CreateTemporary();
        f->Write(data.data(), static_cast<int64_t>(data.size()));
        r.ContentStream = std::move(f);
      } else {
        r.ContentStream = std::make_unique<TMemoryStream>(data);
      }
      r.SetResponseNo(206);
      // Offset 150000 with length 1000 selects bytes 150000 through 150999 of the 200000, matching
      // the Content-Range text.
      r.ContentStreamOffset = 150000;
      r.ContentLength = 1000;
      r.ContentRange = "bytes 150000-150999/200000";
      r.WriteContent();
    });
    // Everything after the blank line must be exactly that slice.
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), data.substr(150000, 1000)) << file;
    EXPECT_NE(got.find("\r\nContent-Range: bytes 150000-150999/200000\r\n"), std::string::npos) << file;
  }
}

// In a zone with a repeated local hour, two Unix times an hour apart share one local wall-clock
// time. Setting LastModifiedUnix next to LastModified makes the header use the exact Unix time, so
// each time gets its own GMT text.
TEST(ResponseWriter, LastModifiedFromTheUnixTimeIsExactInTheRepeatedHour) {
  // 2023-10-29 00:30:00 UTC is 02:30 summer time in Berlin, and one hour later it is
  // 02:30 standard time: the same local time names two moments.
  const char* saved = std::getenv("TZ");
  // The old value is copied now, because a later setenv may overwrite the string that getenv
  // returned.
  const std::string old = saved ? saved : "";
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // The two Unix times lie exactly 3600 seconds apart.
  for (const std::time_t t : {std::time_t{1698539400}, std::time_t{1698543000}}) {
    TIdHTTPResponseInfo r;
    r.LastModified = UnixToDateTime(t);
    r.LastModifiedUnix = t;
    EXPECT_NE(r.BuildHeader().find("\r\nLast-Modified: " + HttpDateOfUnix(t) + "\r\n"), std::string::npos);
  }
  EXPECT_EQ(HttpDateOfUnix(1698539400), "Sun, 29 Oct 2023 00:30:00 GMT");
  EXPECT_EQ(HttpDateOfUnix(1698543000), "Sun, 29 Oct 2023 01:30:00 GMT");
  // TZ is restored, or removed if it was unset, and tzset is called again so the zone change does
  // not reach later tests.
  if (saved) {
    ::setenv("TZ", old.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// IPv6 text comes out compressed, with leading zeros dropped, and an IPv4-mapped address is shown
// as plain dotted IPv4.
TEST(Addresses, IPv6TextAndMappedIPv4) {
  struct Case {
    const char* given;
    const char* shown;
  };
  const Case cases[] = {
      {"::1", "::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0007", "2001:db8::7"},
      {"::ffff:192.168.1.9", "192.168.1.9"},
      {"fe80::1:2", "fe80::1:2"},
  };
  for (const Case& c : cases) {
    sockaddr_storage st{};
    // sockaddr_storage is large and aligned enough to be viewed as sockaddr_in6.
    auto& a6 = reinterpret_cast<sockaddr_in6&>(st);
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(443);
    ASSERT_EQ(inet_pton(AF_INET6, c.given, &a6.sin6_addr), 1);
    std::string ip;
    int port = 0;
    // AddressText receives the whole storage and must choose the format from its family field.
    AddressText(st, ip, port);
    EXPECT_EQ(ip, c.shown);
    EXPECT_EQ(port, 443);
  }
}

TEST(ResponseWriter, BodyEndsAtTheAnnouncedLength) {
  // A file that grows after its length went out (sent with sendfile), and a stream
  // longer than the length set by hand (copied): the body is the announced length.
  std::string grown = Capture([](TIdContext& ctx) {
    auto f = TFileStream::CreateTemporary();
    f->Write("0123456789", 10);
    // A raw pointer is kept so the file can still be grown after ownership has moved into the
    // response.
    TFileStream* file = f.get();
    TIdHTTPResponseInfo r(&ctx);
    r.ContentStream = std::move(f);
    // The header, with Content-Length 10, goes out before the file grows to 15 bytes.
    r.WriteHeader();
    file->Seek(10);
    file->Write("abcde", 5);
    r.WriteContent();
  });
  EXPECT_EQ(grown, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 10\r\n\r\n0123456789");

  std::string cut = Capture([](TIdContext& ctx) {
    TIdHTTPResponseInfo r(&ctx);
    r.ContentStream = std::make_unique<TMemoryStream>(std::string("0123456789"));
    // A ContentLength set by hand to 4 is both announced and used to stop the copy from the
    // 10-byte stream.
    r.ContentLength = 4;
    r.WriteContent();
  });
  EXPECT_EQ(cut, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\n0123");
}

}  // namespace
}  // namespace mw
