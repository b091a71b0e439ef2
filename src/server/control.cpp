// The control socket: the server's listener and connection threads, the client's
// exchange, and the request and reply lines.
#include "server/control.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "log/accesslog.h"
#include "log/logqueue.h"
#include "server/app.h"
#include "server/lifecycle.h"
#include "server/listeners.h"
#include "support/scoped_fd.h"

namespace mw {

// ---------------------------------------------------------------------------------
// Request and reply lines.

std::string ControlRequestLine(const StringList& args) {
  Json request = Json::object();
  request["argv"] = args;
  return DumpJson(request) + "\n";
}

bool ParseControlRequest(std::string_view line, StringList& args, std::string& error) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  Json request;
  if (!ParseJson(line, request, error)) return false;
  const auto argv = request.is_object() ? request.find("argv") : request.end();
  if (argv == request.end() || !argv->is_array()) {
    error = "the request has no \"argv\" array";
    return false;
  }
  args.clear();
  for (const Json& a : *argv) {
    if (!a.is_string()) {
      error = "\"argv\" holds something other than text";
      return false;
    }
    args.push_back(a.get<std::string>());
  }
  return true;
}

std::string ControlReplyLine(const CommandResult& result) {
  Json reply = Json::object();
  reply["exit"] = result.exit_code;
  reply["out"] = result.out;
  reply["err"] = result.err;
  reply["result"] = result.json;
  return DumpJson(reply) + "\n";
}

bool ParseControlReply(std::string_view line, ControlReply& reply, std::string& error) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  Json v;
  if (!ParseJson(line, v, error)) return false;
  if (!v.is_object()) {
    error = "the reply is not an object";
    return false;
  }
  const auto exit_code = v.find("exit"), out = v.find("out"), err = v.find("err"),
             result = v.find("result");
  if (exit_code == v.end() || !exit_code->is_number_integer() || out == v.end() ||
      !out->is_string() || err == v.end() || !err->is_string() || result == v.end()) {
    error = "the reply lacks exit, out, err or result";
    return false;
  }
  reply.exit_code = exit_code->get<int>();
  reply.out = out->get<std::string>();
  reply.err = err->get<std::string>();
  reply.json = *result;
  return true;
}

namespace {

// One command at a time, whichever connection it came from.
std::mutex g_command_lock;
// Set once an import has asked for the restart: later commands would act on stores
// that are about to be replaced, so they are refused.
std::atomic<bool> g_restarting{false};

CommandResult RequestError(const std::string& message) {
  CommandResult r;
  r.exit_code = kExitUsage;
  r.err = "marrowick: bad request on the control socket: " + message + "\n";
  FinishResult(r, "", true);
  return r;
}

}  // namespace

std::string HandleControlRequest(std::string_view line, const OpsContext& context,
                                 AfterReply& after) {
  after = AfterReply::kNothing;
  StringList args;
  std::string error;
  if (!ParseControlRequest(line, args, error)) return ControlReplyLine(RequestError(error));
  CommandResult result;
  {
    std::lock_guard<std::mutex> serial(g_command_lock);
    if (g_restarting) {
      result.exit_code = kExitRefused;
      result.err = "The server is restarting after an import; run the command again.\n";
      FinishResult(result, args.empty() ? std::string() : args.front(), true);
      // Tells the client that nothing was done, so it may wait for the new process.
      result.json["restarting"] = true;
      return ControlReplyLine(result);
    }
    result = RunCommand(args, context);
    if (result.after == AfterReply::kRestart) g_restarting = true;
  }
  after = result.after;
  return ControlReplyLine(result);
}

// ---------------------------------------------------------------------------------
// Socket addresses. A data folder path too long for sockaddr_un is reached through
// the folder's descriptor (/proc/self/fd/N/...).

namespace {

struct SocketAddress {
  sockaddr_un addr{};
  socklen_t length = 0;
};

bool MakeAddress(int dir_fd, const std::string& full_path, const std::string& name,
                 SocketAddress& out) {
  std::string path = full_path;
  if (path.size() >= sizeof(out.addr.sun_path)) {
    path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
    if (path.size() >= sizeof(out.addr.sun_path)) return false;
  }
  out.addr.sun_family = AF_UNIX;
  std::memcpy(out.addr.sun_path, path.c_str(), path.size() + 1);
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

std::string ErrnoText(const char* call) {
  return std::string(call) + "() failed: " + std::strerror(errno);
}

bool PeerUid(int fd, uid_t& uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  uid = cred.uid;
  return true;
}

void SetIoTimeouts(int fd, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads up to the first newline (or the end of the stream). False on an error, a
// time-out, or more than `limit` bytes.
enum class LineRead { kLine, kTooLong, kFailed };
LineRead ReadLine(int fd, size_t limit, std::string& line) {
  line.clear();
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LineRead::kFailed;
    if (n == 0) {
      errno = 0;  // the peer closed (not a time-out)
      return line.empty() ? LineRead::kFailed : LineRead::kLine;
    }
    const char* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<size_t>(n)));
    const size_t take = nl ? static_cast<size_t>(nl - buf) + 1 : static_cast<size_t>(n);
    if (line.size() + take > limit) return LineRead::kTooLong;
    line.append(buf, take);
    if (nl) return LineRead::kLine;
  }
}

