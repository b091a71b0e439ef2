// The log drain: every 500 ms it takes every queued line, stamps it, prints it to the
// console (the program's log view) and, when the settings ask, writes it to the log
// file through TAPI_LogFile.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "log/logfile.h"

namespace mw {

class TLogDrain {
 public:
  // `out` receives the console lines (nullptr: none); colours are used only when it is
  // a terminal.
  explicit TLogDrain(std::FILE* out = stdout);
  ~TLogDrain();
  TLogDrain(const TLogDrain&) = delete;
  TLogDrain& operator=(const TLogDrain&) = delete;

  void Start();
  // Stops the thread; a final drain runs so no queued line is lost at shut-down.
  void Stop();
  // One drain step (the timer's work); returns the number of lines taken.
  int DrainOnce();
  TAPI_LogFile& LogFile() { return logfile_; }

 private:
  std::FILE* out_;
  bool colours_ = false;
  TAPI_LogFile logfile_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
  void PrintLine(const std::string& stamp, const std::string& text);
};

// The stamp of a log line: the time, or with dates the date-time text.
std::string LogStamp(TDateTime t, bool dontlogdate);

}  // namespace mw
