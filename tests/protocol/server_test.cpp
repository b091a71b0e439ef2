// The listener against real loopback connections: dispatch, framing answers,
// bodies, errors from handlers, connection limits, slow clients and stop.
#include "protocol/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/file_stream.h"
#include "protocol/spool_budget.h"
#include "test_client.h"

namespace mw {
namespace {

using testing_client::Client;
using testing_client::Exchange;
using testing_client::WaitUntil;

// What the handler saw of one request.
struct Seen {
  std::string command, document, query, form, unparsed, body, host, remote_ip;
  StringList params;
  bool has_post_stream = false;
  bool body_in_file = false;
  int64_t content_length = -1;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.DefaultPort = 0;
    server_.ServerSoftware = "  Marrowick (MWK7) ";
    server_.OnCommandGet = [this](TIdContext&, TIdHTTPRequestInfo& req, TIdHTTPResponseInfo& resp) {
      Seen s;
      s.command = req.Command;
      s.document = req.Document;
      s.query = req.QueryParams;
      s.form = req.FormParams;
      s.unparsed = req.UnparsedParams;
      s.params = req.Params;
      s.host = req.Host;
      s.remote_ip = req.RemoteIP;
      s.content_length = req.ContentLength;
      s.has_post_stream = req.PostStream != nullptr;
      if (req.PostStream) {
        s.body_in_file = dynamic_cast<TFileStream*>(req.PostStream.get()) != nullptr;
        std::string b(static_cast<size_t>(req.PostStream->Size()), '\0');
        req.PostStream->Read(b.data(), static_cast<int64_t>(b.size()));
        s.body = b;
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        seen_.push_back(s);
      }
      if (handler_) {
        handler_(req, resp);
      } else {
        resp.ContentText = "hello " + req.Document;
        resp.ContentType = "text/plain";
      }
    };
  }
  void TearDown() override { server_.SetActive(false); }
  void Start() {
    server_.SetActive(true);
    port_ = server_.BoundPort();
  }
  std::vector<Seen> SeenRequests() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }

  TIdHTTPServer server_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::function<void(TIdHTTPRequestInfo&, TIdHTTPResponseInfo&)> handler_;
};

std::string StatusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }
std::string Body(const std::string& response) {
  size_t p = response.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : response.substr(p + 4);
}

TEST_F(ServerTest, GetHeadPostReachTheHandlerOtherMethodsGetAnEmptyAnswer) {
  std::atomic<int> other{0};
  server_.OnCommandOther = [&](TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&) { ++other; };
  Start();
  for (const char* method : {"GET", "HEAD", "POST"}) {
    std::string r = Exchange(port_, std::string(method) + " /a%20b.txt?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(StatusLine(r), "HTTP/1.1 200 OK") << method;
    EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << method;
    EXPECT_NE(r.find("\r\nServer: Marrowick (MWK7)\r\n"), std::string::npos) << method;
    // HEAD: the length of the GET answer, no body.
    EXPECT_NE(r.find("\r\nContent-Length: 14\r\n"), std::string::npos) << method;
    EXPECT_EQ(Body(r), std::string(method) == "HEAD" ? "" : "hello /a b.txt") << method;
  }
  auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].command, "GET");
  EXPECT_EQ(seen[0].host, "h");
  EXPECT_EQ(seen[0].remote_ip, "127.0.0.1");
  EXPECT_EQ(seen[0].params, StringList{"x=1"});
  EXPECT_TRUE(seen[2].has_post_stream);  // a length of 0 still gives an (empty) stream
  for (const char* method : {"PUT", "DELETE", "OPTIONS", "TRACE", "PATCH"}) {
    std::string r = Exchange(port_, std::string(method) + " / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nServer: Marrowick (MWK7)\r\n\r\n")
        << method;
  }
  EXPECT_EQ(other.load(), 5);
  EXPECT_EQ(SeenRequests().size(), 3u);
}

