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

namespace mw {
namespace {

constexpr auto kPatience = std::chrono::seconds(60);

// A connected pair of sockets: `ours` waits in the watch, `peer` plays the client.
struct SocketPair {
  SocketPair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ours = ScopedFd(sv[0]);
    peer = ScopedFd(sv[1]);
  }
  ScopedFd ours, peer;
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
    return cv.wait_for(lk, kPatience, [&] { return entries.size() >= n; });
  }
};

bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(IdleWatch, AWaitingThreadTakesTheConnectionWhoseRequestArrives) {
  Handed handed;
  IdleWatch watch(60000, [&](IdleWatch::Entry* e) { handed.Add(e); });
  SocketPair pair;
  IdleWatch::Entry entry;
  entry.fd = pair.ours.get();
  ASSERT_TRUE(watch.Park(&entry));
  EXPECT_EQ(watch.Count(), 1u);
  // The connection needs a thread: one is asked for, and only one.
  ASSERT_TRUE(watch.ClaimWaiterStart());
  EXPECT_FALSE(watch.ClaimWaiterStart());
  IdleWatch::Entry* got = nullptr;
  std::thread server([&] { got = watch.Next(true); });
  ASSERT_TRUE(WaitUntil([&] { return watch.Waiters() == 1; }));
  ASSERT_EQ(::write(pair.peer.get(), "G", 1), 1);
  server.join();
  EXPECT_EQ(got, &entry);
  EXPECT_EQ(watch.Count(), 0u);
  EXPECT_TRUE(handed.entries.empty());
  // Parked again, the same socket is taken again.
  char c;
  ASSERT_EQ(::read(pair.ours.get(), &c, 1), 1);
  ASSERT_TRUE(watch.Park(&entry));
  std::thread again([&] { got = watch.Next(false); });
  ASSERT_TRUE(WaitUntil([&] { return watch.Waiters() == 1; }));
  ASSERT_EQ(::write(pair.peer.get(), "G", 1), 1);
  again.join();
  EXPECT_EQ(got, &entry);
}

TEST(IdleWatch, WithoutAWaitingThreadTheWatchHandsTheConnectionOver) {
  // The sockets outlive the watch: the one still parked is ended when it stops.
  SocketPair a, b;
  IdleWatch::Entry ea, eb;
  ea.fd = a.ours.get();
  eb.fd = b.ours.get();
  Handed handed;
  IdleWatch watch(60000, [&](IdleWatch::Entry* e) { handed.Add(e); });
  ASSERT_TRUE(watch.Park(&ea));
  ASSERT_TRUE(watch.Park(&eb));
  ASSERT_EQ(::write(b.peer.get(), "G", 1), 1);
  ASSERT_TRUE(handed.WaitFor(1));
  EXPECT_EQ(handed.entries[0], &eb);
  EXPECT_EQ(watch.Count(), 1u);  // the silent one still waits
}

TEST(IdleWatch, ASilentConnectionIsEndedAfterTheTimeOutAndHandedOver) {
  Handed handed;
  IdleWatch watch(50, [&](IdleWatch::Entry* e) { handed.Add(e); });
  SocketPair pair;
  IdleWatch::Entry entry;
  entry.fd = pair.ours.get();
  ASSERT_TRUE(watch.Park(&entry));
  ASSERT_TRUE(handed.WaitFor(1));
  EXPECT_EQ(handed.entries[0], &entry);
  char c;
  EXPECT_EQ(::read(pair.ours.get(), &c, 1), 0);  // its reader sees the end
  EXPECT_EQ(watch.Count(), 0u);
}

TEST(IdleWatch, StopEndsEveryWaitAndRefusesFurtherConnections) {
  std::mutex mu;
  std::vector<IdleWatch::Entry*> taken;
  Handed handed;
  IdleWatch watch(60000, [&](IdleWatch::Entry* e) { handed.Add(e); });
  SocketPair pair;
  IdleWatch::Entry entry;
  entry.fd = pair.ours.get();
  ASSERT_TRUE(watch.Park(&entry));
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
  ASSERT_TRUE(WaitUntil([&] { return watch.Waiters() >= 1; }));
  watch.Stop();
  for (auto& t : servers) t.join();
  // The parked connection was handed to exactly one of them or to the watch thread.
  EXPECT_EQ(taken.size() + handed.entries.size(), 1u);
  EXPECT_EQ(watch.Count(), 0u);
  EXPECT_FALSE(watch.Park(&entry));
  EXPECT_EQ(watch.Next(false), nullptr);
}

}  // namespace
}  // namespace mw
