// The event log queue: any thread adds a line and returns at once; the drain (every
// 500 ms on its own thread) stamps the lines, prints them and writes the log file.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/datetime.h"

namespace mw {

struct Tftplogdata {
  TDateTime time = 0;
  std::string text;
};

// How a line is queued: an ordinary line may be dropped when more lines arrive
// between two drains than the queue holds; a kept line never is (for the few lines a
// reader must see even during a flood, such as a limit being reached).
enum class LogPriority { kOrdinary, kKeep };

// At most `maxcount` (32) ordinary lines; when full the oldest ordinary line is
// dropped and counted, and the next take reports the count as one line of its own,
// "N log lines were dropped", in the place of the dropped lines. Kept lines come on
// top of the 32, up to kMaxKept.
class Tftploglist {
 public:
  static constexpr int kMaxCount = 32;
  // Kept lines waiting beyond this many (a flood of them) make room as ordinary ones do.
  static constexpr size_t kMaxKept = 1024;
  void addlogline(std::string_view text, LogPriority priority = LogPriority::kOrdinary);
  // The oldest line, or the dropped-lines notice where lines were dropped.
  bool takelogline(TDateTime& time, std::string& text);
  void clearloglines();
  // Lines waiting (the notice of dropped lines not included).
  int count() const;

 private:
  struct Entry {
    uint64_t seq = 0;  // order of arrival over both kinds
    Tftplogdata line;
  };
  mutable std::mutex lock_;
  std::vector<Entry> data_;  // ordinary lines: a ring, oldest at head_
  size_t head_ = 0;
  int count_ = 0;
  std::deque<Entry> kept_;  // kept lines, oldest first
  uint64_t next_seq_ = 0;
  // Lines dropped since the last notice, the arrival number and time of the newest
  // of them (the notice goes before every line that came after it).
  uint64_t dropped_ = 0;
  uint64_t dropped_seq_ = 0;
  TDateTime dropped_time_ = 0;

  void DropLocked(const Entry& gone);
};

// The text of the notice for `n` dropped lines.
std::string DroppedLinesText(uint64_t n);

// The process-wide queue.
Tftploglist& logqueue();
// Adds a line to the process-wide queue. CR and LF inside the text are replaced by
// blanks so that no text can forge a second log line.
void addlogline(std::string_view text, LogPriority priority = LogPriority::kOrdinary);

// Request log prefix: scheme + "://" + host + "> " + peer + ", " + user.
std::string RequestLogPrefix(std::string_view scheme, std::string_view host,
                             std::string_view peer, std::string_view user);

}  // namespace mw
