// The listener: accepting on the connection threads themselves, the connection loop
// (one request per connection unless keep-alive is on), body reading with spooling,
// sessions and dispatch.
#include "protocol/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "protocol/blocking.h"
#include "protocol/compression.h"
#include "protocol/file_stream.h"
#include "protocol/request_body.h"
#include "protocol/request_parser.h"
#include "support/ascii.h"
#include "support/datetime.h"

namespace mw {
namespace {

std::string ErrnoText(const char* call, int err) { return std::string(call) + "() failed: " + std::strerror(err); }

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

TIdHTTPServer::~TIdHTTPServer() { SetActive(false); }

int TIdHTTPServer::ConnectionCount() const {
  std::lock_guard<std::mutex> g(conns_mu_);
  return static_cast<int>(conns_.size());
}



void TIdHTTPServer::SetActive(bool active) {
  if (active == active_) return;
  if (active)
    Start();
  else
    Stop();
}

void TIdHTTPServer::Start() {
  // Writes to a peer that has gone must fail with EPIPE, not end the process
  // (sendfile and the TLS library write without MSG_NOSIGNAL).
  ::signal(SIGPIPE, SIG_IGN);
  std::shared_ptr<SSL_CTX> tls;
  if (IOHandler) tls = IOHandler->CreateContext();

  // A blocking listening socket: idle connection threads wait in accept4 on it and
  // the kernel wakes one of them per connection. The receive time-out bounds each
  // wait so that threads beyond need can end.
  if (DefaultPort < 0 || DefaultPort > 65535) throw std::runtime_error("Invalid port " + std::to_string(DefaultPort));
  // Every local address of both families: one IPv6 socket that also takes IPv4
  // clients (as IPv4-mapped addresses), or an IPv4 socket where the system has no
  // IPv6. A bind address names one address of either family.
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  const uint16_t port = htons(static_cast<uint16_t>(DefaultPort));
  if (BindAddress.empty()) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = port;
    v6->sin6_addr = in6addr_any;
    addr_len = sizeof *v6;
  } else if (::inet_pton(AF_INET, BindAddress.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = port;
    addr_len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, BindAddress.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = port;
    addr_len = sizeof *v6;
  } else {
    throw std::runtime_error("Invalid bind address " + BindAddress);
  }
  ScopedFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() && BindAddress.empty() && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    addr = sockaddr_storage{};
    v4->sin_family = AF_INET;
    v4->sin_port = port;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    addr_len = sizeof *v4;
    fd = ScopedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  if (!fd.valid()) throw std::runtime_error(ErrnoText("socket", errno));
  int one = 1;
  if (addr.ss_family == AF_INET6) {
    // Dual stack for the wildcard address, whatever the system's default says.
    int v6only = BindAddress.empty() ? 0 : 1;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  timeval idle{kIdleConnectionThreadMs / 1000, (kIdleConnectionThreadMs % 1000) * 1000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  // A connection is handed to accept4 once its first bytes have arrived (or after
  // about a second without any), so a thread that takes it can read the request at
  // once instead of sleeping in poll until it comes. HTTP and TLS clients both
  // speak first.
  int defer_s = kDeferAcceptSeconds;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_s, sizeof defer_s);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), addr_len) != 0)
    throw std::runtime_error(ErrnoText("bind", errno));
  if (::listen(fd.get(), SOMAXCONN) != 0) throw std::runtime_error(ErrnoText("listen", errno));
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
  ScopedFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) throw std::runtime_error(ErrnoText("eventfd", errno));

  tls_context_ = std::move(tls);
  listen_fd_ = std::move(fd);
  wake_fd_ = std::move(wake);
  std::string bound_ip;
  AddressText(bound, bound_ip, bound_port_);
  bound_address_ = bound;
  const auto& b6 = reinterpret_cast<const sockaddr_in6&>(bound);
  const auto& b4 = reinterpret_cast<const sockaddr_in&>(bound);
  bound_to_any_ = bound.ss_family == AF_INET6 ? IN6_IS_ADDR_UNSPECIFIED(&b6.sin6_addr)
                                              : b4.sin_addr.s_addr == htonl(INADDR_ANY);
  // One thread more than the connection cap: with every connection served there is
  // still a thread accepting, which closes the ones beyond the cap at once. Idle
  // threads beyond the few that accept wait in the pool for the next call; the idle
  // threads kept count both kinds.
  max_accepting_ = std::max(kMinAcceptingThreads, static_cast<int>(std::thread::hardware_concurrency()));
  pool_ = std::make_unique<WorkerPool>(kConnectionThreadStackSize, kMaxConnectionThreads + 1,
                                       std::max(0, kMaxIdleConnectionThreads - max_accepting_),
                                       kIdleConnectionThreadMs);
  // Kept-alive connections wait for their next request in the idle watch, and TLS
  // handshakes for the client's next flight.
  if (KeepAlive || tls_context_) {
    try {
      const int timeout = std::clamp(KeepAliveTimeout, 1, kMaxKeepAliveTimeoutMs);
      idle_ = std::make_unique<IdleWatch>(
          timeout, [this](IdleWatch::Entry* e) { Resume(static_cast<LiveConnection*>(e)); });
    } catch (...) {
      pool_.reset();
      throw;
    }
  }
  if (SessionState && SessionTimeOut > 0) {
    sessions_ = std::make_unique<TIdHTTPDefaultSessionList>();
    sessions_->SessionTimeout = SessionTimeOut;
    sessions_->MaxSessions = MaxSessions;
    sessions_->OnSessionStart = OnSessionStart;
    sessions_->OnSessionEnd = OnSessionEnd;
    sessions_->OnSessionCapReached = OnSessionCapReached;
    cleaner_ = std::make_unique<SessionCleaner>(*sessions_);
  }
  stopping_ = false;
  listen_error_reported_ = false;
  {
    std::lock_guard<std::mutex> g(accept_mu_);
    accepting_ = 1;
    looping_ = 1;
    accept_entries_ = 0;
    watch_armed_ = false;
  }
  watch_thread_ = std::thread([this] { WatchAcceptors(); });
  if (!StartAcceptor()) {
    {
      std::lock_guard<std::mutex> g(accept_mu_);
      stopping_ = true;
    }
    watch_cv_.notify_all();
    watch_thread_.join();
    if (idle_) idle_->Stop();
    pool_.reset();
    idle_.reset();
    cleaner_.reset();
    sessions_.reset();
    listen_fd_.Reset();
    wake_fd_.Reset();
    tls_context_.reset();
    bound_port_ = 0;
    throw std::runtime_error("Could not start a connection thread.");
  }
  active_ = true;
}

