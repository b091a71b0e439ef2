// The TLS listener with a certificate and an encrypted key made at test time by the
// openssl command: TLS 1.2 and 1.3 served, TLS 1.0 and 1.1 refused, the fixed
// TLS 1.2 method, and activation failures (wrong pass phrase, missing files).
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "protocol/server.h"
#include "test_client.h"

namespace mw {
namespace {

using testing_client::TlsClient;

// Fixture shared by every test: one self-signed certificate and one encrypted key per suite, and
// one HTTP server per test that TearDown deactivates.
class TlsTest : public ::testing::Test {
 protected:
  // Runs once for the suite. mkdtemp makes a unique folder, and the openssl command writes
  // cert.pem and key.pem into it; Handler reads both files for every test.
  static void SetUpTestSuite() {
    char dir_template[] = "/tmp/mwtlsXXXXXX";
    dir_ = ::mkdtemp(dir_template);
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -days 2 "
                      "-subj /CN=localhost -passout pass:s3cret -keyout " + dir_ + "/key.pem -out " + dir_ +
                      "/cert.pem >/dev/null 2>&1";
    // The result is stored here rather than asserted, so each test's SetUp can report a failed
    // certificate run as its own fatal failure.
    made_ = std::system(cmd.c_str()) == 0;
  }
  // Removes the folder and both PEM files after the last test of the suite.
  static void TearDownTestSuite() { std::system(("rm -rf " + dir_).c_str()); }
  void SetUp() override { ASSERT_TRUE(made_) << "openssl could not make the test certificate"; }
  // Deactivating here also stops the listener of a test that ended early on a failed assertion,
  // before the next test builds its own server.
  void TearDown() override { server_.SetActive(false); }

  // Builds a TLS handler over the suite's files, with the self-signed certificate also serving as
  // its root. The password lambda captures pass by value, so the handler keeps the text after the
  // caller's string is gone.
  std::shared_ptr<TIdServerIOHandlerSSLOpenSSL> Handler(const std::string& pass, TIdSSLMethod method) {
    auto h = std::make_shared<TIdServerIOHandlerSSLOpenSSL>();
    h->RootCertFile = dir_ + "/cert.pem";
    h->CertFile = dir_ + "/cert.pem";
    h->KeyFile = dir_ + "/key.pem";
    h->Method = method;
    h->OnGetPassword = [pass] { return pass; };
    return h;
  }
  // Port 0 lets the system choose a free port, and BoundPort reads it back after activation. The
  // GET handler answers "tls " or "plain " followed by the path, which shows the tests which
  // transport carried the request.
  void Start(TIdSSLMethod method) {
    server_.DefaultPort = 0;
    server_.ServerSoftware = "Marrowick (MWK1)";
    server_.IOHandler = Handler("s3cret", method);
    server_.OnCommandGet = [](TIdContext& ctx, TIdHTTPRequestInfo& req, TIdHTTPResponseInfo& resp) {
      resp.ContentText = std::string(ctx.IsTls ? "tls " : "plain ") + req.Document;
    };
    server_.SetActive(true);
    port_ = server_.BoundPort();
  }

  static inline std::string dir_;
  static inline bool made_ = false;
  TIdHTTPServer server_;
  int port_ = 0;
};

TEST_F(TlsTest, ServesTls12And13AndRefusesOlderVersions) {
  Start(TIdSSLMethod::kFlexible);
  // Each client sets its minimum and maximum to the same version, so a successful handshake proves
  // that exact version is served.
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    TlsClient c(port_, version, version);
    ASSERT_TRUE(c.handshake_ok()) << std::hex << version;
    EXPECT_EQ(c.version(), version);
    std::string r = c.Exchange("GET /secure HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 200 OK");
    EXPECT_NE(r.find("\r\n\r\ntls /secure"), std::string::npos) << r;
  }
  for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
    TlsClient c(port_, version, version);
    EXPECT_FALSE(c.handshake_ok()) << std::hex << version;
    // Refused by the server's protocol alert, not by the client itself.
    EXPECT_EQ(c.error_reason(), SSL_R_TLSV1_ALERT_PROTOCOL_VERSION) << std::hex << version;
  }
  // Plain HTTP sent to the TLS port is closed without an answer; serving goes on.
  EXPECT_EQ(testing_client::Exchange(port_, "GET / HTTP/1.0\r\n\r\n").find("200 OK"), std::string::npos);
  // A client offering 1.2 through 1.3 must still complete a handshake, which shows that the
  // refusals and the plain request left the listener serving.
  TlsClient after(port_, TLS1_2_VERSION, TLS1_3_VERSION);
  EXPECT_TRUE(after.handshake_ok());
}