TEST_F(ServerTest, BodiesFormsAndParameters) {
  Start();
  Exchange(port_,
           "POST /f?b=2+3 HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: 9\r\n\r\na=1+%41&c");
  Exchange(port_, "POST /p?b=2+3 HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nxyz");
  Exchange(port_,
           "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
           "3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\nTrailer: t\r\n\r\n");
  std::string big(kMaxInMemoryBody + 12345, 'b');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  Exchange(port_, "POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);

  auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 4u);
  // Form post: FormParams and no PostStream; Params from UnparsedParams.
  EXPECT_EQ(seen[0].form, "a=1+%41&c");
  EXPECT_EQ(seen[0].unparsed, "a=1+%41&c&b=2+3");
  EXPECT_EQ(seen[0].params, (StringList{"a=1 A", "c", "b=2 3"}));
  EXPECT_FALSE(seen[0].has_post_stream);
  // Other body: PostStream, Params from the query.
  EXPECT_EQ(seen[1].body, "xyz");
  EXPECT_EQ(seen[1].unparsed, "b=2+3");
  EXPECT_EQ(seen[1].params, StringList{"b=2 3"});
  // Chunked body decoded; its length becomes known.
  EXPECT_EQ(seen[2].body, "abcdefg");
  EXPECT_EQ(seen[2].content_length, 7);
  // A body over the memory limit is spooled to a file and arrives whole.
  EXPECT_TRUE(seen[3].body_in_file);
  EXPECT_TRUE(seen[3].body == big);
}

TEST_F(ServerTest, UnusedBodiesAreDroppedAndKeptOnesStayWithinTheBudget) {
  auto budget = std::make_shared<SpoolBudget>(100000);
  server_.BodyBudget = budget;
  server_.OnBodyWanted = [](TIdContext&, const TIdHTTPRequestInfo& req) { return req.Document != "/static"; };
  std::mutex refused_mu;
  std::vector<int64_t> refused;
  server_.OnBodyRefused = [&](TIdContext&, const TIdHTTPRequestInfo&, int64_t length, int64_t limit) {
    EXPECT_EQ(limit, 100000);
    std::lock_guard<std::mutex> g(refused_mu);
    refused.push_back(length);
  };
  std::atomic<int64_t> held_in_handler{-1};
  handler_ = [&](TIdHTTPRequestInfo& req, TIdHTTPResponseInfo& resp) {
    held_in_handler = budget->Held();
    resp.ContentText = "hello " + req.Document;
  };
  Start();
  const std::string big(200000, 'x');
  // A body nobody uses is read and dropped, whatever its size, and the connection
  // stays in step (a form post keeps its body: it holds the parameters).
  std::string r = Exchange(port_, "POST /static HTTP/1.1\r\nHost: h\r\nContent-Length: 200000\r\n\r\n" + big);
  EXPECT_EQ(StatusLine(r), "HTTP/1.1 200 OK");
  EXPECT_EQ(held_in_handler.load(), 0);
  r = Exchange(port_,
               "POST /static HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               "Content-Length: 3\r\n\r\na=1");
  EXPECT_EQ(StatusLine(r), "HTTP/1.1 200 OK");
  // A kept body holds its bytes while the handler runs and gives them back after.
  r = Exchange(port_, "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" + big.substr(0, 100000));
  EXPECT_EQ(StatusLine(r), "HTTP/1.1 200 OK");
  EXPECT_EQ(held_in_handler.load(), 100000);
  EXPECT_TRUE(WaitUntil([&] { return budget->Held() == 0; }));
  // A declared body beyond the budget: 503 at once, before any byte of it is sent.
  {
    Client c(port_);
    c.Send("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 100001\r\n\r\n");
    EXPECT_EQ(StatusLine(c.ReadAll()), "HTTP/1.1 503 Service Unavailable");
  }
  // A chunked body that outgrows it: 503 once it would pass it.
  std::string chunked = "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 20; ++i) chunked += "2710\r\n" + big.substr(0, 10000) + "\r\n";
  chunked += "0\r\n\r\n";
  r = Exchange(port_, chunked);
  EXPECT_EQ(StatusLine(r), "HTTP/1.1 503 Service Unavailable");
  {
    std::lock_guard<std::mutex> g(refused_mu);
    EXPECT_EQ(refused, (std::vector<int64_t>{100001, -1}));
  }
  EXPECT_TRUE(WaitUntil([&] { return budget->Held() == 0; }));
  auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[0].has_post_stream);
  EXPECT_EQ(seen[1].form, "a=1");
  EXPECT_EQ(seen[2].body.size(), 100000u);
}

TEST_F(ServerTest, ParameterCountIsCapped) {
  Start();
  const std::string form = "POST /f HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  auto post = [&](const std::string& body) {
    return Exchange(port_, form + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  // At the cap the request is served; one piece more and it is refused before any
  // parameter is decoded.
  std::string at_cap = std::string(kMaxRequestParams - 1, '&') + "a";
  EXPECT_EQ(StatusLine(post(at_cap)), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(post(at_cap + "&b")), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(StatusLine(post(std::string(kMaxFormBodySize, '&'))), "HTTP/1.1 400 Bad Request");
  auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].params.size(), kMaxRequestParams);
}

