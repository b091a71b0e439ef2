// The idle connection watch: one epoll set shared by the serving threads, one thread
// for time-outs, a list ordered by deadline.
#include "protocol/idle_watch.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "protocol/limits.h"
#include "support/datetime.h"

namespace mw {
namespace {

constexpr int kEventsPerHandOver = 64;
// The watch thread looks at the deadlines and the serving threads this often, and
// more often while stopping.
constexpr int kWatchTickMs = 100;
constexpr int kStoppingTickMs = 10;

}  // namespace

IdleWatch::IdleWatch(int timeout_ms, std::function<void(Entry*)> ready)
    : timeout_ms_(timeout_ms > 0 ? timeout_ms : 1),
      max_waiters_(static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))),
      ready_(std::move(ready)) {
  epoll_fd_ = ScopedFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_fd_.valid()) throw std::runtime_error(std::string("epoll_create1() failed: ") + std::strerror(errno));
  stop_fd_ = ScopedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_fd_.valid()) throw std::runtime_error(std::string("eventfd() failed: ") + std::strerror(errno));
  // Level-triggered and never read: once written, every thread waiting on the set
  // and every later wait returns at once.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, stop_fd_.get(), &ev) != 0)
    throw std::runtime_error(std::string("epoll_ctl() failed: ") + std::strerror(errno));
  thread_ = std::thread([this] { Run(); });
}

IdleWatch::~IdleWatch() { Stop(); }

size_t IdleWatch::Count() const {
  std::lock_guard<std::mutex> g(mu_);
  return waiting_;
}

int IdleWatch::Waiters() const {
  std::lock_guard<std::mutex> g(mu_);
  return waiters_;
}

void IdleWatch::LinkLocked(Entry* e) {
  List& list = ListOf(e);
  e->next = nullptr;
  e->prev = list.tail;
  if (list.tail)
    list.tail->next = e;
  else
    list.head = e;
  list.tail = e;
  e->linked = true;
}

void IdleWatch::UnlinkLocked(Entry* e) {
  if (!e->linked) return;
  List& list = ListOf(e);
  if (e->prev)
    e->prev->next = e->next;
  else
    list.head = e->next;
  if (e->next)
    e->next->prev = e->prev;
  else
    list.tail = e->prev;
  e->prev = e->next = nullptr;
  e->linked = false;
}

bool IdleWatch::Park(Entry* entry, int64_t deadline_ms) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopped_) return false;
    entry->own_deadline = deadline_ms > 0;
    entry->deadline_ms = deadline_ms > 0 ? deadline_ms : MonotonicMs() + timeout_ms_;
    LinkLocked(entry);
    ++waiting_;
  }
  // One event per wait: after it the socket stays in the set, disarmed, until the
  // connection waits again. The event decides who owns the connection next; it can
  // come only once the socket is armed, after the entry is in the list. Arming
  // outside the lock keeps the serving threads from queueing on it.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = entry;
  // Nothing of the entry is touched once it is armed: another thread may own it.
  const int op = entry->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  const bool was_registered = entry->registered;
  entry->registered = true;
  if (::epoll_ctl(epoll_fd_.get(), op, entry->fd, &ev) != 0) {
    entry->registered = was_registered;
    std::lock_guard<std::mutex> g(mu_);
    UnlinkLocked(entry);
    --waiting_;
    return false;
  }
  return true;
}

bool IdleWatch::ClaimWaiterStart() {
  std::lock_guard<std::mutex> g(mu_);
  if (stopped_ || waiting_ == 0 || waiters_ + starting_ > 0) return false;
  ++starting_;
  return true;
}

void IdleWatch::WaiterNotStarted() {
  std::lock_guard<std::mutex> g(mu_);
  --starting_;
}

IdleWatch::Entry* IdleWatch::Next(bool started) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (started) --starting_;
    if (stopped_ || waiters_ >= max_waiters_) return nullptr;
    ++waiters_;
  }
  while (true) {
    epoll_event ev{};
    const int n = ::epoll_wait(epoll_fd_.get(), &ev, 1, kKeepAliveWaiterIdleMs);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> g(mu_);
    if (n == 1 && ev.data.ptr) {
      auto* e = static_cast<Entry*>(ev.data.ptr);
      UnlinkLocked(e);
      --waiting_;
      ++taken_;
      --waiters_;
      return e;
    }
    // Stopped, or nothing came: the last waiting thread stays while connections wait.
    if (n != 0 || stopped_ || waiters_ > 1 || waiting_ == 0) {
      --waiters_;
      return nullptr;
    }
  }
}

void IdleWatch::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopped_ && !thread_.joinable()) return;
    if (!stopped_) {
      stopped_ = true;
      // Every waiting connection is ended: its event follows and hands it over.
      for (List* list : {&idle_, &deadlined_}) {
        while (list->head) {
          Entry* e = list->head;
          UnlinkLocked(e);
          ::shutdown(e->fd, SHUT_RDWR);
        }
      }
      uint64_t one = 1;
      [[maybe_unused]] ssize_t w = ::write(stop_fd_.get(), &one, sizeof one);
    }
  }
  watch_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void IdleWatch::HandOverReady() {
  epoll_event events[kEventsPerHandOver];
  const int n = ::epoll_wait(epoll_fd_.get(), events, kEventsPerHandOver, 0);
  for (int i = 0; i < n; ++i) {
    auto* e = static_cast<Entry*>(events[i].data.ptr);
    if (!e) continue;  // the stop signal
    {
      std::lock_guard<std::mutex> g(mu_);
      UnlinkLocked(e);
      --waiting_;
    }
    ready_(e);
  }
}

void IdleWatch::Run() {
  std::unique_lock<std::mutex> lk(mu_);
  uint64_t seen = taken_;
  while (true) {
    // After a stop the thread ends once every connection has been handed over.
    if (stopped_ && waiting_ == 0) return;
    // Connections past their time: shut down, so that their event hands them over
    // and their reader sees the end.
    const int64_t now = MonotonicMs();
    while (idle_.head && idle_.head->deadline_ms <= now) {
      Entry* e = idle_.head;
      UnlinkLocked(e);
      ::shutdown(e->fd, SHUT_RDWR);
    }
    int64_t next_deadline = idle_.head ? idle_.head->deadline_ms : INT64_MAX;
    for (Entry* e = deadlined_.head; e;) {
      Entry* next = e->next;
      if (e->deadline_ms <= now) {
        UnlinkLocked(e);
        ::shutdown(e->fd, SHUT_RDWR);
      } else {
        next_deadline = std::min(next_deadline, e->deadline_ms);
      }
      e = next;
    }
    // Ready connections go to pooled threads when the serving threads have gone
    // (stopping), or when none waits and none has taken a connection for a whole
    // tick (all of them busy with long answers that announced no wait).
    if (stopped_ || (waiting_ > 0 && waiters_ == 0 && taken_ == seen)) {
      lk.unlock();
      HandOverReady();
      lk.lock();
    }
    seen = taken_;
    int wait_ms = stopped_ ? kStoppingTickMs : kWatchTickMs;
    if (next_deadline != INT64_MAX)
      wait_ms = static_cast<int>(std::clamp<int64_t>(next_deadline - MonotonicMs(), 0, wait_ms));
    if (stopped_ && waiting_ == 0) return;
    watch_cv_.wait_for(lk, std::chrono::milliseconds(wait_ms));
  }
}

}  // namespace mw
