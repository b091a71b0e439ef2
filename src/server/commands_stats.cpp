// The commands stats clear and ban: the server statistics and the ban list.
#include "server/commands_run.h"
#include "stats/stats.h"

namespace mw::ops {

// ---------------------------------------------------------------------------------
// stats clear

void Run::Stats() {
  // The command name gets the subcommand word only when there is one; with a single positional
  // word it stays as it was, and Count below reports what is missing.
  if (w_.pos.size() >= 2) name_ = "stats " + w_.pos[1];
  // Only --online is accepted as an option, and exactly two positional words are required, as in
  // "stats clear"; any other count stops here.
  if (!Allow({"--online"}, kUsageStats) || !Count(2, 2, kUsageStats)) return;
  if (w_.pos[1] != "clear") {
    Usage("unknown stats command " + w_.pos[1], kUsageStats);
    return;
  }
  const bool online = w_.Has("--online");
  // Tells the operator whether the online percentage is reset along with the counters; without
  // --online it is kept.
  Out(std::string("Reset Online % too? ") + (online ? "Yes" : "No (--online answers Yes)"));
  st_.stats.resetstats(online);
  // After the reset the online state is set from the listeners as they are now. It is false
  // outside a live server or when no callback is set, and the short-circuit keeps an empty
  // callback from being called.
  st_.stats.setonline(ctx_.live && ctx_.httplistenersactive && ctx_.httplistenersactive());
  Changed(kChangedStats);
  Log("- Statistics Reset");
  r_.json["online"] = online;
}

namespace {

// ---------------------------------------------------------------------------------
// ban

// The pattern of a ban item: the text before its first "||".
std::string BanPattern(std::string_view item) { return std::string(BanPatternOf(item)); }

std::string BanNotes(std::string_view item) {
  const size_t bars = item.find("||");
  if (bars == std::string_view::npos) return std::string();
  std::string_view rest = item.substr(bars + 2);
  const size_t end = rest.find("||");
  return std::string(end == std::string_view::npos ? rest : rest.substr(0, end));
}

// Whether a pattern has the form the matcher understands: up to four dotted parts,
// each a number or a range "a-b".
bool BanPatternWellFormed(std::string_view pattern) {
  // Each dot-separated part must be 1 to 3 digits, or two such numbers joined by one dash.
  // "127.0.0-255" gives three good parts. An empty pattern, a trailing dot, "1-2-3" or five parts
  // all fail. Digits are counted, not valued, so "999" passes.
  size_t parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = pattern.find('.', start);
    std::string_view part =
        pattern.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    ++parts;
    const size_t dash = part.find('-');
    auto number = [](std::string_view t) {
      return !t.empty() && t.size() <= 3 &&
             std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (dash == std::string_view::npos
            ? !number(part)
            : !number(part.substr(0, dash)) || !number(part.substr(dash + 1))) {
      return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts <= 4;
}

}  // namespace

void Run::Ban() {
  // Checked before pos[1] is read, so a bare "ban" cannot index past the end.
  if (w_.pos.size() < 2) {
    Usage("missing arguments for ban", kUsageBan);
    return;
  }
  const std::string verb = w_.pos[1];
  name_ = "ban " + verb;
  // The ban commands accept no options.
  if (!Allow({}, kUsageBan)) return;
  if (verb == "list") {
    if (!Count(2, 2, kUsageBan)) return;
    // Items are stored joined by ';', as add and remove write them with JoinText.
    const StringList items = SplitText(st_.settings.getbanned());
    Json arr = Json::array();
    std::vector<StringList> rows;
    for (size_t i = 0; i < items.size(); ++i) {
      Json o = Json::object();
      o["pattern"] = BanPattern(items[i]);
      o["notes"] = BanNotes(items[i]);
      arr.push_back(std::move(o));
      rows.push_back({BanPattern(items[i]), BanNotes(items[i])});
    }
    r_.json["banned"] = std::move(arr);
    // The JSON still carries an empty "banned" array when the list is empty.
    if (items.empty()) {
      Out("No banned addresses.");
    } else {
      r_.out += Table(rows, "");
    }
    return;
  }
  if (verb == "add") {
    if (!Count(3, 4, kUsageBan)) return;
    const std::string& pattern = w_.pos[2];
    const std::string notes = w_.pos.size() > 3 ? w_.pos[3] : std::string();
    // ';' separates items and '|' separates fields, so neither may appear in a pattern, and
    // neither may a space.
    if (pattern.empty() || pattern.find_first_of(";| ") != std::string::npos ||
        HasControl(pattern)) {
      Usage("PATTERN is an address such as 192.168.1.10 or a range such as 127.0.0-255", kUsageBan);
      return;
    }
    // A single '|' is allowed in notes; only "||" would split the item's fields.
    if (notes.find(';') != std::string::npos || notes.find("||") != std::string::npos ||
        HasControl(notes)) {
      Usage("NOTES cannot hold \";\", \"||\" or control characters", kUsageBan);
      return;
    }
    settingsvalues values;
    // values.banned is read right after this call, so this call is what fills values here.
    OpenEditor(values);
    StringList items = SplitText(values.banned);
    items.push_back(pattern + "||" + notes + "||");
    values.banned = JoinText(items, ';');
    // A failed apply ends the command before any output or JSON is written.
    if (!ApplyEditor(values, false)) return;
    r_.json["pattern"] = pattern;
    r_.json["notes"] = notes;
    Out("Banned " + pattern + (notes.empty() ? "" : " (" + notes + ")") + ".");
    // The check runs only after saving, so a malformed pattern is kept on the list and only warned
    // about.
    if (!BanPatternWellFormed(pattern)) {
      Err("Note: " + pattern +
          " matches no address: each of the four parts must be a number "
          "or a range such as 0-255.");
    }
    return;
  }
  if (verb == "remove") {
    if (!Count(3, 3, kUsageBan)) return;
    const std::string& pattern = w_.pos[2];
    settingsvalues values;
    // The list is searched in a snapshot first, so an absent pattern is refused without opening
    // the editor.
    values = st_.settings.snapshot();
    StringList items = SplitText(values.banned);
    const size_t before = items.size();
    // Every item whose pattern equals the argument exactly is removed, duplicates included.
    // "removed" can therefore exceed 1.
    items.erase(std::remove_if(items.begin(), items.end(),
                               [&](const std::string& i) { return BanPattern(i) == pattern; }),
                items.end());
    if (items.size() == before) {
      Refuse(pattern + " is not on the ban list ('marrowick ban list' shows it).");
      return;
    }
    OpenEditor(values);
    // The list written is the one filtered from the snapshot, replacing whatever OpenEditor loaded
    // into banned.
    values.banned = JoinText(items, ';');
    if (!ApplyEditor(values, false)) return;
    r_.json["pattern"] = pattern;
    r_.json["removed"] = static_cast<int64_t>(before - items.size());
    Out("Removed " + pattern + " from the ban list.");
    return;
  }
  Usage("unknown ban command " + verb, kUsageBan);
}

}  // namespace mw::ops
