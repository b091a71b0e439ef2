// The alias line format and the table shared by the domain and root alias stores.
#include "aliases/aliastable.h"

#include <cmath>
#include <limits>

#include "log/logqueue.h"
#include "support/files.h"
#include "support/textfile.h"

namespace mw {

namespace {

// Keeps the domain and root alias tables: it turns entries to and from semicolon-separated lines,
// loads and saves alias files, counts traffic per entry and averages it over days, weeks or
// months. Load reads a file through ReadAliasFile and ParseAliasLine, falls back to the ".bak"
// copy when the file is damaged, and appends the entries to Item. Save turns Item back into lines
// with FormatAliasLine. Every table operation takes Lock; Load and Save take file_lock_ first and
// touch the disk only while Lock is free. Changed holds the time of the first unsaved change; Save
// clears it and restores it when the write fails.
constexpr double kDaysPerWeek = 7.0;
constexpr double kDaysPerMonth = 30.4375;

// Adds without wrapping past the largest 64-bit value.
int64_t SaturatingAdd(int64_t value, int64_t n) {
  int64_t sum = 0;
  // At the edges the result sticks, so the maximum plus 1 stays at the maximum and the minimum
  // plus -1 stays at the minimum; a positive counter cannot wrap to a negative one.
  if (__builtin_add_overflow(value, n, &sum)) {
    return n > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

// A figure cut to a whole number (fraction dropped), kept inside the 64-bit range.
int64_t WholePart(double value) {
  // The comparison is false for NaN as well as for values at or below -9.2e18, and NaN (the only
  // value unequal to itself) gives 0. The ±9.2e18 bounds sit just inside the 64-bit range, so the
  // cast below cannot overflow. Example: 3.9 gives 3 and -3.9 gives -3.
  if (!(value > -9.2e18)) return value != value ? 0 : std::numeric_limits<int64_t>::min();
  if (value > 9.2e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(std::trunc(value));
}

// Moves a parsed line into a new entry. AliasKey picks the key field (host or alias), so one
// template serves both entry types.
template <class Entry>
Entry EntryFromLine(AliasLine&& line) {
  Entry e;
  AliasKey(e) = std::move(line.key);
  e.root = std::move(line.root);
  e.statreset = line.statreset;
  e.connections = line.connections;
  e.sessions = line.sessions;
  e.bytesread = line.bytesread;
  e.byteswritten = line.byteswritten;
  return e;
}

// The reverse of EntryFromLine; it copies, so the table entry stays as it is.
template <class Entry>
AliasLine LineFromEntry(const Entry& e) {
  AliasLine line;
  line.key = AliasKey(e);
  line.root = e.root;
  line.statreset = e.statreset;
  line.connections = e.connections;
  line.sessions = e.sessions;
  line.bytesread = e.bytesread;
  line.byteswritten = e.byteswritten;
  return line;
}

// kMissing makes Load give up at once, while kUnreadable and kBadLine make it try the ".bak" copy.
enum class AliasFileState { kMissing, kUnreadable, kBadLine, kSound };

// Reads every entry of one alias file; at a line that does not convert, stops with
// the entries read before it and the 1-based number of that line.
template <class Entry>
AliasFileState ReadAliasFile(const std::string& path, TDateTime now, std::vector<Entry>& out,
                             size_t& bad_line) {
  out.clear();
  if (!FileExists(path)) return AliasFileState::kMissing;
  std::string bytes;
  if (!ReadFileBytes(path, bytes)) return AliasFileState::kUnreadable;
  const StringList lines = SplitLines(DecodeTextBytes(bytes));
  // Empty lines are skipped but still counted, so the reported number matches the line in the
  // file. With an empty second line, a bad third line gives 3.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    AliasLine line;
    if (!ParseAliasLine(lines[i], now, line)) {
      bad_line = i + 1;
      return AliasFileState::kBadLine;
    }
    out.push_back(EntryFromLine<Entry>(std::move(line)));
  }
  return AliasFileState::kSound;
}

}  // namespace

// Every field, the last included, ends with ";", so ParseAliasLine reads this output back; a key
// or root holding ";" would shift the fields, which is why Add and Modify check StorableAliasText.
std::string FormatAliasLine(const AliasLine& line) {
  std::string text;
  text.reserve(line.key.size() + line.root.size() + 80);
  text += line.key;
  text += ';';
  text += line.root;
  text += ';';
  text += DateTimeText(line.statreset);
  text += ';';
  // Written in the order ParseAliasLine reads them back: connections, sessions, bytesread,
  // byteswritten.
  for (int64_t n : {line.connections, line.sessions, line.bytesread, line.byteswritten}) {
    text += std::to_string(n);
    text += ';';
  }
  return text;
}

// Works field by field with find(';'). A missing later separator ends the line early with the
// defaults set here, so "h;" gives key "h" with an empty root, and "h;/www;" gives an entry
// counted from `now` with zero counters.
bool ParseAliasLine(std::string_view text, TDateTime now, AliasLine& out) {
  out = AliasLine();
  out.statreset = now;  // unless a stored date says otherwise
  const size_t p1 = text.find(';');
  if (p1 == std::string_view::npos) return true;  // no fields at all
  out.key = std::string(text.substr(0, p1));
  const size_t p2 = text.find(';', p1 + 1);
  if (p2 == std::string_view::npos) return true;
  out.root = std::string(text.substr(p1 + 1, p2 - p1 - 1));
  const size_t p3 = text.find(';', p2 + 1);
  if (p3 == std::string_view::npos) return true;  // "key;root;": never counted
  TDateTime reset = 0;
  // A date that does not convert fails the whole line, and ReadAliasFile stops the load there.
  if (!TryParseDateTimeText(text.substr(p2 + 1, p3 - p2 - 1), reset)) return false;
  // The counters after a 0 date are not looked at, and statreset stays at `now`.
  if (reset == 0) return true;  // statistics start anew, whatever follows
  out.statreset = reset;
  int64_t* counters[] = {&out.connections, &out.sessions, &out.bytesread, &out.byteswritten};
  size_t pos = p3 + 1;
  for (int64_t* counter : counters) {
    // Each field runs to the next ";" (the last one may also end with the line).
    if (pos >= text.size()) return false;
    size_t end = text.find(';', pos);
    // Only the last counter may end without ";". For an earlier one, pos moves past the line end
    // and the check above fails on the next field.
    if (end == std::string_view::npos) end = text.size();
    if (!TryTextToInt64(text.substr(pos, end - pos), *counter)) return false;
    pos = end + 1;
  }
  return true;
}

bool StorableAliasText(std::string_view text) {
  for (unsigned char c : text) {
    // ";" would split the field, and the bytes below 0x20 include the line breaks that separate
    // entries, so either would break the file's layout.
    if (c == ';' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

double AliasFigure(int64_t counter, TDateTime statreset, AliasPeriod period, TDateTime now) {
  // The form `!(statreset > 0)` also catches NaN. Zero or negative counters give 0 rather than a
  // negative rate.
  if (!(statreset > 0) || counter <= 0) return 0;
  // The span is in days, since the per-day case divides by it directly. fabs turns a clock set
  // back before statreset into a positive span. Example: 70 sessions over 14 days give 5 per day,
  // 35 per week and about 152.2 per month.
  const double span = std::fabs(now - statreset);
  // Reset and counted within one clock tick: no time has passed, no average yet.
  if (span == 0) return 0;
  switch (period) {
    case AliasPeriod::kDay:
      return static_cast<double>(counter) / span;
    case AliasPeriod::kWeek:
      return static_cast<double>(counter) / (span / kDaysPerWeek);
    case AliasPeriod::kMonth:
      return static_cast<double>(counter) / (span / kDaysPerMonth);
  }
  return 0;
}

// --- AliasTable ------------------------------------------------------------------

template <class Entry>
int AliasTable<Entry>::count() const {
  std::lock_guard<std::mutex> g(Lock);
  return static_cast<int>(Item.size());
}

template <class Entry>
std::vector<Entry> AliasTable<Entry>::items() const {
  std::lock_guard<std::mutex> g(Lock);
  return Item;
}

template <class Entry>
void AliasTable<Entry>::MarkChangedLocked() {
  if (Changed == 0) Changed = Now();
}

template <class Entry>
bool AliasTable<Entry>::Load(const std::string& folder, std::string_view file_name) {
  // AddTrailingBackslash lets `folder` be given with or without its trailing separator.
  const std::string path = AddTrailingBackslash(folder) + std::string(file_name);
  std::string message;  // logged after the locks are released
  bool result = true;
  {
    // The file is read outside the table's lock; the file lock keeps saves out.
    std::lock_guard<std::mutex> file(file_lock_);
    const TDateTime now = Now();
    std::vector<Entry> loaded;
    size_t bad_line = 0;
    const AliasFileState state = ReadAliasFile(path, now, loaded, bad_line);
    // A missing file leaves the table as it is and logs nothing.
    if (state == AliasFileState::kMissing) return false;
    bool from_backup = false;
    if (state != AliasFileState::kSound) {
      // A damaged file: the copy made before the last save may still be sound. The
      // damaged file is kept aside before it is first written over.
      const std::string what = state == AliasFileState::kBadLine
                                   ? " cannot be read at line " + std::to_string(bad_line)
                                   : std::string(" cannot be read");
      const std::string backup = path + ".bak";
      std::vector<Entry> backup_entries;
      size_t backup_bad_line = 0;
      file_.MarkDamaged(path);
      file_.KeepBackup();
      // The backup is read with the same rules. Only a fully sound backup replaces the entries
      // read from the damaged file.
      const AliasFileState backup_state =
          ReadAliasFile(backup, now, backup_entries, backup_bad_line);
      if (backup_state == AliasFileState::kSound) {
        message = "- Alias file " + path + what + ", loaded the backup copy " + backup;
        loaded = std::move(backup_entries);
        from_backup = true;
      } else {
        // A missing backup is not marked; an unreadable one, or one with a bad line, is.
        if (backup_state != AliasFileState::kMissing) file_.MarkDamaged(backup);
        // The entries before the failing line stay.
        message = "- Alias file " + path + what;
        result = false;
      }
    }
    // Lock is taken only now, after file_lock_, in the order the header fixes. The entries are
    // appended, not swapped in, so a second Load adds to what is already there.
    std::lock_guard<std::mutex> g(Lock);
    Item.insert(Item.end(), std::make_move_iterator(loaded.begin()),
                std::make_move_iterator(loaded.end()));
    // A sound load matches the file, so nothing is unsaved. After a failed load without a usable
    // backup, the mark is left as it was.
    if (state == AliasFileState::kSound) Changed = 0;
    if (from_backup) Changed = now;  // so that the damaged file gets rewritten
    // Lets the store rebuild or clear its lookup data for the new entries.
    KeysChangedLocked();
  }
  if (!message.empty()) addlogline(message);
  return result;
}

template <class Entry>
bool AliasTable<Entry>::Save(const std::string& folder, std::string_view file_name) {
  const std::string path = AddTrailingBackslash(folder) + std::string(file_name);
  std::vector<std::string> log;  // logged after the locks are released
  bool saved = false;
  {
    // One save at a time; the text is built under the table's lock and written
    // after it is released, so requests do not wait for the disk.
    std::lock_guard<std::mutex> file(file_lock_);
    std::string text;
    TDateTime changed_before = 0;
    {
      std::lock_guard<std::mutex> g(Lock);
      text.reserve(Item.size() * 80);
      for (const Entry& e : Item) {
        text += FormatAliasLine(LineFromEntry(e));
        text += "\r\n";
      }
      // A change made while the file is written marks the table anew.
      changed_before = Changed;
      Changed = 0;
    }
    // Written with no table lock held, so counting and lookups go on during the disk write.
    // file_lock_ still keeps a second save or a load out.
    saved = file_.Write(path, text, log);
    if (saved) {
      // A success ends a run of failures, so the next failure is logged again.
      save_failing_ = false;
    } else {
      {
        std::lock_guard<std::mutex> g(Lock);
        // On failure the earliest unsaved time comes back. If changed_before is 10 and a counter
        // set Changed to 12 during the write, Changed returns to 10; if nothing changed meanwhile,
        // 0 becomes 10.
        if (changed_before != 0 && (Changed == 0 || changed_before < Changed)) {
          Changed = changed_before;
        }
      }
      // One log line per run of failures.
      if (!save_failing_) log.push_back("- Failed to save alias file " + path);
      save_failing_ = true;
    }
  }
  for (const std::string& line : log) addlogline(line);
  return saved;
}

template <class Entry>
int AliasTable<Entry>::Find(std::string_view key) const {
  std::lock_guard<std::mutex> g(Lock);
  return FindLocked(key);
}

template <class Entry>
bool AliasTable<Entry>::Add(std::string_view key, std::string_view root) {
  // Checked before locking, since the text alone decides it.
  if (!StorableAliasText(key) || !StorableAliasText(root)) return false;
  std::lock_guard<std::mutex> g(Lock);
  // A key that the store's own FindLocked already resolves to an entry is refused as a duplicate.
  if (FindLocked(key) >= 0) return false;
  Entry e;
  AliasKey(e) = key;
  e.root = root;
  // New entries start counting at once, with the counters at their zero defaults.
  e.statreset = Now();
  Item.push_back(std::move(e));
  MarkChangedLocked();
  KeysChangedLocked();
  return true;
}

template <class Entry>
bool AliasTable<Entry>::Delete(std::string_view key) {
  std::lock_guard<std::mutex> g(Lock);
  const int i = FindLocked(key);
  if (i < 0) return false;
  Item.erase(Item.begin() + i);
  MarkChangedLocked();
  KeysChangedLocked();
  return true;
}

template <class Entry>
bool AliasTable<Entry>::Modify(int index, std::string_view key, std::string_view root) {
  if (!StorableAliasText(key) || !StorableAliasText(root)) return false;
  std::lock_guard<std::mutex> g(Lock);
  // `index` is a position in Item, as Get uses it. An index out of range changes nothing.
  if (index < 0 || static_cast<size_t>(index) >= Item.size()) return false;
  Entry& e = Item[static_cast<size_t>(index)];
  AliasKey(e) = key;
  e.root = root;
  // An entry that was never counted gets its statistics started. Counted entries keep their
  // counters across a change of key or root.
  if (e.statreset == 0) {
    e.statreset = Now();
    e.connections = e.sessions = e.bytesread = e.byteswritten = 0;
  }
  MarkChangedLocked();
  KeysChangedLocked();
  return true;
}

template <class Entry>
bool AliasTable<Entry>::Get(int index, std::string& key, std::string& root) const {
  std::lock_guard<std::mutex> g(Lock);
  // On a bad index, both outputs are emptied as well as false being returned.
  if (index < 0 || static_cast<size_t>(index) >= Item.size()) {
    key.clear();
    root.clear();
    return false;
  }
  key = AliasKey(Item[static_cast<size_t>(index)]);
  root = Item[static_cast<size_t>(index)].root;
  return true;
}

template <class Entry>
void AliasTable<Entry>::ResetStatistics(std::string_view key) {
  std::lock_guard<std::mutex> g(Lock);
  const int i = FindLocked(key);
  if (i < 0) return;
  Entry& e = Item[static_cast<size_t>(i)];
  const TDateTime now = Now();
  e.statreset = now;
  e.connections = e.sessions = e.bytesread = e.byteswritten = 0;
  // Stamps Changed with the reset time directly, even when an earlier change is still unsaved.
  Changed = now;
}

template <class Entry>
void AliasTable<Entry>::CountConnection(std::string_view key) {
  std::lock_guard<std::mutex> g(Lock);
  const int i = FindLocked(key);
  // Unknown keys are ignored, so counting for a host or path without an alias costs only the
  // lookup.
  if (i < 0) return;
  Entry& e = Item[static_cast<size_t>(i)];
  e.connections = SaturatingAdd(e.connections, 1);
  MarkChangedLocked();
}

template <class Entry>
void AliasTable<Entry>::CountSession(std::string_view key) {
  std::lock_guard<std::mutex> g(Lock);
  const int i = FindLocked(key);
  if (i < 0) return;
  Entry& e = Item[static_cast<size_t>(i)];
  e.sessions = SaturatingAdd(e.sessions, 1);
  MarkChangedLocked();
}

template <class Entry>
void AliasTable<Entry>::CountBytes(std::string_view key, int64_t n) {
  std::lock_guard<std::mutex> g(Lock);
  const int i = FindLocked(key);
  if (i < 0) return;
  Entry& e = Item[static_cast<size_t>(i)];
  // The byte count goes to byteswritten. bytesread is only stored and loaded.
  e.byteswritten = SaturatingAdd(e.byteswritten, n);
  MarkChangedLocked();
}

template <class Entry>
double AliasTable<Entry>::Figure(std::string_view key, AliasCounter counter,
                                 AliasPeriod period) const {
  std::lock_guard<std::mutex> g(Lock);
  const int i = FindLocked(key);
  // An unknown key gives 0, the same as an entry with no traffic.
  if (i < 0) return 0;
  const Entry& e = Item[static_cast<size_t>(i)];
  int64_t value = 0;
  switch (counter) {
    case AliasCounter::kConnections:
      value = e.connections;
      break;
    case AliasCounter::kSessions:
      value = e.sessions;
      break;
    case AliasCounter::kByteswritten:
      value = e.byteswritten;
      break;
  }
  return AliasFigure(value, e.statreset, period, Now());
}

template <class Entry>
TDateTime AliasTable<Entry>::ChangedTime() const {
  std::lock_guard<std::mutex> g(Lock);
  return Changed;
}

template <class Entry>
void AliasTable<Entry>::Describe(StringList& list) const {
  std::lock_guard<std::mutex> g(Lock);
  // One `now` for all entries puts the three figures of every line over the same span.
  const TDateTime now = Now();
  list.clear();
  list.reserve(Item.size());
  for (const Entry& e : Item) {
    const double day = AliasFigure(e.sessions, e.statreset, AliasPeriod::kDay, now);
    const double week = AliasFigure(e.sessions, e.statreset, AliasPeriod::kWeek, now);
    const double month = AliasFigure(e.sessions, e.statreset, AliasPeriod::kMonth, now);
    // The per-day figure keeps one decimal. Week and month are cut to whole numbers by WholePart,
    // so 152.2 shows as 152.
    list.push_back(AliasKey(e) + "||" + e.root + "||" + FormatFixed(day, 1) + "||" +
                   std::to_string(WholePart(week)) + "||" + std::to_string(WholePart(month)) +
                   "||");
  }
}

// Explicit instantiations that match the header's extern declarations, since the member
// definitions exist only in this file.
template class AliasTable<tdomainaliasdata>;
template class AliasTable<trootaliasdata>;

}  // namespace mw
