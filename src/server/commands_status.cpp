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
  Json& j = r_.json;
  const bool active = ctx_.live && ctx_.httplistenersactive && ctx_.httplistenersactive();
  const TDateTime starttime = st_.settings.getstarttime();
  const TDateTime now = Now();
  const std::string uptime = starttime != 0 ? FormatDuration(now - starttime) : "Stopped";

  j["server"] = ctx_.live ? "running" : "not running";
  if (ctx_.live) {
    j["pid"] = static_cast<int64_t>(ctx_.server_pid);
    j["listeners"] = active ? "Running" : "Stopped";
    j["uptime"] = uptime;
    Json ports = Json::object();
    if (ctx_.httplistenerport) {
      ports["http"] = ctx_.httplistenerport(false);
      ports["https"] = ctx_.httplistenerport(true);
    }
    j["ports"] = std::move(ports);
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
  Json js = Json::object();
  js["reset"] = reset;
  js["runconnections"] = s.runconnections;
  js["connections"] = s.connections;
  js["runsessions"] = static_cast<int64_t>(s.runsessions);
  js["sessions"] = static_cast<int64_t>(s.sessions);
  js["rundocuments"] = s.rundocuments;
  js["documents"] = s.documents;
  js["runbyteswritten"] = s.runbyteswritten;
  js["byteswritten"] = s.byteswritten;
  js["byteswrittenperhour"] = per_hour;
  js["onlinepercent"] = online;
  j["statistics"] = std::move(js);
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
    Json arr = Json::array();
    std::vector<StringList> rows;
    for (const std::string& line : lines) {
      StringList f = DisplayFields(line);
      Json item = Json::object();
      size_t i = 0;
      for (const char* c : columns) {
        item[c] = i < f.size() ? f[i] : std::string();
        ++i;
      }
      arr.push_back(std::move(item));
      rows.push_back(std::move(f));
    }
    j[key] = std::move(arr);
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
  j["countall"] = st_.monitored.getcountall();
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
  r_.json["listeners"] = active ? "Running" : "Stopped";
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
