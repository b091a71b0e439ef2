// The window operations as commands: argument grammar, the operations over the
// stores with the window's texts and log lines, plain-text and JSON answers, the
// offline runner, and the JSON value they answer with.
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
#include "server/exportimport.h"
#include "server/filestream.h"
#include "server/logdrain.h"
#include "stats/specialfiles.h"
#include "stats/stats.h"
#include "support/datetime.h"
#include "support/files.h"

namespace mw {

// =================================================================================
// JsonValue

JsonValue::JsonValue(bool value) : type_(Type::kBool), bool_(value) {}
JsonValue::JsonValue(int value) : JsonValue(static_cast<int64_t>(value)) {}
JsonValue::JsonValue(int64_t value)
    : type_(Type::kNumber), is_int_(true), int_(value), number_(static_cast<double>(value)) {}
JsonValue::JsonValue(double value) : type_(Type::kNumber), number_(value) {}
JsonValue::JsonValue(std::string value) : type_(Type::kString), text_(std::move(value)) {}
JsonValue::JsonValue(std::string_view value) : type_(Type::kString), text_(value) {}
JsonValue::JsonValue(const char* value) : type_(Type::kString), text_(value) {}

JsonValue JsonValue::Array() {
  JsonValue v;
  v.type_ = Type::kArray;
  return v;
}

JsonValue JsonValue::Object() {
  JsonValue v;
  v.type_ = Type::kObject;
  return v;
}

JsonValue& JsonValue::Set(std::string_view key, JsonValue value) {
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) {
      items_[i] = std::move(value);
      return items_[i];
    }
  }
  keys_.emplace_back(key);
  items_.push_back(std::move(value));
  return items_.back();
}

const JsonValue* JsonValue::Get(std::string_view key) const {
  if (type_ != Type::kObject) return nullptr;
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return &items_[i];
  }
  return nullptr;
}

JsonValue& JsonValue::Push(JsonValue value) {
  items_.push_back(std::move(value));
  return items_.back();
}

int64_t JsonValue::AsInt() const {
  if (type_ != Type::kNumber) return 0;
  if (is_int_) return int_;
  if (!std::isfinite(number_) || number_ < -9.2e18 || number_ > 9.2e18) return 0;
  return static_cast<int64_t>(number_);
}

double JsonValue::AsNumber() const { return type_ == Type::kNumber ? number_ : 0; }

namespace {

void DumpText(std::string_view raw, std::string& out) {
  const std::string text = IsValidUtf8(raw) ? std::string(raw) : Cp1252ToUtf8(raw);
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Recursive-descent reader of one JSON text.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  bool ReadDocument(JsonValue& out, std::string& error) {
    SkipBlanks();
    if (!ReadValue(out, 0)) {
      error = error_.empty() ? "not JSON" : error_;
      return false;
    }
    SkipBlanks();
    if (pos_ != text_.size()) {
      error = "text after the JSON value";
      return false;
    }
    return true;
  }

 private:
  static constexpr int kMaxDepth = 32;
  std::string_view text_;
  size_t pos_ = 0;
  std::string error_;

  bool Fail(const char* what) {
    if (error_.empty()) error_ = std::string(what) + " at offset " + std::to_string(pos_);
    return false;
  }
  void SkipBlanks() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return Fail("unknown word");
    pos_ += word.size();
    return true;
  }

  bool ReadValue(JsonValue& out, int depth) {
    if (depth > kMaxDepth) return Fail("nesting too deep");
    if (pos_ >= text_.size()) return Fail("unexpected end");
    const char c = text_[pos_];
    if (c == '{') return ReadObject(out, depth);
    if (c == '[') return ReadArray(out, depth);
    if (c == '"') {
      std::string s;
      if (!ReadString(s)) return false;
      out = JsonValue(std::move(s));
      return true;
    }
    if (c == 't') {
      out = JsonValue(true);
      return Literal("true");
    }
    if (c == 'f') {
      out = JsonValue(false);
      return Literal("false");
    }
    if (c == 'n') {
      out = JsonValue();
      return Literal("null");
    }
    return ReadNumber(out);
  }

  bool ReadObject(JsonValue& out, int depth) {
    out = JsonValue::Object();
    ++pos_;
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipBlanks();
      if (pos_ >= text_.size() || text_[pos_] != '"') return Fail("expected a member name");
      std::string key;
      if (!ReadString(key)) return false;
      SkipBlanks();
      if (pos_ >= text_.size() || text_[pos_] != ':') return Fail("expected \":\"");
      ++pos_;
      SkipBlanks();
      JsonValue value;
      if (!ReadValue(value, depth + 1)) return false;
      out.Set(key, std::move(value));
      SkipBlanks();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return Fail("expected \",\" or \"}\"");
    }
  }

  bool ReadArray(JsonValue& out, int depth) {
    out = JsonValue::Array();
    ++pos_;
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      SkipBlanks();
      JsonValue value;
      if (!ReadValue(value, depth + 1)) return false;
      out.Push(std::move(value));
      SkipBlanks();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return Fail("expected \",\" or \"]\"");
    }
  }

  bool ReadHex4(uint32_t& out) {
    if (text_.size() - pos_ < 4) return Fail("short \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_++];
      out <<= 4;
      if (h >= '0' && h <= '9') out |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') out |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') out |= static_cast<uint32_t>(h - 'A' + 10);
      else return Fail("bad \\u escape");
    }
    return true;
  }



  bool ReadString(std::string& out) {
    ++pos_;  // the opening quote
    while (true) {
      if (pos_ >= text_.size()) return Fail("unterminated text");
      const unsigned char c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return Fail("control character in text");
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (pos_ >= text_.size()) return Fail("unterminated escape");
      const char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!ReadHex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low = 0;
            if (text_.substr(pos_, 2) != "\\u") return Fail("lone surrogate");
            pos_ += 2;
            if (!ReadHex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return Fail("lone surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return Fail("lone surrogate");
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          return Fail("bad escape");
      }
    }
  }

  bool ReadNumber(JsonValue& out) {
    const size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    bool digits = false, fraction = false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c >= '0' && c <= '9') {
        digits = true;
      } else if (c == '.' || c == 'e' || c == 'E' || ((c == '+' || c == '-') && fraction)) {
        fraction = true;
      } else {
        break;
      }
      ++pos_;
    }
    if (!digits) return Fail("unexpected character");
    const std::string number(text_.substr(start, pos_ - start));
    if (!fraction) {
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(number.c_str(), &end, 10);
      if (errno == 0 && end && *end == '\0') {
        out = JsonValue(static_cast<int64_t>(v));
        return true;
      }
    }
    char* end = nullptr;
    const double d = std::strtod(number.c_str(), &end);
    if (!end || *end != '\0' || !std::isfinite(d)) return Fail("bad number");
    out = JsonValue(d);
    return true;
  }
};

}  // namespace

