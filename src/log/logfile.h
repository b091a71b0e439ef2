// TAPI_LogFile: the log file writer. In append mode (MaxLines 0) each line is added to
// the end of the file at once; with MaxLines above 0 the file's lines are kept in a
// buffer trimmed to the newest MaxLines and the file is rewritten when it is closed
// (at a change of name and at program end).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <deque>

#include "support/datetime.h"

namespace mw {

class TAPI_LogFile {
 public:
  TAPI_LogFile() = default;
  ~TAPI_LogFile();
  TAPI_LogFile(const TAPI_LogFile&) = delete;
  TAPI_LogFile& operator=(const TAPI_LogFile&) = delete;

  void SetFilename(const std::string& name);
  std::string Filename() const;
  // Negative values are ignored.
  void SetMaxLines(int max_lines);
  int MaxLines() const;
  // Adds one line (the caller stamps it). An empty text is ignored.
  void Add(std::string_view text);
  // Writes out a modified buffer and closes the file.
  void CloseLogFile();
  std::string LastMessage() const;
  TDateTime LastTime() const;

 private:
  mutable std::mutex lock_;
  std::string filename_;
  int max_lines_ = 0;
  int fd_ = -1;
  std::deque<std::string> buffer_;
  bool buffer_loaded_ = false;
  bool modified_ = false;
  std::string last_message_;
  TDateTime last_time_ = 0;

  void OpenLocked();
  void CloseLocked();
  void LoadBufferLocked();
};

// The name of the day's log file: the extension of `logfilename` (from the last "." of
// its name part) is cut at its first occurrence in the text and "ddmmyy" plus the
// extension appended; a name without extension gets the six digits appended.
std::string DailyLogFileName(const std::string& logfilename, TDateTime t);

}  // namespace mw
