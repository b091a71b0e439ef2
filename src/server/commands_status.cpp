// The commands status, start, stop and shutdown: the figures, clients, transfers and
// monitored files of the status, and the listeners of the running server.
#include <cmath>

#include "accounts/httpdata.h"
#include "server/commands_run.h"
#include "server/filestream.h"
#include "stats/specialfiles.h"
#include "stats/stats.h"
#include "support/datetime.h"

namespace mw::ops {

// ---------------------------------------------------------------------------------
// status

void Run::Status() {
  if (!Allow({}, kUsageStatus) || !Count(1, 1, kUsageStatus)) return;
  JsonValue& j = r_.json;
  const bool active = ctx_.live && ctx_.httplistenersactive && ctx_.httplistenersactive();
  const TDateTime starttime = st_.settings.getstarttime();
  const TDateTime now = Now();
  const std::string uptime = starttime != 0 ? FormatDuration(now - starttime) : "Stopped";

  j.Set("server", ctx_.live ? "running" : "not running");
  if (ctx_.live) {
    j.Set("pid", static_cast<int64_t>(ctx_.server_pid));
    j.Set("listeners", active ? "Running" : "Stopped");
    j.Set("uptime", uptime);
    JsonValue ports = JsonValue::Object();
    if (ctx_.httplistenerport) {
      ports.Set("http", ctx_.httplistenerport(false));
      ports.Set("https", ctx_.httplistenerport(true));
    }
    j.Set("ports", std::move(ports));
    std::string line = "Server: running (process " + std::to_string(ctx_.server_pid) +
                       "), listeners " + (active ? "Running" : "Stopped");
    if (active && ctx_.httplistenerport) {
      const int http = ctx_.httplistenerport(false), https = ctx_.httplistenerport(true);
      if (http) line += ", HTTP port " + std::to_string(http);
      if (https) line += ", HTTPS port " + std::to_string(https);
    }
    Out(line);
    Out("Up-time: " + uptime);
  } else {
    Out("Server: not running on " + ctx_.data_folder + " (figures from its files)");
  }

  // The statistics figures of the window.
  const TServerStatsValues s = st_.stats.snapshot();
  const double hours = starttime != 0 ? (now - starttime) * 24.0 : 0;
  int64_t per_hour = 0;
  if (hours > 0) {
    const double v = static_cast<double>(s.runbyteswritten) / hours;
    if (std::isfinite(v) && v < 9.2e18) per_hour = static_cast<int64_t>(v);
  }
  const std::string reset = s.reset != 0 ? DateTimeText(s.reset) : "-";
  const double online = st_.stats.onlinepercent();
  JsonValue js = JsonValue::Object();
  js.Set("reset", reset);
  js.Set("runconnections", s.runconnections);
  js.Set("connections", s.connections);
  js.Set("runsessions", static_cast<int64_t>(s.runsessions));
  js.Set("sessions", static_cast<int64_t>(s.sessions));
  js.Set("rundocuments", s.rundocuments);
  js.Set("documents", s.documents);
  js.Set("runbyteswritten", s.runbyteswritten);
  js.Set("byteswritten", s.byteswritten);
  js.Set("byteswrittenperhour", per_hour);
  js.Set("onlinepercent", online);
  j.Set("statistics", std::move(js));
  Out("Statistics since " + reset + ":");
  r_.out +=
      Table({{"", "since start", "total"},
             {"Connections", std::to_string(s.runconnections), std::to_string(s.connections)},
             {"Sessions", std::to_string(s.runsessions), std::to_string(s.sessions)},
             {"Documents", std::to_string(s.rundocuments), std::to_string(s.documents)},
             {"Bytes written", FormatByteSize(s.runbyteswritten), FormatByteSize(s.byteswritten)},
             {"Average", FormatByteSize(per_hour) + "/h", ""},
             {"Online", FormatFixed(online, 1) + "%", ""}});

  // Active users, transfers and monitored files, as the window lists them.
  auto listing = [&](const char* key, const char* title, const StringList& lines,
                     std::initializer_list<const char*> columns, const std::string& none) {
    JsonValue arr = JsonValue::Array();
    std::vector<StringList> rows;
    for (const std::string& line : lines) {
      StringList f = DisplayFields(line);
      JsonValue item = JsonValue::Object();
      size_t i = 0;
      for (const char* c : columns) {
        item.Set(c, i < f.size() ? f[i] : std::string());
        ++i;
      }
      arr.Push(std::move(item));
      rows.push_back(std::move(f));
    }
    j.Set(key, std::move(arr));
    if (lines.empty()) {
      Out(std::string(title) + ": " + none);
    } else {
      Out(std::string(title) + ": " + std::to_string(lines.size()));
      r_.out += Table(rows, "  ");
    }
  };
  StringList users, transfers, monitored;
  if (ctx_.live) {
    st_.members.describeactiveusers(users);
    st_.transfers.describetransfers(transfers);
  }
  st_.monitored.describemonitored(monitored);
  listing("clients", "Clients", users,
          {"session", "address", "document", "user", "timeonline", "lastrequest"}, "No clients");
  listing("transfers", "Transfers", transfers, {"user", "file", "position", "size", "speed"},
          "none");
  listing("monitored", "Monitored files", monitored,
          {"filename", "count", "lasttime", "lastip", "avgperday", "counttoday"}, "none");
  j.Set("countall", st_.monitored.getcountall());
}

// ---------------------------------------------------------------------------------
// start, stop, shutdown

void Run::Listeners(const std::string& verb) {
  const std::string usage = "marrowick " + verb;
  if (!Allow({}, usage) || !Count(1, 1, usage)) return;
  if (!ctx_.live) {
    Refuse(NoServerText());
    return;
  }
  if (verb == "shutdown") {
    Out("Server process " + std::to_string(ctx_.server_pid) + " is shutting down.");
    r_.after = AfterReply::kShutdown;
    return;
  }
  if (verb == "start") {
    if (ctx_.starthttpserver) ctx_.starthttpserver();
  } else if (ctx_.stophttpserver) {
    ctx_.stophttpserver();
  }
  const bool active = ctx_.httplistenersactive && ctx_.httplistenersactive();
  r_.json.Set("listeners", active ? "Running" : "Stopped");
  if (verb == "start" && !active) {
    Refuse("The listeners did not start; the server's log says why.");
    return;
  }
  std::string line = std::string("Listeners ") + (active ? "running" : "stopped");
  if (active && ctx_.httplistenerport) {
    const int http = ctx_.httplistenerport(false), https = ctx_.httplistenerport(true);
    if (http) line += ", HTTP port " + std::to_string(http);
    if (https) line += ", HTTPS port " + std::to_string(https);
  }
  Out(line + ".");
}

}  // namespace mw::ops
