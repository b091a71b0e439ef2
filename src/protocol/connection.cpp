// Socket and TLS I/O of one client connection, with time-outs on every wait.
#include "protocol/connection.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "protocol/blocking.h"
#include "support/datetime.h"

namespace mw {
namespace {

bool PeerGoneErrno(int err) {
  return err == ECONNRESET || err == EPIPE || err == ECONNABORTED || err == ESHUTDOWN ||
         err == ENOTCONN;
}

std::string TlsErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

Connection::Connection(ScopedFd socket, SocketFlags socket_flags) : fd_(std::move(socket)) {
  // Sockets from accept4 come with both flags already; others are checked and changed.
  if (socket_flags == SocketFlags::kAlreadySet) return;
  int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  int fdflags = ::fcntl(fd_.get(), F_GETFD);
  if (fdflags >= 0 && !(fdflags & FD_CLOEXEC)) ::fcntl(fd_.get(), F_SETFD, fdflags | FD_CLOEXEC);
}

Connection::~Connection() {
  if (ssl_) {
    if (handshake_done_ && !aborted_ && !shut_) {
      ERR_clear_error();
      SSL_shutdown(ssl_);  // one non-blocking attempt at close_notify
    }
    SSL_free(ssl_);
    ERR_clear_error();
  }
}

void Connection::CheckUsable() {
  if (aborted_) throw SocketError("Connection closed.", true);
}

[[noreturn]] void Connection::ThrowErrno(const char* call, int err) {
  throw SocketError(std::string(call) + "() failed: " + std::strerror(err), PeerGoneErrno(err));
}

[[noreturn]] void Connection::ThrowTls(const char* call, int ssl_error) {
  int err = errno;
  if (ssl_error == SSL_ERROR_SYSCALL && err != 0) ThrowErrno(call, err);
  std::string text = TlsErrorText();
  // A TLS connection whose socket was closed under it is a gone peer as well.
  bool gone = ssl_error == SSL_ERROR_SYSCALL || ssl_error == SSL_ERROR_ZERO_RETURN;
  throw SocketError(std::string(call) + "() failed: " + text, gone);
}

void Connection::WaitFor(short events, int timeout_ms, bool reading) {
  BeforeBlocking();
  pollfd p{fd_.get(), events, 0};
  while (true) {
    int r = ::poll(&p, 1, timeout_ms > 0 ? timeout_ms : -1);
    if (r > 0) return;  // ready, or an error the next call reports
    if (r == 0) {
      if (reading) throw ReadTimeoutError();
      throw WriteTimeoutError();
    }
    if (errno != EINTR) ThrowErrno("poll", errno);
  }
}

Connection::TlsStep Connection::AcceptTlsStep(SSL_CTX* context) {
  CheckUsable();
  if (!ssl_) {
    ssl_ = SSL_new(context);
    if (!ssl_) throw SocketError("SSL_new() failed: " + TlsErrorText(), false);
    SSL_set_fd(ssl_, fd_.get());
  }
  ERR_clear_error();
  errno = 0;
  int r = SSL_accept(ssl_);
  if (r == 1) {
    handshake_done_ = true;
    return TlsStep::kDone;
  }
  int e = SSL_get_error(ssl_, r);
  if (e == SSL_ERROR_WANT_READ) return TlsStep::kWantRead;
  if (e == SSL_ERROR_WANT_WRITE) return TlsStep::kWantWrite;
  ThrowTls("SSL_accept", e);
}

void Connection::AcceptTls(SSL_CTX* context, int timeout_ms) {
  int64_t deadline = MonotonicMs() + timeout_ms;
  while (true) {
    const TlsStep step = AcceptTlsStep(context);
    if (step == TlsStep::kDone) return;
    int64_t left = deadline - MonotonicMs();
    if (timeout_ms > 0 && left <= 0) throw ReadTimeoutError();
    WaitFor(step == TlsStep::kWantRead ? POLLIN : POLLOUT, timeout_ms > 0 ? static_cast<int>(left) : -1, true);
  }
}

size_t Connection::Read(char* buffer, size_t size, int timeout_ms) {
  CheckUsable();
  if (timeout_ms < 0) timeout_ms = read_timeout_ms_;
  if (size == 0) return 0;
  while (true) {
    if (ssl_) {
      ERR_clear_error();
      errno = 0;
      int r = SSL_read(ssl_, buffer, static_cast<int>(std::min<size_t>(size, 1 << 30)));
      if (r > 0) return static_cast<size_t>(r);
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      if (e == SSL_ERROR_WANT_READ) {
        WaitFor(POLLIN, timeout_ms, true);
        continue;
      }
      if (e == SSL_ERROR_WANT_WRITE) {
        WaitFor(POLLOUT, timeout_ms, true);
        continue;
      }
      // The socket ended without close_notify: treat as the end of stream.
      if (e == SSL_ERROR_SYSCALL && errno == 0) return 0;
      ThrowTls("SSL_read", e);
    }
    ssize_t r = ::recv(fd_.get(), buffer, size, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WaitFor(POLLIN, timeout_ms, true);
      continue;
    }
    ThrowErrno("recv", errno);
  }
}

bool Connection::FillInput(int timeout_ms) {
  // Read into a stack buffer and append what came: growing the input by a whole
  // chunk first would zero-fill 16 KiB for every read of a short request.
  char buf[kReadChunkSize];
  const size_t n = Read(buf, sizeof buf, timeout_ms);
  input_.append(buf, n);
  return n > 0;
}

bool Connection::HasUnreadInput() {
  if (!input_.empty()) return true;
  if (aborted_) return false;
  // Only what has already been read counts: bytes that come after the head in a
  // later packet belong to no request this server will read, and asking the socket
  // would cost every request a system call. TLS reads ahead: a record received but
  // not yet decrypted is input already taken from the socket, which the socket will
  // never announce again.
  return ssl_ && SSL_has_pending(ssl_) == 1;
}

bool Connection::InputReady() {
  pollfd p{fd_.get(), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r != 0;  // an error: the next read reports it
}

void Connection::ReleaseIdleMemory() {
  if (input_.empty()) std::string().swap(input_);
  if (tls_held_.empty()) std::string().swap(tls_held_);
}

void Connection::SetNoDelay() {
  if (no_delay_) return;
  int on = 1;
  no_delay_ = ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

void Connection::Flush() {
  if (ssl_) {
    if (tls_held_.empty()) return;
    std::string held;
    held.swap(tls_held_);
    TlsWriteAll(held);
    held.clear();
    if (tls_held_.empty()) held.swap(tls_held_);  // keeps the buffer for the next answer
    return;
  }
  if (!more_held_ || corked_) return;
  more_held_ = false;
  // Setting TCP_NODELAY pushes out what MSG_MORE held back.
  int on = 1;
  ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  no_delay_ = true;
}

namespace {
// Largest TLS record payload: bigger writes are cut into records by the library.
constexpr size_t kTlsRecordPayload = 16 * 1024;
}  // namespace

void Connection::TlsWriteAll(std::string_view part) {
  while (!part.empty()) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_write(ssl_, part.data(), static_cast<int>(std::min<size_t>(part.size(), 1 << 30)));
    if (r > 0) {
      part.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_WRITE) {
      WaitFor(POLLOUT, write_timeout_ms_, false);
    } else if (e == SSL_ERROR_WANT_READ) {
      WaitFor(POLLIN, write_timeout_ms_, false);
    } else {
      ThrowTls("SSL_write", e);
    }
  }
}

void Connection::Write(std::string_view data, bool more) { Write(data, std::string_view(), more); }

void Connection::Write(std::string_view first, std::string_view second, bool more) {
  CheckUsable();
  if (ssl_) {
    // Bytes count as sent once handed to TLS.
    bytes_sent_ += static_cast<int64_t>(first.size() + second.size());
    const size_t total = tls_held_.size() + first.size() + second.size();
    if (more && total <= kTlsRecordPayload) {
      tls_held_.append(first).append(second);
      return;
    }
    if (tls_held_.empty() && (first.empty() || second.empty())) {
      TlsWriteAll(first.empty() ? second : first);
      return;
    }
    // Held bytes, a header and a small body leave as one record: one encryption and
    // one system call instead of one per part.
    if (total <= kCopyBufferSize) {
      tls_held_.append(first).append(second);
      Flush();
      return;
    }
    Flush();
    TlsWriteAll(first);
    TlsWriteAll(second);
    return;
  }
  iovec iov[2] = {{const_cast<char*>(first.data()), first.size()},
                  {const_cast<char*>(second.data()), second.size()}};
  int start = 0;
  while (start < 2) {
    if (iov[start].iov_len == 0) {
      ++start;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = iov + start;
    msg.msg_iovlen = static_cast<size_t>(2 - start);
    ssize_t r = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    more_held_ = more;
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        WaitFor(POLLOUT, write_timeout_ms_, false);
        continue;
      }
      ThrowErrno("send", errno);
    }
    size_t sent = static_cast<size_t>(r);
    bytes_sent_ += r;
    while (start < 2 && sent > 0) {
      size_t take = std::min(sent, iov[start].iov_len);
      iov[start].iov_base = static_cast<char*>(iov[start].iov_base) + take;
      iov[start].iov_len -= take;
      sent -= take;
      if (iov[start].iov_len == 0) ++start;
    }
  }
}

int64_t Connection::SendFile(int fd, int64_t offset, int64_t count) {
  CheckUsable();
  int64_t sent_total = 0;
  if (ssl_) {
    // The file's bytes are read after what is held back (the answer's header), so a
    // small file goes out with its header in one record.
    while (sent_total < count) {
      const size_t held = tls_held_.size();
      const size_t want =
          static_cast<size_t>(std::min<int64_t>(count - sent_total, static_cast<int64_t>(kCopyBufferSize)));
      tls_held_.resize(held + want);
      ssize_t r;
      do {
        r = ::pread(fd, tls_held_.data() + held, want, offset + sent_total);
      } while (r < 0 && errno == EINTR);
      if (r < 0) {
        const int err = errno;
        tls_held_.resize(held);
        throw SocketError(std::string("pread() failed: ") + std::strerror(err), false);
      }
      tls_held_.resize(held + static_cast<size_t>(r));
      if (r == 0) break;
      sent_total += r;
      bytes_sent_ += r;
      Flush();
    }
    return sent_total;
  }
  while (sent_total < count) {
    off_t off = static_cast<off_t>(offset + sent_total);
    size_t want = static_cast<size_t>(std::min<int64_t>(count - sent_total, int64_t{1} << 30));
    ssize_t r = ::sendfile(fd_.get(), fd, &off, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        WaitFor(POLLOUT, write_timeout_ms_, false);
        continue;
      }
      ThrowErrno("sendfile", errno);
    }
    if (r == 0) break;  // the file is shorter than announced
    more_held_ = false;
    sent_total += r;
    bytes_sent_ += r;
  }
  return sent_total;
}

void Connection::HoldUntilClose() {
  if (ssl_ || corked_) return;
  int on = 1;
  corked_ = ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
}

void Connection::Interrupt() { ::shutdown(fd_.get(), SHUT_RDWR); }

void Connection::AbortiveClose() {
  linger l{1, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  aborted_ = true;
  // Reading side closed so a blocked peer sees the reset when the socket closes.
  ::shutdown(fd_.get(), SHUT_RD);
}

void Connection::Shutdown(bool drain) {
  if (aborted_ || shut_) return;
  // Over TLS what is held goes out first (an answer cut short after its header: the
  // header still goes out). A plain socket needs no push: the end of stream sends
  // what MSG_MORE or the cork held back, in the same segment.
  try {
    if (ssl_) Flush();
  } catch (const SocketError&) {
  }
  shut_ = true;
  if (ssl_ && handshake_done_) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
  }
  // Without draining, closing the socket sends the same FIN a shutdown would.
  if (!drain) return;
  ::shutdown(fd_.get(), SHUT_WR);
  // Lingering close: drop what the peer still sends, briefly, so that closing with
  // unread input does not reset the connection before the answer is read.
  BeforeBlocking();
  int64_t deadline = MonotonicMs() + kLingeringCloseMs;
  int64_t dropped = 0;
  char buf[4096];
  while (dropped < kLingeringCloseBytes) {
    int64_t left = deadline - MonotonicMs();
    if (left <= 0) break;
    pollfd p{fd_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r <= 0) break;
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    dropped += n;
  }
}

}  // namespace mw