void TIdHTTPServer::Stop() {
  stopping_ = true;
  // Wakes the threads pausing after an accept error (the counter stays readable)
  // and every thread blocked in accept4 (which then fails).
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(wake_fd_.get(), &one, sizeof one);
  ::shutdown(listen_fd_.get(), SHUT_RDWR);
  {
    std::lock_guard<std::mutex> g(accept_mu_);  // the watch thread sees the flag at once
  }
  watch_cv_.notify_all();
  if (watch_thread_.joinable()) watch_thread_.join();
  // Connections waiting for their next request are closed; those being served
  // close instead of waiting again.
  if (idle_) idle_->Stop();
  {
    std::lock_guard<std::mutex> g(conns_mu_);
    for (Connection* c : conns_) c->Interrupt();
  }
  // Connection threads may still ask the pool for a successor until they end, so
  // the pool is shut down (refusing them) before it is destroyed.
  pool_->Shutdown();  // waits for every connection thread
  pool_.reset();
  idle_.reset();
  listen_fd_.Reset();
  cleaner_.reset();  // its last pass ends every session
  sessions_.reset();
  tls_context_.reset();
  wake_fd_.Reset();
  bound_port_ = 0;
  active_ = false;
}

void TIdHTTPServer::ReportListenError(const std::string& text) {
  if (listen_error_reported_.exchange(true)) return;
  if (OnListenException) {
    try {
      OnListenException(text);
    } catch (...) {
    }
  }
}

