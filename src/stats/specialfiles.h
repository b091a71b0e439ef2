// Monitored files: download counters for chosen file names (total, today, average
// per day, last time and address), stored in httpspecialfiles.lst.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/datafile.h"
#include "support/datetime.h"
#include "support/strings.h"

namespace mw {

inline constexpr const char* kMonitoredFileName = "httpspecialfiles.lst";
// An entry count beyond this marks the file as damaged (it would only allocate).
inline constexpr int32_t kMaxStoredMonitored = 100000;

struct TSpecialfiledata {
  std::string filename;  // name without folder; the key (letter case ignored)
  int32_t count = 0;
  TDateTime lasttime = 0;
  std::string lastip;
  TDateTime starttime = 0;
  TDateTime today = 0;  // the day counttoday refers to (midnight)
  int32_t counttoday = 0;
  double avgperday = 0;
};

// Sort columns of the monitored-file list.
enum class MonitoredColumn : int {
  kFilename = 0,    // ascending
  kCount = 1,       // descending
  kLasttime = 2,    // descending
  kLastip = 3,      // ascending
  kAvgperday = 4,   // descending
  kCounttoday = 5,  // descending
};

class TSpecialFile {
 public:
  TSpecialFile() = default;
  TSpecialFile(const TSpecialFile&) = delete;
  TSpecialFile& operator=(const TSpecialFile&) = delete;

  // Reads `folder`/httpspecialfiles.lst; when it is missing but a backup
  // (".bak", any letter case) exists, the backup is copied to the file name first.
  // A damaged file (unreadable, count missing or impossible) gives way to a sound
  // backup, with a log line; either way it is kept aside at the first save. False
  // when the file is missing or did not load.
  bool loadmonitored(const std::string& folder);
  // Copies the file to ".bak", then replaces it atomically (sections beyond the
  // count stay). Only the copy of the list is made under the lock; the file is built
  // and written after it is released.
  bool savemonitored(const std::string& folder);
  // Counts a delivered file; unless CountAll is set, the same address within an
  // hour of the last counted download is not counted again.
  bool countmonitored(std::string_view name, std::string_view address);
  // The same at the moment `now` (whose midnight is "today").
  bool countmonitored(std::string_view name, std::string_view address, TDateTime now);
  // Refused when the name exists, or cannot be stored in the file (control
  // characters, blanks at either end).
  bool addmonitored(std::string_view name);
  bool removemonitored(std::string_view name);
  bool resetmonitored(std::string_view name);
  bool monitoredcount(std::string_view name, int32_t& value) const;
  bool monitoredcounttoday(std::string_view name, int32_t& value) const;
  bool monitoredavgperday(std::string_view name, double& value) const;
  bool monitoredstarttime(std::string_view name, TDateTime& value) const;
  // Returns the change mark and clears it.
  bool takemonitoredchanged();
  void setcountall(bool value);
  bool getcountall() const;
  // Stable sort by one column (see MonitoredColumn); marks a change.
  void sortmonitored(int column);
  // One line per entry, in list order, the columns of the sort order:
  // filename||count||last time||lastip||avgperday "0.00"||counttoday||
  // (last time as date-time text, "-" when none; empty lastip as "-").
  void describemonitored(StringList& list) const;
  int count() const;
  std::vector<TSpecialfiledata> items() const;

 private:
  mutable std::mutex Lock;
  std::vector<TSpecialfiledata> Item;
  bool Updated = true;
  bool CountAll = false;
  // Folded file name -> first entry of that name; rebuilt when names change.
  std::unordered_map<std::string, size_t> by_name_;
  // Taken by load and save before Lock (never the other way round): saves run one at
  // a time and write the file after Lock is released.
  std::mutex file_lock_;
  DataFileGuard file_;          // damaged files and the backup rule, under file_lock_
  bool save_failing_ = false;  // the last save failed (logged once); under file_lock_

  int FindLocked(std::string_view name) const;
  void ReindexLocked();
};

// The process-wide monitored-file table.
TSpecialFile& monitoredfiles();

}  // namespace mw
