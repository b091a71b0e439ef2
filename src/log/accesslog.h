// The access log: one line per answer in the Combined Log Format that standard log
// tools read (client, identity, member, time, request line, status, bytes, Referer,
// User-Agent). Request threads only append to a buffer in memory; a writer thread
// writes it out at least once a second, and at once when a lot has gathered, so no
// line is lost and no request waits for the disk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "support/scoped_fd.h"

namespace mw {

// The writer thread writes the buffer out at least this often.
inline constexpr int kAccessLogFlushMs = 1000;
// A buffer of this size is written out at once, without waiting for the second.
inline constexpr size_t kAccessLogWakeBytes = 64 * 1024;
// A buffer of this size (a disk that cannot keep up) is written by the request
// thread that adds to it: lines are never dropped, and memory stays bounded.
inline constexpr size_t kAccessLogMaxBufferedBytes = 4 * 1024 * 1024;

// The facts of one line.
struct AccessRecord {
  std::string_view client;        // the peer's address
  std::string_view member;        // the member logged in; empty: "-"
  std::time_t time = 0;           // when the answer was given
  std::string_view request_line;  // as received; empty: "-"
  int status = 0;
  int64_t bytes = 0;  // body bytes sent; 0 is written as "-"
  std::string_view referer;
  std::string_view user_agent;
};

// One line of the Combined Log Format, with its line end:
//   client - member [dd/Mon/yyyy:hh:mm:ss +zzzz] "request line" status bytes "referer" "agent"
// The time is local with its offset from UTC. Inside quotes, '"' and '\' are escaped
// with a backslash and control bytes written as \xHH; in the member field a blank is
// \x20 as well, so every field stays one word. Empty fields are "-".
std::string CombinedLogLine(const AccessRecord& record);

class TAccessLog {
 public:
  TAccessLog() = default;
  ~TAccessLog();
  TAccessLog(const TAccessLog&) = delete;
  TAccessLog& operator=(const TAccessLog&) = delete;

  // Starts the writer thread. `path_source` is asked once a second for the file's
  // path (the `accesslog` setting); an empty path switches the log off, a new one
  // takes effect at once.
  void Start(std::function<std::string()> path_source);
  // Writes every buffered line, closes the file and stops the thread.
  void Stop();
  // Whether lines are taken (a path is set); cheap enough for every answer.
  bool Enabled() const { return enabled_.load(std::memory_order_relaxed); }
  // Appends one line (with its line end) when the log is on.
  void Add(std::string_view line);
  // Writes the buffer out now (the writer thread does this every second).
  void Flush();
  // Writes the buffer to the current file, closes it and opens the path again (after
  // a log rotation moved the file away). False with the reason when it cannot be
  // opened; lines are then kept until it can.
  bool Reopen(std::string& error);
  // The file the log writes to ("" when off).
  std::string Path() const;

 private:
  void Run();
  // With file_mu_ held: (re)opens `path` (empty: closes).
  bool OpenLocked(const std::string& path, std::string& error);
  void WriteOutLocked();

  std::atomic<bool> enabled_{false};
  std::mutex buffer_mu_;  // buffer_
  std::string buffer_;
  mutable std::mutex file_mu_;  // fd_, path_, the order of writes; taken before buffer_mu_
  ScopedFd fd_;
  std::string path_;
  bool open_failed_ = false;  // reported once until the file opens again
  std::mutex wake_mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool flush_wanted_ = false;
  std::function<std::string()> path_source_;
  std::thread thread_;
};

// The process-wide access log.
TAccessLog& accesslog();

}  // namespace mw
