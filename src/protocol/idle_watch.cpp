// The idle connection watch: one epoll set, one thread, a list ordered by deadline.
#include "protocol/idle_watch.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace mw {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr int kEventsPerWait = 256;

}  // namespace

IdleWatch::IdleWatch(int timeout_ms, std::function<void(Entry*)> ready, std::function<void(Entry*)> expired)
    : timeout_ms_(timeout_ms > 0 ? timeout_ms : 1), ready_(std::move(ready)), expired_(std::move(expired)) {
  epoll_fd_ = ScopedFd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_fd_.valid()) throw std::runtime_error(std::string("epoll_create1() failed: ") + std::strerror(errno));
  wake_fd_ = ScopedFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd_.valid()) throw std::runtime_error(std::string("eventfd() failed: ") + std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up descriptor
  if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &ev) != 0)
    throw std::runtime_error(std::string("epoll_ctl() failed: ") + std::strerror(errno));
  thread_ = std::thread([this] { Run(); });
}

IdleWatch::~IdleWatch() { Stop(); }

size_t IdleWatch::Count() const {
  std::lock_guard<std::mutex> g(mu_);
  return count_;
}

void IdleWatch::LinkLocked(Entry* e) {
  e->next = nullptr;
  e->prev = tail_;
  if (tail_)
    tail_->next = e;
  else
    head_ = e;
  tail_ = e;
  ++count_;
}

void IdleWatch::UnlinkLocked(Entry* e) {
  if (e->prev)
    e->prev->next = e->next;
  else
    head_ = e->next;
  if (e->next)
    e->next->prev = e->prev;
  else
    tail_ = e->prev;
  e->prev = e->next = nullptr;
  --count_;
}

bool IdleWatch::Park(Entry* entry) {
  std::lock_guard<std::mutex> g(mu_);
  if (stopped_) return false;
  // One event per wait: after it the socket stays in the set, disarmed, until the
  // connection waits again.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = entry;
  const int op = entry->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  entry->deadline_ms = NowMs() + timeout_ms_;
  LinkLocked(entry);
  if (::epoll_ctl(epoll_fd_.get(), op, entry->fd, &ev) != 0) {
    UnlinkLocked(entry);
    return false;
  }
  entry->registered = true;
  return true;
}

void IdleWatch::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(wake_fd_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  // Nobody parks any more and the thread has ended: close what still waits.
  std::vector<Entry*> left;
  {
    std::lock_guard<std::mutex> g(mu_);
    while (head_) {
      Entry* e = head_;
      UnlinkLocked(e);
      left.push_back(e);
    }
  }
  for (Entry* e : left) expired_(e);
}

void IdleWatch::Run() {
  std::vector<epoll_event> events(kEventsPerWait);
  std::vector<Entry*> ready, expired;
  while (true) {
    int wait_ms = timeout_ms_;  // a connection parked from now on waits at least this long
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stopped_) return;
      if (head_) wait_ms = static_cast<int>(std::max<int64_t>(0, head_->deadline_ms - NowMs()));
    }
    int n = ::epoll_wait(epoll_fd_.get(), events.data(), kEventsPerWait, wait_ms);
    if (n < 0 && errno != EINTR) n = 0;
    ready.clear();
    expired.clear();
    {
      std::lock_guard<std::mutex> g(mu_);
      if (stopped_) return;
      for (int i = 0; i < n; ++i) {
        auto* e = static_cast<Entry*>(events[i].data.ptr);
        if (e == nullptr) continue;  // only a stop writes the wake-up descriptor
        UnlinkLocked(e);
        ready.push_back(e);
      }
      const int64_t now = NowMs();
      while (head_ && head_->deadline_ms <= now) {
        Entry* e = head_;
        UnlinkLocked(e);
        expired.push_back(e);
      }
    }
    for (Entry* e : ready) ready_(e);
    for (Entry* e : expired) expired_(e);
  }
}

}  // namespace mw
