// The idle connection watch: one epoll set, one thread, a list ordered by deadline.
#include "protocol/idle_watch.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/datetime.h"

namespace mw {
namespace {

constexpr int kEventsPerWait = 256;
// The watch thread looks at the stop flag at least this often.
constexpr int kWatchTickMs = 100;

}  // namespace

IdleWatch::IdleWatch(int timeout_ms, std::function<void(Entry*)> ready)
    : timeout_ms_(timeout_ms > 0 ? timeout_ms : 1),
      max_waiters_(static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))),
      ready_(std::move(ready)) {
  epoll_fd_ = ScopedFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_fd_.valid()) throw std::runtime_error(std::string("epoll_create1() failed: ") + std::strerror(errno));
  thread_ = std::thread([this] { Run(); });
}

IdleWatch::~IdleWatch() { Stop(); }

size_t IdleWatch::Count() const {
  std::lock_guard<std::mutex> g(mu_);
  return waiting_;
}

void IdleWatch::LinkLocked(Entry* e) {
  e->next = nullptr;
  e->prev = tail_;
  if (tail_)
    tail_->next = e;
  else
    head_ = e;
  tail_ = e;
  e->linked = true;
  ++linked_;
}

void IdleWatch::UnlinkLocked(Entry* e) {
  if (!e->linked) return;
  if (e->prev)
    e->prev->next = e->next;
  else
    head_ = e->next;
  if (e->next)
    e->next->prev = e->prev;
  else
    tail_ = e->prev;
  e->prev = e->next = nullptr;
  e->linked = false;
  --linked_;
}

bool IdleWatch::Park(Entry* entry) {
  std::lock_guard<std::mutex> g(mu_);
  if (stopped_) return false;
  // One event per wait: after it the socket stays in the set, disarmed, until the
  // connection waits again. The event decides who owns the connection next.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = entry;
  const int op = entry->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  entry->deadline_ms = MonotonicMs() + timeout_ms_;
  LinkLocked(entry);
  ++waiting_;
  if (::epoll_ctl(epoll_fd_.get(), op, entry->fd, &ev) != 0) {
    UnlinkLocked(entry);
    --waiting_;
    return false;
  }
  entry->registered = true;
  return true;
}

void IdleWatch::Claim(Entry* e) {
  std::lock_guard<std::mutex> g(mu_);
  UnlinkLocked(e);
  --waiting_;
}

IdleWatch::Entry* IdleWatch::Wait(int timeout_ms) {
  // A few waiting threads find several requests ready when they come back, and
  // serve them one after the other; many would each be woken for one.
  if (waiters_.fetch_add(1) >= max_waiters_) {
    waiters_.fetch_sub(1);
    return nullptr;
  }
  epoll_event ev{};
  int n;
  do {
    n = ::epoll_wait(epoll_fd_.get(), &ev, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  waiters_.fetch_sub(1);
  if (n != 1) return nullptr;
  auto* e = static_cast<Entry*>(ev.data.ptr);
  Claim(e);
  return e;
}

void IdleWatch::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopped_ && !thread_.joinable()) return;
    if (!stopped_) {
      stopped_ = true;
      // Every waiting connection is ended: its event follows and hands it over.
      while (head_) {
        Entry* e = head_;
        UnlinkLocked(e);
        ::shutdown(e->fd, SHUT_RDWR);
      }
    }
  }
  if (thread_.joinable()) thread_.join();
}

void IdleWatch::Run() {
  std::vector<epoll_event> events(kEventsPerWait);
  while (true) {
    int wait_ms = std::min(timeout_ms_, kWatchTickMs);
    {
      std::lock_guard<std::mutex> g(mu_);
      // After a stop the thread ends once every connection has been handed over.
      if (stopped_ && waiting_ == 0) return;
      if (head_) wait_ms = static_cast<int>(std::clamp<int64_t>(head_->deadline_ms - MonotonicMs(), 0, wait_ms));
    }
    int n = ::epoll_wait(epoll_fd_.get(), events.data(), kEventsPerWait, wait_ms);
    for (int i = 0; i < n; ++i) {
      auto* e = static_cast<Entry*>(events[i].data.ptr);
      Claim(e);
      ready_(e);
    }
    // Connections past their time: shut down, so that their event hands them over
    // and their reader sees the end.
    std::lock_guard<std::mutex> g(mu_);
    const int64_t now = MonotonicMs();
    while (head_ && head_->deadline_ms <= now) {
      Entry* e = head_;
      UnlinkLocked(e);
      ::shutdown(e->fd, SHUT_RDWR);
    }
  }
}

}  // namespace mw