// ---------------------------------------------------------------------------------
// The server.

class ControlServer {
 public:
  ControlServer(std::string folder, OpsContext context)
      : folder_(std::move(folder)), context_(std::move(context)) {}
  ~ControlServer() { Stop(); }
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  bool Start(std::string& error);
  void Stop();

 private:
  struct Client {
    ScopedFd fd;
    std::thread thread;
    std::atomic<bool> answered{false};  // the reply is written: the slot is free
    std::atomic<bool> done{false};      // the thread has finished: it can be joined
  };

  void AcceptLoop();
  void Serve(Client& client);
  // Wakes the accepting thread (a slot came free, or it must stop).
  void Wake();
  // Clients whose reply is not written yet.
  int Unanswered();
  // Stops taking connections; the socket file stays, so that clients wait for the
  // restarted process instead of working on the data folder in between.
  void StopAccepting();
  void ReapDone();

  std::string folder_;
  OpsContext context_;
  ScopedFd dir_fd_;
  ScopedFd listen_fd_;
  ScopedFd wake_fd_;
  ino_t inode_ = 0;
  std::thread acceptor_;
  // Guards clients_ (the acceptor adds and reaps; Stop takes the rest).
  std::mutex clients_lock_;
  std::list<std::unique_ptr<Client>> clients_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stopped_{false};
  std::mutex acceptor_lock_;
};

