// Browser sessions of one listener: the thread-safe session list with look-up by
// ID through an open-addressing hash index, creation with unpredictable IDs,
// time-out purging, a cap on live sessions that ends anonymous sessions before
// members' ones, and the background cleaner.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "protocol/http_objects.h"
#include "protocol/limits.h"
#include "support/hash_index.h"

namespace mw {

// Name of the session cookie.
inline constexpr std::string_view kSessionCookieName = "IDHTTPSESSIONID";

class TIdHTTPDefaultSessionList {
 public:
  TIdHTTPDefaultSessionList() = default;
  // Frees every session (raising the end event for each).
  ~TIdHTTPDefaultSessionList();
  TIdHTTPDefaultSessionList(const TIdHTTPDefaultSessionList&) = delete;
  TIdHTTPDefaultSessionList& operator=(const TIdHTTPDefaultSessionList&) = delete;

  // Set before use; the events run outside the list's lock.
  int SessionTimeout = 0;  // milliseconds
  size_t MaxSessions = kDefaultMaxSessions;
  std::function<void(SessionPtr)> OnSessionStart;
  std::function<void(SessionPtr)> OnSessionEnd;
  // Called the first time the cap makes the list end an anonymous session
  // (`member` false), and the first time it has to end a member's session (true).
  std::function<void(size_t cap, bool member)> OnSessionCapReached;

  // The session whose ID equals `id` ignoring case and, when remote_ip is not
  // empty, whose RemoteHost equals it ignoring case; refreshes its time stamps.
  // nullptr when there is none.
  SessionPtr GetSession(std::string_view id, std::string_view remote_ip);
  // A new session with a fresh ID for remote_ip, added to the list; raises the start
  // event. At the cap the longest-idle anonymous session is ended first; a member's
  // session (the longest idle of them) only when no anonymous session is left.
  SessionPtr CreateUniqueSession(std::string_view remote_ip);
  // Files the session as a logged-in member's (or, after a logout, as anonymous)
  // and counts that as a use. Costs no lock when nothing changes.
  void SetMember(const SessionPtr& session, bool member);
  // Ends every stale session (idle longer than SessionTimeout), or every session.
  void PurgeStaleSessions(bool purge_all);
  // Ends every session.
  void Clear() { PurgeStaleSessions(true); }
  size_t Count() const;

  // 15 characters drawn from the first 61 characters of the ID alphabet with a
  // cryptographically secure generator.
  static std::string NewSessionID();

 private:
  struct Entry {
    SessionPtr session;
    uint64_t hash;  // of the ID, folded to small letters
  };
  using Order = std::list<Entry>;  // least recently used first
  static uint64_t HashOf(std::string_view id) { return HashKeyBytes(id, true); }
  // The order a session is filed in: its Member flag, which changes only under the
  // list's lock.
  Order& OrderOf(const Entry& e) {
    return e.session->Member.load(std::memory_order_relaxed) ? members_ : anonymous_;
  }
  // Moves the least recently used session of `order` out of it and the index to
  // the end of `gone`.
  void UnlinkOldestLocked(Order& order, Order& gone);
  // Raises the end event for each session in `gone` (outside the lock) and frees them.
  void EndSessions(Order& gone);
  mutable std::mutex lock_;
  // Two orders of last use, anonymous sessions and members' sessions: the cap takes
  // the front of the first while it has any, in constant time, and the time-out
  // purge walks each from its front. The index finds a session in either (a list
  // iterator stays valid when its node moves from one list to the other).
  Order anonymous_;
  Order members_;
  HashIndex<Order::iterator> index_;
  bool cap_reported_ = false;
  bool member_cap_reported_ = false;
};

// Runs PurgeStaleSessions(false) every kSessionCleanerIntervalMs on its own thread;
// on destruction a last pass ends every session.
class SessionCleaner {
 public:
  explicit SessionCleaner(TIdHTTPDefaultSessionList& list, int interval_ms = kSessionCleanerIntervalMs);
  ~SessionCleaner();
  SessionCleaner(const SessionCleaner&) = delete;
  SessionCleaner& operator=(const SessionCleaner&) = delete;

 private:
  TIdHTTPDefaultSessionList& list_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace mw
