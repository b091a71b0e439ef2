// TIdHTTPServer: one HTTP or HTTPS listener. It accepts connections on every local
// address (IPv6 and IPv4), serves each on a pooled thread (the thread that accepted it) with
// read and write time-outs,
// parses the request, finds or starts the session, raises the program's events and
// writes the response. With KeepAlive a connection waiting for its next request holds
// no thread: it waits in the idle watch, and a pooled thread takes it up when the
// request arrives. Set the properties and events before activating; they are not
// changed while the listener is active.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "protocol/connection.h"
#include "protocol/http_objects.h"
#include "protocol/idle_watch.h"
#include "protocol/limits.h"
#include "protocol/session.h"
#include "protocol/spool_budget.h"
#include "protocol/tls.h"
#include "protocol/worker_pool.h"
#include "support/scoped_fd.h"

namespace mw {

class TIdHTTPServer {
 public:
  TIdHTTPServer() = default;
  // Deactivates.
  ~TIdHTTPServer();
  TIdHTTPServer(const TIdHTTPServer&) = delete;
  TIdHTTPServer& operator=(const TIdHTTPServer&) = delete;

  int DefaultPort = 80;              // 0 picks a free port (see BoundPort)
  std::string BindAddress;           // empty: every local address of both families
  int MaxConnections = 0;            // 0: unlimited
  bool KeepAlive = false;
  // With KeepAlive: how long a connection may wait for its next request (ms, at
  // least 1), and how many requests one connection serves at most.
  int KeepAliveTimeout = kDefaultKeepAliveTimeoutMs;
  int MaxKeepAliveRequests = kMaxKeepAliveRequests;
  bool ParseParams = true;
  int MaximumHeaderLineCount = kDefaultMaximumHeaderLineCount;
  std::string ServerSoftware;        // the Server header of every response
  bool SessionState = false;
  bool AutoStartSession = false;
  int SessionTimeOut = 0;            // milliseconds; 0 switches sessions off for the run
  size_t MaxSessions = kDefaultMaxSessions;
  int64_t MaxRequestBodySize = kDefaultMaxRequestBodySize;
  // The bytes of kept request bodies held at once, shared by the listeners of the
  // process; none: no bound but MaxRequestBodySize per request.
  std::shared_ptr<SpoolBudget> BodyBudget;
  // TLS when set: the listener speaks HTTPS.
  std::shared_ptr<TIdServerIOHandlerSSLOpenSSL> IOHandler;

  // Events. OnConnect runs on the connection's thread before any request is read;
  // throwing refuses the connection (closed without an answer). It may change the
  // connection's time-outs through context.Conn.
  std::function<void(TIdContext&)> OnConnect;
  std::function<void(TIdContext&)> OnDisconnect;
  // With KeepAlive: raised before each further request of a kept connection is read;
  // throwing closes the connection without an answer (an address banned meanwhile).
  std::function<void(TIdContext&)> OnNextRequest;
  // A connection ended on an error other than a peer reset (time-out, TLS failure).
  std::function<void(TIdContext&, const std::string& error)> OnException;
  // Whether the handler will use the body of this request (its head parsed, its body
  // not yet read); false: the body is read and dropped, never stored. Unset: every
  // body is kept. A form post's body is always kept (it becomes FormParams).
  std::function<bool(TIdContext&, const TIdHTTPRequestInfo&)> OnBodyWanted;
  // A request was answered 503 because keeping its body would pass BodyBudget:
  // `length` is the declared length (-1: a chunked body that outgrew it), `limit` the
  // budget's limit at that moment.
  std::function<void(TIdContext&, const TIdHTTPRequestInfo&, int64_t length, int64_t limit)> OnBodyRefused;
  // HEAD, GET and POST.
  std::function<void(TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&)> OnCommandGet;
  // Every other method.
  std::function<void(TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&)> OnCommandOther;
  // A handler raised an error; the response is already the 500 answer.
  std::function<void(TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&, const std::string& error)>
      OnCommandError;
  // Every answer once it has gone out, or was cut off while going out: the request
  // as far as it was read (only RawHTTPCommand and RemoteIP for a head that could
  // not be parsed), the response, and the body bytes that reached the connection.
  // Runs on the connection's thread; errors it throws are ignored.
  std::function<void(TIdContext&, const TIdHTTPRequestInfo&, const TIdHTTPResponseInfo&, int64_t body_bytes)>
      OnAnswered;
  // The acceptor met an error (raised once per run of failures).
  std::function<void(const std::string& error)> OnListenException;
  std::function<void(SessionPtr)> OnSessionStart;
  std::function<void(SessionPtr)> OnSessionEnd;
  // A session cookie matched no session; clearing `continue_processing` skips the
  // request handler.
  std::function<void(TIdHTTPRequestInfo&, TIdHTTPResponseInfo&, const std::string& id,
                     bool& continue_processing)>
      OnInvalidSession;
  // The session cap ended an anonymous session (member false), or a member's session
  // (true), for the first time in this run.
  std::function<void(size_t cap, bool member)> OnSessionCapReached;

