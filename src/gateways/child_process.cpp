// Child programs, pipes and the output reader of the CGI gateway (POSIX).
#include "gateways/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace mw {

namespace {

// Milliseconds left until the deadline, for poll(): never negative, capped so the
// conversion to int cannot overflow.
int MillisecondsLeft(SteadyTime deadline) {
  // duration_cast truncates toward zero, so a deadline 0.7 ms away gives 0 and poll returns at
  // once; the callers then loop until the clock has actually passed the deadline.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                  deadline - std::chrono::steady_clock::now())
                  .count();
  if (left <= 0) return 0;
  // The one-hour cap (3,600,000 ms) only shortens a single poll, because the callers wait again
  // while the deadline has not passed.
  return static_cast<int>(std::min<long long>(left, 1000 * 60 * 60));
}

// Moves a descriptor to number 3 or above, keeping close-on-exec.
bool LiftAboveStandardHandles(UniqueFd& fd) {
  // Keeping pipe ends off 0 to 2 means the dup2 actions in Spawn never map a descriptor onto a
  // number that a later mapping still has to read from.
  if (fd.Get() >= 3) return true;
  // F_DUPFD_CLOEXEC takes the lowest free number at or above 3 and sets close-on-exec; Reset then
  // closes the low original.
  int lifted = fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return false;
  fd.Reset(lifted);
  return true;
}

// Owns the file actions so that they are destroyed on every return path of Spawn, including the
// early error returns.
class SpawnFileActions {
 public:
  SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The pointers borrow from `texts`, which must outlive the array; the trailing nullptr ends the
// list as execve expects.
std::vector<char*> CStringArray(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

void UniqueFd::Reset(int fd) {
  // The self check keeps Reset(Get()) from closing the descriptor it keeps.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

bool MakePipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  // On failure the locals close whatever was made, and the caller's handles stay untouched.
  if (!LiftAboveStandardHandles(r) || !LiftAboveStandardHandles(w)) return false;
  read_end = std::move(r);
  write_end = std::move(w);
  return true;
}

std::string SystemErrorText(const char* call, int error) {
  return std::string(call) + "() failed: " + std::strerror(error);
}

ChildProcess::~ChildProcess() {
  if (Running()) {
    KillGroup();
    Reap();
  }
}

int ChildProcess::Spawn(const SpawnOptions& options) {
  // A ChildProcess starts only once: any later Spawn, even after Reap, returns EBUSY.
  if (pid_ > 0) return EBUSY;
  SpawnFileActions actions;
  // The same output_fd becomes both 1 and 2, so the program's error text is mixed into the output
  // the reader collects.
  int rc = posix_spawn_file_actions_adddup2(actions.get(), options.stdin_fd, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), options.output_fd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), options.output_fd, 2);
  // Whatever another part of the server left inheritable stays with the server.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  if (rc == 0) {
    // The chdir happens only in the child, so the server's own working folder never changes.
    rc = posix_spawn_file_actions_addchdir_np(actions.get(), options.working_folder.c_str());
  }
  if (rc != 0) return rc;

  SpawnAttributes attributes;
  sigset_t empty_mask, all_signals;
  sigemptyset(&empty_mask);
  sigfillset(&all_signals);
  // SETPGROUP with group 0 makes the child the leader of a new group numbered by its own pid,
  // which KillGroup and the lingering watch address as -pid. The empty mask and the all-signals
  // default undo whatever the server thread blocks or ignores.
  rc = posix_spawnattr_setflags(
      attributes.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setpgroup(attributes.get(), 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(attributes.get(), &empty_mask);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attributes.get(), &all_signals);
  if (rc != 0) return rc;

  std::vector<char*> argv = CStringArray(options.argv);
  std::vector<char*> envp = CStringArray(options.env);
  pid_t pid = -1;
  // posix_spawn returns its error instead of setting errno, and pid is meaningful only when it
  // returns 0.
  rc = posix_spawn(&pid, options.program.c_str(), actions.get(), attributes.get(), argv.data(),
                   envp.data());
  if (rc != 0) return rc;
  pid_ = pid;
  reaped_ = false;
  // Without a pidfd (older kernels), WaitForExit falls back to waitid checks every 5 ms.
  long pidfd = syscall(SYS_pidfd_open, pid, 0);
  if (pidfd >= 0) {
    pidfd_.Reset(static_cast<int>(pidfd));
    // pidfd_open descriptors are close-on-exec already; make sure all the same.
    fcntl(pidfd_.Get(), F_SETFD, FD_CLOEXEC);
  }
  return 0;
}

bool ChildProcess::WaitForExit(SteadyTime deadline) {
  if (!Running()) return true;
  if (pidfd_.Valid()) {
    for (;;) {
      pollfd p{pidfd_.Get(), POLLIN, 0};
      // A pidfd becomes readable once the process has exited, without reaping it.
      int n = poll(&p, 1, MillisecondsLeft(deadline));
      if (n > 0) return true;
      if (n == 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        continue;
      }
      // Any poll error other than EINTR drops to the waitid loop below.
      if (errno != EINTR) break;  // fall back to polling the child's state
    }
  }
  for (;;) {
    siginfo_t info;
    // Zeroed so that si_pid stays 0 when WNOHANG finds no exited child.
    std::memset(&info, 0, sizeof info);
    // WNOWAIT leaves the child a zombie, so its pid and group number cannot be reused before Reap.
    int rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0 && info.si_pid == pid_) return true;
    // An error such as ECHILD means no such child remains, so it counts as ended instead of being
    // waited on until the deadline.
    if (rc != 0 && errno != EINTR) return true;  // nothing left to wait for
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(5000);
  }
}

