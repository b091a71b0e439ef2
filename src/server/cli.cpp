// The command line.
#include "server/cli.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gateways/child_process.h"
#include "platform/instance_lock.h"
#include "server/app.h"
#include "server/commands.h"
#include "server/control.h"
#include "support/files.h"
#include "support/paths.h"
#include "support/strings.h"
#include "version.h"

namespace mw {

namespace {

char** g_argv = nullptr;  // the arguments the program was started with (for a restart)
// --json stood somewhere on the command line: every answer is one JSON object.
bool g_json = false;
// The command word of the line, for the answer of a usage error.
std::string g_command;

constexpr const char* kUsageHead =
    "Usage: marrowick COMMAND [ARGUMENTS] [--data DIR] [--json]\n"
    "\n";
constexpr const char* kUsageTail =
    "\n"
    "Options:\n"
    "  --data DIR   the data folder (default: $XDG_DATA_HOME/Marrowick, that is\n"
    "               ~/.local/share/Marrowick)\n"
    "  --json       answer with one JSON object (every command but serve)\n"
    "  --port N     serve: listen on port N for this run instead of the httpport\n"
    "               setting (not saved; every start of the run uses it)\n"
    "  --start      serve: start the listeners whatever the startonstartup setting\n"
    "               says, and end with exit code 1 when one cannot start\n"
    "  --help       show this help\n"
    "  --version    show the program version\n";

std::string Usage() { return std::string(kUsageHead) + CommandsHelp() + kUsageTail; }

// The short form of the usage, for an answer that cannot hold the whole reference.
constexpr const char* kUsageLine =
    "marrowick COMMAND [ARGUMENTS] [--data DIR] [--json] (marrowick --help lists them)";

int UsageError(const std::string& message) {
  if (!g_json) {
    std::fprintf(stderr, "marrowick: %s\n\n%s", message.c_str(), Usage().c_str());
    return kExitUsage;
  }
  CommandResult r;
  r.exit_code = kExitUsage;
  r.err = "marrowick: " + message + "\n";
  r.json["usage"] = kUsageLine;
  FinishResult(r, g_command, false);
  std::printf("%s\n", DumpJson(r.json).c_str());
  return kExitUsage;
}

// An answer that is only text for people (the help, the version), or its JSON.
int TextAnswer(const char* command, const std::string& text, Json json = Json::object()) {
  if (!g_json) {
    std::fputs(text.c_str(), stdout);
    return kExitDone;
  }
  CommandResult r;
  r.out = text;
  r.json = std::move(json);
  FinishResult(r, command, false);
  std::printf("%s\n", DumpJson(r.json).c_str());
  return kExitDone;
}

struct CommonOptions {
  std::string data;
  int port = 0;
  bool start = false;  // serve --start
};

// Parses the options shared by every command; the rest is returned in `rest`.
bool ParseOptions(const std::vector<std::string>& args, CommonOptions& opt,
                  std::vector<std::string>& rest, std::string& error, bool allow_port) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--data" || a.rfind("--data=", 0) == 0) {
      if (a == "--data") {
        if (i + 1 >= args.size()) {
          error = "--data needs a folder";
          return false;
        }
        opt.data = args[++i];
      } else {
        opt.data = a.substr(7);
      }
      if (opt.data.empty()) {
        error = "--data needs a folder";
        return false;
      }
    } else if (allow_port && a == "--start") {
      opt.start = true;
    } else if (allow_port && (a == "--port" || a.rfind("--port=", 0) == 0)) {
      std::string v;
      if (a == "--port") {
        if (i + 1 >= args.size()) {
          error = "--port needs a number";
          return false;
        }
        v = args[++i];
      } else {
        v = a.substr(7);
      }
      char* end = nullptr;
      long p = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || p < 1 || p > 65535) {
        error = "--port needs a number from 1 to 65535, not \"" + v + "\"";
        return false;
      }
      opt.port = static_cast<int>(p);
    } else if (a.rfind("--", 0) == 0) {
      error = "unknown option " + a;
      return false;
    } else {
      rest.push_back(a);
    }
  }
  return true;
}

