// WorkerPool: reused threads with a small stack for connections. A task is handed
// to an idle thread when there is one, else a new thread is started (up to a cap);
// threads beyond the idle reserve end after a while and are joined by the pool.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "protocol/limits.h"

namespace mw {

class WorkerPool {
 public:
  explicit WorkerPool(size_t stack_size = kConnectionThreadStackSize, int max_threads = kMaxConnectionThreads,
                      int max_idle = kMaxIdleConnectionThreads, int idle_ms = kIdleConnectionThreadMs);
  // Waits for every task to finish and joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs the task on a pool thread. False (task not run) when the pool is shutting
  // down, at its thread cap, or when no thread can be created.
  bool Submit(std::function<void()> task);
  // Refuses new tasks, waits for the running ones and joins every thread.
  void Shutdown();
  int ThreadCount() const;

 private:
  static void* ThreadMain(void* self);
  void Run();
  void ReapLocked(std::vector<pthread_t>& to_join);

  size_t stack_size_;
  int max_threads_, max_idle_, idle_ms_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_, done_cv_;
  std::deque<std::function<void()>> queue_;
  int threads_ = 0;  // started and not yet ended
  int idle_ = 0;     // waiting for work
  bool shutdown_ = false;
  std::vector<pthread_t> finished_;  // ended threads not yet joined
};

}  // namespace mw