void ChildProcess::KillGroup() {
  // The negative pid addresses the whole group; nothing is sent once the child is reaped, because
  // the number may belong to someone else by then.
  if (Running()) ::kill(-pid_, SIGKILL);
}

int ChildProcess::Reap() {
  // A second Reap returns the saved status instead of waiting on a pid that may have been reused.
  if (!Running()) return status_;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) break;
  }
  status_ = status;
  reaped_ = true;
  pidfd_.Reset();
  return status_;
}

OutputReader::~OutputReader() { Stop(); }

void OutputReader::Start(UniqueFd fd, size_t limit, std::function<void()> on_overflow) {
  // The eventfd is Run's second poll target, so Stop can wake a thread that is blocked on a pipe
  // still held open.
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  wake_fd_.Reset(wake);
  fd_ = std::move(fd);
  limit_ = limit;
  on_overflow_ = std::move(on_overflow);
  // The thread starts last because Run reads these fields without a lock.
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void OutputReader::Run(std::stop_token stop) {
  char buffer[8192];
  while (!stop.stop_requested()) {
    pollfd p[2] = {{fd_.Get(), POLLIN, 0}, {wake_fd_.Get(), POLLIN, 0}};
    int n = poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A wake-up wins over pending data, so Stop returns promptly even while the program is still
    // writing.
    if (p[1].revents != 0) break;
    // POLLHUP and POLLERR also set revents and lead to a read that returns 0 or fails, which ends
    // the loop.
    if (p[0].revents == 0) continue;
    ssize_t got = read(fd_.Get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == 0) break;
    // The time is stamped before the limit check, so dropped overflow still counts as activity for
    // the quiet wait.
    last_data_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    // Example: with limit 100, 95 bytes collected and 8192 bytes read, room is 5 and take is 5,
    // and 8187 bytes are dropped. Reading continues, so the program never blocks on a full pipe.
    size_t room = data_.size() < limit_ ? limit_ - data_.size() : 0;
    size_t take = std::min(room, static_cast<size_t>(got));
    data_.append(buffer, take);
    if (take < static_cast<size_t>(got) && !overflowed_.exchange(true) && on_overflow_) {
      on_overflow_();
    }
  }
  // ended_ is set under the mutex, so a waiter cannot miss the notification between testing the
  // predicate and sleeping.
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  cv_.notify_all();
}

bool OutputReader::WaitForEnd(SteadyTime deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_until(lock, deadline, [this] { return ended_; });
}

OutputReader::WaitOutcome OutputReader::WaitForEndOrQuiet(SteadyTime deadline,
                                                          std::chrono::milliseconds quiet) {
  const SteadyTime start = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Example: with quiet at 1000 ms and the last data 300 ms before the call, quiet_end falls
    // 1000 ms after the call, not 700.
    const SteadyTime last = std::max(start, SteadyTime(SteadyTime::duration(last_data_.load())));
    const SteadyTime quiet_end = last + quiet;
    if (cv_.wait_until(lock, std::min(deadline, quiet_end), [this] { return ended_; })) {
      return WaitOutcome::kEnded;
    }
    const SteadyTime now = std::chrono::steady_clock::now();
    // The deadline is tested first, so when the deadline and the quiet end coincide the result is
    // kDeadline.
    if (now >= deadline) return WaitOutcome::kDeadline;
    // Data that came meanwhile moves the end of the quiet time on.
    if (SteadyTime(SteadyTime::duration(last_data_.load())) <= last && now >= quiet_end) {
      return WaitOutcome::kQuiet;
    }
  }
}

void OutputReader::Stop() {
  // A reader that was never started, or one already joined, is left alone.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  uint64_t one = 1;
  // The nonzero eventfd counter makes the wake descriptor readable to the poll in Run.
  ssize_t ignored = write(wake_fd_.Get(), &one, sizeof one);
  (void)ignored;
  thread_.join();
}

bool GroupHasMembers(pid_t group) {
  // kill(-0) would probe the caller's own group and a negative value would name a single process,
  // so such values are refused.
  if (group <= 0) return false;
  // A member running under another user cannot be signalled, but it is there.
  return ::kill(-group, 0) == 0 || errno == EPERM;
}

