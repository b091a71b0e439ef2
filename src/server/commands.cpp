// The commands: dispatch of a command line to its family (commands_*.cpp), the
// common members of every answer, path arguments, the offline runner, the command
// reference.
#include "server/commands.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>

#include "accounts/httpdata.h"
#include "aliases/domainalias.h"
#include "aliases/rootalias.h"
#include "config/settings.h"
#include "log/logqueue.h"
#include "server/commands_run.h"
#include "server/filestream.h"
#include "server/logdrain.h"
#include "stats/specialfiles.h"
#include "stats/stats.h"
#include "support/datetime.h"
#include "support/files.h"

namespace mw {

// Each member is bound by reference to a process-wide store accessor, so an OpsStores built here
// is only valid while those stores exist.
OpsStores OpsStores::Process() {
  return OpsStores{mw::settings(),   httpdata(),      domainaliases(), rootaliases(),
                   monitoredfiles(), serverstats(), transferlist()};
}

namespace ops {

// The refusal text repeats the data folder inside a ready-to-run `serve` command, so the user can
// copy the suggested line as it stands.
std::string Run::NoServerText() const {
  return "No server is running on " + ctx_.data_folder +
         ". Start one with: marrowick serve --data " + ctx_.data_folder;
}

// Dispatches on the first positional word. name_ starts as that word, and a family method may
// narrow it; Alias, for example, sets it to "alias root add". FinishResult runs on every branch,
// so usage errors also carry the common JSON members. r_ is moved out at the end, so a Run object
// answers once.
CommandResult Run::Execute() {
  if (w_.pos.empty()) {
    name_ = "";
    Usage("no command given", "marrowick COMMAND [ARGUMENTS] (see marrowick --help)");
  } else {
    const std::string command = w_.pos.front();
    name_ = command;
    if (command == "status") {
      Status();
    } else if (command == "start" || command == "stop" || command == "shutdown") {
      Listeners(command);
    } else if (command == "settings") {
      Settings();
    } else if (command == "member") {
      Member();
    } else if (command == "alias") {
      Alias();
    } else if (command == "monitor") {
      Monitor();
    } else if (command == "stats") {
      Stats();
    } else if (command == "log") {
      LogFiles();
    } else if (command == "ban") {
      Ban();
    } else if (command == "export") {
      Export();
    } else if (command == "import") {
      Import();
    } else {
      Usage("unknown command " + command, "marrowick COMMAND [ARGUMENTS] (see marrowick --help)");
    }
  }
  FinishResult(r_, name_, ctx_.live);
  return std::move(r_);
}

}  // namespace ops

namespace {

using namespace ops;

// ---------------------------------------------------------------------------------
// Argument positions that name folders and files.

struct PathArgument {
  // Compared word by word against the first positional words of the command line.
  StringList prefix;  // the command words
  // Counted among positional words only; options are not counted. In "member add USER PASSWORD
  // HOME", HOME is word 4.
  size_t position;    // index among the words
  // True for a folder argument, which also gets a trailing "/" once it has been made absolute.
  bool folder;
};

// Only the words listed here are rewritten by AbsoluteArguments. Every position is at least the
// prefix length, so when a command has enough words, the prefix comparison stays in range.
const std::vector<PathArgument>& PathArguments() {
  static const std::vector<PathArgument> table{
      {{"member", "add"}, 4, true},          {{"member", "modify"}, 5, true},
      {{"alias", "domain", "add"}, 4, true}, {{"alias", "domain", "modify"}, 5, true},
      {{"alias", "root", "add"}, 4, true},   {{"alias", "root", "modify"}, 5, true},
      {{"export"}, 1, false},                {{"import"}, 1, false},
  };
  return table;
}

}  // namespace

// A body that is not a JSON object is replaced by an empty one. The command members are written
// first and the body keys are copied over them. "messages" and "errors" are written last, so they
// replace any body key with the same name. Example: exit_code 1 gives "ok": false and "exit": 1.
void FinishResult(CommandResult& result, std::string_view command, bool live) {
  Json body = std::move(result.json);
  if (!body.is_object()) body = Json::object();
  Json j = Json::object();
  j["command"] = command;
  j["ok"] = result.exit_code == kExitDone;
  j["exit"] = result.exit_code;
  j["live"] = live;
  for (auto& [key, value] : body.items()) j[key] = std::move(value);
  Json messages = Json::array(), errors = Json::array();
  for (const std::string& l : Lines(result.out)) messages.push_back(l);
  for (const std::string& l : Lines(result.err)) errors.push_back(l);
  j["messages"] = std::move(messages);
  j["errors"] = std::move(errors);
  result.json = std::move(j);
}

CommandResult RunCommand(const StringList& args, const OpsContext& context,
                         const OpsStores& stores) {
  // A fresh Run is built for each call, so no parsing state carries over from one command to the
  // next.
  ops::Run run(args, context, stores);
  return run.Execute();
}

CommandResult RunCommand(const StringList& args, const OpsContext& context) {
  // The offline runner and every call without explicit stores reach the process-wide stores here.
  const OpsStores stores = OpsStores::Process();
  return RunCommand(args, context, stores);
}

// An argument longer than two characters that starts with "--" is an option. A bare "--" ends the
// options and is not a word itself; every argument after it is a word. Example: with cwd
// "/home/x", "member add bob pw music --browse" turns word 4 into the expanded form of
// "/home/x/music" plus a trailing "/".
StringList AbsoluteArguments(const StringList& args, const std::string& cwd) {
  StringList out = args;
  // Positions of the words (options do not count).
  std::vector<size_t> words;
  bool options_end = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (!options_end && args[i] == "--") {
      options_end = true;
    } else if (options_end || !(args[i].size() > 2 && args[i].rfind("--", 0) == 0)) {
      words.push_back(i);
    }
  }
  for (const PathArgument& p : PathArguments()) {
    // A command with too few words is left alone; Run reports the usage error later.
    if (words.size() <= p.position) continue;
    bool match = true;
    for (size_t i = 0; i < p.prefix.size() && match; ++i) match = args[words[i]] == p.prefix[i];
    if (!match) continue;
    std::string& a = out[words[p.position]];
    // An empty argument stays empty, so Run can still report it as empty.
    if (a.empty()) continue;
    // Only a leading '/' marks a path as already absolute; anything else is joined to the current
    // folder.
    std::string path = a.front() == '/' ? a : AddTrailingBackslash(cwd) + a;
    path = ExpandFileName(path);
    if (p.folder) path = AddTrailingBackslash(path);
    a = path;
  }
  return out;
}