void JsonValue::DumpTo(std::string& out) const {
  switch (type_) {
    case Type::kNull: out += "null"; break;
    case Type::kBool: out += bool_ ? "true" : "false"; break;
    case Type::kNumber:
      if (is_int_) {
        out += std::to_string(int_);
      } else if (!std::isfinite(number_)) {
        out += "null";
      } else {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.15g", number_);
        out += buf;
      }
      break;
    case Type::kString: DumpText(text_, out); break;
    case Type::kArray:
      out += '[';
      for (size_t i = 0; i < items_.size(); ++i) {
        if (i) out += ',';
        items_[i].DumpTo(out);
      }
      out += ']';
      break;
    case Type::kObject:
      out += '{';
      for (size_t i = 0; i < items_.size(); ++i) {
        if (i) out += ',';
        DumpText(keys_[i], out);
        out += ':';
        items_[i].DumpTo(out);
      }
      out += '}';
      break;
  }
}

std::string JsonValue::Dump() const {
  std::string out;
  DumpTo(out);
  return out;
}

bool JsonValue::Parse(std::string_view text, JsonValue& out, std::string& error) {
  JsonReader reader(text);
  return reader.ReadDocument(out, error);
}

// =================================================================================
// Commands

OpsStores OpsStores::Process() {
  return OpsStores{mw::settings(),   httpdata(),      domainaliases(), rootaliases(),
                   monitoredfiles(), serverstats(), transferlist()};
}

