// Single-instance lock through flock().
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace mw {

SingleInstanceLock::~SingleInstanceLock() { Release(); }

LockResult SingleInstanceLock::Acquire(const std::string& path, std::string& detail) {
  // Any lock already held is dropped first, so a second Acquire never leaks a descriptor.
  Release();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    detail = std::string("open() failed: ") + std::strerror(errno);
    return LockResult::kFailed;
  }
  // Non-blocking: when another process holds the lock, this fails at once with EWOULDBLOCK instead
  // of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    char buf[64] = {0};
    // The holder's id is read before closing; the zeroed buffer keeps one byte spare, so at most
    // 63 bytes are read.
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    if (err == EWOULDBLOCK) {
      std::string pid = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
      while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r')) pid.pop_back();
      detail = pid.empty() ? "another process" : "process " + pid;
      return LockResult::kHeld;
    }
    detail = std::string("flock() failed: ") + std::strerror(err);
    return LockResult::kFailed;
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  // Truncating before writing at offset 0 keeps no trailing digits from a longer id written
  // earlier; a failed write is ignored, as the lock is held either way.
  if (::ftruncate(fd, 0) == 0) {
    ssize_t w = ::pwrite(fd, pid.data(), pid.size(), 0);
    (void)w;
  }
  fd_ = fd;
  return LockResult::kAcquired;
}

void SingleInstanceLock::KeepAcrossExec() {
  if (fd_ < 0) return;
  int flags = ::fcntl(fd_, F_GETFD);
  // Clearing close-on-exec is what lets the descriptor survive exec(); its number then goes into
  // the variable for AdoptFromExec.
  if (flags >= 0) ::fcntl(fd_, F_SETFD, flags & ~FD_CLOEXEC);
  ::setenv(kLockFdVariable, std::to_string(fd_).c_str(), 1);
}

bool SingleInstanceLock::AdoptFromExec(const std::string& path) {
  const char* value = std::getenv(kLockFdVariable);
  if (value == nullptr) return false;
  char* end = nullptr;
  long fd = std::strtol(value, &end, 10);
  ::unsetenv(kLockFdVariable);
  // The variable was removed above, so it never passes on further; its value must be a whole
  // decimal number from 0 to 2^20.
  if (end == value || *end != '\0' || fd < 0 || fd > 1 << 20) return false;
  struct stat held{}, named{};
  // The descriptor must be the lock file itself, and the lock must still be ours.
  if (::fstat(static_cast<int>(fd), &held) != 0 || ::stat(path.c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino ||
      ::flock(static_cast<int>(fd), LOCK_EX | LOCK_NB) != 0) {
    ::close(static_cast<int>(fd));
    return false;
  }
  int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
  // Close-on-exec is set again so the adopted descriptor does not leak into programs started
  // later.
  if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  // The current lock is released only after the checks pass, so a failed adoption leaves it
  // untouched.
  Release();
  fd_ = static_cast<int>(fd);
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd_, 0) == 0) {
    ssize_t w = ::pwrite(fd_, pid.data(), pid.size(), 0);
    (void)w;
  }
  return true;
}

// Setting fd_ to -1 makes repeated calls, including the destructor's, do nothing.
void SingleInstanceLock::Release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

long LockHolderPid(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  long pid = 0;
  // A shared lock succeeds only when no exclusive lock is held; the answer is then 0, and closing
  // drops that shared lock. A held lock whose file has no readable positive id gives -1; a file
  // that cannot be opened gives 0.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    char buf[64] = {0};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n > 0) pid = std::strtol(buf, nullptr, 10);
    if (pid <= 0) pid = -1;
  }
  ::close(fd);
  return pid;
}

}  // namespace mw
