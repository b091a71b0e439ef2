// Sessions: IDs, look-up rules, purging, the cap, and the session cookie through a
// running listener (set once, reused, refused from another address, off with a
// time-out of 0).
#include "protocol/session.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "protocol/server.h"
#include "test_client.h"

namespace mw {
namespace {

using testing_client::Exchange;

TEST(SessionList, IdsAreLongRandomAndFromTheAlphabet) {
  const std::string alphabet = "qwertzuiopasdfghjklyxcvbnmQWERTZUIOPASDFGHJKLYXCVBNM123456789";
  std::set<std::string> ids;
  std::set<char> used;
  for (int i = 0; i < 10000; ++i) {
    std::string id = TIdHTTPDefaultSessionList::NewSessionID();
    ASSERT_EQ(id.size(), 15u);
    for (char c : id) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << id;
      used.insert(c);
    }
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 10000u);
  EXPECT_EQ(used.size(), 61u);  // every choice occurs, the final "0" never
}

TEST(SessionList, LookUpIgnoresCaseAndChecksTheAddress) {
  std::vector<std::string> started;
  TIdHTTPDefaultSessionList list;
  list.SessionTimeout = 60000;
  list.OnSessionStart = [&](SessionPtr s) { started.push_back(s->SessionID); };
  SessionPtr s = list.CreateUniqueSession("10.0.0.1");
  ASSERT_EQ(started, std::vector<std::string>{s->SessionID});
  EXPECT_EQ(s->RemoteHost, "10.0.0.1");
  EXPECT_GT(s->LastTimeStamp, 0);

  std::string upper = s->SessionID, lower = s->SessionID;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(list.GetSession(upper, "10.0.0.1"), s);
  EXPECT_EQ(list.GetSession(lower, ""), s);
  EXPECT_EQ(list.GetSession(s->SessionID, "10.0.0.2"), nullptr);
  EXPECT_EQ(list.GetSession("nosuchsession00", ""), nullptr);

  s->LastTouchMs -= 100000;
  ASSERT_EQ(list.GetSession(s->SessionID, "10.0.0.1"), s);  // a hit refreshes it
  list.PurgeStaleSessions(false);
  EXPECT_EQ(list.Count(), 1u);
}

TEST(SessionList, PurgeEndsStaleOrAllSessions) {
  std::vector<std::string> ended;  // outlives the list, whose end events fill it
  TIdHTTPDefaultSessionList list;
  list.SessionTimeout = 1000;
  list.OnSessionEnd = [&](SessionPtr s) { ended.push_back(s->SessionID); };
  SessionPtr a = list.CreateUniqueSession("1.1.1.1");
  SessionPtr b = list.CreateUniqueSession("1.1.1.1");
  SessionPtr c = list.CreateUniqueSession("1.1.1.1");
  // The longest unused session has gone stale (time stamps only grow along the
  // list, as every use moves a session to its end).
  a->LastTouchMs -= 1001;
  list.PurgeStaleSessions(false);
  EXPECT_EQ(ended, std::vector<std::string>{a->SessionID});
  EXPECT_EQ(list.GetSession(a->SessionID, ""), nullptr);
  EXPECT_EQ(list.Count(), 2u);
  // A stale session used again is fresh and last: the purge passes it by.
  b->LastTouchMs -= 1001;
  ASSERT_EQ(list.GetSession(b->SessionID, ""), b);
  list.PurgeStaleSessions(false);
  EXPECT_EQ(list.Count(), 2u);
  list.Clear();
  EXPECT_EQ(ended.size(), 3u);
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.GetSession(c->SessionID, ""), nullptr);
}

TEST(SessionList, CapDropsTheLongestIdleAndReportsOnce) {
  std::vector<std::string> ended;  // outlive the list, whose events fill them
  int reports = 0;
  TIdHTTPDefaultSessionList list;
  list.SessionTimeout = 60000;
  list.MaxSessions = 3;
  list.OnSessionEnd = [&](SessionPtr s) { ended.push_back(s->SessionID); };
  list.OnSessionCapReached = [&](size_t cap, bool member) {
    EXPECT_EQ(cap, 3u);
    EXPECT_FALSE(member);
    ++reports;
  };
  SessionPtr a = list.CreateUniqueSession("ip");
  SessionPtr b = list.CreateUniqueSession("ip");
  SessionPtr c = list.CreateUniqueSession("ip");
  list.GetSession(a->SessionID, "ip");  // a is now the most recently used
  list.CreateUniqueSession("ip");        // drops b
  list.CreateUniqueSession("ip");        // drops c
  EXPECT_EQ(ended, (std::vector<std::string>{b->SessionID, c->SessionID}));
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(list.Count(), 3u);
  EXPECT_EQ(list.GetSession(a->SessionID, "ip"), a);
}

