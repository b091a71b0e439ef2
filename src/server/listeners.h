// The program's two listeners, IdHTTPServer1 (HTTP) and IdHTTPServer2 (HTTPS): their
// start and stop with every log line and side effect, and the handlers of their events.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "protocol/http_objects.h"

namespace mw {

class TIdHTTPServer;

// Starts whatever listener is enabled and not running (HTTPS first, then HTTP). A port
// override (>0) replaces httpport for this run only. Returns the log lines that say
// why an enabled listener did not start (empty when each one runs).
std::vector<std::string> starthttpserver();
// Stops whatever listener runs (HTTPS first).
void stophttpserver();
// True while at least one listener is active / while the plain listener is active.
bool httplistenersactive();
bool httplisteneractive();
// The sessions of both listeners that have started and not yet ended.
size_t httpsessioncount();
// The port a listener is bound to (0 when inactive).
int httplistenerport(bool https);
// The port override of this run (0: none), set by `serve --port`; it holds for every
// start of the run.
void sethttpportoverride(int port);

TIdHTTPServer& IdHTTPServer1();
TIdHTTPServer& IdHTTPServer2();

// The connect handler shared by both listeners: counts the connection, refuses a
// banned address (throws), sets the read time-out.
void IdHTTPServer1Connect(TIdContext& context);

}  // namespace mw