namespace {
// The listener whose connection this thread is serving, if any.
thread_local TIdHTTPServer* t_serving_for = nullptr;

struct ServingFor {
  explicit ServingFor(TIdHTTPServer* server) { t_serving_for = server; }
  ~ServingFor() { t_serving_for = nullptr; }
  ServingFor(const ServingFor&) = delete;
  ServingFor& operator=(const ServingFor&) = delete;
};
}  // namespace

bool TIdHTTPServer::StartAcceptor() {
  if (pool_->Submit([this] { AcceptLoop(); })) return true;
  std::lock_guard<std::mutex> g(accept_mu_);
  --accepting_;
  --looping_;
  return false;
}

void TIdHTTPServer::AcceptLoop() {
  // This thread's place among the accepting threads was counted by whoever started
  // it or, after a connection, by this thread itself.
  while (true) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    int err = fd < 0 ? errno : 0;
    ScopedFd sock(fd);
    if (stopping_) break;
    if (fd < 0) {
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // Idle for the whole wait: end unless this is the last accepting thread.
        std::lock_guard<std::mutex> g(accept_mu_);
        if (accepting_ > 1) {
          --accepting_;
          --looping_;
          return;
        }
        continue;
      }
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      // Out of descriptors or memory: pause, then try again; service returns
      // when load drops.
      ReportListenError(ErrnoText("accept", err));
      pollfd wake{wake_fd_.get(), POLLIN, 0};
      ::poll(&wake, 1, kAcceptBackoffMs);
      continue;
    }
    if (listen_error_reported_.load(std::memory_order_relaxed)) listen_error_reported_ = false;
    std::unique_ptr<LiveConnection> live;
    {
      std::lock_guard<std::mutex> g(conns_mu_);
      int count = static_cast<int>(conns_.size());
      // Beyond the cap: closed at once, and this thread goes on accepting. Every open
      // connection holds a thread unless kept-alive ones wait without one.
      const int cap = KeepAlive ? kMaxConnectionThreads + kMaxIdleKeepAliveConnections : kMaxConnectionThreads;
      if ((MaxConnections > 0 && count >= MaxConnections) || count >= cap) continue;
      try {
        live = std::make_unique<LiveConnection>(std::move(sock));
      } catch (const std::bad_alloc&) {
        continue;
      }
      conns_.insert(&live->conn);
    }
    // This thread leaves the accepting ones to serve. When it was the last, a
    // successor is started only while fewer threads than processors take turns
    // serving: then every processor gets a share of a steady load, and once they
    // all take part no thread is woken for a connection, since most answers are done
    // before the next connection needs a thread and this one comes back to accept.
    // Should it have to wait while serving, it starts another first
    // (BeforeBlocking); the watch thread starts one if no thread comes back for a
    // while.
    bool arm_watch = false;
    bool start_successor = false;
    {
      std::lock_guard<std::mutex> g(accept_mu_);
      --accepting_;
      if (accepting_ == 0 && !stopping_) {
        if (looping_ < max_accepting_) {
          start_successor = true;
          accepting_ = 1;
          ++looping_;
          ++accept_entries_;
        } else if (!watch_armed_) {
          arm_watch = watch_armed_ = true;
        }
      }
    }
    if (start_successor) StartAcceptor();  // gives the place back when no thread can be had
    if (arm_watch) watch_cv_.notify_one();
    {
      ServingFor serving(this);
      if (OpenConnection(*live, peer)) ServeRequests(std::move(live), ServingRole::kAcceptor);
    }
    {
      std::lock_guard<std::mutex> g(accept_mu_);
      // Enough threads are accepting already: this one goes back to the pool.
      if (accepting_ >= max_accepting_ || stopping_) {
        --looping_;
        return;
      }
      ++accepting_;
      ++accept_entries_;
    }
  }
  std::lock_guard<std::mutex> g(accept_mu_);
  --accepting_;
  --looping_;
}

