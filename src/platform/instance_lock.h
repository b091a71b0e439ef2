// Single instance per data folder: an exclusive flock() on Marrowick.lock.
#pragma once

#include <string>

namespace mw {

// What an attempt to take the lock found.
enum class LockResult {
  kAcquired,  // the lock is ours
  kHeld,      // another process holds it
  kFailed,    // the lock file cannot be opened or locked (an unwritable data folder)
};

class SingleInstanceLock {
 public:
  SingleInstanceLock() = default;
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // Takes the lock on `path` and writes this process's id into the file. When another
  // process holds it, `detail` names that process ("process 123", or "another
  // process"); when the file cannot be opened or locked, it is the failed call and
  // the system's reason ("open() failed: Permission denied").
  LockResult Acquire(const std::string& path, std::string& detail);
  void Release();
  bool Held() const { return fd_ >= 0; }
  // Keeps the lock across an exec(): the descriptor stays open in the new program
  // image, whose number is put into the environment variable kLockFdVariable.
  void KeepAcrossExec();
  // Takes over a lock kept across an exec() (see KeepAcrossExec); false when the
  // variable is not set or the descriptor does not hold the lock on `path`.
  bool AdoptFromExec(const std::string& path);
  static constexpr const char* kLockFdVariable = "MARROWICK_LOCK_FD";

 private:
  int fd_ = -1;
};

// Process id of the instance holding the lock on `path`, or 0 when none holds it.
long LockHolderPid(const std::string& path);

}  // namespace mw
