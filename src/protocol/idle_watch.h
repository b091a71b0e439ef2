// IdleWatch: persistent connections waiting for their next request, held without a
// thread. Each waits in one epoll set (one event per wait). Whoever receives a
// connection's event owns it from then on: the watch thread, which hands it to
// `ready`, or a serving thread that asks for the next ready connection (Wait). A
// connection that waits longer than the idle time-out is shut down by the watch
// thread; the event that follows hands it over like any other, and its reader sees
// the end of the stream.
#pragma once

#include <atomic>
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
    bool linked = false;      // in the time-out list
    int64_t deadline_ms = 0;
    Entry* prev = nullptr;
    Entry* next = nullptr;
  };

  // Starts the watch thread; throws std::runtime_error when the epoll set or the
  // thread cannot be had.
  IdleWatch(int timeout_ms, std::function<void(Entry*)> ready);
  // Stops (as Stop does).
  ~IdleWatch();
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;

  // Lets the connection wait for its next request. False (nothing taken) when the
  // watch has stopped or the socket cannot be watched: the caller closes it.
  bool Park(Entry* entry);
  // The next connection whose request (or end) has arrived, waiting up to
  // timeout_ms for one; nullptr when none came (at once when as many threads as
  // there are processors wait already). The caller owns it.
  Entry* Wait(int timeout_ms);
  // Refuses further connections, shuts every waiting one down, and returns once
  // each has been handed over (to `ready` or to a caller of Wait).
  void Stop();
  // Connections waiting for their next request.
  size_t Count() const;

 private:
  void Run();
  void LinkLocked(Entry* e);
  void UnlinkLocked(Entry* e);
  // Takes an entry whose event arrived out of the time-out list.
  void Claim(Entry* e);

  const int timeout_ms_;
  const int max_waiters_;            // threads waiting in Wait at once (one per processor)
  std::atomic<int> waiters_{0};
  std::function<void(Entry*)> ready_;
  ScopedFd epoll_fd_;
  mutable std::mutex mu_;
  // Waiting connections, oldest first: every one waits the same time, so the first
  // is always the next to expire.
  Entry* head_ = nullptr;
  Entry* tail_ = nullptr;
  size_t linked_ = 0;
  size_t waiting_ = 0;  // parked and not yet handed over (shut-down ones included)
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace mw