bool ControlServer::Start(std::string& error) {
  dir_fd_ = ScopedFd(::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd_.valid()) {
    error = ErrnoText("open");
    return false;
  }
  // Something else than a socket under our name is left alone.
  struct stat st {};
  if (::fstatat(dir_fd_.get(), kControlSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISSOCK(st.st_mode)) {
    error = folder_ + kControlSocketName + " exists and is not a socket";
    return false;
  }
  // The socket is made under a temporary name, restricted to the owner, and then
  // renamed over the final name, which also replaces a stale socket of a killed
  // process in one step.
  const std::string temp = std::string(kControlSocketName) + "." + std::to_string(::getpid());
  ::unlinkat(dir_fd_.get(), temp.c_str(), 0);
  SocketAddress address;
  if (!MakeAddress(dir_fd_.get(), folder_ + temp, temp, address)) {
    error = "the data folder path is too long for a socket";
    return false;
  }
  listen_fd_ = ScopedFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_fd_.valid()) {
    error = ErrnoText("socket");
    return false;
  }
  if (::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&address.addr), address.length) != 0) {
    error = ErrnoText("bind");
    return false;
  }
  const char* failed = nullptr;
  if (::fchmodat(dir_fd_.get(), temp.c_str(), 0600, 0) != 0) {
    failed = "chmod";
  } else if (::listen(listen_fd_.get(), SOMAXCONN) != 0) {
    failed = "listen";
  } else if (::renameat(dir_fd_.get(), temp.c_str(), dir_fd_.get(), kControlSocketName) != 0) {
    failed = "rename";
  }
  if (failed) {
    error = ErrnoText(failed);
    ::unlinkat(dir_fd_.get(), temp.c_str(), 0);
    return false;
  }
  if (::fstatat(dir_fd_.get(), kControlSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    inode_ = st.st_ino;
  }
  wake_fd_ = ScopedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd_.valid()) {
    error = ErrnoText("eventfd");
    return false;
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void ControlServer::ReapDone() {
  std::list<std::unique_ptr<Client>> finished;
  {
    std::lock_guard<std::mutex> g(clients_lock_);
    for (auto it = clients_.begin(); it != clients_.end();) {
      if ((*it)->done) {
        finished.push_back(std::move(*it));
        it = clients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    if (c->thread.joinable()) c->thread.join();
  }
}

int ControlServer::Unanswered() {
  std::lock_guard<std::mutex> g(clients_lock_);
  int n = 0;
  for (const auto& c : clients_) n += !c->answered;
  return n;
}

void ControlServer::Wake() {
  const uint64_t one = 1;
  ssize_t w = ::write(wake_fd_.get(), &one, sizeof one);
  (void)w;
}

// Serves at most kMaxControlClients connections at once. While that many wait for
// their answer, further clients are not refused: they stay in the socket's backlog
// (SOMAXCONN deep; a client beyond it waits in connect) and are taken up as soon as
// a reply is written, so every command is carried out and answered however many
// clients send at once.
void ControlServer::AcceptLoop() {
  const uid_t own_uid = ::geteuid();
  while (!stopping_) {
    ReapDone();
    const bool room = Unanswered() < kMaxControlClients;
    // A negative descriptor is left out of the poll: the backlog holds the clients.
    pollfd fds[2] = {{room ? listen_fd_.get() : -1, POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    int rc = ::poll(fds, 2, 1000);
    if (stopping_) break;
    if (rc < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      uint64_t count = 0;
      ssize_t r = ::read(wake_fd_.get(), &count, sizeof count);
      (void)r;
    }
    if (rc <= 0 || !(fds[0].revents & POLLIN)) continue;
    ScopedFd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd.valid()) {
      // Out of descriptors: wait a little instead of spinning.
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    SetIoTimeouts(fd.get(), kControlIoTimeoutMs);
    // Only the owner of the data folder may operate the server.
    uid_t uid = 0;
    if (!PeerUid(fd.get(), uid) || uid != own_uid) {
      WriteAll(fd.get(), ControlReplyLine(RequestError("not allowed for this user")));
      continue;
    }
    std::lock_guard<std::mutex> g(clients_lock_);
    auto client = std::make_unique<Client>();
    client->fd = std::move(fd);
    Client* raw = client.get();
    clients_.push_back(std::move(client));
    raw->thread = std::thread([this, raw] { Serve(*raw); });
  }
}

void ControlServer::Serve(Client& client) {
  std::string line;
  AfterReply after = AfterReply::kNothing;
  std::string reply;
  switch (ReadLine(client.fd.get(), kMaxControlRequest, line)) {
    case LineRead::kLine:
      reply = HandleControlRequest(line, context_, after);
      break;
    case LineRead::kTooLong:
      reply = ControlReplyLine(RequestError("the request is longer than " +
                                            std::to_string(kMaxControlRequest) + " bytes"));
      break;
    case LineRead::kFailed:
      reply = ControlReplyLine(RequestError("no request line arrived"));
      break;
  }
  WriteAll(client.fd.get(), reply);
  client.answered = true;
  Wake();
  // Whatever the client still sends is read and dropped (up to a bound), so that
  // closing with unread bytes does not reset the connection before the client has
  // read the answer.
  ::shutdown(client.fd.get(), SHUT_WR);
  char sink[4096];
  for (size_t drained = 0; drained < 16 * kMaxControlRequest;) {
    const ssize_t n = ::recv(client.fd.get(), sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  ::shutdown(client.fd.get(), SHUT_RDWR);
  // The answer is out; now the process may end or restart.
  if (after == AfterReply::kShutdown) {
    ::kill(::getpid(), SIGTERM);
  } else if (after == AfterReply::kRestart) {
    StopAccepting();
    RequestRestartAfterImport();
  }
  client.done = true;
  Wake();
}

void ControlServer::StopAccepting() {
  std::lock_guard<std::mutex> g(acceptor_lock_);
  stopping_ = true;
  if (wake_fd_.valid()) Wake();
  if (acceptor_.joinable()) acceptor_.join();
  listen_fd_.Reset();
}

void ControlServer::Stop() {
  if (stopped_.exchange(true)) return;
  StopAccepting();
  std::list<std::unique_ptr<Client>> clients;
  {
    std::lock_guard<std::mutex> g(clients_lock_);
    clients.swap(clients_);
  }
  // A client still sending its request is cut off; a running command finishes.
  for (auto& c : clients) ::shutdown(c->fd.get(), SHUT_RD);
  for (auto& c : clients) {
    if (c->thread.joinable()) c->thread.join();
  }
  // The socket file goes, unless another instance has put its own there since, or
  // this process restarts in place (clients then wait for the new one).
  struct stat st {};
  if (!g_restarting && dir_fd_.valid() && inode_ != 0 &&
      ::fstatat(dir_fd_.get(), kControlSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_ino == inode_) {
    ::unlinkat(dir_fd_.get(), kControlSocketName, 0);
  }
}

std::mutex g_server_lock;
std::unique_ptr<ControlServer> g_server;

}  // namespace

bool StartControlSocket(const std::string& data_folder, std::function<void()> reopen_event_log) {
  const std::string folder = AddTrailingBackslash(data_folder);
  OpsContext context;
  context.data_folder = folder;
  context.live = true;
  context.server_pid = static_cast<long>(::getpid());
  context.starthttpserver = [] { return starthttpserver(); };
  context.stophttpserver = [] { stophttpserver(); };
  context.httplistenersactive = [] { return httplistenersactive(); };
  context.httplistenerport = [](bool https) { return httplistenerport(https); };
  context.stopperiodicsaves = [] { StopHousekeeping(); };
  context.reopenlogs = [reopen_event_log](std::string& error) {
    if (reopen_event_log) reopen_event_log();
    return accesslog().Reopen(error);
  };
  context.startperiodicsaves = [] { StartHousekeeping(); };

  std::lock_guard<std::mutex> g(g_server_lock);
  if (g_server) return true;
  auto server = std::make_unique<ControlServer>(folder, std::move(context));
  std::string error;
  if (!server->Start(error)) {
    addlogline("- Control socket not started (" + folder + kControlSocketName + "): " + error);
    return false;
  }
  g_server = std::move(server);
  return true;
}

void StopControlSocket() {
  std::unique_ptr<ControlServer> server;
  {
    std::lock_guard<std::mutex> g(g_server_lock);
    server = std::move(g_server);
  }
  if (server) server->Stop();
}

void RemoveStaleControlSocket(const std::string& data_folder) {
  const std::string path = AddTrailingBackslash(data_folder) + kControlSocketName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

bool ControlSocketFileExists(const std::string& data_folder) {
  const std::string path = AddTrailingBackslash(data_folder) + kControlSocketName;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// ---------------------------------------------------------------------------------
// The client.

ControlConnect SendControlCommand(const std::string& data_folder, const StringList& args,
                                  ControlReply& reply, std::string& error,
                                  const std::function<void()>& on_slow_reply) {
  const std::string folder = AddTrailingBackslash(data_folder);
  ScopedFd dir_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return ControlConnect::kNoServer;
  struct stat st {};
  if (::fstatat(dir_fd.get(), kControlSocketName, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISSOCK(st.st_mode)) {
    return ControlConnect::kNoServer;
  }
  SocketAddress address;
  if (!MakeAddress(dir_fd.get(), folder + kControlSocketName, kControlSocketName, address)) {
    error = "the data folder path is too long for a socket";
    return ControlConnect::kFailed;
  }
  ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    error = ErrnoText("socket");
    return ControlConnect::kFailed;
  }
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address.addr), address.length) != 0) {
    // Nobody listens: a socket left behind by a process that was killed.
    if (errno == ECONNREFUSED || errno == ENOENT) return ControlConnect::kNoServer;
    error = "cannot reach the server through " + folder + kControlSocketName + ": " +
            std::strerror(errno);
    return ControlConnect::kFailed;
  }
  // The server must run as this user, like the socket's owner.
  uid_t uid = 0;
  if (!PeerUid(fd.get(), uid) || uid != ::geteuid()) {
    error = "the control socket " + folder + kControlSocketName + " belongs to another user";
    return ControlConnect::kFailed;
  }
  SetIoTimeouts(fd.get(), kControlIoTimeoutMs);
  if (!WriteAll(fd.get(), ControlRequestLine(args))) {
    error = "the server closed the control socket before the command was sent";
    return ControlConnect::kFailed;
  }
  SetIoTimeouts(fd.get(), kControlReplyTimeoutMs);
  if (on_slow_reply) {
    pollfd pfd{fd.get(), POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&pfd, 1, kControlWaitNoticeMs);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) on_slow_reply();
  }
  std::string line;
  switch (ReadLine(fd.get(), kMaxControlReply, line)) {
    case LineRead::kLine:
      break;
    case LineRead::kTooLong:
      error = "the server's answer is too long";
      return ControlConnect::kFailed;
    case LineRead::kFailed:
      error = "the server gave no answer";
      // Closed without a word: a server ending or restarting in place after an
      // import drops the connections it has not taken yet.
      return errno == EAGAIN || errno == EWOULDBLOCK ? ControlConnect::kFailed
                                                     : ControlConnect::kClosed;
  }
  if (!ParseControlReply(line, reply, error)) {
    error = "the server's answer cannot be read: " + error;
    return ControlConnect::kFailed;
  }
  if (reply.json.is_object() && reply.json.value("restarting", false)) {
    error = "the server is restarting";
    return ControlConnect::kClosed;
  }
  return ControlConnect::kAnswered;
}

}  // namespace mw
