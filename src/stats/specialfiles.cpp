// The monitored-file table: download counting with the same-address filter, the
// figures the statistics tags read, and the INI file httpspecialfiles.lst with its
// backup recovery.
#include "stats/specialfiles.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <system_error>

#include "config/ini.h"
#include "log/logqueue.h"
#include "support/files.h"
#include "support/textfile.h"

namespace mw {

namespace {

constexpr std::string_view kListSection = "specialfiles";
constexpr std::string_view kCountKey = "specialfiles";
constexpr std::string_view kCountAllKey = "countall";
constexpr std::string_view kEntrySectionPrefix = "specialfile";
constexpr std::string_view kMissingText = "readfailed";
constexpr double kOneHour = 1.0 / 24.0;

std::string EntrySection(size_t index) {
  return std::string(kEntrySectionPrefix) + std::to_string(index);
}

// A value the INI file can hold and give back unchanged.
bool StorableValue(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) return false;
  return true;
}

int32_t WrappingIncrement(int32_t value) {
  return static_cast<int32_t>(static_cast<uint32_t>(value) + 1u);
}

// The path of a file in `folder` whose name equals `name` without regard to letter
// case (the exact name first); empty when there is none.
std::string FindFileIgnoringCase(const std::string& folder, const std::string& name) {
  if (FileExists(folder + name)) return folder + name;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string candidate = it->path().filename().string();
    if (SameTextNordic(candidate, name, true) && FileExists(folder + candidate)) {
      return folder + candidate;
    }
  }
  return std::string();
}

enum class ListFileState { kSound, kUnreadable, kNoCount, kBadCount };

struct ListFile {
  bool countall = false;
  std::vector<TSpecialfiledata> items;
};

ListFileState ReadListFile(const std::string& path, ListFile& out) {
  out = ListFile();
  IniFile ini;
  bool existed = false;
  if (path.empty() || !ini.Load(path, &existed) || !existed) return ListFileState::kUnreadable;
  out.countall = ini.ReadBool(kListSection, kCountAllKey, false);
  std::optional<std::string> count_text = ini.Get(kListSection, kCountKey);
  int32_t count = 0;
  if (!count_text || !TryTextToIntSetting(*count_text, count)) return ListFileState::kNoCount;
  if (count < 0 || count > kMaxStoredMonitored) return ListFileState::kBadCount;
  out.items.resize(static_cast<size_t>(count));
  for (size_t i = 0; i < out.items.size(); ++i) {
    const std::string section = EntrySection(i);
    TSpecialfiledata& e = out.items[i];
    e.filename = ini.ReadString(section, "filename", kMissingText);
    e.count = ini.ReadInteger(section, "count", 0);
    e.lasttime = ini.ReadFloat(section, "lasttime", 0);
    e.lastip = ini.ReadString(section, "lastip", kMissingText);
    e.starttime = ini.ReadFloat(section, "starttime", 0);
    e.avgperday = ini.ReadFloat(section, "avgperday", 0);
    e.today = ini.ReadFloat(section, "today", 0);
    e.counttoday = ini.ReadInteger(section, "counttoday", 0);
  }
  return ListFileState::kSound;
}

// Writes the list into the file's INI form.
void WriteListFile(IniFile& ini, const ListFile& list) {
  ini.Write(kListSection, kCountAllKey, list.countall ? "1" : "0");
  ini.WriteInteger(kListSection, kCountKey, static_cast<int64_t>(list.items.size()));
  for (size_t i = 0; i < list.items.size(); ++i) {
    const std::string section = EntrySection(i);
    const TSpecialfiledata& e = list.items[i];
    ini.Write(section, "filename", e.filename);
    ini.WriteInteger(section, "count", e.count);
    ini.Write(section, "lasttime", FloatToText(e.lasttime));
    ini.Write(section, "lastip", e.lastip);
    ini.Write(section, "starttime", FloatToText(e.starttime));
    ini.Write(section, "avgperday", FloatToText(e.avgperday));
    ini.Write(section, "today", FloatToText(e.today));
    ini.WriteInteger(section, "counttoday", e.counttoday);
  }
}

}  // namespace

int TSpecialFile::FindLocked(std::string_view name) const {
  auto found = by_name_.find(LowerCaseNordic(name));
  return found == by_name_.end() ? -1 : static_cast<int>(found->second);
}

void TSpecialFile::ReindexLocked() {
  by_name_.clear();
  for (size_t i = 0; i < Item.size(); ++i) {
    by_name_.emplace(LowerCaseNordic(Item[i].filename), i);  // the first one wins
  }
}

