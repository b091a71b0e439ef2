// The idle connection watch: a waiting serving thread takes the connection whose
// request arrives, the watch thread hands it over when no thread waits, the idle
// time-out ends a silent connection, and a stop ends every wait.
#include "protocol/idle_watch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/scoped_fd.h"
#include "test_client.h"

namespace mw {
namespace {

using testing_client::WaitUntil;

// A connection for the watch: `ours` waits in it, `peer` plays the client. Declared
// before the watch, so that a connection still parked when the test ends is ended by
// the watch's stop before its socket closes.
struct Parked {
  Parked() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ours = ScopedFd(sv[0]);
    peer = ScopedFd(sv[1]);
    entry.fd = ours.get();
  }
  // The client sends a byte (its next request).
  bool Ask() { return ::write(peer.get(), "G", 1) == 1; }
  ScopedFd ours, peer;
  IdleWatch::Entry entry;
};

// What the watch thread handed over.
struct Handed {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<IdleWatch::Entry*> entries;
  void Add(IdleWatch::Entry* e) {
    std::lock_guard<std::mutex> g(mu);
    entries.push_back(e);
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(testing_client::kGuardSeconds),
                       [&] { return entries.size() >= n; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu);
    return entries.size();
  }
};

// What a thread waiting in the watch takes once it waits and the client asks.
IdleWatch::Entry* TakenWhenAsked(IdleWatch& watch, Parked& parked, bool started) {
  IdleWatch::Entry* got = nullptr;
  std::thread server([&] { got = watch.Next(started); });
  const bool waiting = WaitUntil([&] { return watch.Waiters() == 1; });
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(parked.Ask());
  server.join();
  return got;
}

TEST(IdleWatch, AWaitingThreadTakesTheConnectionWhoseRequestArrives) {
  Parked parked;
  Handed handed;
  IdleWatch watch(60000, [&](IdleWatch::Entry* e) { handed.Add(e); });
  ASSERT_TRUE(watch.Park(&parked.entry));
  EXPECT_EQ(watch.Count(), 1u);
  // The connection needs a thread: one is asked for, and only one.
  ASSERT_TRUE(watch.ClaimWaiterStart());
  EXPECT_FALSE(watch.ClaimWaiterStart());
  EXPECT_EQ(TakenWhenAsked(watch, parked, true), &parked.entry);
  EXPECT_EQ(watch.Count(), 0u);
  EXPECT_EQ(handed.Count(), 0u);
  // Parked again, the same socket is taken again.
  char c;
  ASSERT_EQ(::read(parked.ours.get(), &c, 1), 1);
  ASSERT_TRUE(watch.Park(&parked.entry));
  EXPECT_EQ(TakenWhenAsked(watch, parked, false), &parked.entry);
}

TEST(IdleWatch, WithoutAWaitingThreadTheWatchHandsTheConnectionOver) {
  Parked silent, asking;
  Handed handed;
  IdleWatch watch(60000, [&](IdleWatch::Entry* e) { handed.Add(e); });
  ASSERT_TRUE(watch.Park(&silent.entry));
  ASSERT_TRUE(watch.Park(&asking.entry));
  ASSERT_TRUE(asking.Ask());
  ASSERT_TRUE(handed.WaitFor(1));
  EXPECT_EQ(handed.entries[0], &asking.entry);
  EXPECT_EQ(watch.Count(), 1u);  // the silent one still waits
}

TEST(IdleWatch, ASilentConnectionIsEndedAfterTheTimeOutAndHandedOver) {
  Parked parked;
  Handed handed;
  IdleWatch watch(50, [&](IdleWatch::Entry* e) { handed.Add(e); });
  ASSERT_TRUE(watch.Park(&parked.entry));
  ASSERT_TRUE(handed.WaitFor(1));
  EXPECT_EQ(handed.entries[0], &parked.entry);
  char c;
  EXPECT_EQ(::read(parked.ours.get(), &c, 1), 0);  // its reader sees the end
  EXPECT_EQ(watch.Count(), 0u);
}

TEST(IdleWatch, StopEndsEveryWaitAndRefusesFurtherConnections) {
  std::mutex mu;
  std::vector<IdleWatch::Entry*> taken;
  Parked parked;
  Handed handed;
  IdleWatch watch(60000, [&](IdleWatch::Entry* e) { handed.Add(e); });
  ASSERT_TRUE(watch.Park(&parked.entry));
  // Two serving threads wait; whoever gets the ended connection serves it (it sees
  // the end) and asks again; every one leaves once stopped.
  std::vector<std::thread> servers;
  for (int i = 0; i < 2; ++i) {
    servers.emplace_back([&] {
      while (IdleWatch::Entry* e = watch.Next(false)) {
        std::lock_guard<std::mutex> g(mu);
        taken.push_back(e);
      }
    });
  }
  const bool waiting = WaitUntil([&] { return watch.Waiters() >= 1; });
  watch.Stop();
  for (auto& t : servers) t.join();
  ASSERT_TRUE(waiting);
  // The parked connection was handed to exactly one of them or to the watch thread.
  EXPECT_EQ(taken.size() + handed.Count(), 1u);
  EXPECT_EQ(watch.Count(), 0u);
  EXPECT_FALSE(watch.Park(&parked.entry));
  EXPECT_EQ(watch.Next(false), nullptr);
}

}  // namespace
}  // namespace mw
