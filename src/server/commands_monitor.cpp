// The monitor commands: the monitored files and their download counters.
#include "server/commands_run.h"
#include "stats/specialfiles.h"
#include "support/datetime.h"
#include "support/files.h"

namespace mw::ops {

// ---------------------------------------------------------------------------------
// monitor

Json MonitoredFileJson(const TSpecialfiledata& file) {
  // DateJson turns a time of 0 into null, and an empty last address is sent as null too, so a file
  // that was never downloaded has nulls rather than empty strings.
  return Json{{"filename", file.filename},
              {"count", file.count},
              {"lasttime", DateJson(file.lasttime)},
              {"lastip", file.lastip.empty() ? Json() : Json(file.lastip)},
              {"avgperday", file.avgperday},
              {"counttoday", file.counttoday},
              {"starttime", DateJson(file.starttime)}};
}

void Run::Monitor() {
  if (w_.pos.size() < 2) {
    Usage("missing arguments for monitor", kUsageMonitor);
    return;
  }
  const std::string verb = w_.pos[1];
  name_ = "monitor " + verb;
  TSpecialFile& m = st_.monitored;
  // No monitor verb takes an option, so one Allow check covers them all before the verb is
  // examined.
  if (!Allow({}, kUsageMonitor)) return;
  if (verb == "list") {
    if (!Count(2, 2, kUsageMonitor)) return;
    StringList lines;
    m.describemonitored(lines);
    const std::vector<TSpecialfiledata> items = m.items();
    Json arr = Json::array();
    std::vector<StringList> rows{
        {"file", "count", "last download", "last address", "per day", "today", "since"}};
    // Each display line is split into fields and cut or padded to exactly six by resize. The start
    // time from items[i] is then appended as the seventh field, shown as "-" when it is 0 or when
    // items is shorter than lines.
    for (size_t i = 0; i < lines.size(); ++i) {
      StringList f = DisplayFields(lines[i]);
      f.resize(6);
      f.push_back(i < items.size() && items[i].starttime != 0 ? DateTimeText(items[i].starttime)
                                                              : "-");
      rows.push_back(std::move(f));
    }
    // The JSON entries come from items and not from the display lines, so their count follows
    // items.
    for (const TSpecialfiledata& item : items) arr.push_back(MonitoredFileJson(item));
    r_.json["files"] = std::move(arr);
    r_.json["countall"] = m.getcountall();
    if (lines.empty()) {
      Out("No monitored files.");
    } else {
      r_.out += Table(rows, "");
    }
    // The countall state is printed after both the table and the empty note.
    Out(std::string("Count all downloads (no same-address filter): ") +
        (m.getcountall() ? "on" : "off"));
    return;
  }
  if (verb == "countall") {
    if (!Count(3, 3, kUsageMonitor)) return;
    bool on = false;
    if (!ParseBoolWord(w_.pos[2], on)) {
      Usage("countall takes on or off", kUsageMonitor);
      return;
    }
    m.setcountall(on);
    Changed(kChangedMonitored);
    r_.json["countall"] = on;
    Out(std::string("Count all downloads (no same-address filter): ") + (on ? "on" : "off"));
    return;
  }
  if (verb != "add" && verb != "remove" && verb != "reset") {
    Usage("unknown monitor command " + verb, kUsageMonitor);
    return;
  }
  if (!Count(3, 3, kUsageMonitor)) return;
  // The list holds file names without folders.
  const std::string name = ExtractFileName(w_.pos[2]);
  if (name.empty()) {
    Usage("NAME is a file name such as setup.exe", kUsageMonitor);
    return;
  }
  // The file name goes into the JSON before the action, so it is reported even when the action is
  // refused.
  r_.json["filename"] = name;
  if (verb == "add") {
    // add, remove and reset each report success as a bool. Only success marks the store changed; a
    // failure sets the refused exit code, and its log line is the only message.
    if (m.addmonitored(name)) {
      Changed(kChangedMonitored);
      Log("- New file to monitor added (" + name + ")");
    } else {
      Log("- Failed to add new file to monitor (" + name + ")", true);
      Refuse("");
    }
  } else if (verb == "remove") {
    if (m.removemonitored(name)) {
      Changed(kChangedMonitored);
      Log("- File " + name + " removed from monitoring list");
    } else {
      Log("- Failed to remove file " + name + " form monitor list", true);
      Refuse("");
    }
  } else {
    if (m.resetmonitored(name)) {
      Changed(kChangedMonitored);
      Log("- Monitored file " + name + " reseted");
    } else {
      Log("- Failed to reset monitored file " + name + " data", true);
      Refuse("");
    }
  }
}

}  // namespace mw::ops