bool TSpecialFile::loadmonitored(const std::string& folder) {
  const std::string dir = AddTrailingBackslash(folder);
  const std::string path = dir + kMonitoredFileName;
  const std::string backup_name = std::string(kMonitoredFileName) + ".BAK";
  std::string message;  // logged after the locks are released
  bool result = true;
  {
    // The file is read outside the table's lock; the file lock keeps saves out.
    std::lock_guard<std::mutex> file(file_lock_);
    if (!FileExists(path)) {
      // Recover the list from the backup of the last save.
      const std::string backup = FindFileIgnoringCase(dir, backup_name);
      if (backup.empty() || !CopyFileReplace(backup, path)) return false;
    }
    ListFile loaded;
    const ListFileState state = ReadListFile(path, loaded);
    bool use_loaded = true;
    if (state != ListFileState::kSound) {
      // The damaged file is kept aside before it is first written over.
      const std::string backup = FindFileIgnoringCase(dir, backup_name);
      ListFile from_backup;
      file_.MarkDamaged(path);
      file_.KeepBackup();
      if (ReadListFile(backup, from_backup) == ListFileState::kSound) {
        message =
            "- Monitored files list " + path + " is damaged, loaded the backup copy " + backup;
        loaded = std::move(from_backup);
      } else {
        if (!backup.empty()) file_.MarkDamaged(backup);
        message = "- Monitored files list " + path + " is damaged and has no usable backup";
        // Without a count the list is empty; an unreadable file or an impossible
        // count leaves the list as it was. Either way the file did not load.
        use_loaded = state == ListFileState::kNoCount;
        result = false;
      }
    }
    if (use_loaded) {
      std::lock_guard<std::mutex> g(Lock);
      CountAll = loaded.countall;
      Item = std::move(loaded.items);
      ReindexLocked();
      Updated = true;
    }
  }
  if (!message.empty()) addlogline(message);
  return result;
}

bool TSpecialFile::savemonitored(const std::string& folder) {
  const std::string path = AddTrailingBackslash(folder) + kMonitoredFileName;
  std::vector<std::string> log;  // logged after the locks are released
  bool saved = false;
  {
    // One save at a time. The table's lock is held only to copy the list: the
    // current file is read, the text built and the file written without it, so
    // deliveries never wait for the disk or the text.
    std::lock_guard<std::mutex> file(file_lock_);
    IniFile ini;
    // Sections beyond the count stay; a damaged file is not carried over.
    if (file_.IsMarked(path) || !ini.Load(path)) ini = IniFile();
    ListFile list;
    {
      // Only a copy is taken under the lock.
      std::lock_guard<std::mutex> g(Lock);
      list.countall = CountAll;
      list.items = Item;
    }
    WriteListFile(ini, list);
    list = ListFile();
    const std::string text = ini.Text();
    ini = IniFile();  // freed before the write
    saved = file_.Write(path, text, log);
    if (saved) {
      save_failing_ = false;
    } else {
      {
        // Marked changed again so that the next housekeeping tick retries.
        std::lock_guard<std::mutex> g(Lock);
        Updated = true;
      }
      // One log line per run of failures.
      if (!save_failing_) log.push_back("- Failed to save monitored files list " + path);
      save_failing_ = true;
    }
  }
  for (const std::string& line : log) addlogline(line);
  return saved;
}

bool TSpecialFile::countmonitored(std::string_view name, std::string_view address) {
  return countmonitored(name, address, Now());
}

bool TSpecialFile::countmonitored(std::string_view name, std::string_view address, TDateTime now) {
  const TDateTime today = std::floor(now);
  std::lock_guard<std::mutex> g(Lock);
  const int i = FindLocked(name);
  if (i < 0) return false;
  TSpecialfiledata& e = Item[static_cast<size_t>(i)];
  if (!CountAll && e.lastip == address && now - e.lasttime < kOneHour) return false;
  e.count = WrappingIncrement(e.count);
  e.lasttime = now;
  e.lastip = address;
  if (e.starttime == 0) e.starttime = now;
  double days = std::trunc(today - e.starttime);
  if (days < 1) days = 1;
  e.avgperday = e.count / days;
  if (today != e.today) {
    e.today = today;
    e.counttoday = 0;
  }
  e.counttoday = WrappingIncrement(e.counttoday);
  Updated = true;
  return true;
}

bool TSpecialFile::addmonitored(std::string_view name) {
  if (!StorableValue(name)) return false;
  const TDateTime now = Now();
  const TDateTime today = Today();
  std::lock_guard<std::mutex> g(Lock);
  if (FindLocked(name) >= 0) return false;
  TSpecialfiledata e;
  e.filename = name;
  e.starttime = now;
  e.today = today;
  Item.push_back(std::move(e));
  ReindexLocked();
  Updated = true;
  return true;
}

