// INI files kept line by line: reading a key finds it in the first section of that
// name; writing changes the key's line in place or adds a line at the end of the
// section, so comments, unknown keys and unknown sections survive every save.
#include "config/ini.h"

#include <sys/stat.h>

#include <cerrno>

#include "support/ascii.h"
#include "support/strings.h"
#include "support/textfile.h"

namespace mw {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A value is one line: line breaks inside it would start new lines (and could plant
// keys of their own), so they become blanks.
std::string OneLineValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

IniFile IniFile::Parse(std::string_view bytes) {
  IniFile ini;
  for (auto& text : SplitLines(DecodeTextBytes(bytes))) {
    Line line;
    const std::string_view t = Trim(text);
    if (!t.empty() && t.front() == '[') {
      std::string_view name = t.substr(1);
      if (const size_t close = name.find(']'); close != std::string_view::npos) {
        name = name.substr(0, close);
      }
      line.section = std::string(Trim(name));
      line.is_section = true;
    } else if (!t.empty() && t.front() != ';') {
      if (const size_t eq = text.find('='); eq != std::string::npos) {
        line.key = std::string(Trim(std::string_view(text).substr(0, eq)));
        line.eq = eq;
        line.is_key = true;
      }
    }
    line.text = std::move(text);
    ini.lines_.push_back(std::move(line));
  }
  return ini;
}

bool IniFile::Load(const std::string& path, bool* existed) {
  lines_.clear();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    if (existed) *existed = false;
    return true;
  }
  if (existed) *existed = true;
  std::string bytes;
  if (!ReadFileBytes(path, bytes)) return false;
  *this = Parse(bytes);
  return true;
}

std::string IniFile::Text() const {
  std::string out;
  for (const auto& line : lines_) {
    out += line.text;
    out += "\r\n";
  }
  return out;
}

bool IniFile::Save(const std::string& path) const { return WriteFileAtomic(path, Text()); }

int IniFile::FindSection(std::string_view section) const {
  const std::string_view name = Trim(section);
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].is_section && SameAsciiText(lines_[i].section, name)) return static_cast<int>(i);
  }
  return -1;
}

int IniFile::FindKey(std::string_view section, std::string_view key) const {
  const int sec = FindSection(section);
  if (sec < 0) return -1;
  const std::string_view name = Trim(key);
  for (size_t i = static_cast<size_t>(sec) + 1; i < lines_.size(); ++i) {
    if (lines_[i].is_section) break;
    if (lines_[i].is_key && SameAsciiText(lines_[i].key, name)) return static_cast<int>(i);
  }
  return -1;
}

bool IniFile::HasSection(std::string_view section) const { return FindSection(section) >= 0; }

std::optional<std::string> IniFile::Get(std::string_view section, std::string_view key) const {
  const int k = FindKey(section, key);
  if (k < 0) return std::nullopt;
  const Line& line = lines_[static_cast<size_t>(k)];
  return std::string(Trim(std::string_view(line.text).substr(line.eq + 1)));
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view def) const {
  auto v = Get(section, key);
  return v ? *v : std::string(def);
}

int32_t IniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
  auto v = Get(section, key);
  int32_t value;
  return v && TryTextToIntSetting(*v, value) ? value : def;
}

bool IniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  auto v = Get(section, key);
  int32_t value;
  return v && TryTextToIntSetting(*v, value) ? value != 0 : def;
}

double IniFile::ReadFloat(std::string_view section, std::string_view key, double def) const {
  auto v = Get(section, key);
  double value;
  return v && TryTextToFloat(*v, value) ? value : def;
}

void IniFile::Write(std::string_view section, std::string_view key, std::string_view value) {
  const std::string_view sec_name = Trim(section);
  const std::string_view key_name = Trim(key);
  // Names that cannot be written back as one line of their kind are not written.
  if (key_name.empty() || key_name.find('=') != std::string_view::npos ||
      key_name.front() == '[' || key_name.front() == ';' || HasLineBreak(key_name) ||
      sec_name.find(']') != std::string_view::npos || HasLineBreak(sec_name)) {
    return;
  }
  const std::string v = OneLineValue(value);
  if (const int k = FindKey(sec_name, key_name); k >= 0) {
    Line& line = lines_[static_cast<size_t>(k)];
    line.text = line.text.substr(0, line.eq + 1) + v;
    return;
  }
  Line line;
  line.key = std::string(key_name);
  line.text = line.key + "=" + v;
  line.eq = line.key.size();
  line.is_key = true;
  int sec = FindSection(sec_name);
  if (sec < 0) {
    Line header;
    header.section = std::string(sec_name);
    header.text = "[" + header.section + "]";
    header.is_section = true;
    lines_.push_back(std::move(header));
    lines_.push_back(std::move(line));
    return;
  }
  // After the section's last key line (comments and blank lines that follow it
  // stay below), or right after the section line when it has no keys yet.
  size_t at = static_cast<size_t>(sec) + 1;
  for (size_t i = at; i < lines_.size() && !lines_[i].is_section; ++i) {
    if (lines_[i].is_key) at = i + 1;
  }
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, int64_t value) {
  Write(section, key, std::to_string(value));
}

void IniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  Write(section, key, value ? "1" : "0");
}

void IniFile::WriteFloat(std::string_view section, std::string_view key, double value) {
  Write(section, key, FloatToText(value));
}

}  // namespace mw
