// INI files kept line by line: reading a key finds it in the first section of that
// name; writing changes the key's line in place or adds a line at the end of the
// section, so comments, unknown keys and unknown sections survive every save.
#include "config/ini.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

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

namespace {

// Sections larger than this get an index of their keys; smaller ones are scanned.
constexpr size_t kIndexedSectionLines = 32;

std::string Folded(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

}  // namespace

void IniFile::AddLine(std::string text) {
  if (blocks_.empty()) blocks_.emplace_back();
  const std::string_view t = Trim(text);
  if (!t.empty() && t.front() == '[') {
    std::string_view name = t.substr(1);
    if (const size_t close = name.find(']'); close != std::string_view::npos) {
      name = name.substr(0, close);
    }
    sections_.emplace(Folded(Trim(name)), blocks_.size());
    Block& block = blocks_.emplace_back();
    block.lines.reserve(9);
    block.lines.push_back(Line{std::move(text), 0, 0, 0, false});
    block.insert_at = 1;
    return;
  }
  Block& block = blocks_.back();
  Line line;
  if (!t.empty() && t.front() != ';') {
    if (const size_t eq = text.find('='); eq != std::string::npos && eq <= UINT32_MAX) {
      const std::string_view key = Trim(std::string_view(text).substr(0, eq));
      line.key_begin = static_cast<uint32_t>(key.data() - text.data());
      line.key_size = static_cast<uint32_t>(key.size());
      line.eq = static_cast<uint32_t>(eq);
      line.is_key = true;
    }
  }
  line.text = std::move(text);
  block.lines.push_back(std::move(line));
  if (block.lines.back().is_key) block.insert_at = block.lines.size();
}

IniFile IniFile::Parse(std::string_view bytes) {
  IniFile ini;
  const std::string text = DecodeTextBytes(bytes);
  // About one section per nine lines in the stores' files.
  const size_t lines_guess = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  ini.blocks_.reserve(lines_guess / 8 + 2);
  ini.sections_.reserve(lines_guess / 8 + 2);
  // Lines end at CR LF, CR or LF; a final line end adds no line.
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      ini.AddLine(text.substr(start));
      break;
    }
    ini.AddLine(text.substr(start, end - start));
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  return ini;
}

bool IniFile::Load(const std::string& path, bool* existed) {
  blocks_.clear();
  sections_.clear();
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
  size_t size = 0;
  for (const Block& block : blocks_) {
    for (const Line& line : block.lines) size += line.text.size() + 2;
  }
  std::string out;
  out.reserve(size);
  for (const Block& block : blocks_) {
    for (const Line& line : block.lines) {
      out += line.text;
      out += "\r\n";
    }
  }
  return out;
}

bool IniFile::Save(const std::string& path) const { return WriteFileAtomic(path, Text()); }

const IniFile::Block* IniFile::FindSection(std::string_view section) const {
  const auto found = sections_.find(Folded(Trim(section)));
  return found == sections_.end() ? nullptr : &blocks_[found->second];
}

int IniFile::FindKeyIn(const Block& block, std::string_view key) {
  const std::string_view name = Trim(key);
  if (block.lines.size() <= kIndexedSectionLines) {
    for (size_t i = 1; i < block.lines.size(); ++i) {
      const Line& line = block.lines[i];
      if (line.is_key && SameAsciiText(line.key(), name)) return static_cast<int>(i);
    }
    return -1;
  }
  if (!block.keys) {
    block.keys = std::make_unique<std::unordered_map<std::string, size_t>>();
    for (size_t i = 1; i < block.lines.size(); ++i) {
      if (block.lines[i].is_key) block.keys->emplace(Folded(block.lines[i].key()), i);
    }
  }
  const auto found = block.keys->find(Folded(name));
  return found == block.keys->end() ? -1 : static_cast<int>(found->second);
}

const IniFile::Line* IniFile::FindKey(std::string_view section, std::string_view key) const {
  const Block* block = FindSection(section);
  if (block == nullptr) return nullptr;
  const int k = FindKeyIn(*block, key);
  return k < 0 ? nullptr : &block->lines[static_cast<size_t>(k)];
}

bool IniFile::HasSection(std::string_view section) const { return FindSection(section) != nullptr; }

std::optional<std::string> IniFile::Get(std::string_view section, std::string_view key) const {
  const Line* line = FindKey(section, key);
  if (line == nullptr) return std::nullopt;
  return std::string(Trim(std::string_view(line->text).substr(line->eq + 1)));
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
  if (key_name.empty() || key_name.size() > UINT32_MAX / 2 ||
      key_name.find('=') != std::string_view::npos || key_name.front() == '[' ||
      key_name.front() == ';' || HasLineBreak(key_name) ||
      sec_name.find(']') != std::string_view::npos || HasLineBreak(sec_name)) {
    return;
  }
  const std::string v = OneLineValue(value);
  const auto found = sections_.find(Folded(sec_name));
  if (found == sections_.end()) {
    std::string header;
    header.reserve(sec_name.size() + 2);
    header.append(1, '[').append(sec_name).append(1, ']');
    AddLine(std::move(header));
    AddLine(std::string(key_name) + "=" + v);
    return;
  }
  Block& block = blocks_[found->second];
  if (const int k = FindKeyIn(block, key_name); k >= 0) {
    Line& line = block.lines[static_cast<size_t>(k)];
    line.text.resize(line.eq + 1);
    line.text += v;
    return;
  }
  // After the section's last key line (comments and blank lines that follow it
  // stay below), or right after the section line when it has no keys yet. Only
  // lines that are no keys move, so the key index stays valid.
  Line line;
  line.text.reserve(key_name.size() + 1 + v.size());
  line.text.append(key_name).append(1, '=').append(v);
  line.key_size = static_cast<uint32_t>(key_name.size());
  line.eq = static_cast<uint32_t>(key_name.size());
  line.is_key = true;
  const size_t at = block.insert_at;
  if (block.keys) block.keys->emplace(Folded(key_name), at);
  block.lines.insert(block.lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
  block.insert_at = at + 1;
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
