// Tests of the control socket: request and reply lines, garbage and oversized
// requests, owner-only socket file, stale socket replacement, long folder paths, and
// commands from several clients at once.
#include "server/control.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "accounts/httpdata.h"
#include "common/temp_dir.h"

namespace mw {
namespace {

using testing::TempDir;

// The arguments hold a quote, a newline, a backslash and non-ASCII bytes, so the round trip checks
// that ControlRequestLine encodes them without a raw newline and ParseControlRequest gives back
// the same list.
TEST(ControlLinesTest, RequestAndReplyRoundTrip) {
  const StringList args{"member", "add", "b\"o\nb", "p\\w", "/h\xc3\xa5/"};
  const std::string line = ControlRequestLine(args);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line, whatever the arguments hold
  StringList back;
  std::string error;
  ASSERT_TRUE(ParseControlRequest(line, back, error)) << error;
  EXPECT_EQ(back, args);

  CommandResult r;
  r.exit_code = 1;
  r.out = "a\n";
  r.err = "Invalid server port setting!\n";
  // The reply is built only after FinishResult has run with the command name; with exit code 1 the
  // reply's JSON carries that name under "command" and false under "ok", and err comes back
  // unchanged.
  FinishResult(r, "settings set", true);
  ControlReply reply;
  ASSERT_TRUE(ParseControlReply(ControlReplyLine(r), reply, error)) << error;
  EXPECT_EQ(reply.exit_code, 1);
  EXPECT_EQ(reply.err, r.err);
  EXPECT_EQ(reply.json.at("command").get<std::string>(), "settings set");
  EXPECT_FALSE(reply.json.at("ok").get<bool>());
}

TEST(ControlLinesTest, GarbageRequestsGetAUsageError) {
  // Each case is wrong in its own way: not JSON, JSON without argv, argv as a string, argv holding
  // numbers, a bare array, and raw bytes that are not JSON. Every one must still produce a reply
  // that parses and carries kExitUsage.
  const char* cases[] = {"garbage\n",          "{}\n",          "{\"argv\":\"status\"}\n",
                         "{\"argv\":[1,2]}\n", "[\"status\"]\n", "\x01\x02\xff\n"};
  OpsContext context;
  context.data_folder = "/nonexistent/";
  for (const char* c : cases) {
    // Starting from kRestart proves that HandleControlRequest sets kNothing for a bad request
    // instead of leaving the value as it was.
    AfterReply after = AfterReply::kRestart;
    const std::string reply_line = HandleControlRequest(c, context, after);
    ControlReply reply;
    std::string error;
    ASSERT_TRUE(ParseControlReply(reply_line, reply, error)) << c;
    EXPECT_EQ(reply.exit_code, kExitUsage) << c;
    EXPECT_NE(reply.err.find("bad request"), std::string::npos) << c;
    EXPECT_EQ(after, AfterReply::kNothing) << c;
  }
}

// A raw exchange with the socket: sends `bytes`, returns what comes back.
std::string RawExchange(const std::string& socket_path, const std::string& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path has a fixed size; copying at most its size minus one keeps a terminating zero from
  // the zeroed struct, so a longer path is cut short instead of overflowing.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a peer that has already closed into a failed send instead of a SIGPIPE
    // that would end the test process.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // The write side has been shut above, so the server sees end of input and answers even an empty
  // or unterminated request; the answer is read until the server closes.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Each test gets its own temporary folder, and TearDown stops the socket so a failed assertion
// cannot leave it serving into the next test.
class ControlSocketTest : public ::testing::Test {
 protected:
  TempDir dir;
  void TearDown() override { StopControlSocket(); }
  std::string SocketPath() const { return dir.path() + kControlSocketName; }
};

TEST_F(ControlSocketTest, ServesCommandsAndSurvivesGarbage) {
  // A socket file left by a killed process: bound, then its process gone.
  {
    // Binding creates the socket file, and closing without listening leaves a file that nothing
    // accepts on.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, SocketPath().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ControlReply reply;
  std::string error;
  // With only that stale file present, the client reports kNoServer rather than a failure.
  EXPECT_EQ(SendControlCommand(dir.path(), {"status"}, reply, error), ControlConnect::kNoServer);

  // Start has to replace the stale socket file; a regular file in its place is refused, as
  // AFileInTheSocketsPlaceIsLeftAlone shows.
  ASSERT_TRUE(StartControlSocket(dir.path()));
  struct stat st {};
  ASSERT_EQ(::lstat(SocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Mode 0600 means only the owner may connect, since connecting to a Unix socket needs write
  // permission on its file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(SendControlCommand(dir.path(), {"monitor", "list"}, reply, error),
            ControlConnect::kAnswered)
      << error;
  EXPECT_EQ(reply.exit_code, 0);
  EXPECT_TRUE(reply.json.at("live").get<bool>());

  // Garbage, an oversized line and a silent client each get an error answer...
  for (const std::string& bytes :
       {std::string("garbage\n"), std::string(kMaxControlRequest + 10, 'x'), std::string()}) {
    // The oversized request is kMaxControlRequest + 10 bytes with no newline, and the empty string
    // sends nothing before the half-close.
    const std::string answer = RawExchange(SocketPath(), bytes);
    ControlReply r;
    ASSERT_TRUE(ParseControlReply(answer, r, error)) << answer;
    EXPECT_EQ(r.exit_code, kExitUsage);
  }
  // ...and the server keeps serving.
  ASSERT_EQ(SendControlCommand(dir.path(), {"member", "bogus"}, reply, error),
            ControlConnect::kAnswered);
  // An unknown subcommand gets through to command handling and is answered kExitUsage, which shows
  // the server still works after the bad clients.
  EXPECT_EQ(reply.exit_code, kExitUsage);

  StopControlSocket();
  // Stopping removes the socket file, so a later client again gets kNoServer.
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
  EXPECT_EQ(SendControlCommand(dir.path(), {"status"}, reply, error), ControlConnect::kNoServer);
}

TEST_F(ControlSocketTest, CommandsFromManyClientsAreAllCarriedOut) {
  ASSERT_TRUE(StartControlSocket(dir.path()));
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> threads;
  // One counter per thread, so the threads write separate elements and need no lock.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ControlReply reply;
        std::string error;
        // Names are ctl-T-I, so the 4 × 10 adds use 40 distinct users.
        const std::string user = "ctl-" + std::to_string(t) + "-" + std::to_string(i);
        if (SendControlCommand(dir.path(), {"member", "add", user, "pw", "/h/"}, reply, error) !=
                ControlConnect::kAnswered ||
            reply.exit_code != 0) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0);
  int found = 0;
  // rfind at position 0 is a prefix test; all 40 "ctl-" members must be present, so no concurrent
  // add was lost.
  for (const THttpMemberData& m : httpdata().members()) found += m.user.rfind("ctl-", 0) == 0;
  EXPECT_EQ(found, kThreads * kEach);
}

TEST_F(ControlSocketTest, ClientsBeyondTheServedNumberWaitTheirTurn) {
  // Every slot is taken by a client that has connected but not yet sent its request;
  // a command sent meanwhile is not refused as "busy": it waits in the backlog and is
  // carried out once the others have their answers.
  ASSERT_TRUE(StartControlSocket(dir.path()));
  std::vector<int> holders;
  // kMaxControlClients connections that connect but send nothing fill every serving slot.
  for (int i = 0; i < kMaxControlClients; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, SocketPath().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    holders.push_back(fd);
  }
  ControlConnect outcome = ControlConnect::kFailed;
  ControlReply reply;
  // The late command runs in its own thread because it blocks until a slot frees up.
  std::thread late([&] {
    std::string error;
    outcome = SendControlCommand(dir.path(), {"member", "add", "late", "pw", "/h/"}, reply, error);
  });
  // The holders send and read to close one at a time, and each finished holder frees a slot.
  for (int fd : holders) {
    const std::string request = ControlRequestLine({"monitor", "list"});
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
    ::close(fd);
    ControlReply r;
    std::string error;
    ASSERT_TRUE(ParseControlReply(answer, r, error)) << answer;
    EXPECT_EQ(r.exit_code, 0);
  }
  // The join comes only after every holder has its answer, so kAnswered with exit code 0 shows the
  // late command was queued and not refused.
  late.join();
  ASSERT_EQ(outcome, ControlConnect::kAnswered);
  EXPECT_EQ(reply.exit_code, 0) << reply.err;
}

TEST_F(ControlSocketTest, LongDataFolderPathsWork) {
  std::string deep = dir.path();
  while (deep.size() < 200) deep += "a-rather-long-folder-name/";
  std::filesystem::create_directories(deep);
  ASSERT_TRUE(StartControlSocket(deep));
  ControlReply reply;
  std::string error;
  ASSERT_EQ(SendControlCommand(deep, {"monitor", "list"}, reply, error), ControlConnect::kAnswered)
      << error;
  EXPECT_EQ(reply.exit_code, 0);
}

TEST_F(ControlSocketTest, AFileInTheSocketsPlaceIsLeftAlone) {
  dir.write(kControlSocketName, "not a socket");
  // A regular file where the socket belongs makes the start fail, and its unchanged content shows
  // that only socket files get replaced.
  EXPECT_FALSE(StartControlSocket(dir.path()));
  EXPECT_EQ(dir.read(kControlSocketName), "not a socket");
}

}  // namespace
}  // namespace mw
