// Tests of the request/response objects: lists, streams, cookies, the status table
// and the response writer (header text and order, body framing, sendfile).
#include "protocol/http_objects.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "protocol/connection.h"
#include "protocol/file_stream.h"

namespace mw {
namespace {

TEST(StatusTable, ReasonPhrases) {
  const std::pair<int, const char*> cases[] = {
      {100, "Continue"}, {200, "OK"}, {203, "Non-authoritative Information"}, {302, "Moved Temporarily"},
      {405, "Method not allowed"}, {413, "Request Entity Too Long"},
      {414, "Request-URI Too Long. 256 Chars max"}, {504, "Gateway timeout"},
      {505, "HTTP version not supported"}, {418, "Unknown Response Code"}, {0, "Unknown Response Code"}};
  for (const auto& [code, text] : cases) EXPECT_EQ(ResponseTextFor(code), text) << code;
  TIdHTTPResponseInfo r;
  EXPECT_EQ(r.ResponseNo(), 200);
  EXPECT_EQ(r.ResponseText, "OK");
  r.SetResponseNo(404);
  EXPECT_EQ(r.ResponseText, "Not Found");
}

TEST(Addresses, DottedTextAndPortAsInetNtop) {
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
  EXPECT_EQ(h.Value("CONTENT-TYPE"), "a");
  EXPECT_TRUE(h.Has("content-TYPE"));
  EXPECT_FALSE(h.Has("Host"));
  EXPECT_EQ(h.Text(), "Content-Type: a\r\ncontent-type: b\r\n");

  TNameValueList l;
  l.SetValue("username", "bob");
  l.SetValue("password", "x=y");
  l.SetValue("username", "amy");
  EXPECT_EQ(l.Text(), "username=amy\r\npassword=x=y");
  EXPECT_EQ(l.Value("password"), "x=y");
  EXPECT_EQ(l.Value("Username"), "");
  EXPECT_EQ(l.IndexOfName("password"), 1);
  l.SetValue("username", "");
  EXPECT_FALSE(l.HasName("username"));
  EXPECT_EQ(l.Text(), "password=x=y");
}

TEST(Streams, MemoryAndTemporaryFile) {
  TMemoryStream m;
  EXPECT_EQ(m.Write("hello", 5), 5);
  m.Seek(1);
  EXPECT_EQ(m.Write("EL", 2), 2);
  m.Seek(0);
  char buf[16] = {};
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
  EXPECT_TRUE(f->SendfileSource(fd, off));
  EXPECT_EQ(off, 5);
}

TEST(Cookies, SetCookieText) {
  TCookie c;
  c.name = "IDHTTPSESSIONID";
  c.value = "abc";
  c.path = "/";
  c.http_only = true;
  EXPECT_EQ(c.SetCookieText(), "IDHTTPSESSIONID=abc; Path=/; HttpOnly");
  TCookie d{"n", "v\r\nSet-Cookie: evil=1", "/p", "example.org", true, false, 0};
  EXPECT_EQ(d.SetCookieText(), "n=vSet-Cookie: evil=1; Path=/p; Domain=example.org; Secure");
  c.secure = true;
  c.same_site = "Lax";
  EXPECT_EQ(c.SetCookieText(), "IDHTTPSESSIONID=abc; Path=/; Secure; HttpOnly; SameSite=Lax");
  TCookie e{"n", "v", "", "", false, false, Now() + 1.0};
  std::string t = e.SetCookieText();
  EXPECT_NE(t.find("; Max-Age=86"), std::string::npos) << t;
  EXPECT_NE(t.find(" GMT"), std::string::npos) << t;
}

TEST(ResponseHeader, OrderAndDefaults) {
  TIdHTTPResponseInfo r;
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
  std::string h = r.BuildHeader();
  EXPECT_EQ(r.ResponseNo(), 401);
  EXPECT_EQ(r.ContentText, "<HTML><BODY><B>401 Unauthorized</B></BODY></HTML>");
  EXPECT_NE(h.find("HTTP/1.1 401 Unauthorized\r\n"), std::string::npos);
  EXPECT_NE(h.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(h.find("WWW-Authenticate: Basic realm=\"Members\"\r\n"), std::string::npos);
  EXPECT_NE(h.find("Content-Length: 49\r\n"), std::string::npos);

  TIdHTTPResponseInfo s;
  s.ContentStream = std::make_unique<TMemoryStream>("12345");
  EXPECT_NE(s.BuildHeader().find("Content-Length: 5\r\n"), std::string::npos);

  TIdHTTPResponseInfo chunked;
  chunked.TransferEncoding = "chunked";
  std::string ch = chunked.BuildHeader();
  EXPECT_EQ(ch.find("Content-Length"), std::string::npos);
  EXPECT_NE(ch.find("Transfer-Encoding: chunked\r\n"), std::string::npos);

  TIdHTTPResponseInfo empty;
  EXPECT_NE(empty.BuildHeader().find("Content-Length: 0\r\n"), std::string::npos);

  TIdHTTPResponseInfo dated;
  dated.Date = EncodeDateTime(2024, 1, 2, 3, 4, 5);
  dated.LastModified = dated.Date;
  std::string dh = dated.BuildHeader();
  EXPECT_NE(dh.find("\r\nDate: " + HttpDateText(dated.Date) + "\r\n"), std::string::npos);
  EXPECT_NE(dh.find("\r\nLast-Modified: " + HttpDateText(dated.Date) + "\r\n"), std::string::npos);
}

// Runs a response writer against one end of a socket pair and returns what the
// other end received.
template <typename Fn>
std::string Capture(Fn&& write) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(sv[1], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  {
    Connection conn{ScopedFd(sv[0])};
    TIdContext ctx;
    ctx.Conn = &conn;
    write(ctx);
  }
  reader.join();
  ::close(sv[1]);
  return got;
}

TEST(ResponseWriter, TextStreamFileAndDefault) {
  std::string text = Capture([](TIdContext& ctx) {
    TIdHTTPResponseInfo r(&ctx);
    r.ContentText = "body";
    r.WriteContent();
    EXPECT_TRUE(r.HeaderHasBeenWritten());
    EXPECT_TRUE(r.ContentText.empty());
    EXPECT_THROW(r.WriteHeader(), std::runtime_error);
  });
  EXPECT_EQ(text, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\nbody");

  std::string big(300000, 'x');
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
    f->Write(big.data(), static_cast<int64_t>(big.size()));
    TIdHTTPResponseInfo r(&ctx);
    r.ContentStream = std::move(f);
    r.WriteHeader();
    r.WriteContent();
  });
  EXPECT_EQ(filed, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 300000\r\n\r\n" + big);

  std::string fallback = Capture([](TIdContext& ctx) {
    TIdHTTPResponseInfo r(&ctx);
    r.SetResponseNo(404);
    r.WriteContent();
  });
  const std::string page = "<HTML><BODY><B>404 Not Found</B></BODY></HTML>";
  EXPECT_EQ(fallback, "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: " +
                          std::to_string(page.size()) + "\r\n\r\n" + page);
}

TEST(ResponseWriter, BodyEndsAtTheAnnouncedLength) {
  // A file that grows after its length went out (sent with sendfile), and a stream
  // longer than the length set by hand (copied): the body is the announced length.
  std::string grown = Capture([](TIdContext& ctx) {
    auto f = TFileStream::CreateTemporary();
    f->Write("0123456789", 10);
    TFileStream* file = f.get();
    TIdHTTPResponseInfo r(&ctx);
    r.ContentStream = std::move(f);
    r.WriteHeader();
    file->Seek(10);
    file->Write("abcde", 5);
    r.WriteContent();
  });
  EXPECT_EQ(grown, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 10\r\n\r\n0123456789");

  std::string cut = Capture([](TIdContext& ctx) {
    TIdHTTPResponseInfo r(&ctx);
    r.ContentStream = std::make_unique<TMemoryStream>(std::string("0123456789"));
    r.ContentLength = 4;
    r.WriteContent();
  });
  EXPECT_EQ(cut, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\n0123");
}

}  // namespace
}  // namespace mw
