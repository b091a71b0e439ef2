// The server statistics record, its counters and online share, and the
// Marrowick.Stat file (ten name=value lines, decimal comma, CR LF).
#include "stats/stats.h"

#include <limits>
#include <optional>
#include <string_view>

#include "log/logqueue.h"
#include "support/files.h"
#include "support/strings.h"
#include "support/textfile.h"

namespace mw {

namespace {

constexpr int64_t kCounterLimit = std::numeric_limits<int64_t>::max();

// Adds `n` when the result stays below 2^63 - 1; otherwise the value stays.
void GuardedAdd(int64_t& value, int64_t n) {
  int64_t sum = 0;
  if (__builtin_add_overflow(value, n, &sum) || sum >= kCounterLimit) return;
  value = sum;
}

// Adds one to a 32-bit counter, wrapping instead of overflowing.
void WrappingIncrement(int32_t& value) {
  value = static_cast<int32_t>(static_cast<uint32_t>(value) + 1u);
}

// The value of the first line whose name (text before the first "=") equals `name`
// without regard to ASCII letter case.
std::optional<std::string_view> FindValue(const StringList& lines, std::string_view name) {
  for (const std::string& line : lines) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < eq && same; ++i) {
      const char a = line[i] >= 'A' && line[i] <= 'Z' ? static_cast<char>(line[i] + 32) : line[i];
      const char b = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] + 32) : name[i];
      same = a == b;
    }
    if (same) return std::string_view(line).substr(eq + 1);
  }
  return std::nullopt;
}

}  // namespace

bool TServerStats::loadstats(const std::string& folder) {
  const std::string path = AddTrailingBackslash(folder) + kStatsFileName;
  if (!FileExists(path)) return false;
  std::string bytes;
  std::string failed;  // the first value that did not load
  {
    // The file is read before the record's lock is taken; the file lock keeps saves
    // out meanwhile.
    std::lock_guard<std::mutex> file(file_lock_);
    const bool read = ReadFileBytes(path, bytes);
    std::lock_guard<std::mutex> g(lock);
    if (!read) {
      failed = "the file";
    } else {
      const StringList lines = SplitLines(DecodeTextBytes(bytes));
      int64_t sessions = 0;
      struct IntField {
        const char* name;
        int64_t* target;
      };
      const IntField ints[] = {{"connections", &v_.connections},
                               {"documents", &v_.documents},
                               {"sessions", &sessions},
                               {"bytesread", &v_.bytesread},
                               {"byteswritten", &v_.byteswritten}};
      for (const IntField& f : ints) {
        std::optional<std::string_view> text = FindValue(lines, f.name);
        int64_t value = 0;
        if (!text || !TryTextToInt64(*text, value)) {
          failed = f.name;
          break;
        }
        *f.target = value;
        // sessions keeps the low 32 bits
        if (f.target == &sessions) v_.sessions = static_cast<int32_t>(static_cast<uint32_t>(value));
      }
      if (failed.empty()) {
        struct FloatField {
          const char* name;
          TDateTime* target;
        };
        const FloatField floats[] = {{"reset", &v_.reset},
                                     {"started", &v_.started},
                                     {"totalonline", &v_.totalonline},
                                     {"onlinestarted", &v_.onlinestarted},
                                     {"lastsaved", &v_.lastsaved}};
        for (const FloatField& f : floats) {
          std::optional<std::string_view> text = FindValue(lines, f.name);
          double value = 0;
          if (!text || !TryTextToFloat(*text, value)) {
            failed = f.name;
            break;
          }
          *f.target = value;
        }
      }
    }
    // The next save replaces the file with what is in memory: the damaged file is
    // kept aside first.
    if (!failed.empty()) file_.MarkDamaged(path);
  }
  if (failed.empty()) return true;
  addlogline("- Statistics file " + path + " is damaged (" + failed + " cannot be read)");
  return false;
}

bool TServerStats::savestats(const std::string& folder) {
  const std::string path = AddTrailingBackslash(folder) + kStatsFileName;
  std::vector<std::string> log;  // logged after the locks are released
  bool saved = false;
  {
    // One save at a time; the text is built under the record's lock and written
    // after it is released, so counting never waits for the disk.
    std::lock_guard<std::mutex> file(file_lock_);
    const TDateTime now = Now();
    std::string text;
    {
      std::lock_guard<std::mutex> g(lock);
      auto line = [&text](std::string_view name, const std::string& value) {
        text += name;
        text += value;
        text += "\r\n";
      };
      line("connections=", std::to_string(v_.connections));
      line("sessions=", std::to_string(v_.sessions));
      line("documents=", std::to_string(v_.documents));
      line("bytesread=", std::to_string(v_.bytesread));
      line("byteswritten=", std::to_string(v_.byteswritten));
      line("reset=", FloatToText(v_.reset));
      line("started=", FloatToText(v_.started));
      line("totalonline=", FloatToText(v_.totalonline));
      line("onlinestarted=", FloatToText(v_.onlinestarted));
      line("lastsaved=", FloatToText(now));
    }
    saved = file_.Write(path, text, log);
    if (saved) {
      std::lock_guard<std::mutex> g(lock);
      v_.lastsaved = now;
      save_failing_ = false;
    } else {
      // One log line per run of failures.
      if (!save_failing_) log.push_back("- Failed to save statistics file " + path);
      save_failing_ = true;
    }
  }
  for (const std::string& line : log) addlogline(line);
  return saved;
}