namespace {

// The deadlines of lingering process groups and the thread that keeps them. Made once
// and never freed: the thread may still look at it while the process exits.
class LingeringGroups {
 public:
  static LingeringGroups& Instance() {
    // The function-local static is initialised exactly once, even when the first calls come from
    // several threads.
    static LingeringGroups* instance = new LingeringGroups();
    return *instance;
  }

  void Add(pid_t group, SteadyTime deadline) {
    std::lock_guard<std::mutex> lock(mutex_);
    groups_.emplace_back(group, deadline);
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    // Wakes the watch thread so it recomputes its wake-up with the new deadline.
    cv_.notify_one();
  }

  void EndAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : groups_) ::kill(-entry.first, SIGKILL);
    groups_.clear();
  }

  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return groups_.size();
  }

 private:
  static constexpr auto kCheckInterval = std::chrono::milliseconds(250);

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (groups_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // Example: with deadlines 2 s and 40 ms away, the thread wakes in 40 ms; with none closer
      // than 250 ms, it wakes after 250 ms.
      SteadyTime wake = std::chrono::steady_clock::now() + kCheckInterval;
      for (const auto& entry : groups_) wake = std::min(wake, entry.second);
      cv_.wait_until(lock, wake);
      const SteadyTime now = std::chrono::steady_clock::now();
      // A group is checked while it lives, so its number is never taken for a new
      // group that got the same number after the old one emptied.
      std::erase_if(groups_, [now](const std::pair<pid_t, SteadyTime>& entry) {
        // A group without members is dropped without a signal.
        if (!GroupHasMembers(entry.first)) return true;
        if (now < entry.second) return false;
        ::kill(-entry.first, SIGKILL);
        return true;
      });
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<pid_t, SteadyTime>> groups_;
  bool started_ = false;
};

}  // namespace

void EndGroupAt(pid_t group, SteadyTime deadline) {
  if (group > 0) LingeringGroups::Instance().Add(group, deadline);
}

void EndLingeringGroups() { LingeringGroups::Instance().EndAll(); }

size_t LingeringGroupCount() { return LingeringGroups::Instance().Count(); }

size_t MaxEnvironmentEntryBytes() {
  // Example: 4096-byte pages give 131072 bytes; 4096 is assumed when sysconf fails.
  const long page = sysconf(_SC_PAGESIZE);
  return 32 * static_cast<size_t>(page > 0 ? page : 4096);
}

size_t MaxArgumentBytes() {
  const long most = sysconf(_SC_ARG_MAX);
  // When sysconf gives no limit, 131072 bytes is assumed.
  return most > 0 ? static_cast<size_t>(most) : 128 * 1024;
}

PipeWriteResult WriteToPipe(int fd, std::string_view bytes, SteadyTime deadline) {
  sigset_t sigpipe_only, previous_mask, pending;
  sigemptyset(&sigpipe_only);
  sigaddset(&sigpipe_only, SIGPIPE);
  // SIGPIPE is blocked only for this thread, so a write to a closed pipe returns EPIPE instead of
  // ending the server.
  pthread_sigmask(SIG_BLOCK, &sigpipe_only, &previous_mask);
  sigemptyset(&pending);
  sigpending(&pending);
  // A SIGPIPE that was pending before this call is left in place below.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  PipeWriteResult result = PipeWriteResult::kDone;
  size_t done = 0;
  while (done < bytes.size()) {
    size_t chunk = std::min<size_t>(bytes.size() - done, 65536);
    ssize_t n = write(fd, bytes.data() + done, chunk);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full pipe: poll waits for room, and any wake-up before the deadline just retries the
    // write.
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      int ready = poll(&p, 1, MillisecondsLeft(deadline));
      if (ready == 0 && std::chrono::steady_clock::now() >= deadline) {
        result = PipeWriteResult::kTimedOut;
        break;
      }
      continue;
    }
    // A write returning 0, or any error besides EPIPE, gives kError.
    result = (n < 0 && errno == EPIPE) ? PipeWriteResult::kReaderGone : PipeWriteResult::kError;
    break;
  }

  if (result == PipeWriteResult::kReaderGone && !was_pending) {
    // Take back the SIGPIPE this thread just raised so it never reaches the server.
    timespec zero{0, 0};
    // A zero timeout makes sigtimedwait take the pending SIGPIPE without waiting.
    sigtimedwait(&sigpipe_only, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  return result;
}

std::string ReverseLookup(const std::string& address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    length = sizeof(sockaddr_in6);
  } else {
    // Text that is neither an IPv4 nor an IPv6 address comes back unchanged, with no look-up.
    return address;
  }
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes getnameinfo fail instead of returning the numeric form, so a missing name
  // falls back to the input text.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, host, sizeof host, nullptr, 0,
                  NI_NAMEREQD) != 0) {
    return address;
  }
  return host;
}

}  // namespace mw
