// The connection thread pool.
#include "protocol/worker_pool.h"

#include <chrono>

namespace mw {

WorkerPool::WorkerPool(size_t stack_size, int max_threads, int max_idle, int idle_ms)
    : stack_size_(stack_size), max_threads_(max_threads), max_idle_(max_idle), idle_ms_(idle_ms) {}

WorkerPool::~WorkerPool() { Shutdown(); }

int WorkerPool::ThreadCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return threads_;
}

void WorkerPool::ReapLocked(std::vector<pthread_t>& to_join) {
  to_join.insert(to_join.end(), finished_.begin(), finished_.end());
  finished_.clear();
}

bool WorkerPool::Submit(std::function<void()> task) {
  std::vector<pthread_t> to_join;
  bool ok = true;
  bool wake = false;
  {
    std::unique_lock<std::mutex> lk(mu_);
    ReapLocked(to_join);
    if (shutdown_) {
      ok = false;
    } else if (idle_ > static_cast<int>(queue_.size())) {
      queue_.push_back(std::move(task));
      wake = true;
    } else if (threads_ >= max_threads_) {
      ok = false;
    } else {
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      pthread_attr_setstacksize(&attr, stack_size_);
      pthread_t tid;
      queue_.push_back(std::move(task));
      if (pthread_create(&tid, &attr, &WorkerPool::ThreadMain, this) == 0) {
        ++threads_;
      } else {
        queue_.pop_back();
        ok = false;
      }
      pthread_attr_destroy(&attr);
    }
  }
  // Woken after the lock is released, the idle thread can take the task at once
  // instead of waking only to block on the lock this thread still holds. The
  // queued task keeps the idle count from ending the thread meanwhile.
  if (wake) work_cv_.notify_one();
  for (pthread_t t : to_join) pthread_join(t, nullptr);
  return ok;
}

void* WorkerPool::ThreadMain(void* self) {
  static_cast<WorkerPool*>(self)->Run();
  return nullptr;
}

void WorkerPool::Run() {
  std::unique_lock<std::mutex> lk(mu_);
  while (true) {
    if (queue_.empty()) {
      if (shutdown_ || idle_ >= max_idle_) break;
      ++idle_;
      bool got = work_cv_.wait_for(lk, std::chrono::milliseconds(idle_ms_),
                                   [this] { return !queue_.empty() || shutdown_; });
      --idle_;
      if (!got || queue_.empty()) break;  // idle too long, or shutting down
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    try {
      task();
    } catch (...) {
      // A task's failure ends the task, never the pool thread.
    }
    task = nullptr;
    lk.lock();
  }
  --threads_;
  finished_.push_back(pthread_self());
  done_cv_.notify_all();
}

void WorkerPool::Shutdown() {
  std::vector<pthread_t> to_join;
  {
    std::unique_lock<std::mutex> lk(mu_);
    shutdown_ = true;
    work_cv_.notify_all();
    done_cv_.wait(lk, [this] { return threads_ == 0; });
    ReapLocked(to_join);
  }
  for (pthread_t t : to_join) pthread_join(t, nullptr);
}

}  // namespace mw