bool TSpecialFile::removemonitored(std::string_view name) {
  std::lock_guard<std::mutex> g(Lock);
  const int i = FindLocked(name);
  if (i < 0) return false;
  Item.erase(Item.begin() + i);
  ReindexLocked();
  Updated = true;
  return true;
}

bool TSpecialFile::resetmonitored(std::string_view name) {
  const TDateTime today = Today();
  std::lock_guard<std::mutex> g(Lock);
  const int i = FindLocked(name);
  if (i < 0) return false;
  TSpecialfiledata& e = Item[static_cast<size_t>(i)];
  e.count = 0;
  e.lasttime = 0;
  e.lastip.clear();
  e.counttoday = 0;
  e.today = today;
  Updated = true;
  return true;
}

bool TSpecialFile::monitoredcount(std::string_view name, int32_t& value) const {
  std::lock_guard<std::mutex> g(Lock);
  const int i = FindLocked(name);
  value = i < 0 ? 0 : Item[static_cast<size_t>(i)].count;
  return i >= 0;
}

bool TSpecialFile::monitoredcounttoday(std::string_view name, int32_t& value) const {
  std::lock_guard<std::mutex> g(Lock);
  const int i = FindLocked(name);
  value = i < 0 ? 0 : Item[static_cast<size_t>(i)].counttoday;
  return i >= 0;
}

bool TSpecialFile::monitoredavgperday(std::string_view name, double& value) const {
  std::lock_guard<std::mutex> g(Lock);
  const int i = FindLocked(name);
  value = i < 0 ? 0 : Item[static_cast<size_t>(i)].avgperday;
  return i >= 0;
}

bool TSpecialFile::monitoredstarttime(std::string_view name, TDateTime& value) const {
  std::lock_guard<std::mutex> g(Lock);
  const int i = FindLocked(name);
  value = i < 0 ? 0 : Item[static_cast<size_t>(i)].starttime;
  return i >= 0;
}

bool TSpecialFile::takemonitoredchanged() {
  std::lock_guard<std::mutex> g(Lock);
  const bool was = Updated;
  Updated = false;
  return was;
}

void TSpecialFile::setcountall(bool value) {
  std::lock_guard<std::mutex> g(Lock);
  CountAll = value;
}

bool TSpecialFile::getcountall() const {
  std::lock_guard<std::mutex> g(Lock);
  return CountAll;
}

void TSpecialFile::sortmonitored(int column) {
  if (column < 0 || column > static_cast<int>(MonitoredColumn::kCounttoday)) return;
  auto by = [column](const TSpecialfiledata& a, const TSpecialfiledata& b) {
    switch (static_cast<MonitoredColumn>(column)) {
      case MonitoredColumn::kFilename:
        return a.filename < b.filename;
      case MonitoredColumn::kCount:
        return a.count > b.count;
      case MonitoredColumn::kLasttime:
        return a.lasttime > b.lasttime;
      case MonitoredColumn::kLastip:
        return a.lastip < b.lastip;
      case MonitoredColumn::kAvgperday:
        return a.avgperday > b.avgperday;
      case MonitoredColumn::kCounttoday:
        return a.counttoday > b.counttoday;
    }
    return false;
  };
  std::lock_guard<std::mutex> g(Lock);
  // An exchange sort of neighbours keeps equal entries in order, as this does.
  std::stable_sort(Item.begin(), Item.end(), by);
  ReindexLocked();
  Updated = true;
}

void TSpecialFile::describemonitored(StringList& list) const {
  std::lock_guard<std::mutex> g(Lock);
  list.clear();
  list.reserve(Item.size());
  for (const TSpecialfiledata& e : Item) {
    list.push_back(e.filename + "||" + std::to_string(e.count) + "||" +
                   (e.lasttime == 0 ? std::string("-") : DateTimeText(e.lasttime)) + "||" +
                   (e.lastip.empty() ? std::string("-") : e.lastip) + "||" +
                   FormatFixed(e.avgperday, 2) + "||" + std::to_string(e.counttoday) + "||");
  }
}

int TSpecialFile::count() const {
  std::lock_guard<std::mutex> g(Lock);
  return static_cast<int>(Item.size());
}

std::vector<TSpecialfiledata> TSpecialFile::items() const {
  std::lock_guard<std::mutex> g(Lock);
  return Item;
}

TSpecialFile& monitoredfiles() {
  static TSpecialFile instance;
  return instance;
}

}  // namespace mw
