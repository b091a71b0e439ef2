// The operations of the server's window as commands: one implementation of each
// (settings editor, MIME list, members, aliases, monitored files, statistics, ban
// list, listeners, export and import, status) over the stores, reached either on a
// running server's live stores (through the control socket) or on stores loaded
// from the data folder when no server runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/json.h"
#include "support/strings.h"

namespace mw {

class settingsrecord;
class THttpData;
class TDomainRecord;
class TRootAliasRecord;
class TSpecialFile;
class TServerStats;
class Tftptransferlist;

// Exit codes of every command.
inline constexpr int kExitDone = 0;
inline constexpr int kExitRefused = 1;
inline constexpr int kExitUsage = 2;

// `status` lists at most this many clients (the oldest sessions first) and says how
// many more there are: a server flooded with cookie-less requests holds 100,000, and
// listing them all would cost the server and the command hundreds of megabytes.
inline constexpr size_t kStatusClientLimit = 1000;

// The stores an operation works on.
struct OpsStores {
  settingsrecord& settings;
  THttpData& members;
  TDomainRecord& domains;
  TRootAliasRecord& roots;
  TSpecialFile& monitored;
  TServerStats& stats;
  Tftptransferlist& transfers;
  // The process-wide stores.
  static OpsStores Process();
};

// Where an operation runs and what it may ask of the running program.
struct OpsContext {
  std::string data_folder;  // with its trailing "/"
  bool live = false;        // a running server's stores; false: loaded from the folder
  long server_pid = 0;      // live: the server's process id
  // The listeners (live only; unset offline).
  // Starts the listeners; returns the log lines saying why an enabled one did not
  // start (empty when each one runs).
  std::function<std::vector<std::string>()> starthttpserver;
  std::function<void()> stophttpserver;
  std::function<bool()> httplistenersactive;  // either listener
  std::function<int(bool https)> httplistenerport;
  // Called by an import right before it replaces the first data file: a running
  // server stops its periodic saves so no store is written over imported files.
  std::function<void()> stopperiodicsaves;
  // `log reopen`: the log files are closed and opened again (after a rotation). False
  // with the reason when the access log cannot be opened.
  std::function<bool(std::string& error)> reopenlogs;
  // Called when such an import was undone (the data folder is as it was): the
  // periodic saves resume.
  std::function<void()> startperiodicsaves;
};

// Stores an operation changed, which an offline run saves afterwards (the settings
// file is saved by the operations themselves).
enum StoreChange : unsigned {
  kChangedNothing = 0,
  kChangedMembers = 1u << 0,
  kChangedDomains = 1u << 1,
  kChangedRoots = 1u << 2,
  kChangedMonitored = 1u << 3,
  kChangedStats = 1u << 4,
};

// What the program does once the answer has been delivered.
enum class AfterReply {
  kNothing,
  kShutdown,  // end the process in the shut-down order
  kRestart,   // restart in place without saving (after an import)
};

struct CommandResult {
  int exit_code = kExitDone;
  std::string out;  // text for people (standard output)
  std::string err;  // messages of failures and refusals (standard error)
  Json json = Json::object();  // the --json answer
  unsigned changed = kChangedNothing;
  AfterReply after = AfterReply::kNothing;
};

// Runs one command (the arguments after the program name, without --data and
// --json) on `stores`. The JSON object always carries "command", "ok", "exit",
// "live", "messages" (the lines of `out`) and "errors" (the lines of `err`).
CommandResult RunCommand(const StringList& args, const OpsContext& context,
                         const OpsStores& stores);

// The same for the process-wide stores.
CommandResult RunCommand(const StringList& args, const OpsContext& context);

// Makes the folder and file arguments of a command absolute against `cwd` (folders
// also get their trailing "/"), so that a command handed to a running server means
// what was typed. Other arguments are returned unchanged.
StringList AbsoluteArguments(const StringList& args, const std::string& cwd);

// Whether a command changes anything (offline, a data folder is then created when
// missing); reading commands leave the disk alone.
bool CommandChangesData(const StringList& args);

// Runs a command with no server on `data_folder`, which the caller holds (the
// single-instance lock): loads the settings and the stores with the functions
// start-up uses, runs the command and saves the stores it changed. A store whose
// file exists but did not load completely is not saved over (the command is then
// refused), so a damaged file is never replaced by less data.
CommandResult RunOfflineCommand(const StringList& args, const std::string& data_folder);

// Fills in the common members of a result's JSON object.
void FinishResult(CommandResult& result, std::string_view command, bool live);

// The command reference printed by --help.
std::string CommandsHelp();

}  // namespace mw