// Anything not named as read-only counts as a change, including import and unknown commands.
// "settings mime list" and "settings show" read; "member sort" changes. For alias, the verb is
// word 2 because word 1 names the table.
bool CommandChangesData(const StringList& args) {
  const Words w = SplitWords(args);
  if (w.pos.empty()) return false;
  const std::string& c = w.pos[0];
  auto at = [&](size_t i) { return i < w.pos.size() ? w.pos[i] : std::string(); };
  if (c == "status" || c == "export" || c == "start" || c == "stop" || c == "shutdown" || c == "log") {
    return false;
  }
  if (c == "settings") return at(1) == "set" || (at(1) == "mime" && at(2) != "list");
  if (c == "member" || c == "monitor" || c == "ban") return at(1) != "list";
  if (c == "alias") return at(2) != "list";
  return true;
}

CommandResult RunOfflineCommand(const StringList& args, const std::string& data_folder) {
  // The settings are loaded first (main path, then defaults, then the file), before any store is
  // loaded.
  const std::string folder = AddTrailingBackslash(data_folder);
  settingsrecord& s = settings();
  s.setmainpath(folder);
  s.setdefaultsettings();
  s.loadsettings();

  // The stores, loaded as start-up loads them. A store counts as sound when it
  // loaded or has no file yet; a damaged file is never saved over.
  auto sound = [&](bool loaded, const char* file) {
    // Example: the members file exists but loadmembers returns false, so the store is not sound.
    // If the file is missing, the store is sound even though it loaded nothing.
    return loaded || !FileExists(folder + file);
  };
  const bool stats_ok = sound(serverstats().loadstats(folder), kStatsFileName);
  const bool roots_ok = sound(rootaliases().loadrootaliases(folder), kRootAliasFileName);
  const bool domains_ok = sound(domainaliases().loaddomainaliases(folder), kDomainAliasFileName);
  const bool members_ok = sound(httpdata().loadmembers(folder), kMembersFileName);
  const bool monitored_ok = sound(monitoredfiles().loadmonitored(folder), kMonitoredFileName);

  StringList unsaved;  // files not written because they did not load completely
  // The first two hooks save the root and domain alias tables when they loaded soundly. Otherwise
  // they add the file to unsaved and report failure. The third hook always reports failure, and
  // the last two are null.
  s.sethooks(SettingsHooks{
      [&] {
        if (roots_ok) return rootaliases().saverootaliases(folder);
        unsaved.push_back(kRootAliasFileName);
        return false;
      },
      [&] {
        if (domains_ok) return domainaliases().savedomainaliases(folder);
        unsaved.push_back(kDomainAliasFileName);
        return false;
      },
      [] { return false; }, nullptr, nullptr});

  OpsContext context;
  context.data_folder = folder;
  // The context here has live false and no listener or log callbacks, so each operation takes its
  // offline path.
  CommandResult result = RunCommand(args, context);

  struct Save {
    unsigned mark;
    bool ok;
    const char* file;
    std::function<bool()> save;
  };
  // Each store is saved only when the command set its bit in result.changed. The settings file is
  // not listed here because the operations save it themselves.
  const Save saves[] = {
      {kChangedRoots, roots_ok, kRootAliasFileName, [&] { return rootaliases().saverootaliases(folder); }},
      {kChangedDomains, domains_ok, kDomainAliasFileName,
       [&] { return domainaliases().savedomainaliases(folder); }},
      {kChangedMembers, members_ok, kMembersFileName, [&] { return httpdata().savemembers(folder); }},
      {kChangedMonitored, monitored_ok, kMonitoredFileName,
       [&] { return monitoredfiles().savemonitored(folder); }},
      {kChangedStats, stats_ok, kStatsFileName, [&] { return serverstats().savestats(folder); }},
  };
  std::string failures;
  for (const Save& save : saves) {
    if (!(result.changed & save.mark)) continue;
    // A store that did not load soundly is never written. It is only listed, so that its change is
    // reported as lost.
    if (!save.ok) {
      unsaved.push_back(save.file);
    } else if (!save.save()) {
      failures += std::string("Cannot write ") + folder + save.file + "; nothing was changed.\n";
    }
  }
  for (const std::string& file : unsaved) {
    failures += folder + file +
                " could not be read completely, so it was not saved over and the change is "
                "lost. Repair the file (its .bak copy may help) and run the command again.\n";
  }
  // On any failure the answer turns into a refusal. The command name is recovered from the earlier
  // JSON, the body is discarded, and FinishResult runs again, so "errors" includes the failure
  // lines and "ok" is false.
  if (!failures.empty()) {
    result.err += failures;
    result.exit_code = kExitRefused;
    std::string command;
    if (auto c = result.json.find("command"); c != result.json.end() && c->is_string()) {
      command = c->get<std::string>();
    }
    result.json = Json::object();
    FinishResult(result, command, false);
  }
  // The hooks capture folder, unsaved and the load flags by reference. They are cleared here,
  // before those locals go out of scope.
  s.sethooks({});
  // The operation's log lines go to the log file when the settings keep one.
  {
    // The drain object is scoped so it is destroyed right after this single pass, before the
    // result is returned.
    TLogDrain drain(nullptr);
    drain.DrainOnce();
  }
  return result;
}

