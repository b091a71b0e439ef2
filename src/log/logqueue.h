// The event log queue: any thread adds a line and returns at once; the drain (every
// 500 ms on its own thread) stamps the lines, prints them and writes the log file.
#pragma once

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

// At most `maxcount` (32) lines; when full the oldest is dropped.
class Tftploglist {
 public:
  static constexpr int kMaxCount = 32;
  void addlogline(std::string_view text);
  bool takelogline(TDateTime& time, std::string& text);
  void clearloglines();
  int count() const;

 private:
  mutable std::mutex lock_;
  std::vector<Tftplogdata> data_;  // oldest first
  size_t head_ = 0;                // ring start
  int count_ = 0;
};

// The process-wide queue.
Tftploglist& logqueue();
// Adds a line to the process-wide queue. CR and LF inside the text are replaced by
// blanks so that no text can forge a second log line.
void addlogline(std::string_view text);

// Request log prefix: scheme + "://" + host + "> " + peer + ", " + user.
std::string RequestLogPrefix(std::string_view scheme, std::string_view host,
                             std::string_view peer, std::string_view user);

}  // namespace mw
