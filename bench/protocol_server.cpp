// A tiny listener for load measurements: answers every GET with a short text page,
// optionally with sessions on (each request without a cookie starts one, as load
// tools and crawlers cause). Prints its port, then serves until SIGINT/SIGTERM.
// Usage: protocol_server [port] [sessions 0|1]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "protocol/server.h"

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread inherits the mask

  mw::TIdHTTPServer server;
  server.DefaultPort = argc > 1 ? std::atoi(argv[1]) : 0;
  server.ServerSoftware = "Marrowick (MWK1)";
  bool sessions = argc > 2 && std::atoi(argv[2]) != 0;
  server.SessionState = sessions;
  server.AutoStartSession = sessions;
  server.SessionTimeOut = 600000;
  server.OnCommandGet = [](mw::TIdContext&, mw::TIdHTTPRequestInfo& req, mw::TIdHTTPResponseInfo& resp) {
    resp.ContentType = "text/html";
    resp.ContentText = "<html><body>Hello " + req.Document + "</body></html>";
  };
  server.SetActive(true);
  std::printf("%d\n", server.BoundPort());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  std::size_t live = server.SessionList() ? server.SessionList()->Count() : 0;
  server.SetActive(false);
  std::fprintf(stderr, "sessions alive at stop: %zu\n", live);
  return 0;
}