TEST_F(ServerTest, MalformedRequestsGetTheirAnswers) {
  server_.MaxRequestBodySize = 1000;
  server_.MaximumHeaderLineCount = 20;
  Start();
  std::string many_headers = "GET / HTTP/1.0\r\n";
  for (int i = 0; i < 21; ++i) many_headers += "X: 1\r\n";
  struct Case {
    const char* description;
    std::string request;
    std::string status_line;
    std::string body;  // checked when not empty
  };
  const Case cases[] = {
      {"no blank in the request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request", "Error in parsing command."},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"request line over the cap", "GET /" + std::string(kMaxRequestLineLength, 'a') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 414 Request-URI Too Long. 256 Chars max", ""},
      {"header line over the cap", "GET / HTTP/1.0\r\nX: " + std::string(kMaxHeaderLineLength, 'v') + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"more header lines than allowed", many_headers + "\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"space before colon", "GET / HTTP/1.0\r\nHost : h\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"unknown transfer coding", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"two lengths", "POST / HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request", ""},
      {"length over the cap", "POST / HTTP/1.0\r\nContent-Length: 1001\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Long", ""},
      {"chunks over the cap", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3E9\r\n",
       "HTTP/1.1 413 Request Entity Too Long", ""},
      {"bad chunk size", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\nZ\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"unknown expectation", "POST / HTTP/1.0\r\nExpect: magic\r\nContent-Length: 1\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed", ""},
      {"unread input after a POST without a length", "POST / HTTP/1.0\r\n\r\nEXTRA",
       "HTTP/1.1 411 Length Required", ""},
      {"unread input after a PUT without a length", "PUT / HTTP/1.0\r\n\r\nEXTRA", "HTTP/1.1 411 Length Required",
       ""},
      {"other authorization scheme", "GET / HTTP/1.0\r\nAuthorization: Bearer x\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "Unsupported authorization scheme."},
      {"version 2", "GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP version not supported", ""},
  };
  for (const auto& c : cases) {
    std::string r = Exchange(port_, c.request);
    EXPECT_EQ(StatusLine(r), c.status_line) << c.description;
    EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << c.description;
    if (!c.body.empty()) {
      EXPECT_EQ(Body(r), c.body) << c.description;
    }
  }
  EXPECT_TRUE(SeenRequests().empty());
}

TEST_F(ServerTest, InputAfterABodilessRequestIsIgnored) {
  Start();
  struct Case {
    const char* description;
    std::string request;
  };
  const Case cases[] = {
      {"two pipelined GETs", "GET /one HTTP/1.1\r\nHost: h\r\n\r\nGET /two HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"a stray line end", "GET /one HTTP/1.1\r\nHost: h\r\n\r\n\r\n"},
      {"HEAD with text behind it", "HEAD /one HTTP/1.0\r\n\r\nEXTRA"},
      {"OPTIONS with text behind it", "OPTIONS /one HTTP/1.0\r\n\r\nEXTRA"},
      {"DELETE with text behind it", "DELETE /one HTTP/1.0\r\n\r\nEXTRA"},
  };
  for (const auto& c : cases) {
    std::string r = Exchange(port_, c.request);
    EXPECT_EQ(StatusLine(r), "HTTP/1.1 200 OK") << c.description;
    EXPECT_EQ(r.find("HTTP/1.1", 5), std::string::npos) << c.description;  // one answer
  }
  for (const auto& s : SeenRequests()) EXPECT_EQ(s.document, "/one");
}

TEST_F(ServerTest, SmuggledRequestBehindAChunkedBodyNeverRuns) {
  Start();
  std::string r = Exchange(port_,
                           "POST /first HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "0\r\n\r\nGET /second HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(StatusLine(r), "HTTP/1.1 200 OK");
  EXPECT_EQ(r.find("HTTP/1.1", 5), std::string::npos);  // exactly one answer
  auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].document, "/first");
  EXPECT_EQ(seen[0].body, "");
}

TEST_F(ServerTest, ExpectContinueSendsTheInterimAnswerFirst) {
  Start();
  Client c(port_);
  c.Send("POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("hello");
  std::string r = c.ReadAll();
  EXPECT_EQ(StatusLine(r), "HTTP/1.1 200 OK");
  ASSERT_EQ(SeenRequests().size(), 1u);
  EXPECT_EQ(SeenRequests()[0].body, "hello");
}

TEST_F(ServerTest, HandlerErrorsBecome500) {
  std::string error_seen;
  server_.OnCommandError = [&](TIdContext&, TIdHTTPRequestInfo& req, TIdHTTPResponseInfo& resp,
                               const std::string& error) {
    error_seen = req.Document + "|" + error + "|" + std::to_string(resp.ResponseNo());
  };
  handler_ = [](TIdHTTPRequestInfo&, TIdHTTPResponseInfo& resp) {
    resp.ContentStream = std::make_unique<TMemoryStream>("stale");
    resp.ContentLength = 5;
    throw std::runtime_error("Autoban: File not found /x");
  };
  Start();
  std::string r = Exchange(port_, "GET /x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLine(r), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(Body(r), "Autoban: File not found /x");
  EXPECT_NE(r.find("Content-Length: 26\r\n"), std::string::npos);
  EXPECT_EQ(error_seen, "/x|Autoban: File not found /x|500");
  // The listener keeps serving.
  handler_ = nullptr;
  EXPECT_EQ(StatusLine(Exchange(port_, "GET / HTTP/1.0\r\n\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, FileStreamsAreSentWhole) {
  std::string content(700000, 'q');
  for (size_t i = 0; i < content.size(); i += 997) content[i] = 'Z';
  handler_ = [&](TIdHTTPRequestInfo&, TIdHTTPResponseInfo& resp) {
    auto f = TFileStream::CreateTemporary();
    f->Write(content.data(), static_cast<int64_t>(content.size()));
    resp.ContentStream = std::move(f);
  };
  Start();
  std::string r = Exchange(port_, "GET /f HTTP/1.0\r\n\r\n");
  EXPECT_NE(r.find("Content-Length: 700000\r\n"), std::string::npos);
  EXPECT_TRUE(Body(r) == content);
}

TEST_F(ServerTest, RefusedConnectionIsClosedBeforeReading) {
  std::atomic<int> connects{0};
  server_.OnConnect = [&](TIdContext& ctx) {
    ++connects;
    if (ctx.PeerIP == "127.0.0.1") throw std::runtime_error("IP 127.0.0.1 is banned!");
  };
  Start();
  EXPECT_EQ(Exchange(port_, "GET / HTTP/1.0\r\n\r\n"), "");
  EXPECT_EQ(connects.load(), 1);
  EXPECT_TRUE(SeenRequests().empty());
  EXPECT_EQ(StatusLine(Exchange(port_, "GET / HTTP/1.0\r\n\r\n", "127.0.0.2")), "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, ContextCarriesBothEndsOfTheConnection) {
  // Listening on every local address and on one: the peer is the client's own end,
  // the local end is the address and port the client reached.
  for (const char* bind : {"", "127.0.0.1"}) {
    SCOPED_TRACE(bind);
    server_.SetActive(false);
    server_.BindAddress = bind;
    std::string seen;
    server_.OnConnect = [&](TIdContext& ctx) {
      ctx.ResolveLocalAddress();
      seen = ctx.PeerIP + ":" + std::to_string(ctx.PeerPort) + " " + ctx.LocalIP + ":" + std::to_string(ctx.LocalPort);
    };
    Start();
    Client client(port_, "127.0.0.2");
    sockaddr_in own{};
    socklen_t len = sizeof own;
    ASSERT_EQ(::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&own), &len), 0);
    client.Send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(StatusLine(client.ReadAll()), "HTTP/1.1 200 OK");
    EXPECT_EQ(seen, "127.0.0.2:" + std::to_string(ntohs(own.sin_port)) + " 127.0.0.1:" + std::to_string(port_));
  }
}

TEST_F(ServerTest, ManyConnectionsAtOnceAreEachServed) {
  // Every connection is held open by its handler until all have arrived, so each
  // needs its own thread while another keeps accepting. The handler waits without
  // saying so, as a program's code may: the listener must notice by itself that
  // nobody is accepting.
  constexpr int kClients = 40;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  handler_ = [&](TIdHTTPRequestInfo& req, TIdHTTPResponseInfo& resp) {
    std::unique_lock<std::mutex> lk(mu);
    ++inside;
    cv.notify_all();
    cv.wait(lk, [&] { return inside >= kClients; });
    resp.ContentText = "held " + req.Document;
  };
  Start();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    clients.back()->Send("GET /" + std::to_string(i) + " HTTP/1.0\r\n\r\n");
  }
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(Body(clients[i]->ReadAll()), "held /" + std::to_string(i));
  // The threads went back to accepting: the listener still answers.
  handler_ = nullptr;
  EXPECT_EQ(StatusLine(Exchange(port_, "GET / HTTP/1.0\r\n\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, SteadyConnectionsAreServedByMoreThanOneThread) {
  // Quick answers never make a thread wait, so nothing but the accept rule brings
  // a second thread in; with one thread only one processor would ever serve.
  std::mutex mu;
  std::vector<std::thread::id> threads;
  handler_ = [&](TIdHTTPRequestInfo&, TIdHTTPResponseInfo& resp) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (std::find(threads.begin(), threads.end(), std::this_thread::get_id()) == threads.end())
        threads.push_back(std::this_thread::get_id());
    }
    resp.ContentText = "ok";
  };
  Start();
  // The successor is started at the first connection, but on a busy machine it may
  // take a while to be scheduled; the one thread serves meanwhile. So the exchanges
  // go on until a second thread has served one (or the guard runs out), rather than
  // for a number that assumes how soon a new thread runs.
  auto served_by = [&] {
    std::lock_guard<std::mutex> g(mu);
    return threads.size();
  };
  const auto guard =
      std::chrono::steady_clock::now() + std::chrono::seconds(testing_client::kGuardSeconds);
  while (served_by() < 2 && std::chrono::steady_clock::now() < guard) {
    ASSERT_EQ(Body(Exchange(port_, "GET / HTTP/1.0\r\n\r\n")), "ok");
  }
  EXPECT_GE(served_by(), 2u);
}

TEST_F(ServerTest, ConnectionsBeyondMaxConnectionsAreClosedAtOnce) {
  server_.MaxConnections = 1;
  Start();
  Client holder(port_);
  ASSERT_TRUE(WaitUntil([&] { return server_.ConnectionCount() == 1; }));
  EXPECT_EQ(Exchange(port_, "GET / HTTP/1.0\r\n\r\n"), "");
  holder.Send("GET /held HTTP/1.0\r\n\r\n");
  EXPECT_EQ(StatusLine(holder.ReadAll()), "HTTP/1.1 200 OK");
  ASSERT_TRUE(WaitUntil([&] { return server_.ConnectionCount() == 0; }));
  EXPECT_EQ(StatusLine(Exchange(port_, "GET / HTTP/1.0\r\n\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, SlowClientsDoNotBlockOthersAndTimeOut) {
  std::atomic<int> timeouts{0};
  server_.OnConnect = [](TIdContext& ctx) {
    if (ctx.PeerIP == "127.0.0.2") ctx.Conn->SetReadTimeout(300);
  };
  server_.OnException = [&](TIdContext&, const std::string& error) {
    if (error == "Read timed out.") ++timeouts;
  };
  Start();
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<Client>(port_, "127.0.0.2"));
    slow.back()->Send("GET / HTTP/1.1\r\nHo");
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(StatusLine(Exchange(port_, "GET / HTTP/1.0\r\n\r\n")), "HTTP/1.1 200 OK");
  // Each idle client is closed by its read time-out, without an answer.
  for (auto& c : slow) EXPECT_EQ(c->ReadAll(), "");
  EXPECT_TRUE(WaitUntil([&] { return timeouts.load() == 20; }));
}

TEST_F(ServerTest, NonReadingAndDribblingClientsAreEndedByTheirTimeOuts) {
  // A client that never reads a large answer is ended by the write time-out; one that
  // sends its head a byte at a time, each byte well within the read time-out, is
  // ended when the whole head has taken longer than that time-out.
  std::mutex mu;
  std::vector<std::string> errors;
  server_.OnConnect = [](TIdContext& ctx) {
    if (ctx.PeerIP == "127.0.0.3") {
      ctx.Conn->SetWriteTimeout(300);
      ctx.Conn->SetReadTimeout(400);
    }
  };
  server_.OnException = [&](TIdContext&, const std::string& error) {
    std::lock_guard<std::mutex> g(mu);
    errors.push_back(error);
  };
  handler_ = [](TIdHTTPRequestInfo& req, TIdHTTPResponseInfo& resp) {
    resp.ContentText = req.Document == "/big" ? std::string(64 << 20, 'x') : "small";
  };
  Start();
  Client reader_gone(port_, "127.0.0.3");
  int small = 4096;
  ::setsockopt(reader_gone.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(reader_gone.Send("GET /big HTTP/1.0\r\n\r\n"));
  Client dribbler(port_, "127.0.0.3");
  std::thread drip([&] {
    dribbler.Send("GET / HTTP/1.1\r\nHost: h\r\n");
    for (int i = 0; i < 40 && dribbler.Send("X"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Others are served meanwhile, and both connections end while their clients
  // still hold them open.
  EXPECT_EQ(Body(Exchange(port_, "GET / HTTP/1.0\r\n\r\n")), "small");
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(mu);
    return errors.size() == 2;
  }));
  drip.join();
  std::lock_guard<std::mutex> g(mu);
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"Read timed out.", "Write timed out."}));
  EXPECT_TRUE(WaitUntil([&] { return server_.ConnectionCount() == 0; }));
}

TEST_F(ServerTest, StopWakesIdleConnectionsAndCanStartAgain) {
  Start();
  Client idle(port_);
  ASSERT_TRUE(WaitUntil([&] { return server_.ConnectionCount() == 1; }));
  server_.SetActive(false);
  EXPECT_FALSE(server_.Active());
  EXPECT_EQ(idle.ReadAll(), "");
  Start();
  EXPECT_EQ(StatusLine(Exchange(port_, "GET / HTTP/1.0\r\n\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, ActivationFailureNamesTheReason) {
  Start();
  TIdHTTPServer second;
  second.DefaultPort = port_;
  try {
    second.SetActive(true);
    FAIL() << "a second listener on the same port started";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(second.Active());
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsWhenEnabled) {
  server_.KeepAlive = true;
  Start();
  Client c(port_);
  c.Send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string first = c.ReadUntil("hello /1");
  EXPECT_NE(first.find("Connection: keep-alive"), std::string::npos);
  c.Send("GET /2 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string second = c.ReadAll();
  EXPECT_NE(second.find("Connection: close"), std::string::npos);
  EXPECT_NE(second.find("hello /2"), std::string::npos);
}

// Kept-alive connections between requests: the idle time-out, the cap on requests
// per connection, answers of unknown length, pipelining and stop.
TEST_F(ServerTest, KeptAliveConnectionsEndByTheirRules) {
  server_.KeepAlive = true;
  server_.KeepAliveTimeout = 100;
  server_.MaxKeepAliveRequests = 3;
  handler_ = [](TIdHTTPRequestInfo& req, TIdHTTPResponseInfo& resp) {
    if (req.Document != "/unknown") {
      resp.ContentText = "hello " + req.Document;
      return;
    }
    resp.TransferEncoding = "chunked";
    resp.WriteHeader();
    resp.Context()->Conn->Write("5\r\nhello\r\n0\r\n\r\n");
  };
  Start();
  {
    // Silent after an answer: closed by the idle time-out.
    Client c(port_);
    c.Send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string all = c.ReadAll();
    EXPECT_NE(all.find("Connection: keep-alive"), std::string::npos) << all;
    EXPECT_NE(all.find("hello /1"), std::string::npos) << all;
  }
  {
    // Three pipelined requests answered in order; the third is the last this
    // connection serves and says so.
    Client c(port_);
    c.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\nGET /c HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string all = c.ReadAll();
    size_t a = all.find("hello /a"), b = all.find("hello /b"), last = all.find("hello /c");
    ASSERT_NE(last, std::string::npos) << all;
    EXPECT_LT(a, b);
    EXPECT_LT(b, last);
    EXPECT_NE(all.rfind("Connection: close"), std::string::npos);
    EXPECT_GT(all.rfind("Connection: close"), b) << all;
  }
  {
    // An answer without a length ends the connection.
    Client c(port_);
    c.Send("GET /unknown HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string all = c.ReadAll();
    EXPECT_NE(all.find("Connection: close"), std::string::npos) << all;
    EXPECT_NE(all.find("0\r\n\r\n"), std::string::npos) << all;
  }
}

TEST_F(ServerTest, StopClosesConnectionsWaitingForTheirNextRequest) {
  server_.KeepAlive = true;
  server_.KeepAliveTimeout = 600000;
  Start();
  Client c(port_);
  c.Send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(c.ReadUntil("hello /1").find("keep-alive"), std::string::npos);
  // The next request after a pause is still served on the same connection.
  c.Send("GET /2 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_NE(c.ReadUntil("hello /2").find("200 OK"), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return server_.ConnectionCount() == 1; }));
  server_.SetActive(false);
  EXPECT_EQ(c.ReadAll(), "");
  EXPECT_EQ(server_.ConnectionCount(), 0);
}

}  // namespace
}  // namespace mw