void BeforeBlocking() {
  if (!t_serving_for) return;
  t_serving_for->EnsureAcceptor();
  // Kept-alive connections whose requests arrive meanwhile need a thread that waits
  // for them while this one waits elsewhere.
  t_serving_for->EnsureWaiter();
}

void TIdHTTPServer::EnsureAcceptor() {
  {
    std::lock_guard<std::mutex> g(accept_mu_);
    if (stopping_ || accepting_ > 0) return;
    accepting_ = 1;
    ++looping_;
    ++accept_entries_;
  }
  StartAcceptor();  // gives the place back when no thread can be had
}

void TIdHTTPServer::WatchAcceptors() {
  std::unique_lock<std::mutex> lk(accept_mu_);
  uint64_t seen = accept_entries_;
  int quiet = 0;
  while (!stopping_) {
    if (!watch_armed_) {
      watch_cv_.wait(lk, [this] { return watch_armed_ || stopping_; });
      seen = accept_entries_;
      quiet = 0;
      continue;
    }
    watch_cv_.wait_for(lk, std::chrono::milliseconds(kAcceptorWatchMs), [this] { return stopping_.load(); });
    if (stopping_) break;
    if (accepting_ == 0 && accept_entries_ == seen) {
      // Nobody accepting, and nobody came back to accept for a whole period.
      lk.unlock();
      EnsureAcceptor();
      lk.lock();
    }
    if (accepting_ > 0) {
      if (++quiet >= kAcceptorWatchQuietChecks) watch_armed_ = false;
    } else {
      quiet = 0;
    }
    seen = accept_entries_;
  }
}

void TIdHTTPServer::Unregister(Connection* conn) {
  std::lock_guard<std::mutex> g(conns_mu_);
  conns_.erase(conn);
}

bool TIdHTTPServer::OpenConnection(LiveConnection& live, const sockaddr_storage& peer) {
  Connection& conn = live.conn;
  if (stopping_) conn.Interrupt();
  TIdContext& context = live.context;
  context.Server = this;
  context.Conn = &conn;
  context.IsTls = tls_context_ != nullptr;
  // The peer's address is the one accept4 gave; the local one is the bound address
  // unless the listener takes every local address, when the socket is asked only if
  // a gateway needs it.
  AddressText(peer, context.PeerIP, context.PeerPort);
  if (!bound_to_any_) {
    AddressText(bound_address_, context.LocalIP, context.LocalPort);
  } else {
    context.LocalHandle = conn.Handle();
  }
  try {
    if (OnConnect) OnConnect(context);
  } catch (...) {
    // Closed before any request is read, without an answer.
    Unregister(&conn);
    return false;
  }
  // Over TLS the handshake comes first; it must end within its time-out (or the read
  // time-out the connect event chose, if less).
  if (tls_context_) {
    const int limit = conn.ReadTimeout() > 0 ? std::min(conn.ReadTimeout(), kTlsHandshakeTimeoutMs)
                                             : kTlsHandshakeTimeoutMs;
    live.handshaking = true;
    live.handshake_deadline_ms = MonotonicMs() + limit;
  }
  return true;
}

