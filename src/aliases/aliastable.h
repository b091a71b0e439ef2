// What domain aliases and root aliases share: the entry records, the line format of
// their files (key;root;statreset;connections;sessions;bytesread;byteswritten;), and
// one table implementation with load, save, counters, figures and editor operations.
// Each store supplies only its own way of finding an entry by key.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/datafile.h"
#include "support/datetime.h"
#include "support/strings.h"

namespace mw {

// One domain alias: a host mask and the folder served for it, with its counters.
struct tdomainaliasdata {
  std::string host;
  std::string root;
  TDateTime statreset = 0;  // start of the statistics; 0 none
  int64_t connections = 0;
  int64_t sessions = 0;
  int64_t bytesread = 0;  // stored; nothing increases it
  int64_t byteswritten = 0;
};

// One root alias: the beginning of a document path and the folder served for it.
struct trootaliasdata {
  std::string alias;
  std::string root;
  TDateTime statreset = 0;
  int64_t connections = 0;
  int64_t sessions = 0;
  int64_t bytesread = 0;
  int64_t byteswritten = 0;
};

inline std::string& AliasKey(tdomainaliasdata& e) { return e.host; }
inline const std::string& AliasKey(const tdomainaliasdata& e) { return e.host; }
inline std::string& AliasKey(trootaliasdata& e) { return e.alias; }
inline const std::string& AliasKey(const trootaliasdata& e) { return e.alias; }

// The counter and the period of a figure (domainfigure / rootfigure).
enum class AliasCounter { kConnections, kSessions, kByteswritten };
enum class AliasPeriod { kDay, kWeek, kMonth };

// One line of an alias file, taken apart.
struct AliasLine {
  std::string key;  // host mask or alias
  std::string root;
  TDateTime statreset = 0;
  int64_t connections = 0;
  int64_t sessions = 0;
  int64_t bytesread = 0;
  int64_t byteswritten = 0;
};

// The file line of an entry, without line end: seven fields each followed by ";";
// statreset as date-time text ("yyyy-mm-dd", plus " hh:nn:ss" unless midnight).
std::string FormatAliasLine(const AliasLine& line);
// Reads one non-empty line. A line without ";" gives an empty key and root; a line
// without a third ";" (the form "key;root;") or with a statreset of 0 starts the
// statistics at `now` with zero counters. False when the date or one of the four
// counters after a date does not convert (the load ends there).
bool ParseAliasLine(std::string_view text, TDateTime now, AliasLine& out);
// Whether a key or folder can be stored in a line: no ";" and no control characters.
bool StorableAliasText(std::string_view text);

// The per-day, per-week or per-month figure of a counter since `statreset`; 0 when
// the statistics never started, the counter is not positive, or no time has passed.
double AliasFigure(int64_t counter, TDateTime statreset, AliasPeriod period, TDateTime now);

// The table shared by both stores. Entry is tdomainaliasdata or trootaliasdata.
template <class Entry>
class AliasTable {
 public:
  AliasTable() = default;
  AliasTable(const AliasTable&) = delete;
  AliasTable& operator=(const AliasTable&) = delete;
  virtual ~AliasTable() = default;

  int count() const;
  std::vector<Entry> items() const;

 protected:
  // The index of the entry `key` designates, or -1. Called with Lock held.
  virtual int FindLocked(std::string_view key) const = 0;
  // Called with Lock held whenever keys were added, removed or changed.
  virtual void KeysChangedLocked() {}

  bool Load(const std::string& folder, std::string_view file_name);
  bool Save(const std::string& folder, std::string_view file_name);
  int Find(std::string_view key) const;
  bool Add(std::string_view key, std::string_view root);
  bool Delete(std::string_view key);
  bool Modify(int index, std::string_view key, std::string_view root);
  bool Get(int index, std::string& key, std::string& root) const;
  void ResetStatistics(std::string_view key);
  void CountConnection(std::string_view key);
  void CountSession(std::string_view key);
  void CountBytes(std::string_view key, int64_t n);
  double Figure(std::string_view key, AliasCounter counter, AliasPeriod period) const;
  TDateTime ChangedTime() const;
  void Describe(StringList& list) const;

  void MarkChangedLocked();

  mutable std::mutex Lock;
  std::vector<Entry> Item;
  TDateTime Changed = 0;  // first unsaved change; 0 none

 private:
  // Taken by load and save before Lock (never the other way round): saves run one at a
  // time and write their file after Lock is released.
  std::mutex file_lock_;
  DataFileGuard file_;          // damaged files and the backup rule, under file_lock_
  bool save_failing_ = false;  // the last save failed (logged once); under file_lock_
};

extern template class AliasTable<tdomainaliasdata>;
extern template class AliasTable<trootaliasdata>;

}  // namespace mw
