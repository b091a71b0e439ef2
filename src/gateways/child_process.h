// The operating-system shell of the CGI gateway: owned descriptors and pipes, a child
// program started without a shell in a process group of its own, and a thread that
// collects the program's output. Every resource is released by its destructor: a
// child still running is killed with its whole group and reaped.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mw {

using SteadyTime = std::chrono::steady_clock::time_point;

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A pipe whose two ends are close-on-exec and numbered 3 or above (so they can never
// be confused with the standard handles they are mapped onto). False with errno set
// on failure.
bool MakePipe(UniqueFd& read_end, UniqueFd& write_end);

// "call() failed: reason" for the current errno.
std::string SystemErrorText(const char* call, int error);

struct SpawnOptions {
  std::string program;            // absolute path; run directly, no shell
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value" entries, the whole environment
  std::string working_folder;
  int stdin_fd = -1;   // becomes descriptor 0
  int output_fd = -1;  // becomes descriptors 1 and 2
};

// A started child program, leader of a new process group. The destructor ends the
// group and reaps the child when that has not happened yet.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the program; 0 on success, else the error number. Every descriptor of the
  // server but the three mapped standard handles is closed in the child, and signal
  // dispositions and mask are reset to their defaults.
  int Spawn(const SpawnOptions& options);
  pid_t Pid() const { return pid_; }
  bool Running() const { return pid_ > 0 && !reaped_; }

  // Waits until the program has ended or the deadline passes; the child is not
  // reaped yet, so its process group stays addressable. True when it has ended.
  bool WaitForExit(SteadyTime deadline);
  // Sends SIGKILL to every process of the child's group.
  void KillGroup();
  // Waits for the child and collects its status (blocking; kill it first when it may
  // still run). Returns the wait status.
  int Reap();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  UniqueFd pidfd_;
  int status_ = 0;
};

// Reads a descriptor on its own thread in blocks of up to 8192 bytes until the end of
// the data, collecting at most `limit` bytes; more output is read and dropped, and
// `on_overflow` runs once (on the reader thread) when the limit is first crossed.
class OutputReader {
 public:
  OutputReader() = default;
  ~OutputReader();
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;

  // Starts the thread (it owns `fd` from now on). Throws std::system_error when the
  // thread or its wake-up descriptor cannot be created.
  void Start(UniqueFd fd, size_t limit, std::function<void()> on_overflow);
  // Waits until the end of the data has been read or the deadline passes; true at
  // the end of the data.
  bool WaitForEnd(SteadyTime deadline);
  enum class WaitOutcome { kEnded, kQuiet, kDeadline };
  // Waits for the end of the data, but no longer than until nothing has arrived for
  // `quiet` (counted from the later of the last read and this call) or the deadline
  // passes.
  WaitOutcome WaitForEndOrQuiet(SteadyTime deadline, std::chrono::milliseconds quiet);
  // Stops the thread (at once when it is blocked waiting for data) and joins it.
  void Stop();
  bool Overflowed() const { return overflowed_.load(); }
  // The collected output; call after Stop().
  std::string Take() { return std::move(data_); }

 private:
  void Run(std::stop_token stop);

  UniqueFd fd_;
  UniqueFd wake_fd_;  // an eventfd written by Stop()
  size_t limit_ = 0;
  std::function<void()> on_overflow_;
  std::string data_;
  std::atomic<bool> overflowed_{false};
  // Steady-clock time of the last read that brought data (its tick count).
  std::atomic<SteadyTime::rep> last_data_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::jthread thread_;
};

// True while any process of the group `group` exists.
bool GroupHasMembers(pid_t group);

// Process groups of programs that have ended while something they started runs on
// (a background job). Each group is ended with SIGKILL at its deadline unless it has
// emptied by then; a watch thread, started at the first use, keeps the deadlines and
// forgets groups that have emptied (checked four times a second).
void EndGroupAt(pid_t group, SteadyTime deadline);
// Ends every group still waiting for its deadline (the server stopping or restarting).
void EndLingeringGroups();
// Groups still waiting for their deadline.
size_t LingeringGroupCount();

// The longest "NAME=value" entry the system accepts in a new program's environment
// (bytes, its NUL included): 32 pages on Linux.
size_t MaxEnvironmentEntryBytes();
// The most bytes a new program's arguments and environment may take together (their
// texts, NULs and pointers).
size_t MaxArgumentBytes();

enum class PipeWriteResult { kDone, kReaderGone, kTimedOut, kError };

// Writes all bytes to a non-blocking pipe, waiting for room until the deadline.
// SIGPIPE is held off, so a program that closed its input only ends the writing.
PipeWriteResult WriteToPipe(int fd, std::string_view bytes, SteadyTime deadline);

// The host name of an IPv4 or IPv6 address text by reverse look-up; the address text
// itself when no name is found.
std::string ReverseLookup(const std::string& address);

}  // namespace mw