void TIdHTTPServer::ServeRequests(std::unique_ptr<LiveConnection> live, ServingRole role) {
  bool started = role == ServingRole::kStartedWaiter;
  while (true) {
    if (!live) {
      // A serving thread of kept-alive connections takes the next request of any of
      // them, until there is nothing to do for a while.
      if (role == ServingRole::kAcceptor) return;
      if (stopping_) {
        if (started) idle_->WaiterNotStarted();
        return;
      }
      live.reset(static_cast<LiveConnection*>(idle_->Next(started)));
      started = false;
      if (!live) return;
    }
    Connection& conn = live->conn;
    TIdContext& context = live->context;
    bool park = false;
    try {
      // A wait with a deadline of its own (the handshake, the first request) that
      // the watch ended at that deadline is the read time-out, as a wait on a thread
      // would have been.
      if (live->park_deadline_ms > 0 && MonotonicMs() >= live->park_deadline_ms) throw ReadTimeoutError();
      live->park_deadline_ms = 0;
      if (live->handshaking) {
        if (!ContinueHandshake(*live)) {
          park = !stopping_;
          live->park_deadline_ms = live->handshake_deadline_ms;
        } else if (idle_ && conn.ReadTimeout() > 0 && !conn.HasUnreadInput() && !conn.InputReady()) {
          // The handshake is done and the first request is still on its way: it too is
          // waited for without a thread, for the read time-out.
          park = !stopping_;
          live->park_deadline_ms = MonotonicMs() + conn.ReadTimeout();
        }
      }
      while (!park && !stopping_) {
        if (live->served > 0 && OnNextRequest) {
          try {
            OnNextRequest(context);
          } catch (...) {
            live->drain = false;
            break;
          }
        }
        RequestOutcome outcome = ServeRequest(*live);
        live->drain = outcome.drain;
        if (!outcome.keep_open) break;
        // Answers of a kept-alive connection leave at once, never held back for more.
        conn.SetNoDelay();
        // A request already read (pipelined, or inside TLS) is served at once; with
        // nothing to read the connection waits for its next request without a thread.
        if (conn.HasUnreadInput()) continue;
        park = !stopping_;
        break;
      }
    } catch (const PeerEnded&) {
    } catch (const SocketError& e) {
      if (!e.PeerGone() && !stopping_ && OnException) {
        try {
          OnException(context, e.what());
        } catch (...) {
        }
      }
    } catch (const std::exception& e) {
      if (OnException) {
        try {
          OnException(context, e.what());
        } catch (...) {
        }
      }
    }
    if (park) {
      conn.ReleaseIdleMemory();
      LiveConnection* waiting = live.release();
      if (!idle_->Park(waiting, waiting->park_deadline_ms)) live.reset(waiting);
    }
    if (live) CloseConnection(std::move(live));
    // An accepting thread goes back to accepting; the connection it parked needs a
    // serving thread waiting for it.
    if (role == ServingRole::kAcceptor) {
      if (park) EnsureWaiter();
      return;
    }
  }
}

bool TIdHTTPServer::ContinueHandshake(LiveConnection& live) {
  Connection& conn = live.conn;
  while (true) {
    const int64_t left = live.handshake_deadline_ms - MonotonicMs();
    if (left <= 0) throw ReadTimeoutError();
    const Connection::TlsStep step = conn.AcceptTlsStep(tls_context_.get());
    if (step == Connection::TlsStep::kDone) {
      live.handshaking = false;
      return true;
    }
    // The client's next flight is a round trip away: the connection waits for it
    // without a thread. A full send buffer is waited for here.
    if (step == Connection::TlsStep::kWantRead && idle_) return false;
    conn.WaitFor(step == Connection::TlsStep::kWantRead ? POLLIN : POLLOUT, static_cast<int>(left), true);
  }
}

void TIdHTTPServer::EnsureWaiter() {
  if (!idle_ || !idle_->ClaimWaiterStart()) return;
  if (!pool_->Submit([this] {
        ServingFor serving(this);
        ServeRequests(nullptr, ServingRole::kStartedWaiter);
      }))
    idle_->WaiterNotStarted();  // the watch thread hands the connections over
}

