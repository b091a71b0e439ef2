// The log file writer.
#include "log/logfile.h"

#include <fcntl.h>
#include <unistd.h>

#include "support/files.h"
#include "support/paths.h"
#include "support/strings.h"
#include "support/textfile.h"

namespace mw {

namespace {
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}
}  // namespace

TAPI_LogFile::~TAPI_LogFile() { CloseLogFile(); }

void TAPI_LogFile::SetFilename(const std::string& name) {
  std::lock_guard<std::mutex> g(lock_);
  if (name == filename_) return;
  CloseLocked();
  filename_ = name;
}

std::string TAPI_LogFile::Filename() const {
  std::lock_guard<std::mutex> g(lock_);
  return filename_;
}

void TAPI_LogFile::SetMaxLines(int max_lines) {
  std::lock_guard<std::mutex> g(lock_);
  if (max_lines < 0) return;
  // Lines kept in the buffer reach the file only when it is rewritten: before
  // appending takes over, they are written out (the file reopens at the next line).
  if (max_lines == 0 && max_lines_ > 0 && modified_) CloseLocked();
  max_lines_ = max_lines;
  if (max_lines_ > 0 && fd_ >= 0 && !buffer_loaded_) LoadBufferLocked();
}

int TAPI_LogFile::MaxLines() const {
  std::lock_guard<std::mutex> g(lock_);
  return max_lines_;
}

void TAPI_LogFile::LoadBufferLocked() {
  buffer_.clear();
  std::string bytes;
  if (fd_ >= 0) {
    if (::lseek(fd_, 0, SEEK_SET) == 0) {
      char chunk[65536];
      ssize_t n;
      while ((n = ::read(fd_, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<size_t>(n));
    }
  }
  for (auto& line : SplitLines(DecodeTextBytes(bytes))) buffer_.push_back(std::move(line));
  buffer_loaded_ = true;
}

void TAPI_LogFile::OpenLocked() {
  buffer_.clear();
  buffer_loaded_ = false;
  if (filename_.empty()) return;
  int fd = ::open(filename_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kDataFileMode);
  if (fd < 0) return;
  fd_ = fd;
  // In append mode the existing lines are not needed: keeping every line of a log
  // file in memory for the life of the process would grow without bound.
  if (max_lines_ > 0) LoadBufferLocked();
}

void TAPI_LogFile::CloseLocked() {
  if (fd_ < 0) {
    buffer_.clear();
    return;
  }
  if (modified_ && buffer_loaded_) {
    std::string text;
    for (const auto& line : buffer_) text.append(line).append("\r\n");
    ::close(fd_);
    fd_ = -1;
    WriteFileAtomic(filename_, text);
  } else {
    ::close(fd_);
    fd_ = -1;
  }
  modified_ = false;
  buffer_.clear();
  buffer_loaded_ = false;
}

void TAPI_LogFile::Add(std::string_view text) {
  std::lock_guard<std::mutex> g(lock_);
  if (fd_ < 0) OpenLocked();
  if (text.empty()) return;
  last_time_ = Now();
  last_message_ = std::string(text);
  modified_ = true;
  if (fd_ < 0) return;  // no file: the line goes nowhere; the next line retries
  if (max_lines_ > 0) {
    if (!buffer_loaded_) LoadBufferLocked();
    buffer_.emplace_back(text);
    while (buffer_.size() > static_cast<size_t>(max_lines_)) buffer_.pop_front();
  } else {
    std::string line(text);
    line.append("\r\n");
    if (::lseek(fd_, 0, SEEK_END) >= 0) WriteAll(fd_, line);
    modified_ = false;
  }
}

void TAPI_LogFile::CloseLogFile() {
  std::lock_guard<std::mutex> g(lock_);
  CloseLocked();
}

std::string TAPI_LogFile::LastMessage() const {
  std::lock_guard<std::mutex> g(lock_);
  return last_message_;
}

TDateTime TAPI_LogFile::LastTime() const {
  std::lock_guard<std::mutex> g(lock_);
  return last_time_;
}

std::string DailyLogFileName(const std::string& logfilename, TDateTime t) {
  std::string ext = ExtractFileExt(logfilename);
  std::string digits = DdMmYyText(t);
  if (ext.empty()) return logfilename + digits;
  size_t at = logfilename.find(ext);
  return logfilename.substr(0, at) + digits + ext;
}

}  // namespace mw
