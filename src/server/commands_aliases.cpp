// The alias commands: the domain and root alias tables and their figures.
#include <cmath>

#include "aliases/aliastable.h"
#include "aliases/domainalias.h"
#include "aliases/rootalias.h"
#include "server/commands_run.h"
#include "support/datetime.h"

namespace mw::ops {

// ---------------------------------------------------------------------------------
// alias domain / alias root

void Run::Alias() {
  // At least three words are needed (alias, table, verb), and the table must be domain or root.
  // Otherwise both usage lines are shown.
  if (w_.pos.size() < 3 || (w_.pos[1] != "domain" && w_.pos[1] != "root")) {
    Usage("expected alias domain ... or alias root ...",
          std::string(kUsageDomain) + "\n       " + kUsageRoot);
    return;
  }
  // The name is narrowed to three words, so the JSON "command" reads, for example, "alias domain
  // list".
  name_ = "alias " + w_.pos[1] + " " + w_.pos[2];
  if (w_.pos[1] == "domain") {
    Domain(w_.pos[2]);
  } else {
    Root(w_.pos[2]);
  }
}

namespace {

// The list of an alias table: entries with their counters and the editor's figures.
// The whole part of a figure (0 when it is not a number in range).
int64_t Whole(double value) {
  // The bounds stay just inside the int64_t range of about ±9.22e18, so the cast cannot overflow.
  // NaN fails both comparisons and gives 0. Example: 12.9 gives 12 and -3.7 gives -3.
  return value > -9.2e18 && value < 9.2e18 ? static_cast<int64_t>(std::trunc(value)) : 0;
}

// lines is the table's own description, matched to items by index. Its display fields 2 to 4 feed
// the text columns for sessions per day, week and month, while the JSON recomputes them as
// numbers. When lines is shorter than items, those columns stay blank.
template <class Entry>
void AliasListing(const std::vector<Entry>& items, const StringList& lines, const char* key_name,
                  Json& json, std::string& out) {
  Json arr = Json::array();
  std::vector<StringList> rows{{"#", key_name, "folder", "sessions/day", "/week", "/month",
                                "requests", "sessions", "bytes sent", "since"}};
  const TDateTime now = Now();
  for (size_t i = 0; i < items.size(); ++i) {
    const Entry& e = items[i];
    const StringList f = i < lines.size() ? DisplayFields(lines[i]) : StringList{};
    auto col = [&](size_t n) { return n < f.size() ? f[n] : std::string(); };
    Json o = Json::object();
    o["index"] = static_cast<int64_t>(i);
    o[key_name] = AliasKey(e);
    o["root"] = e.root;
    o["statreset"] = DateJson(e.statreset);
    o["connections"] = e.connections;
    o["sessions"] = e.sessions;
    o["bytesread"] = e.bytesread;
    o["byteswritten"] = e.byteswritten;
    // The editor's figures as numbers: sessions per day to one decimal, per week and
    // per month whole.
    o["sessionsperday"] =
        std::round(AliasFigure(e.sessions, e.statreset, AliasPeriod::kDay, now) * 10) / 10;
    o["sessionsperweek"] = Whole(AliasFigure(e.sessions, e.statreset, AliasPeriod::kWeek, now));
    o["sessionspermonth"] = Whole(AliasFigure(e.sessions, e.statreset, AliasPeriod::kMonth, now));
    arr.push_back(std::move(o));
    // The text table shows only bytes written, labelled "bytes sent". A statreset of 0 is shown as
    // "-".
    rows.push_back({std::to_string(i), AliasKey(e), e.root, col(2), col(3), col(4),
                    std::to_string(e.connections), std::to_string(e.sessions),
                    FormatByteSize(e.byteswritten),
                    e.statreset != 0 ? DateTimeText(e.statreset) : "-"});
  }
  json["aliases"] = std::move(arr);
  if (items.empty()) {
    out += "No aliases.\n";
  } else {
    out += Table(rows, "");
  }
}

bool AliasTextOk(std::string_view text) {
  // Refuses any text that holds a semicolon or a control character.
  return text.find(';') == std::string_view::npos && !HasControl(text);
}

}  // namespace

// "enabled" is always set in the JSON. When the aliases are off, the note goes to the error text
// but the exit code is left unchanged.
void Run::AliasesOffNote(const char* kind, const char* setting, bool enabled) {
  r_.json["enabled"] = enabled;
  if (enabled) return;
  Err(std::string("Note: ") + kind + " aliases are off (" + setting + "=0), so the alias " +
      "does nothing yet. Turn them on with: marrowick settings set " + setting + "=1");
}

void Run::Domain(const std::string& verb) {
  TDomainRecord& d = st_.domains;
  if (!Allow({}, kUsageDomain)) return;
  if (verb == "list") {
    if (!Count(3, 3, kUsageDomain)) return;
    StringList lines;
    d.describedomainaliases(lines);
    AliasListing(d.items(), lines, "host", r_.json, r_.out);
    return;
  }
  if (verb == "add" || verb == "modify") {
    const bool add = verb == "add";
    // add takes exactly five words (alias domain add HOST FOLDER), and modify takes six because of
    // INDEX.
    if (!Count(add ? 5 : 6, add ? 5 : 6, kUsageDomain)) return;
    int index = -1;
    if (!add && !ParseIndex(w_.pos[3], index)) {
      Usage("INDEX is the number 'marrowick alias domain list' shows", kUsageDomain);
      return;
    }
    const std::string& host = w_.pos[add ? 3 : 4];
    const std::string& folder = w_.pos[add ? 4 : 5];
    if (host.empty()) {
      Usage("HOST must not be empty", kUsageDomain);
      return;
    }
    if (!AliasTextOk(host) || !AliasTextOk(folder)) {
      Refuse("A host mask or folder cannot hold \";\" or control characters.");
      return;
    }
    if (add) {
      // When the add fails, the host is looked up so the refusal can name the stored mask and
      // folder it matched.
      if (!d.adddomainalias(host, folder)) {
        std::string mask, root;
        const int found = d.finddomainalias(host);
        if (found >= 0 && d.getdomainalias(found, mask, root)) {
          Refuse(host + " is refused: it matches the domain alias " + mask + " (" + root + ").");
        } else {
          Refuse(host + " is refused.");
        }
        return;
      }
      Out("Domain alias added: " + host + " -> " + folder);
    } else {
      if (!d.modifydomainalias(index, host, folder)) {
        Refuse("There is no domain alias number " + w_.pos[3] +
               " ('marrowick alias domain list' shows them).");
        return;
      }
      Out("Domain alias " + std::to_string(index) + " changed: " + host + " -> " + folder);
    }
    // Marks the domain table as changed, which is what makes RunOfflineCommand save it.
    Changed(kChangedDomains);
    r_.json["host"] = host;
    r_.json["root"] = folder;
    AliasesOffNote("domain", "enabledomainaliases", st_.settings.getenabledomainaliases());
    return;
  }
  if (verb == "delete" || verb == "reset") {
    if (!Count(4, 4, kUsageDomain)) return;
    const std::string& host = w_.pos[3];
    std::string mask, root;
    // delete and reset find the entry through the typed host. The JSON and the messages then
    // report the stored mask rather than the typed text.
    const int found = d.finddomainalias(host);
    if (found < 0 || !d.getdomainalias(found, mask, root)) {
      Refuse("No domain alias matches " + host + " ('marrowick alias domain list' shows them).");
      return;
    }
    r_.json["host"] = mask;
    if (verb == "delete") {
      d.deletedomainalias(host);
      Changed(kChangedDomains);
      Out("Domain alias deleted: " + mask);
      return;
    }
    d.resetdomainstatistics(host);
    Changed(kChangedDomains);
    // The editor saves the table after a reset.
    if (ctx_.live && !d.savedomainaliases(ctx_.data_folder)) {
      Err("The domain alias file could not be written; the server retries later.");
    }
    Out("Domain statistics reset (" + mask + ").");
    return;
  }
  Usage("unknown alias domain command " + verb, kUsageDomain);
}

void Run::Root(const std::string& verb) {
  TRootAliasRecord& t = st_.roots;
  if (!Allow({}, kUsageRoot)) return;
  if (verb == "list") {
    if (!Count(3, 3, kUsageRoot)) return;
    StringList lines;
    t.describerootaliases(lines);
    AliasListing(t.items(), lines, "alias", r_.json, r_.out);
    return;
  }
  if (verb == "add" || verb == "modify") {
    const bool add = verb == "add";
    // Same word counts as the domain commands: five for add, six for modify because of INDEX.
    if (!Count(add ? 5 : 6, add ? 5 : 6, kUsageRoot)) return;
    int index = -1;
    if (!add && !ParseIndex(w_.pos[3], index)) {
      Usage("INDEX is the number 'marrowick alias root list' shows", kUsageRoot);
      return;
    }
    const std::string& alias = w_.pos[add ? 3 : 4];
    const std::string& folder = w_.pos[add ? 4 : 5];
    if (alias.empty()) {
      Usage("ALIAS must not be empty", kUsageRoot);
      return;
    }
    if (!AliasTextOk(alias) || !AliasTextOk(folder)) {
      Refuse("An alias or folder cannot hold \";\" or control characters.");
      return;
    }
    if (add) {
      // A failed add looks up the alias so the refusal can name the existing entry with the same
      // name.
      if (!t.addrootalias(alias, folder)) {
        std::string existing, root;
        const int found = t.findrootalias(alias);
        if (found >= 0 && t.getrootalias(found, existing, root)) {
          Refuse(alias + " is refused: the root alias " + existing + " (" + root +
                 ") has the same name.");
        } else {
          Refuse(alias + " is refused.");
        }
        return;
      }
      Out("Root alias added: " + alias + " -> " + folder);
    } else {
      if (!t.modifyrootalias(index, alias, folder)) {
        Refuse("There is no root alias number " + w_.pos[3] +
               " ('marrowick alias root list' shows them).");
        return;
      }
      Out("Root alias " + std::to_string(index) + " changed: " + alias + " -> " + folder);
    }
    Changed(kChangedRoots);
    r_.json["alias"] = alias;
    r_.json["root"] = folder;
    AliasesOffNote("root", "enablerootaliases", st_.settings.getenablerootaliases());
    return;
  }
  if (verb == "delete" || verb == "reset") {
    if (!Count(4, 4, kUsageRoot)) return;
    const std::string& alias = w_.pos[3];
    std::string existing, root;
    // The typed alias is looked up. The stored name goes into the JSON and messages, while
    // deletion and reset are called with the typed alias.
    const int found = t.findrootalias(alias);
    if (found < 0 || !t.getrootalias(found, existing, root)) {
      Refuse("No root alias is named " + RootAliasName(alias) +
             " ('marrowick alias root list' shows them).");
      return;
    }
    r_.json["alias"] = existing;
    if (verb == "delete") {
      t.deleterootalias(alias);
      Changed(kChangedRoots);
      Out("Root alias deleted: " + existing);
      return;
    }
    t.resetrootstatistics(alias);
    Changed(kChangedRoots);
    // As with domains, only a live reset saves at once, and a failed save just adds an error line.
    if (ctx_.live && !t.saverootaliases(ctx_.data_folder)) {
      Err("The root alias file could not be written; the server retries later.");
    }
    Out("Root statistics reset (" + existing + ").");
    return;
  }
  Usage("unknown alias root command " + verb, kUsageRoot);
}

}  // namespace mw::ops
