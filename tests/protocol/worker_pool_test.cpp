// The connection thread pool: threads are reused, run tasks side by side, and
// shutting down waits for every task.
#include "protocol/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace mw {
namespace {

TEST(WorkerPool, ReusesIdleThreads) {
  WorkerPool pool;
  std::atomic<int> done{0};
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(pool.Submit([&] { ++done; }));
    while (done.load() <= i) std::this_thread::yield();  // one task at a time
  }
  EXPECT_LT(pool.ThreadCount(), 20);  // 200 tasks, a handful of threads
}

TEST(WorkerPool, RunsTasksSideBySideAndShutdownWaits) {
  std::atomic<int> done{0};
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool release = false;
  {
    WorkerPool pool;
    for (int i = 0; i < 16; ++i) {
      ASSERT_TRUE(pool.Submit([&] {
        std::unique_lock<std::mutex> lk(mu);
        ++waiting;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
        ++done;
      }));
    }
    {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return waiting == 16; });  // all sixteen blocked at once
      release = true;
    }
    cv.notify_all();
    pool.Shutdown();
    EXPECT_EQ(done.load(), 16);
    EXPECT_EQ(pool.ThreadCount(), 0);
    EXPECT_FALSE(pool.Submit([] {}));
  }
}

TEST(WorkerPool, ThreadCapRefusesExtraTasks) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  WorkerPool pool(kConnectionThreadStackSize, /*max_threads=*/2);
  auto block = [&] {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return release; });
  };
  EXPECT_TRUE(pool.Submit(block));
  EXPECT_TRUE(pool.Submit(block));
  EXPECT_FALSE(pool.Submit(block));
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
}

}  // namespace
}  // namespace mw
