// What the command families share: a command line taken apart, the text helpers of
// the answers, the usage lines, and Run, the one command being run. Each family
// implements its part of Run in a file of its own (commands_settings.cpp,
// commands_members.cpp, ...); commands.cpp dispatches. Internal to the commands.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "log/logqueue.h"
#include "server/commands.h"
#include "stats/specialfiles.h"
#include "support/datetime.h"
#include "support/strings.h"

namespace mw::ops {

inline constexpr const char* kUsageStatus = "marrowick status [--json]";
inline constexpr const char* kUsageSettings =
    "marrowick settings show [KEY] | set KEY=VALUE... [--yes] [--restart] | mime ...";
inline constexpr const char* kUsageSettingsSet =
    "marrowick settings set KEY=VALUE... [--yes] [--restart]";
inline constexpr const char* kUsageMime =
    "marrowick settings mime list | add EXT TYPE | modify EXT TYPE | delete EXT | defaults";
inline constexpr const char* kUsageMember =
    "marrowick member list | add USER PASSWORD HOME [--browse|--no-browse] "
    "[--filetags|--no-filetags] | modify INDEX USER PASSWORD HOME [--browse|--no-browse] "
    "[--filetags|--no-filetags] | delete INDEX | sort COLUMN";
inline constexpr const char* kUsageDomain =
    "marrowick alias domain list | add HOST FOLDER | modify INDEX HOST FOLDER | delete HOST | "
    "reset HOST";
inline constexpr const char* kUsageRoot =
    "marrowick alias root list | add ALIAS FOLDER | modify INDEX ALIAS FOLDER | delete ALIAS | "
    "reset ALIAS";
inline constexpr const char* kUsageMonitor =
    "marrowick monitor list | add NAME | remove NAME | reset NAME | countall on|off";
inline constexpr const char* kUsageStats = "marrowick stats clear [--online]";
inline constexpr const char* kUsageLog = "marrowick log reopen";
inline constexpr const char* kUsageBan =
    "marrowick ban list | add PATTERN [NOTES] | remove PATTERN";
inline constexpr const char* kUsageExport = "marrowick export FILE [--yes]";
inline constexpr const char* kUsageImport = "marrowick import FILE [--skip-damaged]";

// A command line taken apart: the words and the options ("--name"); "--" ends the
// options, so a password may begin with "--".
struct Words {
  StringList pos;
  StringList options;
  bool Has(std::string_view option) const {
    return std::find(options.begin(), options.end(), option) != options.end();
  }
};

Words SplitWords(const StringList& args);

// The lines of a text ("\n" separated; no empty last line).
StringList Lines(std::string_view text);

// The fields of one "||"-separated display line.
StringList DisplayFields(std::string_view line);

// Rows as aligned columns (two blanks between columns; the last column unpadded).
// Every control character of a cell shows as a blank (see PlainLine).
std::string Table(const std::vector<StringList>& rows, const std::string& indent = "  ");

// One line of the plain-text answer: every control character shows as a blank, as
// in the log. Values that visitors chose (request paths, user names, the last
// document of a member, autoban notes) reach the operator's terminal only through
// here, so none can clear the screen, move the cursor or forge a row.
std::string PlainLine(std::string_view text);

// The lines of a window text, which uses a carriage return (or CR LF) as line break.
StringList WindowLines(std::string_view text);

bool HasControl(std::string_view text);

// A member or alias index as 'list' shows it (digits only).
bool ParseIndex(std::string_view text, int& out);

// 1/0, on/off, yes/no, true/false (letter case ignored).
bool ParseBoolWord(std::string_view t, bool& out);

// A date-time in JSON: its text (date, and time when not midnight), null for none (0).
Json DateJson(TDateTime value);

// A monitored file in JSON, the same in every command that lists one.
Json MonitoredFileJson(const TSpecialfiledata& file);

// One command being run.
class Run {
 public:
  Run(const StringList& args, const OpsContext& context, const OpsStores& stores)
      : w_(SplitWords(args)), ctx_(context), st_(stores) {}

  CommandResult Execute();

 private:
  Words w_;
  const OpsContext& ctx_;
  const OpsStores& st_;
  CommandResult r_;
  std::string name_;       // "member add", for the JSON answer
  std::string mime_note_;  // the editor filled an empty MIME table

  // --- answers -------------------------------------------------------------------
  // The plain-text answer is built only through Out, Err and Table (PlainLine).
  void Out(std::string_view line) { r_.out.append(PlainLine(line)).append("\n"); }
  void Err(std::string_view line) { r_.err.append(PlainLine(line)).append("\n"); }
  // A window text of several lines.
  void OutLines(std::string_view text) {
    for (const std::string& line : WindowLines(text)) Out(line);
  }
  void ErrLines(std::string_view text) {
    for (const std::string& line : WindowLines(text)) Err(line);
  }
  // A log line of the window: into the server's log and into the answer.
  void Log(std::string_view line, bool failure = false) {
    addlogline(line);
    if (failure) {
      Err(line);
    } else {
      Out(line);
    }
  }
  void Refuse(std::string_view message) {
    if (!message.empty()) Err(message);
    r_.exit_code = kExitRefused;
  }
  void Usage(std::string_view message, std::string_view usage) {
    Err(message);
    Err(std::string("Usage: ") + std::string(usage));
    r_.json["usage"] = std::string(usage);
    r_.exit_code = kExitUsage;
  }
  bool Allow(std::initializer_list<std::string_view> allowed, std::string_view usage) {
    for (const std::string& o : w_.options) {
      if (std::find(allowed.begin(), allowed.end(), o) == allowed.end()) {
        Usage("unknown option " + o + " for " + name_, usage);
        return false;
      }
    }
    return true;
  }
  bool Count(size_t min, size_t max, std::string_view usage) {
    if (w_.pos.size() < min) {
      Usage("missing arguments for " + name_, usage);
      return false;
    }
    if (w_.pos.size() > max) {
      Usage("unexpected argument " + w_.pos[max] + " for " + name_, usage);
      return false;
    }
    return true;
  }
  void Changed(unsigned stores) { r_.changed |= stores; }

  // --- command families ----------------------------------------------------------
  void Status();
  void Listeners(const std::string& verb);
  void Settings();
  void SettingsShow();
  void SettingsSet();
  void Mime();
  void Member();
  void Alias();
  void Domain(const std::string& verb);
  void Root(const std::string& verb);
  // After an alias was added or changed: a note when its kind of alias is turned off.
  void AliasesOffNote(const char* kind, const char* setting, bool enabled);
  void Monitor();
  void Stats();
  void LogFiles();
  void Ban();
  void Export();
  void Import();
  // Saves the stores whose files an import did not replace (`replaced`: entry names).
  void SaveStoresNotReplaced(const StringList& replaced);

  // The settings editor: its values as it opens, and applying them.
  bool OpenEditor(settingsvalues& values);
  bool ApplyEditor(const settingsvalues& values, bool restart);
  std::string NoServerText() const;
};

}  // namespace mw::ops