// This text documents the words that Run::Execute and CommandChangesData dispatch on, together
// with the exit codes declared in commands.h.
std::string CommandsHelp() {
  return R"(Commands:
  serve [--port N] [--start]  run the server in the foreground until Ctrl+C;
                              --start starts the listeners whatever
                              startonstartup says (exit code 1 when one cannot)
  status                      running or stopped, up-time, statistics, clients,
                              transfers and monitored files
  start | stop                start or stop the listeners of the running server
  shutdown                    end the running server (listeners stopped, data saved)

  settings show [KEY]         every setting as KEY=VALUE, or the value of one
  settings set KEY=VALUE... [--yes] [--restart]
                              validate and save settings as the settings editor
                              does ("Invalid server port setting!" ...); --yes
                              answers Yes to the low transfer speed question;
                              --restart restarts a running HTTP listener after
                              the save. KEY is the key of httpsettings.lst or the
                              field name; Booleans take 1/0, on/off, yes/no
  settings mime list | add EXT TYPE | modify EXT TYPE | delete EXT | defaults
                              the MIME table (EXT with its dot, e.g. .html);
                              defaults replaces it by the default table

  member list                 the members with their index numbers
  member add USER PASSWORD HOME [--browse|--no-browse] [--filetags|--no-filetags]
                              a new member (directory listings allowed and file
                              tags refused unless the options say otherwise)
  member modify INDEX USER PASSWORD HOME [--browse|--no-browse]
                [--filetags|--no-filetags]
                              change member INDEX (permissions kept unless given)
  member delete INDEX
  member sort COLUMN          user, pass, home, addr, lasttime or lastdoc (0-5)

  alias domain list | add HOST FOLDER | modify INDEX HOST FOLDER | delete HOST |
               reset HOST     host masks ("*" and "?") served from a folder;
                              reset clears the host's statistics
  alias root list | add ALIAS FOLDER | modify INDEX ALIAS FOLDER | delete ALIAS |
             reset ALIAS      URL prefixes (e.g. /music/) served from a folder

  monitor list | add NAME | remove NAME | reset NAME | countall on|off
                              download counters of file names; countall on
                              counts every download (no same-address filter)
  stats clear [--online]      Clear Stats; --online also resets the online share
  ban list | add PATTERN [NOTES] | remove PATTERN
                              banned addresses: 1.2.3.4, or ranges per part
                              such as 127.0.0-255; IPv6 addresses as written
                              (2001:db8::7), or a prefix such as 2001:db8::/32
  log reopen                  close and reopen the access log and the log file
                              (after logrotate has moved them)

  export FILE [--yes]         pack the data files into a .webdata container (a
                              folder gets WebServerExport.webdata); --yes
                              replaces an existing container; a missing data
                              file is left out and the exit code is 1
  import FILE [--skip-damaged]
                              restore a container's files into the data folder;
                              a running server stops its listeners, saves the
                              stores the container does not replace and
                              restarts itself to load them; --skip-damaged goes
                              on past a file that cannot be restored (otherwise
                              the import ends there and puts back what it
                              replaced); --yes is the same

Every command takes --data DIR and --json (one JSON object as the answer).
With a server running on the data folder, a command acts on it at once through
its control socket (Marrowick.sock in the data folder); otherwise it changes the
files of the data folder, which the next server start loads. Folders and files
given relative are taken from the current folder. Member and alias index numbers
are the ones 'list' shows, counted from 0.

Exit codes: 0 done, 1 refused by the operation (the message says why), 2 usage
error.
)";
}

}  // namespace mw
