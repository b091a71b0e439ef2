// The single-instance lock.
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/temp_dir.h"

namespace mw {
namespace {

// Checks that the file lock admits one holder at a time. The test process takes it, then a forked
// child must be refused with kHeld, see the parent's pid in the holder text and through
// LockHolderPid, and report all three through its exit code. After Release a new lock object
// acquires it again. A path whose directory is missing gives kFailed with the open() error text
// and leaves no holder.
TEST(InstanceLockTest, SecondHolderIsRefusedUntilRelease) {
  testing::TempDir dir;
  const std::string path = dir.file("Marrowick.lock");
  SingleInstanceLock first;
  std::string holder;
  ASSERT_EQ(first.Acquire(path, holder), LockResult::kAcquired);
  EXPECT_EQ(LockHolderPid(path), getpid());
  // flock locks belong to open file descriptions: a second open in another process
  // is refused.
  pid_t child = fork();
  if (child == 0) {
    SingleInstanceLock second;
    std::string h;
    bool got = second.Acquire(path, h) != LockResult::kHeld;
    bool names_us = h == "process " + std::to_string(getppid());
    // The exit status carries the three checks back to the parent, because gtest expectations that
    // fail inside a forked child would not appear in the parent's report.
    _exit(!got && names_us && LockHolderPid(path) == getppid() ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  first.Release();
  SingleInstanceLock third;
  EXPECT_EQ(third.Acquire(path, holder), LockResult::kAcquired);
}

TEST(InstanceLockTest, AFileThatCannotBeOpenedIsNotAHolder) {
  testing::TempDir dir;
  SingleInstanceLock lock;
  std::string detail;
  // The missing directory makes open() fail with ENOENT, so Acquire reports kFailed instead of
  // naming a holder.
  EXPECT_EQ(lock.Acquire(dir.file("missing/Marrowick.lock"), detail), LockResult::kFailed);
  EXPECT_EQ(detail, "open() failed: No such file or directory");
  EXPECT_FALSE(lock.Held());
}

}  // namespace
}  // namespace mw
