// Start, stop and events of the HTTP and HTTPS listeners.
#include "server/listeners.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "accounts/httpdata.h"
#include "config/settings.h"
#include "log/accesslog.h"
#include "log/logqueue.h"
#include "protocol/file_stream.h"
#include "protocol/server.h"
#include "server/bodyuse.h"
#include "server/gateway_access.h"
#include "server/pipeline.h"
#include "stats/stats.h"

namespace mw {

namespace {

// 300000 ms is five minutes, set as each connection's read timeout when it connects.
constexpr int kConnectionReadTimeoutMs = 300000;

// Only a value above 0 replaces httpport when the plain listener starts; 0 or less leaves the
// configured port.
int g_port_override = 0;
// Sessions of both listeners that started and have not ended yet.
std::atomic<int64_t> g_live_sessions{0};

// One access log line per answer.
void Answered(TIdContext& context, const TIdHTTPRequestInfo& request, const TIdHTTPResponseInfo& response,
              int64_t body_bytes) {
  // With the access log disabled, no record is built at all.
  TAccessLog& log = accesslog();
  if (!log.Enabled()) return;
  AccessRecord record;
  record.client = context.PeerIP;
  record.member = request.MemberName;
  record.time = std::time(nullptr);
  record.request_line = request.RawHTTPCommand;
  record.status = response.ResponseNo();
  record.bytes = body_bytes;
  record.referer = request.Referer;
  record.user_agent = request.UserAgent;
  log.Add(CombinedLogLine(record));
}

void CommandError(TIdContext& context, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo&,
                  const std::string&) {
  const char* scheme = context.IsTls ? "HTTPS" : "HTTP";
  addlogline(std::string(scheme) + "://" + request.Host + "> " + context.PeerIP +
             "> Command error: " + request.Command);
}

// The request bodies held at once by both listeners: the lesser of 1 GiB and a
// quarter of the temporary folder's free space.
std::shared_ptr<SpoolBudget> ProcessBodyBudget() {
  // Built on the first call only; both listeners get this same object, so the limit counts the
  // bodies held by both together.
  static const auto budget = std::make_shared<SpoolBudget>(
      kMaxHeldBodyBytes, [] { return SpoolBudget::FreeSpaceOf(TFileStream::TemporaryFolder()); });
  return budget;
}

void BodyRefused(TIdContext& context, const TIdHTTPRequestInfo& request, int64_t length, int64_t limit) {
  const char* scheme = context.IsTls ? "HTTPS" : "HTTP";
  // A negative length means a chunked body whose size was not declared.
  const std::string what =
      length >= 0 ? "Request body of " + std::to_string(length) + " bytes" : std::string("Chunked request body");
  addlogline(std::string(scheme) + "://" + request.Host + "> " + context.PeerIP + "> " + what +
             " refused (503): the request bodies held at once would pass " + std::to_string(limit) +
             " bytes");
}

// Configures one listener as the start algorithm does, before activation.
void Configure(TIdHTTPServer& server, const settingsvalues& v, int port, bool plain) {
  server.DefaultPort = port;
  server.BindAddress.clear();
  server.SessionState = true;
  server.AutoStartSession = true;
  server.SessionTimeOut = v.sessiontimeout;
  server.MaxConnections = v.maxconnections;
  // Persistent connections only when asked for: one request per connection otherwise.
  server.KeepAlive = v.keepalive;
  server.KeepAliveTimeout = v.keepalivetimeout;
  // For example, servername "Web" and build 12 give "Web (MWK12)"; the gateway runners copy this
  // text.
  server.ServerSoftware = v.servername + " (MWK" + std::to_string(v.build) + ")";
  server.OnConnect = IdHTTPServer1Connect;
  server.OnCommandGet = IdHTTPServer1CommandGet;
  // A kept connection of an address banned since it connected ends before its next
  // request.
  server.OnNextRequest = [](TIdContext& context) {
    // Throwing here ends the kept connection, as the connect handler does for a banned address.
    if (settings().isbanned(context.PeerIP)) throw std::runtime_error("IP " + context.PeerIP + " is banned!");
  };
  server.OnCommandError = CommandError;
  server.BodyBudget = ProcessBodyBudget();
  server.OnBodyWanted = [](TIdContext&, const TIdHTTPRequestInfo& request) { return RequestUsesBody(request); };
  server.OnBodyRefused = BodyRefused;
  server.OnAnswered = Answered;
  server.OnListenException = [](const std::string&) {
    addlogline("HTTP>> Error: Listen Exception occured");
  };
  server.OnSessionStart = [](SessionPtr) {
    // This counter feeds httpsessioncount, which the housekeeping tick adds to the active users
    // when deciding whether to give memory back.
    ++g_live_sessions;
    serverstats().countsession();
  };
  server.OnSessionEnd = [](SessionPtr session) {
    --g_live_sessions;
    // The active user tied to the session goes with it; a null session only lowers the count.
    if (session) httpdata().removeactiveuser(session->SessionID);
  };
  server.OnInvalidSession = [](TIdHTTPRequestInfo&, TIdHTTPResponseInfo&, const std::string& id,
                               bool& continue_processing) {
    // The active user of an unknown or expired session id is dropped, and the request still goes
    // on.
    httpdata().removeactiveuser(id);
    continue_processing = true;
  };
  server.OnSessionCapReached = [](size_t cap, bool member) {
    // Reached in a flood of new sessions, when the queue drops ordinary lines.
    addlogline(member ? "- Session limit of " + std::to_string(cap) +
                            " reached with no anonymous session left: the longest idle "
                            "members' sessions are ended early"
                      : "- Session limit of " + std::to_string(cap) +
                            " reached: the longest idle anonymous sessions are ended early",
               LogPriority::kKeep);
  };
  // Methods other than GET, HEAD and POST: 405 (OPTIONS 200), with the Allow header.
  server.OnCommandOther = IdHTTPServer1CommandOther;
  (void)plain;
}

// The gateway runners of one listener get the listener and the settings of this start.
void ConfigureGateways(TIdHTTPServer& server, const settingsvalues& v, bool https) {
  // Every start overwrites the runner's fields, so settings changed between starts take effect at
  // the next start.
  TidCGIRunner& cgi = cgirunner(https);
  cgi.Server = &server;
  cgi.ServerSoftware = server.ServerSoftware;
  cgi.ServerAdmin = v.adminemail;
  cgi.PHPSupport = true;
  cgi.PHPIniPath = v.phpinipath;
  cgi.TimeOut = v.cgi_timeout;
  cgi.TimeOutMsg =
      "<html><body><h2><font color=#ff0000>CGI Execution Timed Out</font></h2><br><a "
      "href=\"/\">Continue</a></body></html>";
  cgi.ErrorMsg =
      "<html><body><h2><font color=#ff0000>CGI Execution Fault</font></h2><br><a "
      "href=\"/\">Continue</a></body></html>";
  TidISAPIRunner& isapi = isapirunner(https);
  isapi.Server = &server;
  isapi.ServerSoftware = server.ServerSoftware;
  isapi.ServerAdmin = v.adminemail;
}

// Logs a line and keeps it among the reasons a start gives back.
void LogReason(std::vector<std::string>& reasons, std::string line) {
  addlogline(line);
  reasons.push_back(std::move(line));
}

// Activates a listener; on failure logs the failure line and the system's reason.
bool Activate(TIdHTTPServer& server, const char* failure_line, std::vector<std::string>& reasons) {
  try {
    server.SetActive(true);
    return true;
  } catch (const std::exception& e) {
    // Both lines go to the log and to the reasons the start returns.
    LogReason(reasons, failure_line);
    LogReason(reasons, std::string("- Reason: ") + e.what());
    return false;
  }
}

}  // namespace

TidCGIRunner& cgirunner(bool https) {
  static TidCGIRunner idCGIRunner1;
  static TidCGIRunner idCGIRunner2;
  // The second runner of each kind serves the HTTPS listener.
  return https ? idCGIRunner2 : idCGIRunner1;
}

TidISAPIRunner& isapirunner(bool https) {
  static TidISAPIRunner idISAPIRunner1;
  static TidISAPIRunner idISAPIRunner2;
  return https ? idISAPIRunner2 : idISAPIRunner1;
}

// IdHTTPServer1 is the plain listener and IdHTTPServer2 the HTTPS one, as starthttpserver uses
// them.
TIdHTTPServer& IdHTTPServer1() {
  static TIdHTTPServer server;
  return server;
}

TIdHTTPServer& IdHTTPServer2() {
  static TIdHTTPServer server;
  return server;
}

void sethttpportoverride(int port) { g_port_override = port; }

void IdHTTPServer1Connect(TIdContext& context) {
  const std::string& address = context.PeerIP;
  // The connection is counted before the ban check, so refused connections are counted too.
  serverstats().countconnection();
  if (settings().isbanned(address)) {
    if (!settings().getdontlogbannedips()) addlogline("- Connection to " + address + " not allowed");
    // Throwing refuses the connection; the log line is skipped when banned addresses are not to be
    // logged.
    throw std::runtime_error("IP " + address + " is banned!");
  }
  if (context.Conn != nullptr) context.Conn->SetReadTimeout(kConnectionReadTimeoutMs);
}

size_t httpsessioncount() {
  const int64_t live = g_live_sessions.load();
  // A negative count reads as 0.
  return live > 0 ? static_cast<size_t>(live) : 0;
}

// HTTPS is handled first, then plain; a listener already active or not enabled is left as it is,
// and each failure adds its lines to the returned reasons.
std::vector<std::string> starthttpserver() {
  std::vector<std::string> reasons;
  const settingsvalues v = settings().snapshot();
  TIdHTTPServer& tls = IdHTTPServer2();
  if (!tls.Active() && v.cert_https) {
    Configure(tls, v, v.httpsport, false);
    ConfigureGateways(tls, v, true);
    auto handler = std::make_shared<TIdServerIOHandlerSSLOpenSSL>();
    handler->RootCertFile = v.cert_rootcertificationfile;
    handler->CertFile = v.cert_certificationfile;
    handler->KeyFile = v.cert_keyfile;
    // With cert_ssl the handler accepts any protocol it can negotiate; without it, only TLS 1.2.
    handler->Method = v.cert_ssl ? TIdSSLMethod::kFlexible : TIdSSLMethod::kTls12Only;
    // The password is asked for when the handler needs it, not taken from the snapshot.
    handler->OnGetPassword = [] { return settings().getcert_password(); };
    tls.IOHandler = handler;
    // The handler is set up even when a file name is missing, but activation is then skipped.
    if (v.cert_rootcertificationfile.empty() || v.cert_certificationfile.empty() ||
        v.cert_keyfile.empty()) {
      LogReason(reasons, "- HTTPS Startup Cancelled, Certification Files Not Available");
    } else if (Activate(tls, "- Failed to Start HTTPS Server", reasons)) {
      // Each listener that starts clears the active users and resets the run counters, so starting
      // both does this twice.
      httpdata().clearactiveusers();
      serverstats().resetruncounters();
      addlogline("- HTTPS Server Started (port=" + std::to_string(tls.BoundPort()) +
                 ", timeout=" + std::to_string(tls.SessionTimeOut) + ")");
    }
  }
  TIdHTTPServer& plain = IdHTTPServer1();
  if (!plain.Active() && v.cert_http) {
    // For example, override 8080 with httpport 80 listens on 8080; override 0 listens on 80.
    int port = g_port_override > 0 ? g_port_override : v.httpport;
    Configure(plain, v, port, true);
    ConfigureGateways(plain, v, false);
    // Removes any handler left on the plain listener, so it runs without TLS.
    plain.IOHandler.reset();
    if (Activate(plain, "- Failed to Start HTTP Server", reasons)) {
      httpdata().clearactiveusers();
      serverstats().resetruncounters();
      addlogline("- HTTP Server Started (port=" + std::to_string(plain.BoundPort()) +
                 ", timeout=" + std::to_string(plain.SessionTimeOut) + ")");
    }
  }
  // The start time is set whenever any listener is active after the call, also when both were
  // already running before it.
  if (httplistenersactive()) {
    settings().setstarttime(Now());
    serverstats().setonline(true);
  } else {
    serverstats().setonline(false);
  }
  return reasons;
}

void stophttpserver() {
  struct Entry {
    TIdHTTPServer* server;
    const char* line;
  };
  // HTTPS is stopped first, then plain; inactive listeners are skipped without a log line.
  for (const Entry& e : {Entry{&IdHTTPServer2(), "- HTTPS server stopped"},
                         Entry{&IdHTTPServer1(), "- HTTP server stopped"}}) {
    if (!e.server->Active()) continue;
    // Every session ends first (each raising the session-end event); deactivation
    // then waits for the connection threads and closes the socket; errors are
    // swallowed and the attempt repeated.
    if (auto* sessions = e.server->SessionList()) sessions->PurgeStaleSessions(true);
    // Tries at most 10 times and stops trying as soon as the listener reports inactive.
    for (int attempt = 0; attempt < 10 && e.server->Active(); ++attempt) {
      try {
        e.server->SetActive(false);
      } catch (...) {
      }
    }
    // The active users are cleared and the stop line logged after each listener, whatever the
    // attempts gave.
    httpdata().clearactiveusers();
    addlogline(e.line);
  }
  if (httplistenersactive()) {
    serverstats().setonline(true);
  } else {
    serverstats().setonline(false);
    // The start time is reset only when neither listener is left running.
    settings().setstarttime(0);
  }
}

bool httplistenersactive() { return IdHTTPServer1().Active() || IdHTTPServer2().Active(); }
// Reports the plain listener only; the settings hooks use it to ask whether that listener runs.
bool httplisteneractive() { return IdHTTPServer1().Active(); }

int httplistenerport(bool https) {
  // The port actually bound, which may differ from the configured one.
  return https ? IdHTTPServer2().BoundPort() : IdHTTPServer1().BoundPort();
}

}  // namespace mw