void TIdHTTPServer::CloseConnection(std::unique_ptr<LiveConnection> live) {
  if (OnDisconnect) {
    try {
      OnDisconnect(live->context);
    } catch (...) {
    }
  }
  if (!stopping_) live->conn.Shutdown(live->drain);
  Unregister(&live->conn);
}

void TIdHTTPServer::Resume(LiveConnection* live) {
  // Runs on the watch thread: the connection is served on a pooled thread, which
  // then serves further kept-alive connections as long as they keep it busy. Without
  // one (at the threads' cap, or stopping) it is closed.
  if (pool_->Submit([this, live] {
        ServingFor serving(this);
        ServeRequests(std::unique_ptr<LiveConnection>(live), ServingRole::kWaiter);
      }))
    return;
  CloseConnection(std::unique_ptr<LiveConnection>(live));
}

void TIdHTTPServer::SendError(TIdHTTPResponseInfo& response, int status, const std::string& text) {
  response.CloseConnection = true;
  response.SetResponseNo(status);
  if (!text.empty()) {
    response.ContentText = text;
    response.ContentType = "text/plain; charset=utf-8";
  }
  response.WriteContent();
}

void TIdHTTPServer::RefuseBody(TIdContext& context, const TIdHTTPRequestInfo& request,
                               TIdHTTPResponseInfo& response, int64_t length) {
  if (OnBodyRefused) {
    try {
      OnBodyRefused(context, request, length, BodyBudget ? BodyBudget->Limit() : 0);
    } catch (...) {
    }
  }
  SendError(response, 503, "");
}

void TIdHTTPServer::LookUpSession(TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                                  bool& continue_processing) {
  continue_processing = true;
  if (!sessions_) return;
  SessionPtr session;
  for (const auto& [name, value] : request.Cookies) {
    if (name != kSessionCookieName) continue;
    session = sessions_->GetSession(value, request.RemoteIP);
    if (session) break;
    if (OnInvalidSession) OnInvalidSession(request, response, value, continue_processing);
    if (!continue_processing) break;
  }
  if (!session && continue_processing && AutoStartSession) {
    session = sessions_->CreateUniqueSession(request.RemoteIP);
    TCookie cookie;
    cookie.name = std::string(kSessionCookieName);
    cookie.value = session->SessionID;
    cookie.path.assign(1, '/');
    // Scripts in the page have no use for the session ID, other sites' pages may not
    // send it along, and an ID given over HTTPS never travels in clear text.
    cookie.http_only = true;
    cookie.same_site = "Lax";
    cookie.secure = response.Context() != nullptr && response.Context()->IsTls;
    response.AddCookie(std::move(cookie));
  }
  request.Session = session;
  response.Session = session;
}

namespace {

// Reports an answer once it has gone out, also when writing it failed part way (a
// client that left during a download): the request as far as it was read, the
// response and the body bytes that reached the socket.
struct AnswerReport {
  const std::function<void(TIdContext&, const TIdHTTPRequestInfo&, const TIdHTTPResponseInfo&, int64_t)>&
      handler;
  TIdContext& context;
  const TIdHTTPRequestInfo& request;
  const TIdHTTPResponseInfo& response;
  const Connection& conn;
  int64_t sent_before = 0;  // bytes the connection had sent before this answer
  ~AnswerReport() {
    if (!handler || !response.HeaderHasBeenWritten()) return;
    const int64_t body = conn.BytesSent() - sent_before - response.HeaderBytes();
    try {
      handler(context, request, response, std::max<int64_t>(0, body));
    } catch (...) {
    }
  }
};

}  // namespace

