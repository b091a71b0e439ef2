// A helper for the flood tests: sends COUNT cookie-less requests to a server on the
// loopback address, one per connection, from THREADS threads at once, and reads each
// answer to its end. Each thread connects from an address of its own (127.0.0.10 on),
// so that the many short connections do not run out of local ports.
//   request_flood PORT COUNT THREADS PATH
// Prints "answered N failed M" and exits 0 when every request was answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

bool OneRequest(int port, int thread, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 10 + static_cast<uint32_t>(thread));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    ::close(fd);
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  size_t got = 0;
  char buf[16384];
  while (ok) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return ok && got > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: request_flood PORT COUNT THREADS PATH\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const long count = std::atol(argv[2]);
  const int threads = std::max(1, std::atoi(argv[3]));
  const std::string request = std::string("GET ") + argv[4] + " HTTP/1.0\r\nHost: flood\r\n\r\n";
  std::atomic<long> next{0}, answered{0}, failed{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      while (next.fetch_add(1) < count) (OneRequest(port, t, request) ? answered : failed)++;
    });
  }
  for (std::thread& t : pool) t.join();
  std::printf("answered %ld failed %ld\n", answered.load(), failed.load());
  return failed.load() == 0 ? 0 : 1;
}
