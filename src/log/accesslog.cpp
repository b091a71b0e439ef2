// The access log: Combined Log Format lines, buffered in memory and written by one
// thread.
#include "log/accesslog.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "log/logqueue.h"

namespace mw {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// A quoted field's text: '"' and '\' escaped, control bytes (and, with `blank`, the
// blank) as \xHH. Bytes from 0x80 up are kept: UTF-8 stays readable.
void AppendEscaped(std::string& out, std::string_view text, bool blank) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F || (blank && c == ' ')) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

// "[dd/Mon/yyyy:hh:mm:ss +zzzz]" in local time; kept per thread for its second, as
// one second sees many answers.
const std::string& TimeField(std::time_t t) {
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  thread_local std::time_t last = -1;
  thread_local std::string text;
  if (t == last) return text;
  std::tm tm{};
  localtime_r(&t, &tm);
  long offset = tm.tm_gmtoff / 60;  // minutes east of UTC
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  const int hours = static_cast<int>(offset / 60 % 100), minutes = static_cast<int>(offset % 60);
  char buf[64];
  std::snprintf(buf, sizeof buf, "[%02d/%.3s/%04d:%02d:%02d:%02d %c%02d%02d]", tm.tm_mday,
                kMonths + 3 * (tm.tm_mon % 12), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign,
                hours, minutes);
  text = buf;
  last = t;
  return text;
}

bool WriteAll(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      err = w < 0 ? errno : ENOSPC;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

}  // namespace

std::string CombinedLogLine(const AccessRecord& r) {
  // Each field as it is written, "-" when empty.
  auto field = [](std::string& out, std::string_view text, bool blank) {
    if (text.empty()) {
      out += '-';
    } else {
      AppendEscaped(out, text, blank);
    }
  };
  std::string line;
  line.reserve(160 + r.request_line.size() + r.referer.size() + r.user_agent.size());
  field(line, r.client, true);
  line += " - ";
  field(line, r.member, true);
  line += ' ';
  line += TimeField(r.time);
  line += " \"";
  field(line, r.request_line, false);
  line += "\" ";
  line += std::to_string(r.status);
  line += ' ';
  if (r.bytes > 0) {
    line += std::to_string(r.bytes);
  } else {
    line += '-';
  }
  for (std::string_view quoted : {r.referer, r.user_agent}) {
    line += " \"";
    field(line, quoted, false);
    line += '"';
  }
  line += '\n';
  return line;
}

TAccessLog::~TAccessLog() { Stop(); }

void TAccessLog::Start(std::function<std::string()> path_source) {
  Stop();
  path_source_ = std::move(path_source);
  {
    std::lock_guard<std::mutex> g(file_mu_);
    std::string error;
    OpenLocked(path_source_ ? path_source_() : std::string(), error);
  }
  {
    std::lock_guard<std::mutex> g(wake_mu_);
    stop_ = false;
    flush_wanted_ = false;
  }
  thread_ = std::thread([this] { Run(); });
}

void TAccessLog::Stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> g(wake_mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  std::lock_guard<std::mutex> g(file_mu_);
  WriteOutLocked();
  std::string error;
  OpenLocked(std::string(), error);
}

std::string TAccessLog::Path() const {
  std::lock_guard<std::mutex> g(file_mu_);
  return path_;
}

void TAccessLog::Add(std::string_view line) {
  if (!Enabled()) return;
  size_t size = 0;
  {
    std::lock_guard<std::mutex> g(buffer_mu_);
    buffer_.append(line);
    size = buffer_.size();
  }
  if (size >= kAccessLogMaxBufferedBytes) {
    Flush();  // the writer cannot keep up: this thread writes, nothing is dropped
  } else if (size >= kAccessLogWakeBytes && size - line.size() < kAccessLogWakeBytes) {
    {
      std::lock_guard<std::mutex> g(wake_mu_);
      flush_wanted_ = true;
    }
    wake_.notify_one();
  }
}

void TAccessLog::Flush() {
  std::lock_guard<std::mutex> g(file_mu_);
  WriteOutLocked();
}

bool TAccessLog::Reopen(std::string& error) {
  std::lock_guard<std::mutex> g(file_mu_);
  WriteOutLocked();
  const std::string path = path_source_ ? path_source_() : path_;
  fd_.Reset();
  path_.clear();
  return OpenLocked(path, error);
}

bool TAccessLog::OpenLocked(const std::string& path, std::string& error) {
  if (path == path_ && (fd_.valid() || path.empty())) return true;
  fd_.Reset();
  path_ = path;
  enabled_ = !path.empty();
  if (path.empty()) return true;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = std::string("open() failed: ") + std::strerror(errno);
    if (!open_failed_) addlogline("- Access log " + path + " cannot be opened: " + error);
    open_failed_ = true;
    return false;
  }
  fd_ = ScopedFd(fd);
  open_failed_ = false;
  return true;
}

void TAccessLog::WriteOutLocked() {
  std::string out;
  {
    std::lock_guard<std::mutex> g(buffer_mu_);
    out.swap(buffer_);
  }
  if (out.empty()) return;
  if (!fd_.valid() && !path_.empty()) {
    // Opening failed before (a folder that did not exist yet): one more try.
    const std::string path = path_;
    path_.clear();
    std::string error;
    OpenLocked(path, error);
  }
  int err = 0;
  if (fd_.valid() && WriteAll(fd_.get(), out, err)) {
    open_failed_ = false;
    return;
  }
  // The lines cannot be written (no file, a full disk): said once, then dropped
  // until writing works again, so memory stays bounded.
  if (fd_.valid() && !open_failed_) {
    addlogline("- Access log " + path_ + " cannot be written: " + std::strerror(err));
    open_failed_ = true;
  }
}

void TAccessLog::Run() {
  std::unique_lock<std::mutex> lk(wake_mu_);
  while (true) {
    wake_.wait_for(lk, std::chrono::milliseconds(kAccessLogFlushMs), [this] { return stop_ || flush_wanted_; });
    const bool stopping = stop_;
    flush_wanted_ = false;
    lk.unlock();
    {
      std::lock_guard<std::mutex> g(file_mu_);
      if (path_source_) {
        std::string error;
        OpenLocked(path_source_(), error);  // a changed setting takes effect here
      }
      WriteOutLocked();
    }
    lk.lock();
    if (stopping) return;
  }
}

TAccessLog& accesslog() {
  static TAccessLog log;
  return log;
}

}  // namespace mw
