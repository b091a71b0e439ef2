// Building the OpenSSL server context of a TLS listener.
#include "protocol/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace mw {
namespace {

std::string LastTlsError() {
  unsigned long e = ERR_peek_last_error();
  std::string text = "unknown reason";
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

int PassPhrase(char* buf, int size, int /*rwflag*/, void* userdata) {
  const std::string* pass = static_cast<const std::string*>(userdata);
  if (!pass || size <= 0) return 0;
  int n = static_cast<int>(std::min<size_t>(pass->size(), static_cast<size_t>(size)));
  std::memcpy(buf, pass->data(), static_cast<size_t>(n));
  return n;
}

// Sessions the server remembers for resumption by session ID, and how long a
// session (by ID or ticket) may be resumed.
constexpr long kTlsSessionCacheSize = 1024;
constexpr long kTlsSessionLifetimeSeconds = 3600;

}  // namespace

std::shared_ptr<SSL_CTX> TIdServerIOHandlerSSLOpenSSL::CreateContext() const {
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) throw std::runtime_error("Could not create the TLS context: " + LastTlsError());
  SSL_CTX* c = ctx.get();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(c, Method == TIdSSLMethod::kTls12Only ? TLS1_2_VERSION : 0);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  // Buffers of a connection waiting for its next request go back to the allocator
  // (an idle TLS connection then keeps no record buffers of tens of KiB),
  // and no certificate chain is built per handshake beyond the configured one.
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                          SSL_MODE_RELEASE_BUFFERS | SSL_MODE_NO_AUTO_CHAIN);
  // Whole records per read instead of a header read and a body read.
  SSL_CTX_set_read_ahead(c, 1);
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  // Resumption: session tickets (encrypted with keys of this run) for TLS 1.2 and
  // 1.3, plus the server's own session cache for clients without ticket support.
  // One ticket per full handshake: a browser resumes with it on its next connection.
  SSL_CTX_clear_options(c, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(c, 1);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(c, kTlsSessionCacheSize);
  SSL_CTX_set_timeout(c, kTlsSessionLifetimeSeconds);
  static const unsigned char kSessionContext[] = "marrowick";
  SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext - 1);

  std::string pass = OnGetPassword ? OnGetPassword() : std::string();
  SSL_CTX_set_default_passwd_cb(c, PassPhrase);
  SSL_CTX_set_default_passwd_cb_userdata(c, &pass);
  auto fail = [&](const std::string& what) {
    std::string reason = LastTlsError();
    SSL_CTX_set_default_passwd_cb_userdata(c, nullptr);
    throw std::runtime_error(what + ": " + reason);
  };
  if (!RootCertFile.empty() && SSL_CTX_load_verify_locations(c, RootCertFile.c_str(), nullptr) != 1)
    fail("Could not load root certificate " + RootCertFile);
  if (SSL_CTX_use_certificate_chain_file(c, CertFile.c_str()) != 1)
    fail("Could not load certificate " + CertFile);
  if (SSL_CTX_use_PrivateKey_file(c, KeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    fail("Could not load key " + KeyFile + ", check the pass phrase");
  if (SSL_CTX_check_private_key(c) != 1) fail("The key does not match the certificate");
  SSL_CTX_set_default_passwd_cb_userdata(c, nullptr);
  std::fill(pass.begin(), pass.end(), '\0');
  return ctx;
}

}  // namespace mw