// With kTls12Only, a client limited to 1.3 fails, and a client offering 1.2 through 1.3 is
// negotiated down to 1.2.
TEST_F(TlsTest, FixedMethodOffersTls12Only) {
  Start(TIdSSLMethod::kTls12Only);
  TlsClient v12(port_, TLS1_2_VERSION, TLS1_2_VERSION);
  EXPECT_TRUE(v12.handshake_ok());
  TlsClient v13(port_, TLS1_3_VERSION, TLS1_3_VERSION);
  EXPECT_FALSE(v13.handshake_ok());
  TlsClient any(port_, TLS1_2_VERSION, TLS1_3_VERSION);
  ASSERT_TRUE(any.handshake_ok());
  EXPECT_EQ(any.version(), TLS1_2_VERSION);
}

TEST_F(TlsTest, ClientsSilentDuringTheHandshakeOrBeforeTheirRequestGetTheReadTimeOut) {
  // Both waits happen without a thread; their end is still the read time-out.
  std::atomic<int> timeouts{0};
  // The 300 ms read time-out is set for each connection as it opens. OnException counts only the
  // time-out text, so the wait for exactly two ends once both stalled clients have timed out: the
  // cut-short handshake and the completed handshake with no request.
  server_.OnConnect = [](TIdContext& ctx) { ctx.Conn->SetReadTimeout(300); };
  server_.OnException = [&](TIdContext&, const std::string& error) {
    if (error == "Read timed out.") ++timeouts;
  };
  Start(TIdSSLMethod::kFlexible);
  testing_client::Client half(port_);
  ASSERT_TRUE(half.Send(std::string("\x16\x03\x01\x02\x00", 5)));  // a ClientHello cut short
  TlsClient silent(port_, TLS1_2_VERSION, TLS1_3_VERSION);
  ASSERT_TRUE(silent.handshake_ok());
  // An empty ReadAll means the server closed the half-open connection without writing a byte.
  EXPECT_EQ(half.ReadAll(), "");
  EXPECT_TRUE(testing_client::WaitUntil([&] { return timeouts.load() == 2; }));
  // Others are still served.
  TlsClient after(port_, TLS1_2_VERSION, TLS1_3_VERSION);
  ASSERT_TRUE(after.handshake_ok());
  std::string r = after.Exchange("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 200 OK");
}

// Each case builds a fresh server whose activation must throw a runtime_error naming the kind of
// file that failed, and must leave the server inactive.
TEST_F(TlsTest, ActivationFailsWithTheReason) {
  struct Case {
    const char* description;
    std::string pass, key, cert;
    std::string reason_part;
  };
  const Case cases[] = {
      {"wrong pass phrase", "wrong", dir_ + "/key.pem", dir_ + "/cert.pem", "Could not load key"},
      {"missing certificate", "s3cret", dir_ + "/key.pem", dir_ + "/none.pem", "Could not load certificate"},
  };
  for (const auto& c : cases) {
    TIdHTTPServer s;
    s.DefaultPort = 0;
    s.IOHandler = Handler(c.pass, TIdSSLMethod::kFlexible);
    // Handler filled in valid paths; the case's key and certificate paths replace them afterward.
    s.IOHandler->KeyFile = c.key;
    s.IOHandler->CertFile = c.cert;
    try {
      s.SetActive(true);
      // Reached only if SetActive returned without throwing.
      ADD_FAILURE() << c.description << ": started";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason_part), std::string::npos) << c.description << ": " << e.what();
    }
    EXPECT_FALSE(s.Active()) << c.description;
  }
}

}  // namespace
}  // namespace mw