TIdHTTPServer::RequestOutcome TIdHTTPServer::ServeRequest(LiveConnection& live) {
  TIdContext& context = live.context;
  Connection& conn = live.conn;
  RequestOutcome outcome;
  // The request head. It must arrive whole within the read time-out.
  RequestHeadParser parser(MaximumHeaderLineCount);
  RequestHead head;
  std::string& in = conn.Input();
  const int timeout = conn.ReadTimeout();
  const int64_t deadline = MonotonicMs() + timeout;
  ParseResult r = in.empty() ? ParseResult::NeedMore() : parser.Parse(in, head);
  while (r.need_more()) {
    int wait = -1;
    if (timeout > 0) {
      int64_t left = deadline - MonotonicMs();
      if (left <= 0) throw ReadTimeoutError();
      wait = static_cast<int>(left);
    }
    if (!conn.FillInput(wait)) throw PeerEnded{};
    r = parser.Parse(in, head);
  }
  outcome.drain = true;
  // The request and response objects.
  TIdHTTPRequestInfo request;
  TIdHTTPResponseInfo response(&context);
  response.Server = Trim(ServerSoftware);
  request.RemoteIP = context.PeerIP;
  AnswerReport report{OnAnswered, context, request, response, conn, conn.BytesSent()};
  if (r.error()) {
    request.RawHTTPCommand = std::move(head.request_line);
    SendError(response, r.error_status, r.error_text == kErrorParsingCommand ? r.error_text : std::string());
    return outcome;
  }
  in.erase(0, r.consumed);
  ApplyRequestHead(std::move(head), request);
  // HEAD gets every answer's headers without its body; generated pages go out
  // compressed to clients that accept gzip.
  response.HeadOnly = request.CommandType == THTTPCommandType::HEAD;
  response.ClientAcceptsGzip = AcceptsGzip(request.AcceptEncoding);
  bool close = true;
  if (KeepAlive) {
    bool http11 = request.VersionMajor > 1 || (request.VersionMajor == 1 && request.VersionMinor >= 1);
    close = http11 ? SameAsciiText(request.Connection, "close") : !SameAsciiText(request.Connection, "keep-alive");
    // The last request a connection serves says so in its answer.
    if (++live.served >= MaxKeepAliveRequests) close = true;
  }
  response.CloseConnection = close;

  // Header checks and the body's framing, all decided before the body is invited.
  ParseResult check = CheckRequestHeaders(request);
  if (check.error()) {
    SendError(response, check.error_status, "");
    return outcome;
  }
  BodyFraming framing;
  ParseResult framed = DecideBodyFraming(request.RawHeaders, MaxRequestBodySize, framing);
  if (framed.error()) {
    SendError(response, framed.error_status, "");
    return outcome;
  }
  const bool form = IsFormUrlEncoded(request.ContentType);
  int64_t cap = form ? std::min(MaxRequestBodySize, kMaxFormBodySize) : MaxRequestBodySize;
  if (framing.kind == BodyFraming::Kind::kLength && framing.length > cap) {
    SendError(response, 413, "");
    return outcome;
  }
  // A body the handler will use is kept within the spool budget (503 at once, its
  // body unread, when it would pass it); any other is read and dropped. Bodiless
  // requests, nearly all of them, are not asked about.
  const bool keep_body = framing.kind == BodyFraming::Kind::kNone || form || !OnBodyWanted ||
                         OnBodyWanted(context, request);
  BodyReader body_reader(framing, cap, keep_body, BodyBudget.get());
  if (!body_reader.Admitted()) {
    RefuseBody(context, request, response, framing.length);
    return outcome;
  }
  ExpectAction expect = ExpectationFor(request.RawHeaders);
  if (expect == ExpectAction::kRefuse) {
    SendError(response, 417, "");
    return outcome;
  }
  if (expect == ExpectAction::kContinue && framing.kind != BodyFraming::Kind::kNone) {
    // The interim answer: its status line and the empty line that ends it.
    conn.Write(request.Version + " 100 Continue\r\n\r\n");
    report.sent_before = conn.BytesSent();
  }

  // The body.
  std::unique_ptr<TStream> body;
  if (framing.kind == BodyFraming::Kind::kNone) {
    // Input after the head of a request that may carry a body but gives no length
    // could be that body: refused. After a bodiless request (GET, HEAD, ...) it is
    // the next request or a stray line end, and stays in the input untouched.
    if (MethodCarriesBody(request.Command) && conn.HasUnreadInput()) {
      SendError(response, 411, "");
      return outcome;
    }
  } else {
    int error_status = 0;
    body = body_reader.Read(conn, error_status);
    if (error_status == 503) {
      RefuseBody(context, request, response, -1);
      return outcome;
    }
    if (error_status != 0) {
      SendError(response, error_status, "");
      return outcome;
    }
    if (body && framing.kind == BodyFraming::Kind::kChunked) request.ContentLength = body->Size();
  }
  outcome.drain = false;

  // Form posts become FormParams; other bodies stay in PostStream.
  bool form_post = form && body;
  if (form_post) {
    std::string text(static_cast<size_t>(body->Size()), '\0');
    body->Seek(0);
    int64_t got = 0;
    while (got < static_cast<int64_t>(text.size())) {
      int64_t n = body->Read(text.data() + got, static_cast<int64_t>(text.size()) - got);
      if (n <= 0) break;
      got += n;
    }
    text.resize(static_cast<size_t>(got));
    request.FormParams = std::move(text);
    body.reset();
  }
  request.PostStream = std::move(body);
  request.UnparsedParams = BuildUnparsedParams(request.FormParams, request.QueryParams);
  // A form post's parameters are decoded from UnparsedParams (the body and then the
  // query); every other request's from its query.
  if (ParseParams) {
    std::string_view params = form_post ? request.UnparsedParams : request.QueryParams;
    if (CountParams(params) > kMaxRequestParams) {
      SendError(response, 400, "");
      return outcome;
    }
    DecodeParams(params, request.Params);
  }

  // Authorization.
  ParseResult auth = DecodeAuthorization(request);
  if (auth.error()) {
    SendError(response, auth.error_status, auth.error_text);
    return outcome;
  }

  // The session, then the program's handler.
  bool proceed = true;
  bool failed_after_header = false;
  try {
    LookUpSession(request, response, proceed);
    if (proceed) {
      bool get_like = request.CommandType == THTTPCommandType::HEAD ||
                      request.CommandType == THTTPCommandType::GET || request.CommandType == THTTPCommandType::POST;
      auto& handler = get_like ? OnCommandGet : OnCommandOther;
      if (handler) handler(context, request, response);
    }
  } catch (const SocketError&) {
    throw;
  } catch (...) {
    std::string message = "Unknown error.";
    try {
      throw;
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
    failed_after_header = response.HeaderHasBeenWritten();
    if (!failed_after_header) {
      response.SetResponseNo(500);
      response.ContentStream.reset();
      response.ContentLength = -1;
      response.ContentType = "text/plain; charset=utf-8";
      response.ContentText = message;
    }
    if (OnCommandError) {
      try {
        OnCommandError(context, request, response, message);
      } catch (...) {
      }
    }
  }
  if (failed_after_header) return outcome;  // part of an answer went out: close

  // Write what the handler left.
  if (!response.ContentText.empty() || response.ContentStream)
    response.WriteContent();
  else if (!response.HeaderHasBeenWritten())
    response.WriteHeader();
  // The header says whether the connection stays open; an answer whose length was
  // not known when its header went out has said "close" there.
  outcome.keep_open = KeepAlive && !response.CloseConnection;
  // What is held back leaves now on a connection that stays open; on one that
  // closes it leaves with the end of stream.
  if (outcome.keep_open) conn.Flush();
  // A client that sent more than this request (pipelining) may still be sending:
  // linger at the close so that its later bytes do not reset the connection before
  // it has read this answer.
  outcome.drain = !outcome.keep_open && conn.HasUnreadInput();
  return outcome;
}

}  // namespace mw
