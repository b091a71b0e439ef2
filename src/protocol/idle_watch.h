// IdleWatch: persistent connections waiting for their next request, held without a
// thread. Each waits in one epoll set watched by one thread; when its next bytes (or
// its end) arrive the watch hands it to `ready`, and when it has waited the idle
// time-out it hands it to `expired`. Either call runs on the watch thread and takes
// the entry over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "support/scoped_fd.h"

namespace mw {

class IdleWatch {
 public:
  // What a waiting connection carries for the watch (the owner derives from it).
  struct Entry {
    int fd = -1;
    bool registered = false;  // the socket is in the epoll set (disarmed after an event)
    int64_t deadline_ms = 0;
    Entry* prev = nullptr;
    Entry* next = nullptr;
  };

  // Starts the watch thread; throws std::runtime_error when the epoll set or the
  // thread cannot be had.
  IdleWatch(int timeout_ms, std::function<void(Entry*)> ready, std::function<void(Entry*)> expired);
  // Stops (as Stop does).
  ~IdleWatch();
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;

  // Lets the connection wait for its next request. False (nothing taken) when the
  // watch has stopped or the socket cannot be watched: the caller closes it.
  bool Park(Entry* entry);
  // Refuses further connections, ends the watch thread and hands every waiting
  // connection to `expired`.
  void Stop();
  size_t Count() const;

 private:
  void Run();
  void LinkLocked(Entry* e);
  void UnlinkLocked(Entry* e);

  const int timeout_ms_;
  std::function<void(Entry*)> ready_, expired_;
  ScopedFd epoll_fd_;
  ScopedFd wake_fd_;
  mutable std::mutex mu_;
  // Waiting connections, oldest first: every one waits the same time, so the first
  // is always the next to expire.
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  size_t count_ = 0;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace mw
