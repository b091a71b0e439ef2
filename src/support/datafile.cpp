// Damaged data files kept aside, and the backup-then-replace write of a store's file.
#include "support/datafile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "support/files.h"
#include "support/textfile.h"

namespace mw {

namespace {

bool PathTaken(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

bool KeepDamagedFile(const std::string& path, TDateTime now, std::string& kept_as) {
  kept_as.clear();
  if (!PathTaken(path)) return true;
  const DateTimeParts p = DecodeDateTime(now);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  const std::string base = path + ".damaged-" + stamp;
  std::string name = base;
  for (int n = 2; PathTaken(name); ++n) {
    if (n > 1000) return false;
    name = base + "-" + std::to_string(n);
  }
  // A copy leaves the file where it is until its replacement is in place; a file
  // that cannot be read can still be moved.
  if (!CopyFileReplace(path, name) && ::rename(path.c_str(), name.c_str()) != 0) return false;
  kept_as = name;
  return true;
}

void DataFileGuard::MarkDamaged(const std::string& path) {
  if (!IsMarked(path)) damaged_.push_back(path);
}

bool DataFileGuard::IsMarked(const std::string& path) const {
  return std::find(damaged_.begin(), damaged_.end(), path) != damaged_.end();
}

bool DataFileGuard::KeepIfMarked(const std::string& path, std::vector<std::string>& log) {
  const auto marked = std::find(damaged_.begin(), damaged_.end(), path);
  if (marked == damaged_.end()) return true;
  std::string kept_as;
  if (!KeepDamagedFile(path, Now(), kept_as)) {
    log.push_back("- Damaged file " + path + " could not be kept aside; it is not written over");
    return false;
  }
  if (!kept_as.empty()) log.push_back("- Damaged file " + path + " kept as " + kept_as);
  damaged_.erase(marked);
  return true;
}

bool DataFileGuard::Write(const std::string& path, std::string_view text,
                          std::vector<std::string>& log) {
  const std::string backup = path + ".bak";
  // A damaged backup is kept at the first save too, even when this save leaves it in
  // place: the next process knows nothing of the damage and would copy over it.
  if (!KeepIfMarked(path, log) || !KeepIfMarked(backup, log)) return false;
  // Keep the sound backup when the current file was found damaged at load.
  // The current file becomes the backup; it is replaced, never changed, so a second
  // name for it serves and no data is copied.
  if (with_backup_ && !keep_backup_ && FileExists(path) && !LinkOrCopyFileReplace(path, backup)) {
    return false;
  }
  if (!WriteFileAtomic(path, text)) return false;
  keep_backup_ = false;
  return true;
}

}  // namespace mw