  bool Active() const { return active_; }
  // Starts or stops the listener. Starting binds the port (SO_REUSEADDR, backlog
  // SOMAXCONN), loads the TLS files and starts the session cleaner; a failure
  // throws std::runtime_error with the operating system's or OpenSSL's reason.
  // Stopping closes the listening socket, wakes every connection, waits for their
  // threads and ends every session.
  void SetActive(bool active);
  // The port actually bound (useful with DefaultPort 0); 0 when inactive.
  int BoundPort() const { return bound_port_; }
  // The session list of this run; nullptr when inactive or sessions are off.
  TIdHTTPDefaultSessionList* SessionList() { return sessions_.get(); }
  // Sessions are on for this run (SessionState with a non-zero time-out).
  bool SessionsEnabled() const { return sessions_ != nullptr; }
  int ConnectionCount() const;

 private:
  struct RequestOutcome {
    bool keep_open = false;  // serve another request on this connection
    bool drain = false;      // input may be left unread: linger before closing
  };
  // A connection from accept to close: its socket, its context and the requests it
  // has served. Between requests of a kept-alive connection it waits in the idle
  // watch, owned by nobody else.
  struct LiveConnection : IdleWatch::Entry {
    explicit LiveConnection(ScopedFd socket) : conn(std::move(socket), Connection::SocketFlags::kAlreadySet) {
      fd = conn.Handle();
    }
    Connection conn;
    TIdContext context;
    int served = 0;      // requests read so far
    bool drain = false;  // input may be left unread: linger before closing
    // The TLS handshake is under way; it must end by the deadline (monotonic ms).
    bool handshaking = false;
    int64_t handshake_deadline_ms = 0;
    // While parked: waits until this deadline (monotonic ms) instead of the idle
    // time-out when above 0.
    int64_t park_deadline_ms = 0;
  };
  void Start();
  void Stop();
  // Body of every connection thread: waits in accept4 on the listening socket and
  // serves what it accepts itself. A thread that may wait while serving first makes
  // sure another is accepting (EnsureAcceptor, through BeforeBlocking); the watch
  // thread covers waits nobody announced.
  void AcceptLoop();
  void EnsureAcceptor();
  void WatchAcceptors();
  friend void BeforeBlocking();
  // Starts one more accepting thread; its place is already counted in accepting_
  // and looping_.
  bool StartAcceptor();
  void ReportListenError(const std::string& text);
  // Raises the connect event and starts the TLS handshake's time; false when the
  // program refused the connection (it is then closed without an answer).
  bool OpenConnection(LiveConnection& live, const sockaddr_storage& peer);
  // Who serves: an accepting thread serves the connection it accepted and returns;
  // a waiter goes on with the next request of any kept-alive connection (Next), the
  // one a ClaimWaiterStart asked for first of all.
  enum class ServingRole { kAcceptor, kWaiter, kStartedWaiter };
  // Serves requests (after the TLS handshake while it is under way) until the
  // connection ends, or parks it in the idle watch while it waits for its client;
  // a waiter then goes on with other connections.
  void ServeRequests(std::unique_ptr<LiveConnection> live, ServingRole role);
  // Starts a thread waiting for kept-alive connections when connections wait and no
  // thread waits for them.
  void EnsureWaiter();
  // Goes on with the TLS handshake; false when it waits for the client, which it then
  // does in the idle watch without a thread (without the watch, it waits here).
  bool ContinueHandshake(LiveConnection& live);
  // Raises the disconnect event, ends the connection in order (unless stopping) and
  // forgets it.
  void CloseConnection(std::unique_ptr<LiveConnection> live);
  // The watch saw the next request of a parked connection (or its end).
  void Resume(LiveConnection* live);
  RequestOutcome ServeRequest(LiveConnection& live);
  void SendError(TIdHTTPResponseInfo& response, int status, const std::string& text);
  // Answers 503 to a request whose body would pass the spool budget.
  void RefuseBody(TIdContext& context, const TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                  int64_t length);
  void LookUpSession(TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response, bool& continue_processing);
  void Unregister(Connection* conn);

  std::atomic<bool> active_{false};
  std::atomic<bool> stopping_{false};
  int bound_port_ = 0;
  ScopedFd listen_fd_;
  ScopedFd wake_fd_;
  sockaddr_storage bound_address_{};
  bool bound_to_any_ = true;  // the wildcard address: the local end is asked per connection
  std::unique_ptr<WorkerPool> pool_;
  std::unique_ptr<IdleWatch> idle_;  // with KeepAlive, or TLS
  // Threads waiting in accept4 or about to (each counted once, under accept_mu_).
  std::mutex accept_mu_;
  int accepting_ = 0;
  // Threads running AcceptLoop: accepting, or serving what they accepted.
  int looping_ = 0;
  // Threads left waiting in accept4 after a connection, and the number of threads
  // kept serving in turn while connections keep coming.
  int max_accepting_ = kMinAcceptingThreads;
  uint64_t accept_entries_ = 0;               // times a thread joined the accepting ones
  bool watch_armed_ = false;                  // the watch thread is checking (it sleeps otherwise)
  std::condition_variable watch_cv_;
  std::thread watch_thread_;
  std::shared_ptr<SSL_CTX> tls_context_;
  std::unique_ptr<TIdHTTPDefaultSessionList> sessions_;
  std::unique_ptr<SessionCleaner> cleaner_;
  mutable std::mutex conns_mu_;
  std::unordered_set<Connection*> conns_;
  std::atomic<bool> listen_error_reported_{false};
};

}  // namespace mw
