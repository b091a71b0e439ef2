// The session list and its cleaner thread.
#include "protocol/session.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <stdexcept>

#include "support/ascii.h"
#include "support/datetime.h"

namespace mw {
namespace {

constexpr std::string_view kIdAlphabet = "qwertzuiopasdfghjklyxcvbnmQWERTZUIOPASDFGHJKLYXCVBNM1234567890";
constexpr size_t kIdChoices = 61;  // the final "0" of the alphabet never occurs
constexpr size_t kIdLength = 15;

}  // namespace

std::string TIdHTTPDefaultSessionList::NewSessionID() {
  // Each thread draws its random bytes from the generator a block at a time and
  // uses every byte once: one draw per request would cost a system call each (the
  // generator checks the process ID on every call). Rejection sampling keeps the 61
  // choices equally likely: bytes from 244 up (244 = 4 * 61) are drawn again.
  struct RandomBlock {
    unsigned char bytes[512];
    size_t used = sizeof bytes;
    ~RandomBlock() { OPENSSL_cleanse(bytes, sizeof bytes); }
  };
  thread_local RandomBlock block;
  char id[kIdLength];
  size_t n = 0;
  while (n < kIdLength) {
    if (block.used == sizeof block.bytes) {
      if (RAND_bytes(block.bytes, sizeof block.bytes) != 1)
        throw std::runtime_error("No random source for session IDs.");
      block.used = 0;
    }
    const unsigned char b = block.bytes[block.used];
    block.bytes[block.used++] = 0;  // a byte handed out is not kept
    if (b >= 4 * kIdChoices) continue;
    id[n++] = kIdAlphabet[b % kIdChoices];
  }
  return std::string(id, kIdLength);
}

void TIdHTTPDefaultSessionList::UnlinkOldestLocked(Order& order, Order& gone) {
  const auto oldest = order.begin();
  index_.EraseHandle(oldest->hash, oldest);
  gone.splice(gone.end(), order, oldest);
}

TIdHTTPDefaultSessionList::~TIdHTTPDefaultSessionList() { Clear(); }

size_t TIdHTTPDefaultSessionList::Count() const {
  std::lock_guard<std::mutex> g(lock_);
  return anonymous_.size() + members_.size();
}

SessionPtr TIdHTTPDefaultSessionList::GetSession(std::string_view id, std::string_view remote_ip) {
  const uint64_t hash = HashOf(id);
  std::lock_guard<std::mutex> g(lock_);
  const Order::iterator* found = index_.Find(
      hash, [&](Order::iterator it) { return SameAsciiText(it->session->SessionID, id); });
  if (!found) return nullptr;
  SessionPtr session = (*found)->session;
  if (!remote_ip.empty() && !SameAsciiText(session->RemoteHost, remote_ip)) return nullptr;
  session->LastTimeStamp = Now();
  session->LastTouchMs = MonotonicMs();
  Order& order = OrderOf(**found);
  order.splice(order.end(), order, *found);  // most recently used last
  return session;
}

void TIdHTTPDefaultSessionList::SetMember(const SessionPtr& session, bool member) {
  // The flag is only changed under the lock below, so an unchanged class (nearly
  // every request) is seen without taking it.
  if (!session || session->Member.load(std::memory_order_acquire) == member) return;
  const uint64_t hash = HashOf(session->SessionID);
  std::lock_guard<std::mutex> g(lock_);
  const Order::iterator* found =
      index_.Find(hash, [&](Order::iterator it) { return it->session == session; });
  if (!found) return;  // ended in the meantime
  const Order::iterator it = *found;
  if (session->Member.load(std::memory_order_relaxed) == member) return;
  Order& from = OrderOf(*it);
  session->Member.store(member, std::memory_order_release);
  // A use like any other: the session goes to the end of its new order with the
  // time stamp of now, which keeps both orders sorted by last use.
  session->LastTouchMs = MonotonicMs();
  Order& to = OrderOf(*it);
  to.splice(to.end(), from, it);
}

SessionPtr TIdHTTPDefaultSessionList::CreateUniqueSession(std::string_view remote_ip) {
  auto session = std::make_shared<TIdHTTPSession>();
  session->RemoteHost.assign(remote_ip);
  // The random draw, the local time and the list entry are made before the lock,
  // which every request of every connection needs; only a collision, practically
  // never seen, draws again under it. Sessions ended at the cap leave through
  // `gone` and are freed after the lock.
  session->SessionID = NewSessionID();
  Order fresh;
  Entry& entry = fresh.emplace_back(Entry{session, HashOf(session->SessionID)});
  session->LastTimeStamp = Now();
  auto same_id = [&](Order::iterator it) {
    return SameAsciiText(it->session->SessionID, session->SessionID);
  };
  Order gone;
  bool report_cap = false, report_member_cap = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    // At the cap a flood of cookie-less requests ends its own kind: the longest idle
    // anonymous session goes; a member's session only when none is left.
    while (MaxSessions > 0 && anonymous_.size() + members_.size() >= MaxSessions) {
      if (!anonymous_.empty()) {
        UnlinkOldestLocked(anonymous_, gone);
        if (!cap_reported_) report_cap = cap_reported_ = true;
      } else {
        UnlinkOldestLocked(members_, gone);
        if (!member_cap_reported_) report_member_cap = member_cap_reported_ = true;
      }
    }
    while (index_.Find(entry.hash, same_id)) {
      session->SessionID = NewSessionID();
      entry.hash = HashOf(session->SessionID);
    }
    session->LastTouchMs = MonotonicMs();
    anonymous_.splice(anonymous_.end(), fresh);
    try {
      index_.Insert(entry.hash, std::prev(anonymous_.end()));
    } catch (...) {
      anonymous_.pop_back();
      throw;
    }
  }
  if (OnSessionCapReached) {
    if (report_cap) OnSessionCapReached(MaxSessions, false);
    if (report_member_cap) OnSessionCapReached(MaxSessions, true);
  }
  EndSessions(gone);
  if (OnSessionStart) OnSessionStart(session);
  return session;
}

void TIdHTTPDefaultSessionList::PurgeStaleSessions(bool purge_all) {
  Order gone;
  {
    std::lock_guard<std::mutex> g(lock_);
    int64_t now = MonotonicMs();
    // Each order is in the order of last use (every touch moves a session to the
    // end of its order, under this lock, with the monotonic clock), so the stale ones
    // are at the front and each walk ends at the first fresh one: a pass costs what it
    // ends, not the whole list, which every request waits for.
    for (Order* order : {&anonymous_, &members_}) {
      while (!order->empty()) {
        if (!purge_all && now - order->front().session->LastTouchMs <= SessionTimeout) break;
        UnlinkOldestLocked(*order, gone);
      }
    }
  }
  EndSessions(gone);
}

void TIdHTTPDefaultSessionList::EndSessions(Order& gone) {
  for (Entry& e : gone) {
    if (OnSessionEnd) {
      try {
        OnSessionEnd(e.session);
      } catch (...) {
        // An end handler's failure must not keep the other sessions alive.
      }
    }
    e.session.reset();
  }
  gone.clear();
}

SessionCleaner::SessionCleaner(TIdHTTPDefaultSessionList& list, int interval_ms) : list_(list) {
  thread_ = std::thread([this, interval_ms] {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stop_) {
      if (cv_.wait_for(lk, std::chrono::milliseconds(interval_ms), [this] { return stop_; })) break;
      lk.unlock();
      list_.PurgeStaleSessions(false);
      lk.lock();
    }
    lk.unlock();
    list_.PurgeStaleSessions(true);
  });
}

SessionCleaner::~SessionCleaner() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

}  // namespace mw