namespace {

constexpr const char* kUsageStatus = "marrowick status [--json]";
constexpr const char* kUsageSettings =
    "marrowick settings show [KEY] | set KEY=VALUE... [--yes] [--restart] | mime ...";
constexpr const char* kUsageSettingsSet = "marrowick settings set KEY=VALUE... [--yes] [--restart]";
constexpr const char* kUsageMime =
    "marrowick settings mime list | add EXT TYPE | modify EXT TYPE | delete EXT | defaults";
constexpr const char* kUsageMember =
    "marrowick member list | add USER PASSWORD HOME [--browse|--no-browse] "
    "[--filetags|--no-filetags] | modify INDEX USER PASSWORD HOME [--browse|--no-browse] "
    "[--filetags|--no-filetags] | delete INDEX | sort COLUMN";
constexpr const char* kUsageDomain =
    "marrowick alias domain list | add HOST FOLDER | modify INDEX HOST FOLDER | delete HOST | "
    "reset HOST";
constexpr const char* kUsageRoot =
    "marrowick alias root list | add ALIAS FOLDER | modify INDEX ALIAS FOLDER | delete ALIAS | "
    "reset ALIAS";
constexpr const char* kUsageMonitor =
    "marrowick monitor list | add NAME | remove NAME | reset NAME | countall on|off";
constexpr const char* kUsageStats = "marrowick stats clear [--online]";
constexpr const char* kUsageLog = "marrowick log reopen";
constexpr const char* kUsageBan = "marrowick ban list | add PATTERN [NOTES] | remove PATTERN";
constexpr const char* kUsageExport = "marrowick export FILE [--yes]";
constexpr const char* kUsageImport = "marrowick import FILE [--yes]";

// The member sort columns by name, in column order.
constexpr const char* kMemberColumns[] = {"user", "pass", "home", "addr", "lasttime", "lastdoc"};

// A command line taken apart: the words and the options ("--name"); "--" ends the
// options, so a password may begin with "--".
struct Words {
  StringList pos;
  StringList options;
  bool Has(std::string_view option) const {
    return std::find(options.begin(), options.end(), option) != options.end();
  }
};

Words SplitWords(const StringList& args) {
  Words w;
  bool options_end = false;
  for (const std::string& a : args) {
    if (!options_end && a == "--") {
      options_end = true;
    } else if (!options_end && a.size() > 2 && a.rfind("--", 0) == 0) {
      w.options.push_back(a);
    } else {
      w.pos.push_back(a);
    }
  }
  return w;
}

StringList Lines(std::string_view text) {
  StringList lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The fields of one "||"-separated display line.
StringList DisplayFields(std::string_view line) {
  StringList fields;
  size_t start = 0;
  while (start < line.size()) {
    size_t end = line.find("||", start);
    if (end == std::string_view::npos) {
      fields.emplace_back(line.substr(start));
      break;
    }
    fields.emplace_back(line.substr(start, end - start));
    start = end + 2;
  }
  return fields;
}

// Rows as aligned columns (two blanks between columns; the last column unpadded).
std::string Table(const std::vector<StringList>& rows, const std::string& indent = "  ") {
  std::vector<size_t> width;
  for (const StringList& row : rows) {
    if (width.size() < row.size()) width.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string out;
  for (const StringList& row : rows) {
    std::string line = indent;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line.append(width[i] - row[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

// Window texts use a carriage return as line break; a terminal wants a newline.
std::string Terminal(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '\r', '\n');
  return s;
}

bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

bool ParseIndex(std::string_view text, int& out) {
  int64_t v = 0;
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      !TryTextToInt64(text, v) || v > std::numeric_limits<int>::max()) {
    return false;
  }
  out = static_cast<int>(v);
  return true;
}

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
  std::string name_;  // "member add", for the JSON answer
  std::string mime_note_;  // the editor filled an empty MIME table

  // --- answers -------------------------------------------------------------------
  void Out(std::string_view line) { r_.out.append(line).append("\n"); }
  void Err(std::string_view line) { r_.err.append(line).append("\n"); }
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
  void Monitor();
  void Stats();
  void LogFiles();
  void Ban();
  void Export();
  void Import();

  // The settings editor: its values as it opens, and applying them.
  bool OpenEditor(settingsvalues& values);
  bool ApplyEditor(const settingsvalues& values, bool restart);
  std::string NoServerText() const;
};

std::string Run::NoServerText() const {
  return "No server is running on " + ctx_.data_folder +
         ". Start one with: marrowick serve --data " + ctx_.data_folder;
}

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
  r_.out += Table({{"", "since start", "total"},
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

// ---------------------------------------------------------------------------------
// settings

enum class FieldKind { kText, kBool, kInt, kCardinal, kDateTime };

template <class T>
constexpr FieldKind KindOf() {
  if constexpr (std::is_same_v<T, bool>) return FieldKind::kBool;
  else if constexpr (std::is_same_v<T, int32_t>) return FieldKind::kInt;
  else if constexpr (std::is_same_v<T, uint32_t>) return FieldKind::kCardinal;
  else if constexpr (std::is_same_v<T, double>) return FieldKind::kDateTime;
  else return FieldKind::kText;
}

std::string FieldText(const std::string& v) { return v; }
std::string FieldText(bool v) { return v ? "1" : "0"; }
std::string FieldText(int32_t v) { return std::to_string(v); }
std::string FieldText(uint32_t v) { return std::to_string(v); }
std::string FieldText(double v) { return FloatToText(v); }

JsonValue FieldJson(const std::string& v) { return JsonValue(v); }
JsonValue FieldJson(bool v) { return JsonValue(v); }
JsonValue FieldJson(int32_t v) { return JsonValue(static_cast<int64_t>(v)); }
JsonValue FieldJson(uint32_t v) { return JsonValue(static_cast<int64_t>(v)); }
JsonValue FieldJson(double v) { return JsonValue(v); }

bool ParseBoolWord(std::string_view t, bool& out) {
  const std::string w = LowerCaseNordic(t);
  if (w == "1" || w == "true" || w == "yes" || w == "on") {
    out = true;
  } else if (w == "0" || w == "false" || w == "no" || w == "off") {
    out = false;
  } else {
    return false;
  }
  return true;
}

bool AssignField(std::string& f, std::string_view t) {
  f = t;
  return true;
}
bool AssignField(bool& f, std::string_view t) { return ParseBoolWord(t, f); }
bool AssignField(int32_t& f, std::string_view t) { return TryTextToIntSetting(t, f); }
bool AssignField(uint32_t&, std::string_view) { return false; }
bool AssignField(double&, std::string_view) { return false; }

struct SettingField {
  const char* name;  // field
  const char* key;   // INI key ("" when not stored)
  FieldKind kind;
  std::string (*text)(const settingsvalues&);
  JsonValue (*json)(const settingsvalues&);
  bool (*assign)(settingsvalues&, std::string_view);
};

#define MW_SETTING_FIELD_ROW(type, field, inikey)                                     \
  SettingField{#field, inikey, KindOf<type>(),                                        \
               [](const settingsvalues& v) { return FieldText(v.field); },            \
               [](const settingsvalues& v) { return FieldJson(v.field); },            \
               [](settingsvalues& v, std::string_view t) { return AssignField(v.field, t); }},

const std::vector<SettingField>& SettingFields() {
  static const std::vector<SettingField> fields{MW_SETTINGS_FIELDS(MW_SETTING_FIELD_ROW)};
  return fields;
}
#undef MW_SETTING_FIELD_ROW

// Fields the settings editor does not offer (kept by applysettings), and the MIME
// table, which has its own commands.
bool EditorOffers(std::string_view field) {
  static const char* const kKept[] = {"mainpath",       "build",           "starttime",
                                      "cert_http",      "cert_checkpeer",  "cert_checkvalid",
                                      "writespeed",     "internalaccounts", "mimelist"};
  return std::none_of(std::begin(kKept), std::end(kKept),
                      [&](const char* k) { return field == k; });
}

// A setting by INI key or field name, letter case ignored.
const SettingField* FindSetting(std::string_view name) {
  const std::string wanted = LowerCaseNordic(name);
  for (const SettingField& f : SettingFields()) {
    if ((*f.key && wanted == f.key) || wanted == f.name) return &f;
  }
  return nullptr;
}

std::string ShownKey(const SettingField& f) { return *f.key ? f.key : f.name; }

void Run::Settings() {
  if (w_.pos.size() < 2) {
    Usage("missing arguments for settings", kUsageSettings);
    return;
  }
  const std::string& verb = w_.pos[1];
  name_ = "settings " + verb;
  if (verb == "show") {
    SettingsShow();
  } else if (verb == "set") {
    SettingsSet();
  } else if (verb == "mime") {
    Mime();
  } else {
    Usage("unknown settings command " + verb, kUsageSettings);
  }
}

void Run::SettingsShow() {
  constexpr const char* usage = "marrowick settings show [KEY]";
  if (!Allow({}, usage) || !Count(2, 3, usage)) return;
  const settingsvalues v = st_.settings.snapshot();
  if (w_.pos.size() == 3) {
    const SettingField* f = FindSetting(w_.pos[2]);
    if (!f) {
      Usage("unknown setting " + w_.pos[2] + " ('marrowick settings show' lists them)", usage);
      return;
    }
    r_.json.Set("key", ShownKey(*f));
    r_.json.Set("value", f->json(v));
    Out(f->text(v));
    return;
  }
  JsonValue all = JsonValue::Object();
  for (const SettingField& f : SettingFields()) {
    if (!*f.key) continue;  // run-time values and the MIME table
    all.Set(f.key, f.json(v));
    Out(std::string(f.key) + "=" + f.text(v));
  }
  r_.json.Set("settings", std::move(all));
  r_.json.Set("mimetypes", static_cast<int64_t>(SplitText(v.mimelist).size()));
}

bool Run::OpenEditor(settingsvalues& values) {
  values = st_.settings.snapshot();
  // The editor fills an empty MIME table with the default table as it opens, and
  // applying then writes it.
  if (values.mimelist.empty()) {
    const StringList table = createmimetable();
    values.mimelist = JoinText(table, ';');
    mime_note_ = "The MIME table was empty: the " + std::to_string(table.size()) +
                 " default types were saved with the settings.";
    return true;
  }
  return false;
}

bool Run::ApplyEditor(const settingsvalues& values, bool restart) {
  const bool yes = w_.Has("--yes");
  SettingsEditorCallbacks ui;
  ui.ask = [&](const std::string& question) {
    if (yes) {
      Out(Terminal(question) + " Yes");
      return true;
    }
    Err(Terminal(question) + " No (answer Yes with --yes)");
    return false;
  };
  ui.error = [&](const std::string& message) { Err(Terminal(message)); };
  const ApplyOutcome outcome = st_.settings.applysettings(values, restart, ui);
  const char* names[] = {"applied", "invalidhttpport", "invalidhttpsport", "cancelled",
                         "savefailed"};
  r_.json.Set("outcome", names[static_cast<int>(outcome)]);
  if (outcome != ApplyOutcome::kSuccess) {
    Refuse("");
    if (outcome == ApplyOutcome::kCancelled) Err("Nothing was changed.");
    return false;
  }
  if (!mime_note_.empty()) Out(mime_note_);
  return true;
}

void Run::SettingsSet() {
  if (!Allow({"--yes", "--restart"}, kUsageSettingsSet)) return;
  if (w_.pos.size() < 3) {
    Usage("missing KEY=VALUE for settings set", kUsageSettingsSet);
    return;
  }
  // Parse every pair before anything changes.
  struct Pair {
    const SettingField* field;
    std::string value;
  };
  std::vector<Pair> pairs;
  for (size_t i = 2; i < w_.pos.size(); ++i) {
    const std::string& a = w_.pos[i];
    const size_t eq = a.find('=');
    if (eq == std::string::npos || eq == 0) {
      Usage("expected KEY=VALUE, not \"" + a + "\"", kUsageSettingsSet);
      return;
    }
    const SettingField* f = FindSetting(std::string_view(a).substr(0, eq));
    if (!f) {
      Usage("unknown setting " + a.substr(0, eq) + " ('marrowick settings show' lists them)",
            kUsageSettingsSet);
      return;
    }
    if (!EditorOffers(f->name)) {
      if (std::string_view(f->name) == "mimelist") {
        Refuse("The MIME table is edited with 'marrowick settings mime'.");
      } else {
        Refuse(ShownKey(*f) + " is not offered by the settings editor; it can only be changed "
                              "in httpsettings.lst while the server is stopped.");
      }
      return;
    }
    const std::string value = a.substr(eq + 1);
    if (HasControl(value)) {
      Usage(ShownKey(*f) + " cannot hold control characters", kUsageSettingsSet);
      return;
    }
    pairs.push_back({f, value});
  }

  settingsvalues values;
  OpenEditor(values);
  bool ssl_given = false, tls_given = false;
  for (const Pair& p : pairs) {
    const std::string_view field = p.field->name;
    if (!p.field->assign(values, p.value)) {
      if (p.field->kind == FieldKind::kBool) {
        Usage(ShownKey(*p.field) + " takes 1 or 0 (or on/off, yes/no, true/false)",
              kUsageSettingsSet);
        return;
      }
      // A port that is not a whole number is the editor's invalid port.
      if (field == "httpport") {
        values.httpport = 0;
      } else if (field == "httpsport") {
        values.httpsport = 0;
      } else {
        Usage(ShownKey(*p.field) + " takes a whole number", kUsageSettingsSet);
        return;
      }
    }
    ssl_given |= field == "cert_ssl";
    tls_given |= field == "cert_tls";
  }
  // The editor's two-way choice of the TLS method: one field holds the opposite of
  // the other.
  if (ssl_given && tls_given && values.cert_ssl == values.cert_tls) {
    Usage("certssl and certtls are the two sides of one choice; give one of them",
          kUsageSettingsSet);
    return;
  }
  if (ssl_given) values.cert_tls = !values.cert_ssl;
  if (tls_given) values.cert_ssl = !values.cert_tls;

  const bool restart = w_.Has("--restart");
  if (!ApplyEditor(values, restart)) return;
  JsonValue changed = JsonValue::Object();
  for (const Pair& p : pairs) {
    changed.Set(ShownKey(*p.field), p.field->json(values));
    Out(ShownKey(*p.field) + "=" + p.field->text(values));
  }
  r_.json.Set("changed", std::move(changed));
  Out("Settings applied and saved.");
  if (restart) {
    if (ctx_.live && ctx_.httplistenersactive && ctx_.httplistenersactive()) {
      Out("Listeners restarted.");
    } else {
      Out("No restart: the HTTP listener is not running.");
    }
  }
}

// The extension of a MIME item (text before its first "=").
std::string_view MimeItemExtension(std::string_view item) {
  const size_t eq = item.find('=');
  return eq == std::string_view::npos ? item : item.substr(0, eq);
}

void Run::Mime() {
  if (w_.pos.size() < 3) {
    Usage("missing arguments for settings mime", kUsageMime);
    return;
  }
  const std::string verb = w_.pos[2];
  name_ = "settings mime " + verb;
  if (!Allow({}, kUsageMime)) return;
  if (verb == "list") {
    if (!Count(3, 3, kUsageMime)) return;
    const StringList items = SplitText(st_.settings.getmimelist());
    JsonValue arr = JsonValue::Array();
    std::vector<StringList> rows;
    for (const std::string& item : items) {
      const size_t eq = item.find('=');
      const std::string ext = eq == std::string::npos ? item : item.substr(0, eq);
      const std::string type = eq == std::string::npos ? std::string() : item.substr(eq + 1);
      JsonValue e = JsonValue::Object();
      e.Set("extension", ext);
      e.Set("type", type);
      arr.Push(std::move(e));
      rows.push_back({ext, type});
    }
    r_.json.Set("types", std::move(arr));
    if (items.empty()) {
      Out("The MIME table is empty: files are sent without a type and no page counts as a "
          "template page. 'marrowick settings mime defaults' fills it.");
    } else {
      r_.out += Table(rows, "");
    }
    return;
  }

  settingsvalues values;
  if (verb == "defaults") {
    if (!Count(3, 3, kUsageMime)) return;
    values = st_.settings.snapshot();
    const StringList table = createmimetable();
    values.mimelist = JoinText(table, ';');
    if (!ApplyEditor(values, false)) return;
    r_.json.Set("types", static_cast<int64_t>(table.size()));
    Out("MIME table set to the " + std::to_string(table.size()) + " default types.");
    return;
  }
  if (verb != "add" && verb != "modify" && verb != "delete") {
    Usage("unknown settings mime command " + verb, kUsageMime);
    return;
  }
  if (!Count(verb == "delete" ? 4 : 5, verb == "delete" ? 4 : 5, kUsageMime)) return;
  const std::string& ext = w_.pos[3];
  const std::string type = verb == "delete" ? std::string() : w_.pos[4];
  if (ext.size() < 2 || ext.front() != '.' || ext.find_first_of(";=") != std::string::npos ||
      HasControl(ext)) {
    Usage("EXT is an extension with its dot, such as .html (no \";\" or \"=\")", kUsageMime);
    return;
  }
  if (verb != "delete" &&
      (type.empty() || type.find(';') != std::string::npos || HasControl(type))) {
    Usage("TYPE is a MIME type such as text/html; it cannot hold \";\" (the table is a "
          "\";\"-separated list)",
          kUsageMime);
    return;
  }
  const std::string folded = LowerCaseNordic(ext);
  OpenEditor(values);
  StringList items = SplitText(values.mimelist);
  auto same = [&](const std::string& item) {
    return SameTextNordic(MimeItemExtension(item), folded, true);
  };
  if (verb == "add") {
    if (std::any_of(items.begin(), items.end(), same)) {
      Refuse(ext + " is already listed.");
      return;
    }
    items.push_back(folded + "=" + type);
  } else if (verb == "modify") {
    auto it = std::find_if(items.begin(), items.end(), same);
    if (it == items.end()) {
      Refuse(ext + " is not listed ('marrowick settings mime add' adds it).");
      return;
    }
    *it = folded + "=" + type;
  } else {
    const size_t before = items.size();
    items.erase(std::remove_if(items.begin(), items.end(), same), items.end());
    if (items.size() == before) {
      Refuse(ext + " is not listed.");
      return;
    }
  }
  values.mimelist = JoinText(items, ';');
  if (!ApplyEditor(values, false)) return;
  r_.json.Set("extension", folded);
  if (verb != "delete") r_.json.Set("type", type);
  if (verb == "add") Out("Added " + folded + "=" + type + ".");
  if (verb == "modify") Out("Changed " + folded + " to " + type + ".");
  if (verb == "delete") Out("Deleted " + folded + ".");
}

// ---------------------------------------------------------------------------------
// member

void Run::Member() {
  if (w_.pos.size() < 2) {
    Usage("missing arguments for member", kUsageMember);
    return;
  }
  const std::string verb = w_.pos[1];
  name_ = "member " + verb;
  THttpData& m = st_.members;

  if (verb == "list") {
    if (!Allow({}, kUsageMember) || !Count(2, 2, kUsageMember)) return;
    const std::vector<THttpMemberData> members = m.members();
    StringList lines;
    m.describemembers(lines);
    JsonValue arr = JsonValue::Array();
    std::vector<StringList> rows{{"#", "user", "password", "home", "browse", "filetags",
                                  "address", "last login", "last document"}};
    for (size_t i = 0; i < members.size(); ++i) {
      const THttpMemberData& x = members[i];
      const StringList f = i < lines.size() ? DisplayFields(lines[i]) : StringList{};
      auto col = [&](size_t n) { return n < f.size() ? f[n] : std::string("-"); };
      JsonValue e = JsonValue::Object();
      e.Set("index", static_cast<int64_t>(i));
      e.Set("user", x.user);
      e.Set("pass", x.pass);
      e.Set("home", x.home);
      e.Set("browsefolders", x.browsefolders);
      e.Set("allowfiletags", x.allowfiletags);
      e.Set("addr", x.addr);
      e.Set("lasttime", x.lasttime != 0 ? JsonValue(DateTimeText(x.lasttime)) : JsonValue());
      e.Set("lastdoc", x.lastdoc);
      arr.Push(std::move(e));
      rows.push_back({std::to_string(i), x.user, x.pass, x.home, x.browsefolders ? "yes" : "no",
                      x.allowfiletags ? "yes" : "no", col(3), col(4), col(5)});
    }
    r_.json.Set("members", std::move(arr));
    if (members.empty()) {
      Out("No members.");
    } else {
      r_.out += Table(rows, "");
    }
    return;
  }

  if (verb == "add" || verb == "modify") {
    if (!Allow({"--browse", "--no-browse", "--filetags", "--no-filetags"}, kUsageMember)) return;
    const bool add = verb == "add";
    if (!Count(add ? 5 : 6, add ? 5 : 6, kUsageMember)) return;
    if ((w_.Has("--browse") && w_.Has("--no-browse")) ||
        (w_.Has("--filetags") && w_.Has("--no-filetags"))) {
      Usage("give each permission once", kUsageMember);
      return;
    }
    int index = -1;
    if (!add && !ParseIndex(w_.pos[2], index)) {
      Usage("INDEX is the number 'marrowick member list' shows, not \"" + w_.pos[2] + "\"",
            kUsageMember);
      return;
    }
    const size_t base = add ? 2 : 3;
    const std::string& user = w_.pos[base];
    const std::string& pass = w_.pos[base + 1];
    const std::string& home = w_.pos[base + 2];
    if (user.empty()) {
      Usage("USER must not be empty", kUsageMember);
      return;
    }
    // A new member may see directory listings and may not use file tags, as the
    // editor offers; a modified member keeps what it had unless told otherwise.
    bool browse = true, filetags = false;
    if (!add) {
      std::string u, p, h;
      if (!m.getmember(index, u, p, h)) {
        Log("- Failed to locate member selected", true);
        Refuse("There is no member number " + w_.pos[2] + " ('marrowick member list' shows them).");
        return;
      }
      const std::vector<THttpMemberData> all = m.members();
      if (static_cast<size_t>(index) < all.size()) {
        browse = all[static_cast<size_t>(index)].browsefolders;
        filetags = all[static_cast<size_t>(index)].allowfiletags;
      }
    }
    if (w_.Has("--browse")) browse = true;
    if (w_.Has("--no-browse")) browse = false;
    if (w_.Has("--filetags")) filetags = true;
    if (w_.Has("--no-filetags")) filetags = false;

    const bool ok = add ? m.addmember(user, pass, home) : m.modifymember(index, user, pass, home);
    if (!ok) {
      Log((add ? "- Failed to add new member " : "- Failed to modify member ") + user, true);
      bool exists = false;
      for (const THttpMemberData& x : m.members()) exists |= x.user == user;
      Refuse(add && exists ? "A member named " + user + " exists already."
                           : std::string("A name, password or home folder cannot hold control "
                                         "characters or begin or end with a blank."));
      return;
    }
    m.setmemberbrowsefolders(user, pass, browse);
    m.setmemberallowfiletags(user, pass, filetags);
    Changed(kChangedMembers);
    Log((add ? "- New member added " : "- HTTP member modified ") + user);
    r_.json.Set("user", user);
    r_.json.Set("home", home);
    r_.json.Set("browsefolders", browse);
    r_.json.Set("allowfiletags", filetags);
    return;
  }

  if (verb == "delete") {
    if (!Allow({}, kUsageMember) || !Count(3, 3, kUsageMember)) return;
    int index = -1;
    if (!ParseIndex(w_.pos[2], index)) {
      Usage("INDEX is the number 'marrowick member list' shows, not \"" + w_.pos[2] + "\"",
            kUsageMember);
      return;
    }
    std::string u, p, h;
    if (!m.getmember(index, u, p, h)) {
      Log("- Failed to locate member selected", true);
      Refuse("There is no member number " + w_.pos[2] + " ('marrowick member list' shows them).");
      return;
    }
    if (!m.deletemember(index)) {
      Log("- Failed to delete member " + u, true);
      Refuse("");
      return;
    }
    Changed(kChangedMembers);
    Log("- HTTP member deleted " + u);
    r_.json.Set("user", u);
    return;
  }

  if (verb == "sort") {
    if (!Allow({}, kUsageMember) || !Count(3, 3, kUsageMember)) return;
    int column = -1;
    const std::string wanted = LowerCaseNordic(w_.pos[2]);
    for (int i = 0; i < 6; ++i) {
      if (wanted == kMemberColumns[i] || wanted == std::to_string(i)) column = i;
    }
    if (wanted == "password") column = 1;
    if (column < 0) {
      Usage("COLUMN is one of user, pass, home, addr, lasttime, lastdoc (or 0 to 5)",
            kUsageMember);
      return;
    }
    m.sortmembers(column);
    Changed(kChangedMembers);
    r_.json.Set("column", kMemberColumns[column]);
    Out(std::string("Members sorted by ") + kMemberColumns[column] + ".");
    return;
  }
  Usage("unknown member command " + verb, kUsageMember);
}

// ---------------------------------------------------------------------------------
// alias domain / alias root

void Run::Alias() {
  if (w_.pos.size() < 3 || (w_.pos[1] != "domain" && w_.pos[1] != "root")) {
    Usage("expected alias domain ... or alias root ...",
          std::string(kUsageDomain) + "\n       " + kUsageRoot);
    return;
  }
  name_ = "alias " + w_.pos[1] + " " + w_.pos[2];
  if (w_.pos[1] == "domain") {
    Domain(w_.pos[2]);
  } else {
    Root(w_.pos[2]);
  }
}

// The list of an alias table: entries with their counters and the editor's figures.
template <class Entry>
void AliasListing(const std::vector<Entry>& items, const StringList& lines, const char* key_name,
                  JsonValue& json, std::string& out) {
  JsonValue arr = JsonValue::Array();
  std::vector<StringList> rows{{"#", key_name, "folder", "sessions/day", "/week", "/month",
                                "requests", "sessions", "bytes written", "since"}};
  for (size_t i = 0; i < items.size(); ++i) {
    const Entry& e = items[i];
    const StringList f = i < lines.size() ? DisplayFields(lines[i]) : StringList{};
    auto col = [&](size_t n) { return n < f.size() ? f[n] : std::string(); };
    JsonValue o = JsonValue::Object();
    o.Set("index", static_cast<int64_t>(i));
    o.Set(key_name, AliasKey(e));
    o.Set("root", e.root);
    o.Set("statreset", e.statreset != 0 ? JsonValue(DateTimeText(e.statreset)) : JsonValue());
    o.Set("connections", e.connections);
    o.Set("sessions", e.sessions);
    o.Set("bytesread", e.bytesread);
    o.Set("byteswritten", e.byteswritten);
    o.Set("sessionsperday", col(2));
    o.Set("sessionsperweek", col(3));
    o.Set("sessionspermonth", col(4));
    arr.Push(std::move(o));
    rows.push_back({std::to_string(i), AliasKey(e), e.root, col(2), col(3), col(4),
                    std::to_string(e.connections), std::to_string(e.sessions),
                    FormatByteSize(e.byteswritten),
                    e.statreset != 0 ? DateTimeText(e.statreset) : "-"});
  }
  json.Set("aliases", std::move(arr));
  if (items.empty()) {
    out += "No aliases.\n";
  } else {
    out += Table(rows, "");
  }
}

bool AliasTextOk(std::string_view text) {
  return text.find(';') == std::string_view::npos && !HasControl(text);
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
    Changed(kChangedDomains);
    r_.json.Set("host", host);
    r_.json.Set("root", folder);
    return;
  }
  if (verb == "delete" || verb == "reset") {
    if (!Count(4, 4, kUsageDomain)) return;
    const std::string& host = w_.pos[3];
    std::string mask, root;
    const int found = d.finddomainalias(host);
    if (found < 0 || !d.getdomainalias(found, mask, root)) {
      Refuse("No domain alias matches " + host + " ('marrowick alias domain list' shows them).");
      return;
    }
    r_.json.Set("host", mask);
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
    r_.json.Set("alias", alias);
    r_.json.Set("root", folder);
    return;
  }
  if (verb == "delete" || verb == "reset") {
    if (!Count(4, 4, kUsageRoot)) return;
    const std::string& alias = w_.pos[3];
    std::string existing, root;
    const int found = t.findrootalias(alias);
    if (found < 0 || !t.getrootalias(found, existing, root)) {
      Refuse("No root alias is named " + RootAliasName(alias) +
             " ('marrowick alias root list' shows them).");
      return;
    }
    r_.json.Set("alias", existing);
    if (verb == "delete") {
      t.deleterootalias(alias);
      Changed(kChangedRoots);
      Out("Root alias deleted: " + existing);
      return;
    }
    t.resetrootstatistics(alias);
    Changed(kChangedRoots);
    if (ctx_.live && !t.saverootaliases(ctx_.data_folder)) {
      Err("The root alias file could not be written; the server retries later.");
    }
    Out("Root statistics reset (" + existing + ").");
    return;
  }
  Usage("unknown alias root command " + verb, kUsageRoot);
}

// ---------------------------------------------------------------------------------
// monitor

void Run::Monitor() {
  if (w_.pos.size() < 2) {
    Usage("missing arguments for monitor", kUsageMonitor);
    return;
  }
  const std::string verb = w_.pos[1];
  name_ = "monitor " + verb;
  TSpecialFile& m = st_.monitored;
  if (!Allow({}, kUsageMonitor)) return;
  if (verb == "list") {
    if (!Count(2, 2, kUsageMonitor)) return;
    StringList lines;
    m.describemonitored(lines);
    const std::vector<TSpecialfiledata> items = m.items();
    JsonValue arr = JsonValue::Array();
    std::vector<StringList> rows{
        {"file", "count", "last download", "last address", "per day", "today", "since"}};
    for (size_t i = 0; i < lines.size(); ++i) {
      StringList f = DisplayFields(lines[i]);
      f.resize(6);
      const std::string since =
          i < items.size() && items[i].starttime != 0 ? DateTimeText(items[i].starttime) : "-";
      JsonValue o = JsonValue::Object();
      o.Set("filename", i < items.size() ? items[i].filename : f[0]);
      o.Set("count", i < items.size() ? static_cast<int64_t>(items[i].count) : 0);
      o.Set("lasttime", f[2]);
      o.Set("lastip", f[3]);
      o.Set("avgperday", f[4]);
      o.Set("counttoday", i < items.size() ? static_cast<int64_t>(items[i].counttoday) : 0);
      o.Set("starttime", since);
      arr.Push(std::move(o));
      f.push_back(since);
      rows.push_back(std::move(f));
    }
    r_.json.Set("files", std::move(arr));
    r_.json.Set("countall", m.getcountall());
    if (lines.empty()) {
      Out("No monitored files.");
    } else {
      r_.out += Table(rows, "");
    }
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
    r_.json.Set("countall", on);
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
  r_.json.Set("filename", name);
  if (verb == "add") {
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

// ---------------------------------------------------------------------------------
// stats clear

void Run::Stats() {
  if (w_.pos.size() >= 2) name_ = "stats " + w_.pos[1];
  if (!Allow({"--online"}, kUsageStats) || !Count(2, 2, kUsageStats)) return;
  if (w_.pos[1] != "clear") {
    Usage("unknown stats command " + w_.pos[1], kUsageStats);
    return;
  }
  const bool online = w_.Has("--online");
  Out(std::string("Reset Online % too? ") + (online ? "Yes" : "No (--online answers Yes)"));
  st_.stats.resetstats(online);
  st_.stats.setonline(ctx_.live && ctx_.httplistenersactive && ctx_.httplistenersactive());
  Changed(kChangedStats);
  Log("- Statistics Reset");
  r_.json.Set("online", online);
}

// ---------------------------------------------------------------------------------
// log reopen (for log rotation)

void Run::LogFiles() {
  if (w_.pos.size() >= 2) name_ = "log " + w_.pos[1];
  if (!Allow({}, kUsageLog) || !Count(2, 2, kUsageLog)) return;
  if (w_.pos[1] != "reopen") {
    Usage("unknown log command " + w_.pos[1], kUsageLog);
    return;
  }
  if (!ctx_.live) {
    // Nothing is open: the next start opens the files afresh.
    Out("No server is running on " + ctx_.data_folder + "; the log files are opened at its next start.");
    return;
  }
  std::string error;
  if (ctx_.reopenlogs && !ctx_.reopenlogs(error)) {
    Refuse("The access log cannot be opened: " + error);
    return;
  }
  Log("- Log files reopened");
}

// ---------------------------------------------------------------------------------
// ban

// The pattern of a ban item: the text before its first "||".
std::string BanPattern(std::string_view item) {
  const size_t bars = item.find("||");
  return std::string(bars == std::string_view::npos ? item : item.substr(0, bars));
}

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
    if (dash == std::string_view::npos ? !number(part)
                                       : !number(part.substr(0, dash)) ||
                                             !number(part.substr(dash + 1))) {
      return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts <= 4;
}

void Run::Ban() {
  if (w_.pos.size() < 2) {
    Usage("missing arguments for ban", kUsageBan);
    return;
  }
  const std::string verb = w_.pos[1];
  name_ = "ban " + verb;
  if (!Allow({}, kUsageBan)) return;
  if (verb == "list") {
    if (!Count(2, 2, kUsageBan)) return;
    const StringList items = SplitText(st_.settings.getbanned());
    JsonValue arr = JsonValue::Array();
    std::vector<StringList> rows;
    for (size_t i = 0; i < items.size(); ++i) {
      JsonValue o = JsonValue::Object();
      o.Set("pattern", BanPattern(items[i]));
      o.Set("notes", BanNotes(items[i]));
      arr.Push(std::move(o));
      rows.push_back({BanPattern(items[i]), BanNotes(items[i])});
    }
    r_.json.Set("banned", std::move(arr));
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
    if (pattern.empty() || pattern.find_first_of(";| ") != std::string::npos ||
        HasControl(pattern)) {
      Usage("PATTERN is an address such as 192.168.1.10 or a range such as 127.0.0-255", kUsageBan);
      return;
    }
    if (notes.find(';') != std::string::npos || notes.find("||") != std::string::npos ||
        HasControl(notes)) {
      Usage("NOTES cannot hold \";\", \"||\" or control characters", kUsageBan);
      return;
    }
    settingsvalues values;
    OpenEditor(values);
    StringList items = SplitText(values.banned);
    items.push_back(pattern + "||" + notes + "||");
    values.banned = JoinText(items, ';');
    if (!ApplyEditor(values, false)) return;
    r_.json.Set("pattern", pattern);
    r_.json.Set("notes", notes);
    Out("Banned " + pattern + (notes.empty() ? "" : " (" + notes + ")") + ".");
    if (!BanPatternWellFormed(pattern)) {
      Err("Note: " + pattern + " matches no address: each of the four parts must be a number "
          "or a range such as 0-255.");
    }
    return;
  }
  if (verb == "remove") {
    if (!Count(3, 3, kUsageBan)) return;
    const std::string& pattern = w_.pos[2];
    settingsvalues values;
    values = st_.settings.snapshot();
    StringList items = SplitText(values.banned);
    const size_t before = items.size();
    items.erase(std::remove_if(items.begin(), items.end(),
                               [&](const std::string& i) { return BanPattern(i) == pattern; }),
                items.end());
    if (items.size() == before) {
      Refuse(pattern + " is not on the ban list ('marrowick ban list' shows it).");
      return;
    }
    OpenEditor(values);
    values.banned = JoinText(items, ';');
    if (!ApplyEditor(values, false)) return;
    r_.json.Set("pattern", pattern);
    r_.json.Set("removed", static_cast<int64_t>(before - items.size()));
    Out("Removed " + pattern + " from the ban list.");
    return;
  }
  Usage("unknown ban command " + verb, kUsageBan);
}

// ---------------------------------------------------------------------------------
// export, import

void Run::Export() {
  if (!Allow({"--yes"}, kUsageExport) || !Count(2, 2, kUsageExport)) return;
  std::string path = w_.pos[1];
  // A folder gets the proposed name.
  if (DirectoryExists(path)) path = AddTrailingBackslash(path) + std::string(kProposedExportName);
  const std::string expanded = ExpandFileName(path);
  for (const char* name : {"httpdomainaliases.lst", "httprootaliases.lst", "httpspecialfiles.lst",
                           "httpsettings.lst", "statbytes.lst", "httpmembers.lst",
                           "mimelisting.lst", "Marrowick.Stat", "Marrowick.lock",
                           "Marrowick.sock"}) {
    if (expanded == ExpandFileName(ctx_.data_folder + name)) {
      Refuse(path + " is a data file of the server; choose another name for the container "
                    "(for example " + std::string(kProposedExportName) + ").");
      return;
    }
  }
  // A running server writes what it holds in memory first, so that the container
  // has the members and aliases as they are now.
  if (ctx_.live) {
    st_.roots.saverootaliases(ctx_.data_folder);
    st_.domains.savedomainaliases(ctx_.data_folder);
    st_.members.savemembers(ctx_.data_folder);
    st_.monitored.savemonitored(ctx_.data_folder);
  }
  const bool yes = w_.Has("--yes");
  ExportImportUi ui;
  ui.ask = [&](const std::string& question) {
    if (yes) {
      Out(Terminal(question) + " Yes");
      return true;
    }
    Err(Terminal(question) + " No: " + path + " exists (--yes replaces it).");
    return false;
  };
  ui.error = [&](const std::string& m) { Err(Terminal(m)); };
  ui.info = [&](const std::string& m) { Out(Terminal(m)); };
  const ExportOutcome outcome = ExportWebData(ctx_.data_folder, path, ui);
  r_.json.Set("file", path);
  if (outcome != ExportOutcome::kExported) {
    Refuse("");
    return;
  }
  TAPI_StorageFile storage;
  storage.Filename = path;
  StringList names;
  storage.FileList(names);
  JsonValue arr = JsonValue::Array();
  for (const std::string& n : names) arr.Push(n);
  r_.json.Set("entries", std::move(arr));
}

void Run::Import() {
  if (!Allow({"--yes"}, kUsageImport) || !Count(2, 2, kUsageImport)) return;
  const std::string path = w_.pos[1];
  const bool yes = w_.Has("--yes");
  ExportImportUi ui;
  ui.ask = [&](const std::string& question) {
    if (question == kImportQuestion) {
      // Giving the command is the answer.
      Out(Terminal(question) + " Yes");
      return true;
    }
    if (yes) {
      Err(Terminal(question) + " No (--yes goes on with the next file)");
      return false;
    }
    Err(Terminal(question) + " Yes (--yes would go on with the next file)");
    return true;
  };
  ui.error = [&](const std::string& m) { Err(Terminal(m)); };
  ui.info = [&](const std::string& m) { Out(Terminal(m)); };
  ImportHooks hooks;
  if (ctx_.live) {
    hooks.stophttpserver = ctx_.stophttpserver;
    hooks.beforewrite = ctx_.stopperiodicsaves;
  }
  const ImportReport report = ImportWebData(ctx_.data_folder, path, ui, hooks, ctx_.live);
  r_.json.Set("file", path);
  JsonValue restored = JsonValue::Array(), skipped = JsonValue::Array();
  for (const std::string& n : report.restored) restored.Push(n);
  for (const std::string& n : report.skipped) skipped.Push(n);
  r_.json.Set("restored", std::move(restored));
  r_.json.Set("skipped", std::move(skipped));
  switch (report.outcome) {
    case ImportOutcome::kImported:
      if (ctx_.live) r_.after = AfterReply::kRestart;
      r_.json.Set("restart", ctx_.live);
      return;
    case ImportOutcome::kCancelled:
    case ImportOutcome::kRefused:
      Refuse("");
      return;
    case ImportOutcome::kAborted:
      Refuse("Import aborted; no file of the data folder was replaced.");
      if (ctx_.live) Err("The listeners stay stopped; 'marrowick start' serves again.");
      return;
    case ImportOutcome::kAbortedAfterWrite:
      Refuse("Import aborted after some files were replaced.");
      // The stores in memory no longer match the files; a restart loads the files
      // before any store can be saved over them.
      if (ctx_.live) {
        Err("The server restarts so that its stores are loaded from the files as they are now.");
        r_.after = AfterReply::kRestart;
        r_.json.Set("restart", true);
      }
      return;
  }
}

// ---------------------------------------------------------------------------------
// Argument positions that name folders and files.

struct PathArgument {
  StringList prefix;  // the command words
  size_t position;    // index among the words
  bool folder;
};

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

void FinishResult(CommandResult& result, std::string_view command, bool live) {
  JsonValue body = std::move(result.json);
  if (body.type() != JsonValue::Type::kObject) body = JsonValue::Object();
  JsonValue j = JsonValue::Object();
  j.Set("command", command);
  j.Set("ok", result.exit_code == kExitDone);
  j.Set("exit", result.exit_code);
  j.Set("live", live);
  for (size_t i = 0; i < body.keys().size(); ++i) {
    j.Set(body.keys()[i], body.items()[i]);
  }
  JsonValue messages = JsonValue::Array(), errors = JsonValue::Array();
  for (const std::string& l : Lines(result.out)) messages.Push(l);
  for (const std::string& l : Lines(result.err)) errors.Push(l);
  j.Set("messages", std::move(messages));
  j.Set("errors", std::move(errors));
  result.json = std::move(j);
}

CommandResult RunCommand(const StringList& args, const OpsContext& context,
                         const OpsStores& stores) {
  Run run(args, context, stores);
  return run.Execute();
}

CommandResult RunCommand(const StringList& args, const OpsContext& context) {
  const OpsStores stores = OpsStores::Process();
  return RunCommand(args, context, stores);
}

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
    if (words.size() <= p.position) continue;
    bool match = true;
    for (size_t i = 0; i < p.prefix.size() && match; ++i) match = args[words[i]] == p.prefix[i];
    if (!match) continue;
    std::string& a = out[words[p.position]];
    if (a.empty()) continue;
    std::string path = a.front() == '/' ? a : AddTrailingBackslash(cwd) + a;
    path = ExpandFileName(path);
    if (p.folder) path = AddTrailingBackslash(path);
    a = path;
  }
  return out;
}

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
  const std::string folder = AddTrailingBackslash(data_folder);
  settingsrecord& s = settings();
  s.setmainpath(folder);
  s.setdefaultsettings();
  s.loadsettings();

  // The stores, loaded as start-up loads them. A store counts as sound when it
  // loaded or has no file yet; a damaged file is never saved over.
  auto sound = [&](bool loaded, const char* file) {
    return loaded || !FileExists(folder + file);
  };
  const bool stats_ok = sound(serverstats().loadstats(folder), kStatsFileName);
  const bool roots_ok = sound(rootaliases().loadrootaliases(folder), kRootAliasFileName);
  const bool domains_ok = sound(domainaliases().loaddomainaliases(folder), kDomainAliasFileName);
  const bool members_ok = sound(httpdata().loadmembers(folder), kMembersFileName);
  const bool monitored_ok = sound(monitoredfiles().loadmonitored(folder), kMonitoredFileName);

  StringList unsaved;  // files not written because they did not load completely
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
  CommandResult result = RunCommand(args, context);

  struct Save {
    unsigned mark;
    bool ok;
    const char* file;
    std::function<bool()> save;
  };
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
  if (!failures.empty()) {
    result.err += failures;
    result.exit_code = kExitRefused;
    std::string command;
    if (const JsonValue* c = result.json.Get("command")) command = c->AsString();
    result.json = JsonValue::Object();
    FinishResult(result, command, false);
  }
  s.sethooks({});
  // The operation's log lines go to the log file when the settings keep one.
  {
    TLogDrain drain(nullptr);
    drain.DrainOnce();
  }
  return result;
}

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
                              replaces an existing container
  import FILE [--yes]         restore a container's files into the data folder;
                              a running server stops its listeners and restarts
                              itself to load them; --yes goes on past a file
                              that cannot be restored (otherwise the import
                              ends there)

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
