// Writing a store's data file without losing what it held: a file that failed to
// load (or a backup copy that failed to load) is kept aside before the first write
// over it, the current file is copied to NAME.bak, and then replaced atomically.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/datetime.h"

namespace mw {

// Keeps a damaged data file as PATH.damaged-yyyymmdd-hhnnss (local time `now`; "-2",
// "-3", ... are added when that name is taken): copied, or moved when it cannot be
// read. True when it was kept or is not there; `kept_as` names the copy ("" when
// there was no file).
bool KeepDamagedFile(const std::string& path, TDateTime now, std::string& kept_as);

// What a store remembers about its file between the load and the saves. Guarded by
// the store's save lock, which also makes its saves one at a time.
class DataFileGuard {
 public:
  // `with_backup` false: the file has no ".bak" copy.
  explicit DataFileGuard(bool with_backup = true) : with_backup_(with_backup) {}

  // The file at `path` failed to load: the first write over it keeps it first.
  void MarkDamaged(const std::string& path);
  bool IsMarked(const std::string& path) const;
  // The file was damaged and its backup was loaded instead: the next save leaves the
  // backup as it is instead of copying the damaged file over it.
  void KeepBackup() { keep_backup_ = true; }

  // Replaces `path` with `text`: the damaged files (the file, its backup) are kept
  // aside first, then the current file is copied to `path`.bak (unless the backup is
  // to be kept), then the file is replaced atomically. False when any step failed; nothing is
  // written over a damaged file that could not be kept. `log` receives the event
  // log lines of the steps (the caller adds them outside its locks).
  bool Write(const std::string& path, std::string_view text, std::vector<std::string>& log);

 private:
  std::vector<std::string> damaged_;
  bool with_backup_ = true;
  bool keep_backup_ = false;

  // Keeps `path` aside when it is marked; false when that failed.
  bool KeepIfMarked(const std::string& path, std::vector<std::string>& log);
};

}  // namespace mw