int Serve(const CommonOptions& opt) {
  // Every signal that ends the program (Ctrl+C, SIGTERM, a closed terminal or a
  // dropped remote session, Ctrl+\) is taken by this thread alone, with sigwait, and
  // closes in the shut-down order, saving every store; every thread the program
  // starts inherits the blocked mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGUSR1);  // a restart after an import
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  AppOptions options;
  options.data_folder = opt.data;
  options.port_override = opt.port;
  options.force_start = opt.start;
  TFMarrowick app(options);
  std::string error;
  if (!app.FormCreate(error)) {
    std::fprintf(stderr, "marrowick: %s\n", error.c_str());
    return 1;
  }
  std::vector<std::string> reasons;
  if (!app.FormActivate(&reasons)) {
    // With --start a service manager learns from the exit code that the server does
    // not serve; the log lines above say why, and standard error repeats them.
    app.FormDestroy();
    EndLingeringGroups();
    std::fputs("marrowick: the listeners could not start:\n", stderr);
    for (const std::string& line : reasons) std::fprintf(stderr, "  %s\n", line.c_str());
    return 1;
  }
  int sig = 0;
  while (sigwait(&set, &sig) == 0) {
    if (sig != SIGUSR1 || RestartRequested()) break;
  }
  if (sig == SIGUSR1) {
    // The data files were replaced: start again from them without saving the stores.
    app.CloseForRestart();
    EndLingeringGroups();
    std::fflush(nullptr);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::execv("/proc/self/exe", g_argv);
    std::fprintf(stderr, "marrowick: restart failed: %s\n", std::strerror(errno));
    return 1;
  }
  app.FormDestroy();
  // What CGI programs left running ends with the server, which can no longer keep
  // their time-out.
  EndLingeringGroups();
  return 0;
}

// The data folder a command works on, with a trailing "/".
std::string DataFolderOf(const CommonOptions& opt) {
  std::string folder = opt.data.empty() ? DataFolderPath("Marrowick", "", false, true)
                                        : ExpandFileName(opt.data);
  return AddTrailingBackslash(folder);
}

// A plain-text answer as it goes to the terminal: its lines stay lines, and every
// other control character shows as a blank. The answers are built from lines that
// are clean already (the commands' PlainLine); this holds for an answer from a
// server of another build as well.
std::string TerminalText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool line_end = end != std::string_view::npos;
    if (!line_end) end = text.size();
    shown += BlankControlCharacters(text.substr(start, end - start), true);
    if (line_end) shown += '\n';
    start = end + 1;
  }
  return shown;
}

// Prints a command's answer: the JSON object with --json (control characters
// escaped by JSON), otherwise the texts.
int PrintAnswer(int exit_code, const std::string& out, const std::string& err, const Json& json,
                bool as_json) {
  if (as_json) {
    std::printf("%s\n", DumpJson(json).c_str());
  } else {
    std::fputs(TerminalText(out).c_str(), stdout);
    std::fputs(TerminalText(err).c_str(), stderr);
  }
  std::fflush(nullptr);
  return exit_code;
}

int PrintResult(const CommandResult& r, bool as_json) {
  return PrintAnswer(r.exit_code, r.out, r.err, r.json, as_json);
}

// A refusal of the command line itself (no server involved).
int Refused(const std::string& command, const std::string& message, bool as_json) {
  CommandResult r;
  r.exit_code = kExitRefused;
  r.err = "marrowick: " + message + "\n";
  FinishResult(r, command, false);
  return PrintResult(r, as_json);
}

