// The command line.
#include "server/cli.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/settings.h"
#include "platform/instance_lock.h"
#include "server/app.h"
#include "support/files.h"
#include "support/strings.h"
#include "version.h"

namespace mw {

namespace {

char** g_argv = nullptr;  // the arguments the program was started with (for a restart)

constexpr const char* kUsage =
    "Usage: marrowick COMMAND [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  serve [--data DIR] [--port N]   run the server in the foreground until Ctrl+C\n"
    "  settings mime defaults          replace the MIME table by the default table\n"
    "\n"
    "Options:\n"
    "  --data DIR   the data folder (default: $XDG_DATA_HOME/Marrowick, that is\n"
    "               ~/.local/share/Marrowick)\n"
    "  --port N     listen on port N for this run instead of the httpport setting\n"
    "               (not saved)\n"
    "  --help       show this help\n"
    "  --version    show the program version\n";

int UsageError(const std::string& message) {
  std::fprintf(stderr, "marrowick: %s\n\n%s", message.c_str(), kUsage);
  return 2;
}

struct CommonOptions {
  std::string data;
  int port = 0;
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
  // Ctrl+C and SIGTERM are taken by this thread alone, with sigwait; every thread the
  // program starts inherits the blocked mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);  // a restart after an import
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  AppOptions options;
  options.data_folder = opt.data;
  options.port_override = opt.port;
  TFMarrowick app(options);
  std::string error;
  if (!app.FormCreate(error)) {
    std::fprintf(stderr, "marrowick: %s\n", error.c_str());
    return 1;
  }
  app.FormActivate();
  int sig = 0;
  while (sigwait(&set, &sig) == 0) {
    if (sig != SIGUSR1 || RestartRequested()) break;
  }
  if (sig == SIGUSR1) {
    // The data files were replaced: start again from them without saving the stores.
    app.CloseWithoutSaving();
    std::fflush(nullptr);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::execv("/proc/self/exe", g_argv);
    std::fprintf(stderr, "marrowick: restart failed: %s\n", std::strerror(errno));
    return 1;
  }
  app.FormDestroy();
  return 0;
}

// The data folder a command works on, with a trailing "/".
std::string DataFolderOf(const CommonOptions& opt) {
  std::string folder = opt.data.empty() ? DataFolderPath("Marrowick", "", false, true)
                                        : ExpandFileName(opt.data);
  return AddTrailingBackslash(folder);
}

int SettingsCommand(const CommonOptions& opt, const std::vector<std::string>& rest) {
  if (rest.size() == 2 && rest[0] == "mime" && rest[1] == "defaults") {
    const std::string data = DataFolderOf(opt);
    if (!ForceDirectories(data)) {
      std::fprintf(stderr, "marrowick: cannot create the data folder %s\n", data.c_str());
      return 1;
    }
    SingleInstanceLock lock;
    std::string holder;
    if (!lock.Acquire(data + "Marrowick.lock", holder)) {
      std::fprintf(stderr,
                   "marrowick: the server is running on %s (%s); stop it first, then run the "
                   "command again.\n",
                   data.c_str(), holder.c_str());
      return 1;
    }
    settings().setmainpath(data);
    settings().setdefaultsettings();
    settings().loadsettings();
    settingsvalues values = settings().snapshot();
    values.mimelist = JoinText(createmimetable(), ';');
    SettingsEditorCallbacks ui{nullptr, [](const std::string& e) {
                                 std::fprintf(stderr, "marrowick: %s\n", e.c_str());
                               }};
    if (settings().applysettings(values, false, ui) != ApplyOutcome::kSuccess) return 1;
    std::printf("MIME table set to the %zu default types.\n", SplitText(values.mimelist).size());
    return 0;
  }
  return UsageError("unknown settings command");
}

}  // namespace

int RunCommandLine(int argc, char** argv) {
  g_argv = argv;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return UsageError("no command given");
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("marrowick %s\n", MARROWICK_VERSION_TEXT);
      return 0;
    }
  }
  std::string command = args.front();
  args.erase(args.begin());
  CommonOptions opt;
  std::vector<std::string> rest;
  std::string error;
  if (command == "serve") {
    if (!ParseOptions(args, opt, rest, error, true)) return UsageError(error);
    if (!rest.empty()) return UsageError("unexpected argument " + rest.front());
    return Serve(opt);
  }
  if (command == "settings") {
    if (!ParseOptions(args, opt, rest, error, false)) return UsageError(error);
    return SettingsCommand(opt, rest);
  }
  return UsageError("unknown command " + command);
}

}  // namespace mw
