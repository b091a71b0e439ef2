// TLS settings of a listener (OpenSSL 3): certificate, key and root certificate
// files in PEM form, the pass phrase of the key, and the protocol versions offered.
// TLS 1.0 and 1.1 (and SSL) are never offered; client certificates are not asked.
#pragma once

#include <functional>
#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace mw {

enum class TIdSSLMethod {
  kFlexible,   // every version the library offers from TLS 1.2 up (1.2 and 1.3)
  kTls12Only,  // one fixed version: TLS 1.2
};

class TIdServerIOHandlerSSLOpenSSL {
 public:
  std::string RootCertFile;
  std::string CertFile;
  std::string KeyFile;
  TIdSSLMethod Method = TIdSSLMethod::kFlexible;
  // Answers the pass phrase of an encrypted key file.
  std::function<std::string()> OnGetPassword;

  // Builds the server context from the files. Throws std::runtime_error naming
  // what could not be loaded and OpenSSL's reason (wrong pass phrase included).
  std::shared_ptr<SSL_CTX> CreateContext() const;
};

}  // namespace mw
