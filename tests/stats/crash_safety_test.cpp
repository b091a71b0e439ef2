// Crash safety of the data files: a helper program changes and saves every store in
// a loop and is killed with SIGKILL at random moments; after each kill every data
// file and every backup copy must load as a complete version.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"

extern char** environ;

namespace mw {
namespace {

using testing::TempDir;

// A started helper program; killed and reaped when the guard goes out of scope.
class Child {
 public:
  // Starts `args`; with capture_stdout, the child's standard output comes to a pipe.
  Child(const std::vector<std::string>& args, bool capture_stdout) {
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture_stdout && ::pipe2(fds, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (fds[1] >= 0) ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // Reads the child's output until `line` arrived; false when the output ended first.
  bool WaitForLine(const std::string& line) {
    std::string seen;
    char c;
    while (out_ >= 0 && ::read(out_, &c, 1) == 1) {
      seen += c;
      if (seen.find(line) != std::string::npos) return true;
    }
    return false;
  }
  void Kill() { ::kill(pid_, SIGKILL); }
  // Reaps the child; its exit status, or -1 when it ended by a signal.
  int Wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST(CrashSafety, EveryDataFileLoadsAfterSigkillDuringSaves) {
  TempDir dir;
  std::mt19937 rng(20240229);
  std::uniform_int_distribution<int> pause_us(0, 20000);
  constexpr int kKills = 100;
  for (int i = 0; i < kKills; ++i) {
    {
      Child churn({MW_STORE_CHURN, "churn", dir.path()}, true);
      ASSERT_TRUE(churn.started());
      ASSERT_TRUE(churn.WaitForLine("ready\n")) << "round " << i;
      // A random moment inside the loop of changes and saves.
      std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
      churn.Kill();
      EXPECT_EQ(churn.Wait(), -1);
    }
    Child verify({MW_STORE_CHURN, "verify", dir.path()}, false);
    ASSERT_TRUE(verify.started());
    ASSERT_EQ(verify.Wait(), 0) << "after kill " << i;
  }
}

}  // namespace
}  // namespace mw
