// The life of the process: start-up (folders, one-time move of old data files,
// settings, stores), the optional start of the listeners, and the orderly shut-down.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/instance_lock.h"
#include "server/logdrain.h"

namespace mw {

struct AppOptions {
  std::string data_folder;  // empty: the default data folder
  int port_override = 0;    // 0: use httpport
  // Start the listeners at the first activation whatever startonstartup says; a
  // listener that cannot start makes the activation fail.
  bool force_start = false;
  std::FILE* console = stdout;
  // Where the program's default content (http/, iconcache/) and old data files are
  // looked for; empty: the folder of the executable.
  std::string program_folder;
  // Wait after the one-time move of old data files (ms).
  int move_wait_ms = 2000;
};

// The main application object (the window of the desktop design).
class TFMarrowick {
 public:
  explicit TFMarrowick(AppOptions options);
  ~TFMarrowick();
  TFMarrowick(const TFMarrowick&) = delete;
  TFMarrowick& operator=(const TFMarrowick&) = delete;

  // Takes the single-instance lock, creates the stores and loads every data file.
  // False (with `error` set) when another instance holds the data folder.
  bool FormCreate(std::string& error);
  // The first activation: the first-start message, then the listeners start when
  // startonstartup (or force_start) asks for it; otherwise one line says they are
  // stopped and how to start them. False only with force_start when an enabled
  // listener did not start; `reasons` then holds the log lines saying why.
  bool FormActivate(std::vector<std::string>* reasons = nullptr);
  // Stops the listeners, saves every store in order and frees them.
  void FormDestroy();
  // Stops the listeners and background work without saving any store (the data files
  // were just replaced by an import), keeping the data folder locked for the program
  // that is executed next.
  void CloseForRestart();

  bool firststartup() const { return ffirststartup_; }
  const std::string& datafolder() const { return data_folder_; }
  const std::string& programfolder() const { return program_folder_; }
  TLogDrain& logdrain() { return drain_; }

 private:
  AppOptions options_;
  std::string program_folder_;
  std::string data_folder_;
  bool ffirststartup_ = false;
  bool finitialized_ = false;
  bool destroyed_ = false;
  SingleInstanceLock instance_;
  TLogDrain drain_;

  void MoveOldDataFiles();
  void WriteWindowState();
  std::string UserGuidePath() const;
};

// Why a data folder cannot be used, for a person: it cannot be created (`error` is
// the errno of the failed mkdir), or its lock file cannot be opened (`detail` names
// the failed call and the reason). Both name the folder and what to do.
std::string DataFolderCreateError(const std::string& folder, int error);
std::string DataFolderLockError(const std::string& folder, const std::string& detail);

// Asks the running server (the `serve` command) to end without saving its stores and
// to start again with the same arguments, so every store is loaded from the data files
// as they are now. Returns at once; the main thread carries it out.
void RequestRestartAfterImport();
bool RestartRequested();

}  // namespace mw
