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
  // The callback is checked before it is called. Outside a live server, or without the callback,
  // the listeners count as stopped.
  const bool active = ctx_.live && ctx_.httplistenersactive && ctx_.httplistenersactive();
  const TDateTime starttime = st_.settings.getstarttime();
  const TDateTime now = Now();
  // Start time 0 means the server is not started. The difference is in days, as the ×24 below
  // shows.
  const std::string uptime = starttime != 0 ? FormatDuration(now - starttime) : "Stopped";

  j["server"] = ctx_.live ? "running" : "not running";
  if (ctx_.live) {
    j["pid"] = static_cast<int64_t>(ctx_.server_pid);
    j["listeners"] = active ? "Running" : "Stopped";
    j["uptime"] = uptime;
    Json ports = Json::object();
    // Without the port callback, "ports" stays an empty object.
    if (ctx_.httplistenerport) {
      ports["http"] = ctx_.httplistenerport(false);
      ports["https"] = ctx_.httplistenerport(true);
    }
    j["ports"] = std::move(ports);
    std::string line = "Server: running (process " + std::to_string(ctx_.server_pid) +
                       "), listeners " + (active ? "Running" : "Stopped");
    if (active && ctx_.httplistenerport) {
      const int http = ctx_.httplistenerport(false), https = ctx_.httplistenerport(true);
      // A port of 0 is left out of the line.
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
  // Days become hours: an up-time of 1.5 days gives 36 hours.
  const double hours = starttime != 0 ? (now - starttime) * 24.0 : 0;
  // Over 36 hours, 7.2e9 bytes gives 200000000 per hour. Zero hours, or a result that is not
  // finite or does not fit in int64 (about 9.22e18), gives 0.
  auto per_hour = [hours](double bytes) -> int64_t {
    if (hours <= 0) return 0;
    const double v = bytes / hours;
    return std::isfinite(v) && v < 9.2e18 ? static_cast<int64_t>(v) : 0;
  };
  const std::string reset = s.reset != 0 ? DateTimeText(s.reset) : "-";
  const double online = st_.stats.onlinepercent();
  // Both byte counters are bytes sent to clients: "read" counts the file bytes that
  // downloads read and sent, "written" the generated pages of the tag language.
  Json js = Json::object();
  // With no reset time recorded, "reset" is JSON null rather than "-".
  js["reset"] = s.reset != 0 ? Json(reset) : Json();
  js["runconnections"] = s.runconnections;
  js["connections"] = s.connections;
  js["runsessions"] = static_cast<int64_t>(s.runsessions);
  js["sessions"] = static_cast<int64_t>(s.sessions);
  js["rundocuments"] = s.rundocuments;
  js["documents"] = s.documents;
  js["runbytesread"] = s.runbytesread;
  js["bytesread"] = s.bytesread;
  js["bytesreadperhour"] = per_hour(static_cast<double>(s.runbytesread));
  js["runbyteswritten"] = s.runbyteswritten;
  js["byteswritten"] = s.byteswritten;
  js["byteswrittenperhour"] = per_hour(static_cast<double>(s.runbyteswritten));
  js["onlinepercent"] = online;
  j["statistics"] = std::move(js);
  Out("Statistics since " + reset + ":");
  // The "Average sent" row adds both run counters before dividing by the hours.
  r_.out += Table(
      {{"", "since start", "total"},
       {"Connections", std::to_string(s.runconnections), std::to_string(s.connections)},
       {"Sessions", std::to_string(s.runsessions), std::to_string(s.sessions)},
       {"Documents", std::to_string(s.rundocuments), std::to_string(s.documents)},
       {"Sent from files (read)", FormatByteSize(s.runbytesread), FormatByteSize(s.bytesread)},
       {"Sent as pages (written)", FormatByteSize(s.runbyteswritten),
        FormatByteSize(s.byteswritten)},
       {"Average sent",
        FormatByteSize(per_hour(static_cast<double>(s.runbytesread) +
                                static_cast<double>(s.runbyteswritten))) +
            "/h",
        ""},
       {"Online", FormatFixed(online, 1) + "%", ""}});

  // Active users, transfers and monitored files: the window's lists as text, their
  // records with figures as numbers in JSON. Clients are listed up to
  // kStatusClientLimit, followed by how many more there are.
  auto listing = [&](const char* title, const StringList& lines, const std::string& none,
                     size_t total) {
    // A total of 0 prints the "none" text and no table. For clients, total can exceed the listed
    // lines, and the difference is reported after the table.
    if (total == 0) {
      Out(std::string(title) + ": " + none);
      return;
    }
    Out(std::string(title) + ": " + std::to_string(total));
    std::vector<StringList> rows;
    rows.reserve(lines.size());
    for (const std::string& line : lines) rows.push_back(DisplayFields(line));
    r_.out += Table(rows, "  ");
    if (total > lines.size())
      Out("... and " + std::to_string(total - lines.size()) + " more not listed");
  };
  StringList users, transfers, monitored;
  Json clients = Json::array(), moving = Json::array(), files = Json::array();
  size_t client_count = 0;
  // Clients and transfers are read only from a live server. Monitored files are read in both
  // cases.
  if (ctx_.live) {
    // At most kStatusClientLimit users come back, and client_count receives the full number. Time
    // online is (last − start) × 1440 minutes, so 0.01 day is 14.4 minutes, and last = 0 gives
    // null.
    const std::vector<THttpUserData> listed =
        st_.members.activeusers(kStatusClientLimit, client_count);
    users.reserve(listed.size());
    for (const THttpUserData& u : listed) {
      users.push_back(ActiveUserLine(u));
      clients.push_back({{"session", u.sessionid},
                         {"address", u.addr},
                         {"document", u.document},
                         {"user", u.user},
                         {"timeonline", u.last != 0 ? Json((u.last - u.start) * 1440.0) : Json()},
                         {"lastrequest", DateJson(u.last)}});
    }
    st_.transfers.describetransfers(transfers);
    for (const Tftptransferdata& t : st_.transfers.items()) {
      // A rangelast of 0 or more marks a range transfer. Its speed counts only bytes since
      // rangefirst: with rangefirst 1000 and pos 5000, that is 4000 bytes.
      const bool range = t.rangelast >= 0;
      moving.push_back({{"user", t.username},
                        {"file", t.filename},
                        {"position", t.pos},
                        {"size", t.size},
                        {"speed", TransferSpeed(range ? t.pos - t.rangefirst : t.pos, t.elapsed)},
                        {"rangefirst", range ? Json(t.rangefirst) : Json()},
                        {"rangelast", range ? Json(t.rangelast) : Json()}});
    }
  }
  st_.monitored.describemonitored(monitored);
  for (const TSpecialfiledata& m : st_.monitored.items()) files.push_back(MonitoredFileJson(m));
  j["clientcount"] = static_cast<int64_t>(client_count);
  // Outside a live server both figures are 0, so this is 0.
  j["clientsnotlisted"] = static_cast<int64_t>(client_count - users.size());
  j["clients"] = std::move(clients);
  j["transfers"] = std::move(moving);
  j["monitored"] = std::move(files);
  listing("Clients", users, "No clients", client_count);
  listing("Transfers", transfers, "none", transfers.size());
  listing("Monitored files", monitored, "none", monitored.size());
  j["countall"] = st_.monitored.getcountall();
}

// ---------------------------------------------------------------------------------
// start, stop, shutdown

void Run::Listeners(const std::string& verb) {
  // The verb names the usage text, as in "marrowick stop".
  const std::string usage = "marrowick " + verb;
  if (!Allow({}, usage) || !Count(1, 1, usage)) return;
  if (!ctx_.live) {
    Refuse(NoServerText());
    return;
  }
  // Only the reply's after-action is set here. The control connection sends SIGTERM once the reply
  // is written.
  if (verb == "shutdown") {
    Out("Server process " + std::to_string(ctx_.server_pid) + " is shutting down.");
    r_.after = AfterReply::kShutdown;
    return;
  }
  std::vector<std::string> reasons;
  if (verb == "start") {
    // Without a start callback, reasons stays empty and the outcome depends only on the listener
    // state read below.
    if (ctx_.starthttpserver) reasons = ctx_.starthttpserver();
  } else if (ctx_.stophttpserver) {
    ctx_.stophttpserver();
  }
  // Read after the start or stop call, so it reflects that call's result.
  const bool active = ctx_.httplistenersactive && ctx_.httplistenersactive();
  r_.json["listeners"] = active ? "Running" : "Stopped";
  if (verb == "start") {
    // The log lines of a listener that did not start say why, here too.
    r_.json["reasons"] = reasons;
    if (!reasons.empty()) {
      // With reasons given, the wording depends on whether some other listener still runs.
      Refuse(active ? "A listener did not start:" : "The listeners did not start:");
      for (const std::string& reason : reasons) Err(reason);
    } else if (!active) {
      Refuse(
          "No listener is enabled: turn one on with 'marrowick settings set certhttp=1' "
          "(or certhttps=1 with certificate files).");
    }
    // A start that left listeners running goes on to print the ports even after a refusal. Stop
    // always does.
    if (!active) return;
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
