// One accepted client connection: a non-blocking socket, optionally wrapped in TLS,
// with read and write time-outs, buffered input, gather writes, sendfile and an
// abortive close. Errors are thrown as SocketError (ReadTimeoutError for an idle
// peer); a peer that reset or closed the connection is marked PeerGone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "protocol/limits.h"
#include "support/scoped_fd.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace mw {

class SocketError : public std::runtime_error {
 public:
  SocketError(const std::string& what, bool peer_gone) : std::runtime_error(what), peer_gone_(peer_gone) {}
  // The peer reset, aborted or shut the connection: the loop ends quietly.
  bool PeerGone() const { return peer_gone_; }

 private:
  bool peer_gone_;
};

// "Read timed out."
class ReadTimeoutError : public SocketError {
 public:
  ReadTimeoutError() : SocketError("Read timed out.", false) {}
};

// "Write timed out."
class WriteTimeoutError : public SocketError {
 public:
  WriteTimeoutError() : SocketError("Write timed out.", false) {}
};

class Connection {
 public:
  // How the socket's flags stand when it is handed over.
  enum class SocketFlags {
    kCheck,       // made non-blocking and close-on-exec here where they are not
    kAlreadySet,  // accepted with SOCK_NONBLOCK | SOCK_CLOEXEC: nothing to change
  };
  // Takes ownership of a connected socket.
  explicit Connection(ScopedFd socket, SocketFlags flags = SocketFlags::kCheck);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int Handle() const { return fd_.get(); }
  bool IsTls() const { return ssl_ != nullptr; }

  // Time-outs in milliseconds; 0 or less waits without end.
  void SetReadTimeout(int ms) { read_timeout_ms_ = ms; }
  int ReadTimeout() const { return read_timeout_ms_; }
  void SetWriteTimeout(int ms) { write_timeout_ms_ = ms; }
  int WriteTimeout() const { return write_timeout_ms_; }

  // Runs the server side of a TLS handshake within timeout_ms; throws SocketError.
  void AcceptTls(SSL_CTX* context, int timeout_ms);
  // One step of that handshake without waiting: done, or what it waits for (the
  // caller calls again once the socket is ready); throws SocketError.
  enum class TlsStep { kDone, kWantRead, kWantWrite };
  TlsStep AcceptTlsStep(SSL_CTX* context);

  // Reads up to `size` bytes; 0 when the peer has ended the connection. Waits at
  // most timeout_ms for the first byte (the read time-out when negative).
  size_t Read(char* buffer, size_t size, int timeout_ms = -1);
  // Bytes received beyond what the current request used (kept for the next reader).
  std::string& Input() { return input_; }
  // Appends what the socket gives (at least one byte) to Input(); false at the
  // peer's end of stream.
  bool FillInput(int timeout_ms = -1);
  // True when bytes already read are waiting: in Input() or inside TLS (decrypted,
  // or received and not yet decrypted).
  bool HasUnreadInput();
  // Frees the input buffer's memory while the connection waits for its next request
  // (the input is empty then).
  void ReleaseIdleMemory();

  // Writes every byte (throws on error or write time-out). The two-part form sends
  // both in one system call where it can (header and body of a small answer); with
  // `more` the bytes may be held back for the data that follows (by the kernel, or
  // over TLS here, so that a header and a small body make one TLS record and one
  // system call).
  void Write(std::string_view data, bool more = false);
  void Write(std::string_view first, std::string_view second, bool more = false);
  // Sends whatever `more` held back: the end of an answer.
  void Flush();
  // Sets TCP_NODELAY (once): on a connection kept open for more requests, the end
  // of an answer must not wait for the peer's acknowledgement of the previous one.
  void SetNoDelay();
  // Sends up to `count` bytes of file `fd` from `offset` (sendfile on plain sockets;
  // read and TLS write otherwise). Returns the bytes sent: fewer only when the file
  // ends first.
  int64_t SendFile(int fd, int64_t offset, int64_t count);
  // The last answer of a plain connection: the kernel holds partial segments back
  // until the socket is shut down or closed, so the end of the answer and the end
  // of stream leave together.
  void HoldUntilClose();
  // Bytes handed to the socket (or to TLS, before encryption) so far.
  int64_t BytesSent() const { return bytes_sent_; }

  // Wakes every blocked read and write of this connection (they fail or see the end
  // of stream); used by the listener's stop from another thread.
  void Interrupt();
  // Closes the connection with a reset instead of an orderly end; later reads and
  // writes fail as PeerGone.
  void AbortiveClose();
  // Orderly end: sends the end of stream, then (when drain is set) reads and drops
  // input for a short while so the peer receives everything sent before the close.
  void Shutdown(bool drain);
  // Whether the socket has bytes (or its end) to read now, without waiting.
  bool InputReady();
  // Waits until the socket is ready for `events` (POLLIN, POLLOUT); throws the read
  // or write time-out error after timeout_ms (0 or less: no limit).
  void WaitFor(short events, int timeout_ms, bool reading);

 private:
  // Writes every byte through TLS, as one record where it fits.
  void TlsWriteAll(std::string_view data);
  [[noreturn]] void ThrowErrno(const char* call, int err);
  [[noreturn]] void ThrowTls(const char* call, int ssl_error);
  void CheckUsable();

  ScopedFd fd_;
  SSL* ssl_ = nullptr;
  bool handshake_done_ = false;
  bool aborted_ = false;
  bool shut_ = false;
  bool corked_ = false;
  bool no_delay_ = false;
  bool more_held_ = false;  // the last plain write asked the kernel to hold its bytes
  std::string tls_held_;    // bytes held back for the next TLS write
  int read_timeout_ms_ = kDefaultReadTimeoutMs;
  int write_timeout_ms_ = kDefaultWriteTimeoutMs;
  std::string input_;
  int64_t bytes_sent_ = 0;
};

}  // namespace mw
