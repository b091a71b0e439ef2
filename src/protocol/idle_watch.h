// IdleWatch: persistent connections waiting for their next request, held without a
// thread. Each waits in one epoll set (one event per wait). Serving threads, one per
// processor at most, wait on the set themselves (Next) and serve whatever request
// arrives on the thread that received it, as event-driven servers do: under load a
// few threads serve many connections with no hand-over between threads. Whoever
// receives a connection's event owns it from then on. The watch thread ends
// connections that wait longer than the idle time-out (their event then hands them
// over like any other, and their reader sees the end of the stream), and hands ready
// connections to `ready` only when no serving thread has taken any for a while. TLS
// handshakes wait here too, for the client's next flight, each until its own
// deadline.
#pragma once

#include <atomic>
#include <condition_variable>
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
    bool linked = false;      // in a time-out list
    bool own_deadline = false;  // waits until deadline_ms, not the idle time-out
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

  // Lets the connection wait for its next request, or with a deadline (monotonic ms,
  // above 0) until then. False (nothing taken) when the watch has stopped or the
  // socket cannot be watched: the caller closes it.
  bool Park(Entry* entry, int64_t deadline_ms = 0);
  // True when connections wait and no thread waits for them nor is about to: the
  // caller then has a thread call Next(true), or calls WaiterNotStarted when it
  // cannot.
  bool ClaimWaiterStart();
  void WaiterNotStarted();
  // The next connection whose request (or end) has arrived, for the calling thread
  // to serve; it waits as long as it is the last waiting thread while connections
  // wait. nullptr when the thread should go: stopped, as many threads as processors
  // wait already, or nothing came for a while. `started` is true for the thread a
  // ClaimWaiterStart asked for.
  Entry* Next(bool started);
  // Refuses further connections, shuts every waiting one down, and returns once
  // each has been handed over (to `ready` or to a caller of Next).
  void Stop();
  // Connections waiting for their next request.
  size_t Count() const;
  // Threads waiting in Next.
  int Waiters() const;

 private:
  void Run();
  struct List {
    Entry* head = nullptr;
    Entry* tail = nullptr;
  };
  List& ListOf(Entry* e) { return e->own_deadline ? deadlined_ : idle_; }
  void LinkLocked(Entry* e);
  void UnlinkLocked(Entry* e);
  // Takes up to `max` connections whose events have arrived, without waiting, and
  // hands them to `ready`.
  void HandOverReady();

  const int timeout_ms_;
  const int max_waiters_;  // threads waiting in Next at once (one per processor)
  std::function<void(Entry*)> ready_;
  ScopedFd epoll_fd_;
  ScopedFd stop_fd_;  // in the set, readable once stopped: wakes every waiting thread
  mutable std::mutex mu_;
  std::condition_variable watch_cv_;
  // Connections waiting the idle time-out, oldest first: every one waits the same
  // time, so the first is always the next to expire.
  List idle_;
  // Connections waiting until deadlines of their own (few: handshakes in progress),
  // looked through whole.
  List deadlined_;
  size_t waiting_ = 0;  // parked and not yet handed over (shut-down ones included)
  int waiters_ = 0;     // threads in Next
  int starting_ = 0;    // threads asked for by ClaimWaiterStart, not yet in Next
  uint64_t taken_ = 0;  // connections taken by threads in Next
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace mw