TEST(SessionList, CapEndsAnonymousSessionsBeforeMembers) {
  std::vector<std::string> ended;  // outlive the list, whose events fill them
  std::vector<bool> reports;
  TIdHTTPDefaultSessionList list;
  list.SessionTimeout = 60000;
  list.MaxSessions = 4;
  list.OnSessionEnd = [&](SessionPtr s) { ended.push_back(s->SessionID); };
  list.OnSessionCapReached = [&](size_t, bool member) { reports.push_back(member); };
  // Two members idle longest, then two anonymous visitors.
  SessionPtr m1 = list.CreateUniqueSession("ip");
  SessionPtr m2 = list.CreateUniqueSession("ip");
  list.SetMember(m1, true);
  list.SetMember(m2, true);
  SessionPtr a1 = list.CreateUniqueSession("ip");
  SessionPtr a2 = list.CreateUniqueSession("ip");
  EXPECT_TRUE(m1->Member);
  EXPECT_FALSE(a1->Member);
  // A flood of new anonymous sessions ends the anonymous ones, longest idle first,
  // and then its own, never a member's while an anonymous session is left.
  SessionPtr f1 = list.CreateUniqueSession("ip");
  SessionPtr f2 = list.CreateUniqueSession("ip");
  SessionPtr f3 = list.CreateUniqueSession("ip");
  EXPECT_EQ(ended, (std::vector<std::string>{a1->SessionID, a2->SessionID, f1->SessionID}));
  EXPECT_EQ(list.GetSession(m1->SessionID, ""), m1);
  EXPECT_EQ(list.GetSession(m2->SessionID, ""), m2);
  // A member who logs out is anonymous again, and goes before the fresher flood.
  list.SetMember(m2, false);
  list.GetSession(f2->SessionID, "");
  list.GetSession(f3->SessionID, "");
  list.CreateUniqueSession("ip");
  EXPECT_EQ(ended.back(), m2->SessionID);
  EXPECT_EQ(reports, std::vector<bool>{false});
  // Members only: the longest idle member goes, and that is reported once.
  list.MaxSessions = 1;
  list.CreateUniqueSession("ip");
  EXPECT_EQ(list.GetSession(m1->SessionID, ""), nullptr);
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_EQ(reports, (std::vector<bool>{false, true}));
}

TEST(SessionList, PurgeEndsStaleSessionsOfBothKinds) {
  std::vector<std::string> ended;
  TIdHTTPDefaultSessionList list;
  list.SessionTimeout = 1000;
  list.OnSessionEnd = [&](SessionPtr s) { ended.push_back(s->SessionID); };
  SessionPtr m = list.CreateUniqueSession("ip");
  SessionPtr a = list.CreateUniqueSession("ip");
  SessionPtr fresh = list.CreateUniqueSession("ip");
  list.SetMember(m, true);
  m->LastTouchMs -= 1001;
  a->LastTouchMs -= 1001;
  list.PurgeStaleSessions(false);
  EXPECT_EQ(ended, (std::vector<std::string>{a->SessionID, m->SessionID}));
  EXPECT_EQ(list.Count(), 1u);
  EXPECT_EQ(list.GetSession(fresh->SessionID, ""), fresh);
  // An ended session cannot be filed again.
  list.SetMember(a, true);
  EXPECT_EQ(list.Count(), 1u);
}

TEST(SessionList, CleanerEndsEverySessionOnItsLastPass) {
  int ended = 0;
  TIdHTTPDefaultSessionList list;
  list.SessionTimeout = 60000;
  list.OnSessionEnd = [&](SessionPtr) { ++ended; };
  list.CreateUniqueSession("ip");
  list.CreateUniqueSession("ip");
  { SessionCleaner cleaner(list); }
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(list.Count(), 0u);
}

// The session cookie value of an answer ("" when none).
std::string SessionCookie(const std::string& response) {
  const std::string key = "Set-Cookie: IDHTTPSESSIONID=";
  size_t p = response.find(key);
  if (p == std::string::npos) return "";
  p += key.size();
  return response.substr(p, response.find(';', p) - p);
}