void TServerStats::countconnection() {
  std::lock_guard<std::mutex> g(lock);
  GuardedAdd(v_.runconnections, 1);
  GuardedAdd(v_.connections, 1);
}

void TServerStats::countsession() {
  std::lock_guard<std::mutex> g(lock);
  WrappingIncrement(v_.runsessions);
  WrappingIncrement(v_.sessions);
}

void TServerStats::countdocument() {
  std::lock_guard<std::mutex> g(lock);
  GuardedAdd(v_.rundocuments, 1);
  GuardedAdd(v_.documents, 1);
}

void TServerStats::addbytesread(int64_t n) {
  std::lock_guard<std::mutex> g(lock);
  GuardedAdd(v_.runbytesread, n);
  GuardedAdd(v_.bytesread, n);
}

void TServerStats::addbyteswritten(int64_t n) {
  std::lock_guard<std::mutex> g(lock);
  GuardedAdd(v_.runbyteswritten, n);
  GuardedAdd(v_.byteswritten, n);
}

void TServerStats::resetruncounters() {
  std::lock_guard<std::mutex> g(lock);
  v_.runconnections = 0;
  v_.runsessions = 0;
  v_.runbytesread = 0;
  v_.runbyteswritten = 0;
}

void TServerStats::resetstats(bool also_online) {
  std::lock_guard<std::mutex> g(lock);
  const TDateTime now = Now();
  v_.connections = 0;
  v_.sessions = 0;
  v_.bytesread = 0;
  v_.byteswritten = 0;
  v_.reset = now;
  if (also_online) {
    v_.totalonline = 0;
    v_.onlinestarted = now;
    v_.started = 0;
  }
}

void TServerStats::setonline(bool online) {
  std::lock_guard<std::mutex> g(lock);
  const TDateTime now = Now();
  if (online) {
    if (v_.onlinestarted == 0) {
      v_.onlinestarted = now;
      v_.totalonline = 0;
    }
    if (v_.started != 0) {
      // Credits an earlier online period up to its last save. When no save came
      // after that start (lastsaved 0 or older), the credit would be negative and is
      // left out.
      if (v_.lastsaved > v_.started) v_.totalonline += v_.lastsaved - v_.started;
      v_.lastsaved = 0;
    }
    v_.started = now;
  } else {
    if (v_.started > 0) {
      v_.totalonline += now - v_.started;
      v_.lastsaved = 0;
    }
    v_.started = 0;
  }
}

double TServerStats::onlinepercent() const {
  std::lock_guard<std::mutex> g(lock);
  const TDateTime now = Now();
  if (v_.onlinestarted == 0 || v_.onlinestarted == now) return 0;
  const double period = now - v_.onlinestarted;
  if (v_.started > 0) return (v_.totalonline + now - v_.started) / period * 100.0;
  return v_.totalonline / period * 100.0;
}

int64_t TServerStats::getrunconnections() const {
  std::lock_guard<std::mutex> g(lock);
  return v_.runconnections;
}

int64_t TServerStats::getconnections() const {
  std::lock_guard<std::mutex> g(lock);
  return v_.connections;
}

int32_t TServerStats::getrunsessions() const {
  std::lock_guard<std::mutex> g(lock);
  return v_.runsessions;
}

int32_t TServerStats::getsessions() const {
  std::lock_guard<std::mutex> g(lock);
  return v_.sessions;
}

int64_t TServerStats::getrundocuments() const {
  std::lock_guard<std::mutex> g(lock);
  return v_.rundocuments;
}

int64_t TServerStats::getdocuments() const {
  std::lock_guard<std::mutex> g(lock);
  return v_.documents;
}

int64_t TServerStats::getrunbyteswritten() const {
  std::lock_guard<std::mutex> g(lock);
  return v_.runbyteswritten;
}

int64_t TServerStats::getbyteswritten() const {
  std::lock_guard<std::mutex> g(lock);
  return v_.byteswritten;
}

TDateTime TServerStats::getreset() const {
  std::lock_guard<std::mutex> g(lock);
  return v_.reset;
}

TDateTime TServerStats::getlastsaved() const {
  std::lock_guard<std::mutex> g(lock);
  return v_.lastsaved;
}

TServerStatsValues TServerStats::snapshot() const {
  std::lock_guard<std::mutex> g(lock);
  return v_;
}

void TServerStats::setvalues(const TServerStatsValues& values) {
  std::lock_guard<std::mutex> g(lock);
  v_ = values;
}

TServerStats& serverstats() {
  static TServerStats instance;
  return instance;
}

}  // namespace mw