// Every command but serve: carried out by the server running on the data folder,
// or, when none runs, on the data folder's files.
int OpsCommand(const std::vector<std::string>& args) {
  CommonOptions opt;
  bool as_json = false;
  std::vector<std::string> rest;
  bool options_end = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_end) {
      rest.push_back(a);
    } else if (a == "--") {
      options_end = true;
      rest.push_back(a);
    } else if (a == "--json") {
      as_json = true;
    } else if (a == "--data" || a.rfind("--data=", 0) == 0) {
      if (a == "--data") {
        if (i + 1 >= args.size()) return UsageError("--data needs a folder");
        opt.data = args[++i];
      } else {
        opt.data = a.substr(7);
      }
      if (opt.data.empty()) return UsageError("--data needs a folder");
    } else {
      rest.push_back(a);
    }
  }
  const std::string command = rest.empty() ? std::string() : rest.front();
  const std::string data = DataFolderOf(opt);
  char cwd_buf[4096];
  const std::string cwd = ::getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : "/";
  rest = AbsoluteArguments(rest, cwd);

  if (!DirectoryExists(data)) {
    if (!CommandChangesData(rest)) {
      return Refused(command, "there is no data folder " + data + " (give the right one with --data DIR)",
                     as_json);
    }
    if (!ForceDirectories(data, kDataFolderMode)) {
      return Refused(command, DataFolderCreateError(data, errno), as_json);
    }
  }

  // A server that holds the data folder but does not answer yet is starting: it
  // opens its control socket once its stores are loaded, which takes a while with
  // large tables or on a busy machine; after a few seconds the wait is announced.
  const auto begun = std::chrono::steady_clock::now();
  const auto deadline = begun + std::chrono::seconds(kStartingServerWaitSeconds);
  bool said_starting = false;
  // A socket file nobody answers on is left by a killed process, or belongs to a
  // server restarting in place after an import; the latter takes the data folder
  // again within moments, and the command must then go to it.
  const auto restart_grace = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  const auto say_waiting = [] {
    std::fputs("marrowick: waiting for the server to answer (it is busy or the machine is slow)...\n",
               stderr);
  };
  while (true) {
    ControlReply reply;
    std::string error;
    switch (SendControlCommand(data, rest, reply, error, say_waiting)) {
      case ControlConnect::kAnswered:
        return PrintAnswer(reply.exit_code, reply.out, reply.err, reply.json, as_json);
      case ControlConnect::kFailed:
        return Refused(command, error, as_json);
      case ControlConnect::kClosed:
        // The server is going away or restarting: once the data folder is free the
        // command runs offline, and a restarted server answers it itself.
        if (std::chrono::steady_clock::now() > deadline) return Refused(command, error, as_json);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      case ControlConnect::kNoServer:
        break;
    }
    const long holder = LockHolderPid(data + "Marrowick.lock");
    if (holder != 0 && !said_starting &&
        std::chrono::steady_clock::now() - begun > std::chrono::milliseconds(kControlWaitNoticeMs)) {
      said_starting = true;
      const std::string who = holder > 0 ? "process " + std::to_string(holder) : "another process";
      std::fprintf(stderr, "marrowick: waiting for the server (%s) to finish starting...\n",
                   who.c_str());
    }
    const bool waiting_for_restart =
        ControlSocketFileExists(data) && std::chrono::steady_clock::now() < restart_grace;
    if (holder == 0 && !waiting_for_restart) {
      SingleInstanceLock lock;
      std::string detail;
      const LockResult locked = lock.Acquire(data + "Marrowick.lock", detail);
      if (locked == LockResult::kAcquired) {
        RemoveStaleControlSocket(data);
        return PrintResult(RunOfflineCommand(rest, data), as_json);
      }
      // No process holds a lock file that cannot even be opened: waiting would not help.
      if (locked == LockResult::kFailed) {
        return Refused(command, DataFolderLockError(data, detail), as_json);
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return Refused(command,
                     "the server (" + (holder > 0 ? "process " + std::to_string(holder)
                                                  : std::string("another process")) +
                         ") holds " + data +
                         " but does not answer on its control socket; wait until it has "
                         "started, or stop it and run the command again",
                     as_json);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

int RunCommandLine(int argc, char** argv) {
  g_argv = argv;
  std::vector<std::string> args(argv + 1, argv + argc);
  // Options may stand anywhere before "--"; the command is the first other word (the
  // folder of --data and the number of --port are not words).
  size_t command_at = args.size();
  bool help = false, version = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a == "--json") g_json = true;
    if (a == "--help" || a == "-h") help = true;
    if (a == "--version") version = true;
    if (a == "--data" || a == "--port") {
      ++i;
    } else if (a.rfind("-", 0) != 0 && command_at == args.size()) {
      command_at = i;
    }
  }
  if (command_at < args.size() && args[command_at] == "help") help = true;
  if (help) return TextAnswer("help", Usage());
  if (version) {
    Json json = Json::object();
    json["version"] = MARROWICK_VERSION_TEXT;
    return TextAnswer("version", std::string("marrowick ") + MARROWICK_VERSION_TEXT + "\n",
                      std::move(json));
  }
  if (command_at == args.size()) return UsageError("no command given");
  const std::string command = args[command_at];
  g_command = command;
  args.erase(args.begin() + static_cast<std::ptrdiff_t>(command_at));
  CommonOptions opt;
  std::vector<std::string> rest;
  std::string error;
  if (command == "serve") {
    // The server answers with its event log, which stays text.
    if (g_json) return UsageError("serve prints its event log as text; --json is for the other commands");
    if (!ParseOptions(args, opt, rest, error, true)) return UsageError(error);
    if (!rest.empty()) return UsageError("unexpected argument " + rest.front());
    return Serve(opt);
  }
  static const char* const kOpsCommands[] = {"status", "start",  "stop",  "shutdown",
                                             "settings", "member", "alias", "monitor",
                                             "stats",   "ban",    "export", "import",
                                             "log"};
  if (std::find(std::begin(kOpsCommands), std::end(kOpsCommands), command) ==
      std::end(kOpsCommands)) {
    return UsageError("unknown command " + command);
  }
  args.insert(args.begin(), command);
  return OpsCommand(args);
}

}  // namespace mw