class SessionServerTest : public ::testing::Test {
 protected:
  void Start(int timeout_ms) {
    server_.DefaultPort = 0;
    server_.SessionState = true;
    server_.AutoStartSession = true;
    server_.SessionTimeOut = timeout_ms;
    server_.OnSessionStart = [this](SessionPtr s) {
      std::lock_guard<std::mutex> g(mu_);
      started_.push_back(s->SessionID);
    };
    server_.OnSessionEnd = [this](SessionPtr s) {
      std::lock_guard<std::mutex> g(mu_);
      ended_.push_back(s->SessionID);
    };
    server_.OnInvalidSession = [this](TIdHTTPRequestInfo&, TIdHTTPResponseInfo&, const std::string& id, bool& go) {
      std::lock_guard<std::mutex> g(mu_);
      invalid_.push_back(id);
      if (id == "stopnow") go = false;
    };
    server_.OnCommandGet = [this](TIdContext&, TIdHTTPRequestInfo& req, TIdHTTPResponseInfo& resp) {
      ASSERT_EQ(req.Session, resp.Session);
      resp.ContentText = req.Session ? "session " + req.Session->SessionID : "no session";
      ++handled_;
    };
    server_.SetActive(true);
    port_ = server_.BoundPort();
  }
  void TearDown() override { server_.SetActive(false); }

  TIdHTTPServer server_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> started_, ended_, invalid_;
  std::atomic<int> handled_{0};
};

TEST_F(SessionServerTest, CookieIsSetOnceReusedAndBoundToTheAddress) {
  Start(60000);
  std::string first = Exchange(port_, "GET / HTTP/1.0\r\n\r\n");
  std::string id = SessionCookie(first);
  ASSERT_EQ(id.size(), 15u);
  EXPECT_NE(first.find("Set-Cookie: IDHTTPSESSIONID=" + id + "; Path=/; HttpOnly; SameSite=Lax\r\n"), std::string::npos);
  EXPECT_NE(first.find("session " + id), std::string::npos);

  std::string again = Exchange(port_, "GET / HTTP/1.0\r\nCookie: other=1; IDHTTPSESSIONID=" + id + "\r\n\r\n");
  EXPECT_EQ(SessionCookie(again), "");
  EXPECT_NE(again.find("session " + id), std::string::npos);

  // An unknown ID first, the valid one second: the invalid event fires, the second is used.
  std::string two = Exchange(port_, "GET / HTTP/1.0\r\nCookie: IDHTTPSESSIONID=unknown; IDHTTPSESSIONID=" + id + "\r\n\r\n");
  EXPECT_EQ(SessionCookie(two), "");
  EXPECT_NE(two.find("session " + id), std::string::npos);

  // The same cookie from another address is not adopted.
  std::string elsewhere = Exchange(port_, "GET / HTTP/1.0\r\nCookie: IDHTTPSESSIONID=" + id + "\r\n\r\n", "127.0.0.2");
  std::string other_id = SessionCookie(elsewhere);
  EXPECT_EQ(other_id.size(), 15u);
  EXPECT_NE(other_id, id);

  // A handler of the invalid event may stop the request altogether.
  std::string stopped = Exchange(port_, "GET / HTTP/1.0\r\nCookie: IDHTTPSESSIONID=stopnow\r\n\r\n");
  EXPECT_EQ(stopped.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(SessionCookie(stopped), "");
  EXPECT_EQ(handled_.load(), 4);

  {
    std::lock_guard<std::mutex> g(mu_);
    EXPECT_EQ(started_, (std::vector<std::string>{id, other_id}));
    EXPECT_EQ(invalid_, (std::vector<std::string>{"unknown", id, "stopnow"}));
  }
  server_.SetActive(false);
  std::lock_guard<std::mutex> g(mu_);
  EXPECT_EQ(ended_.size(), 2u);  // stopping ends every session
}

TEST_F(SessionServerTest, TimeOutZeroSwitchesSessionsOff) {
  Start(0);
  EXPECT_FALSE(server_.SessionsEnabled());
  std::string r = Exchange(port_, "GET / HTTP/1.0\r\nCookie: IDHTTPSESSIONID=abc\r\n\r\n");
  EXPECT_EQ(r.find("Set-Cookie"), std::string::npos);
  EXPECT_NE(r.find("no session"), std::string::npos);
  std::lock_guard<std::mutex> g(mu_);
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(invalid_.empty());
}

}  // namespace
}  // namespace mw
