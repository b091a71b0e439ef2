// Start-up and shut-down of the program.
#include "server/app.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <chrono>
#include <thread>

#include "config/ini.h"
#include "config/settings.h"
#include "log/accesslog.h"
#include "log/logqueue.h"
#include "platform/process_limits.h"
#include "server/control.h"
#include "server/lifecycle.h"
#include "server/upload.h"
#include "support/files.h"
#include "support/paths.h"
#include "support/textfile.h"

namespace mw {

namespace {

constexpr const char* kWindowStateFile = "mainhttpsettings.lst";
constexpr const char* kLockFile = "Marrowick.lock";

// Data files left in the program folder by an older installation, moved into the data
// folder once, in this order, after httpsettings.lst.
constexpr const char* kOldDataFiles[] = {"httpdomainaliases.lst", "mimelisting.lst",
                                         "httpspecialfiles.lst",  "httprootaliases.lst",
                                         "Marrowick.Stat",        "statbytes.lst",
                                         "httpmembers.lst"};

// Default content folders are looked up beside the executable, then in the installed
// layout ../share/marrowick/.
std::string ContentFolder(const std::string& program_folder, const char* name) {
  std::string beside = program_folder + name;
  if (DirectoryExists(beside)) return beside;
  std::string shared = program_folder + "../share/marrowick/" + name;
  if (DirectoryExists(shared)) return shared;
  return beside;
}

std::atomic<bool> g_restart_requested{false};

// A path as a shell reads it back: as it is when it holds only plain characters,
// otherwise in single quotation marks.
std::string ShellQuoted(const std::string& path) {
  bool plain = !path.empty();
  for (unsigned char c : path) {
    if (!(std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+' ||
          c == ',' || c == ':' || c == '@' || c >= 0x80)) {
      plain = false;
      break;
    }
  }
  if (plain) return path;
  std::string quoted = "'";
  for (char c : path) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

std::string DataFolderCreateError(const std::string& folder, int error) {
  return "Cannot create the data folder " + folder + " (mkdir() failed: " + std::strerror(error) +
         "). Create it, or give a folder this user may write with --data DIR.";
}

std::string DataFolderLockError(const std::string& folder, const std::string& detail) {
  return "Cannot use the data folder " + folder + ": its lock file " + kLockFile +
         " cannot be opened (" + detail + "). The folder must be writable by user " +
         std::to_string(::getuid()) + "; give another one with --data DIR.";
}

void RequestRestartAfterImport() {
  g_restart_requested = true;
  ::kill(::getpid(), SIGUSR1);
}

bool RestartRequested() { return g_restart_requested; }

TFMarrowick::TFMarrowick(AppOptions options)
    : options_(std::move(options)), drain_(options_.console) {}

TFMarrowick::~TFMarrowick() { FormDestroy(); }

bool TFMarrowick::FormCreate(std::string& error) {
  RaiseDescriptorLimit();
  // Stores, in creation order; they live for the rest of the process.
  CreateStores();
  settings().setstarttime(0);

  program_folder_ =
      options_.program_folder.empty() ? ProgramFolder() : AddTrailingBackslash(options_.program_folder);
  data_folder_ = options_.data_folder.empty()
                     ? DataFolderPath("Marrowick", "", false, true)
                     : ExpandFileName(options_.data_folder);
  data_folder_ = AddTrailingBackslash(data_folder_);
  if (!ForceDirectories(data_folder_, kDataFolderMode)) {
    error = DataFolderCreateError(data_folder_, errno);
    return false;
  }
  std::string detail;
  if (!instance_.AdoptFromExec(data_folder_ + kLockFile)) {
    switch (instance_.Acquire(data_folder_ + kLockFile, detail)) {
      case LockResult::kAcquired:
        break;
      case LockResult::kHeld:
        error = "Marrowick is already running on the data folder " + data_folder_ + " (" +
                detail + "). Stop it first, or start with another data folder (--data DIR).";
        return false;
      case LockResult::kFailed:
        error = DataFolderLockError(data_folder_, detail);
        return false;
    }
  }
  settings().setmainpath(data_folder_);
  // A process killed while saving leaves its unfinished temporary file behind; with the
  // folder locked, no other process can be writing one now.
  RemoveStaleTemporaryFiles(data_folder_);
  // Data files written by older versions (or copied in) may be readable by every local
  // user; they hold passwords. The log file may lie elsewhere (its setting).
  int restricted = RestrictFilesToOwner(data_folder_);

  // Uploads never write into the program's own content.
  SetProgramContentFolders({program_folder_, ContentFolder(program_folder_, "http"),
                            ContentFolder(program_folder_, "iconcache")});
  // Default content: copied when the data folder lacks it; failures are ignored.
  for (const char* name : {"iconcache", "http"}) {
    if (!DirectoryExists(data_folder_ + name)) {
      ShellCopyFolder(ContentFolder(program_folder_, name), data_folder_ + name);
    }
  }
  MoveOldDataFiles();

  FileVersion version;
  if (GetFileVersion(program_folder_ + "marrowick", version) ||
      GetFileVersion("/proc/self/exe", version)) {
    settings().setbuild(static_cast<uint32_t>(version.build));
  }

  ffirststartup_ = !FileExists(data_folder_ + kWindowStateFile);

  settings().setdefaultsettings();
  settings().loadsettings();
  settings().applypathext();
  if (ExtractFilePath(settings().getlogfilename()) != data_folder_) {
    restricted += RestrictToOwner(settings().getlogfilename()) ? 1 : 0;
  }
  if (restricted > 0) {
    addlogline("- Data files made readable by their owner only (" + std::to_string(restricted) +
               (restricted == 1 ? " file)" : " files)"));
  }

  LoadStores(data_folder_);
  StartControlSocket(data_folder_, [this] { drain_.LogFile().CloseLogFile(); });
  drain_.Start();
  // The access log follows its setting; a relative path lies in the data folder.
  accesslog().Start([folder = data_folder_] {
    std::string path = settings().getaccesslog();
    if (!path.empty() && path.front() != '/') path = folder + path;
    return path;
  });
  StartHousekeeping();
  return true;
}

void TFMarrowick::MoveOldDataFiles() {
  if (program_folder_ == data_folder_) return;
  if (!FileExists(program_folder_ + "httpsettings.lst")) return;
  ShellMoveFile(program_folder_ + "httpsettings.lst", data_folder_ + "httpsettings.lst");
  for (const char* name : kOldDataFiles) {
    if (FileExists(program_folder_ + name)) ShellMoveFile(program_folder_ + name, data_folder_ + name);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(options_.move_wait_ms));
}

std::string TFMarrowick::UserGuidePath() const {
  // The user guide is README.md at the top of the source tree or in the installed
  // documentation folder.
  for (const char* rel : {"README.md", "../README.md", "../../README.md",
                          "../share/doc/marrowick/README.md"}) {
    std::string p = ExpandFileName(program_folder_ + rel);
    if (FileExists(p)) return p;
  }
  return "README.md";
}

bool TFMarrowick::FormActivate(std::vector<std::string>* reasons) {
  if (finitialized_) return true;
  finitialized_ = true;
  if (ffirststartup_) {
    addlogline("- First start on this data folder (" + data_folder_ +
               "): please read the user guide, " + UserGuidePath());
  }
  // The port given for this run holds for every start, "marrowick start" included.
  SetListenerPort(options_.port_override);
  if (!options_.force_start && !settings().getstartonstartup()) {
    std::string data_option;
    if (!options_.data_folder.empty()) data_option = " --data " + ShellQuoted(data_folder_);
    addlogline("- Listeners are stopped (startonstartup=0): start them with \"marrowick start" +
               data_option + "\", or serve with --start");
    return true;
  }
  std::vector<std::string> why = StartListeners();
  if (reasons) *reasons = why;
  return !options_.force_start || why.empty();
}

void TFMarrowick::WriteWindowState() {
  // The desktop window kept its geometry and column widths here; the terminal has
  // none, but the file also marks that the program has run on this data folder.
  const std::string path = data_folder_ + kWindowStateFile;
  IniFile ini;
  ini.Load(path);
  ini.WriteInteger("mainsettings", "top", 0);
  ini.WriteInteger("mainsettings", "left", 0);
  ini.WriteInteger("mainsettings", "width", 800);
  ini.WriteInteger("mainsettings", "height", 600);
  ini.WriteInteger("mainsettings", "tabindex", 0);
  struct Columns {
    const char* section;
    int count;
  };
  for (const Columns& c : {Columns{"servertab", 2}, Columns{"activetab", 6},
                           Columns{"monitortab", 6}, Columns{"transfers", 5}}) {
    for (int i = 0; i < c.count; ++i) {
      ini.WriteInteger(c.section, std::string(c.section) + std::to_string(i), 100);
    }
  }
  ini.Save(path);
}

void TFMarrowick::CloseForRestart() {
  StopControlSocket();
  if (destroyed_ || !instance_.Held()) return;
  destroyed_ = true;
  StopListeners();
  accesslog().Stop();
  StopHousekeeping();
  // The stores are not saved: their files were just replaced by an import.
  WriteWindowState();
  FreeStores();
  drain_.Stop();
  // The data folder stays locked through the exec, so no other instance or offline
  // command can slip in between.
  instance_.KeepAcrossExec();
}

void TFMarrowick::FormDestroy() {
  StopControlSocket();
  if (destroyed_ || !instance_.Held()) return;
  destroyed_ = true;
  StopListeners();
  accesslog().Stop();
  StopHousekeeping();
  SaveStores(data_folder_);
  WriteWindowState();
  FreeStores();
  drain_.Stop();
  instance_.Release();
}

}  // namespace mw
