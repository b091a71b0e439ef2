// Measures CGI runs per second through TidCGIRunner, without sockets: a tiny shell
// script is run N times on each of T threads, and the environment builder alone is
// timed for comparison. Prints one line per measurement.
// Usage: gateway_cgi [runs per thread] [threads]
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gateways/cgi_environment.h"
#include "gateways/cgi_runner.h"

// Runs the script `runs` times on each of `threads` threads through one shared runner, then times
// the environment builder alone; the exit status is 0 only if every run returned the expected
// body.
int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 500;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 2;
  // mkdtemp overwrites the XXXXXX in place, so `folder` then holds the real directory name that
  // the cleanup at the end removes; if it fails, the program exits with 1 before writing anything.
  char folder[] = "/tmp/mw-gateway-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string root = std::string(folder) + "/";
  const std::string script = root + "hello.cgi";
  // The script prints one header line, then the blank line (CR LF CR LF), then the body "hello"
  // that every run is checked against.
  std::ofstream(script) << "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nhello'\n";
  // The execute bits are needed for the runner to start the script through its #!/bin/sh line.
  chmod(script.c_str(), 0755);

  mw::TidCGIRunner runner;
  runner.TimeOut = 60000;
  std::atomic<int> failures{0};
  // All threads share `runner`, and each worker builds its own context; `failures` is atomic
  // because several threads may increment it at once.
  auto worker = [&] {
    mw::TIdContext context;
    context.LocalIP = "127.0.0.1";
    context.LocalPort = 80;
    for (int i = 0; i < runs; ++i) {
      mw::TIdHTTPRequestInfo request;
      request.Command = "GET";
      request.Version = "HTTP/1.1";
      request.Document = "/hello.cgi";
      request.RemoteIP = "127.0.0.1";
      request.UnparsedParams = "a=1";
      mw::TIdHTTPResponseInfo response(&context);
      runner.Execute(script, context, request, response, root, ".cgi", "", false);
      if (response.ContentText != "hello") ++failures;
    }
  };
  // The clock starts before the threads are created, so thread start-up and join are part of the
  // measured time.
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Example: 500 runs on 2 threads is 1000 runs; if they take 2.0 s, the line reports 500 runs/s.
  std::printf("cgi runs: %d in %.2f s on %d threads = %.0f runs/s (%d failed)\n", runs * threads,
              seconds, threads, runs * threads / seconds, failures.load());

  mw::TIdHTTPRequestInfo request;
  request.Document = "/hello.cgi";
  // Thirty extra headers give the builder more to copy than a bare request would.
  for (int i = 0; i < 30; ++i) request.RawHeaders.Add("X-Header-" + std::to_string(i), "value");
  mw::CgiEnvironmentInput input;
  input.document_root = root;
  input.extension = ".cgi";
  const int builds = 100000;
  start = std::chrono::steady_clock::now();
  size_t total = 0;
  // Adding up the sizes keeps each result in use, and dividing the total by `builds` later gives
  // the average number of entries per build.
  for (int i = 0; i < builds; ++i) total += mw::BuildCgiEnvironment(request, input).size();
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("environment builds: %.2f us each (%zu entries)\n", seconds * 1e6 / builds,
              total / builds);

  unlink(script.c_str());
  rmdir(folder);
  return failures.load() == 0 ? 0 : 1;
}
