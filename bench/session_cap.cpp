// The cost of a new session below the session limit and at it, where every new
// session first ends another: the list full of sessions, the longest idle of them
// members' (which the limit passes over), then only members' (which it must end).
//   session_cap [limit, default 100000] [members, default 50000] [rounds, default 200000]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "protocol/session.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void Report(const char* what, long count, double seconds) {
  std::printf("| %s | %ld | %.0f | %.2f |\n", what, count, count / seconds, seconds * 1e6 / count);
}

}  // namespace

int main(int argc, char** argv) {
  const long limit = argc > 1 ? std::atol(argv[1]) : 100000;
  const long members = argc > 2 ? std::atol(argv[2]) : 50000;
  const long rounds = argc > 3 ? std::atol(argv[3]) : 200000;
  mw::TIdHTTPDefaultSessionList list;
  list.SessionTimeout = 3600000;
  list.MaxSessions = static_cast<size_t>(limit);
  std::printf("| new sessions | count | per second | us each |\n|---|---|---|---|\n");
  auto t = std::chrono::steady_clock::now();
  for (long i = 0; i < members; ++i) list.SetMember(list.CreateUniqueSession("10.0.0.1"), true);
  Report("members' sessions, below the limit", members, Seconds(t));
  t = std::chrono::steady_clock::now();
  for (long i = members; i < limit; ++i) list.CreateUniqueSession("10.0.0.2");
  Report("anonymous, below the limit", limit - members, Seconds(t));
  t = std::chrono::steady_clock::now();
  for (long i = 0; i < rounds; ++i) list.CreateUniqueSession("10.0.0.3");
  Report("anonymous at the limit, each ending the longest idle anonymous one", rounds, Seconds(t));
  if (list.Count() != static_cast<size_t>(limit)) return 1;
  // Only members: the flood's own sessions become members' too, so the limit must end
  // the longest idle member's session each time.
  mw::TIdHTTPDefaultSessionList full;
  full.SessionTimeout = 3600000;
  full.MaxSessions = static_cast<size_t>(limit);
  for (long i = 0; i < limit; ++i) full.SetMember(full.CreateUniqueSession("10.0.0.1"), true);
  t = std::chrono::steady_clock::now();
  for (long i = 0; i < rounds; ++i) full.CreateUniqueSession("10.0.0.3");
  Report("at the limit with members' sessions only, each ending a member's", rounds, Seconds(t));
  return 0;
}
