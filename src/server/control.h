// The control socket: `marrowick serve` listens on the Unix domain socket
// Marrowick.sock in its data folder (owner only) and carries out the commands other
// `marrowick` invocations send it on its live stores, one at a time. Also the client
// side of that socket and the request and reply lines, which are pure text.
//
// Wire format: the client sends one line of JSON, {"argv":["member","list"]}, and
// reads one line of JSON, {"exit":0,"out":"...","err":"...","result":{...}}; then
// the server closes the connection.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "server/commands.h"
#include "support/strings.h"

namespace mw {

inline constexpr const char* kControlSocketName = "Marrowick.sock";
// A request line longer than this is refused (the arguments of any command are far
// shorter).
inline constexpr size_t kMaxControlRequest = 64 * 1024;
// A reply line longer than this is refused by the client.
inline constexpr size_t kMaxControlReply = 64 * 1024 * 1024;
// Clients served at the same time; more wait until one of them has its answer.
inline constexpr int kMaxControlClients = 8;
// Time a client has to send its request, and the server to write its reply.
inline constexpr int kControlIoTimeoutMs = 10000;
// Time a client waits for the reply (an import or a restart takes a while).
inline constexpr int kControlReplyTimeoutMs = 300000;
// A client that has waited this long for its reply says that it is waiting.
inline constexpr int kControlWaitNoticeMs = 3000;
// Longest wait of a command for a server that holds the data folder but has not
// opened its control socket yet (it is starting, or restarting after an import).
inline constexpr int kStartingServerWaitSeconds = 60;

// Called by the running program after its stores are loaded: listens on
// data_folder/Marrowick.sock (mode 0600; a socket left by a killed process is
// replaced) and serves commands on the live stores. False (with a log line) when
// the socket cannot be made. `reopen_event_log` closes the event log file so that its
// next line opens it afresh (`log reopen`; none: only the access log is reopened).
bool StartControlSocket(const std::string& data_folder,
                        std::function<void()> reopen_event_log = nullptr);
// Called first at shut-down: stops listening, ends the connections, waits for a
// running command and removes the socket file.
void StopControlSocket();

// The request line of a command (with its final newline).
std::string ControlRequestLine(const StringList& args);
// Reads a request line (without or with its newline): an object whose "argv" is an
// array of texts. False with `error` set for anything else.
bool ParseControlRequest(std::string_view line, StringList& args, std::string& error);

// The reply line of a result (with its final newline).
std::string ControlReplyLine(const CommandResult& result);
struct ControlReply {
  int exit_code = kExitUsage;
  std::string out;
  std::string err;
  Json json;
};
bool ParseControlReply(std::string_view line, ControlReply& reply, std::string& error);

// What the server does with one request line: parses it, runs the command (one at
// a time across all connections) and gives the reply line. A request that cannot be
// read gets a usage-error reply. `after` tells what to do once the reply is sent.
std::string HandleControlRequest(std::string_view line, const OpsContext& context,
                                 AfterReply& after);

// Whether data_folder/Marrowick.sock is a socket file (live, restarting, or left by a
// killed process).
bool ControlSocketFileExists(const std::string& data_folder);
// Removes a socket left by a killed process. Only for a caller that holds the data
// folder's single-instance lock, so that no server can be listening on it.
void RemoveStaleControlSocket(const std::string& data_folder);

enum class ControlConnect {
  kAnswered,  // a server carried the command out; `reply` holds its answer
  kNoServer,  // no socket, or a stale one nobody listens on
  kFailed,    // a server was reached but the exchange failed; `error` says why
  kClosed,    // the server closed without carrying the command out (it is ending or
              // restarting after an import); `error` says why
};

// Sends a command to the server of `data_folder`, when one listens there.
// `on_slow_reply`, when given, is called once if the reply has not begun to arrive
// after kControlWaitNoticeMs (the server is busy with other commands or the
// machine is slow); the wait then goes on up to kControlReplyTimeoutMs.
ControlConnect SendControlCommand(const std::string& data_folder, const StringList& args,
                                  ControlReply& reply, std::string& error,
                                  const std::function<void()>& on_slow_reply = {});

}  // namespace mw
