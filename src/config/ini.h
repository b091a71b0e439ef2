// INI files read and written key by key, keeping the file's form: section lines,
// keys changed in place, foreign lines and sections kept, new keys appended at the
// end of their section. Values are read whole (no length cut). Sections are found
// through an index, so reading or writing every key of a file with many sections
// takes time in proportion to the file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mw {

class IniFile {
 public:
  IniFile() = default;
  // Parses INI text (any of CR LF, CR, LF line ends; BOM and encoding as
  // DecodeTextBytes). Section and key names compare without regard to ASCII case.
  static IniFile Parse(std::string_view bytes);
  // Loads a file; a missing file gives an empty IniFile and `existed` false. False
  // when the file exists but cannot be read.
  bool Load(const std::string& path, bool* existed = nullptr);
  // The whole file as text, lines ending with CR LF.
  std::string Text() const;
  // Writes the file atomically (temporary file, flush, rename).
  bool Save(const std::string& path) const;

  // The value, or nullopt when the section or key is missing. Blanks around the key
  // and the value are not significant.
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view def) const;
  // Integer forms: decimal, "0x"/"0X"/"$" hexadecimal; a value that is not an
  // integer gives the default.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;
  // Booleans are integers; any integer other than 0 is true; others give the default.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;
  // Decimal-comma number; a value that does not convert gives the default.
  double ReadFloat(std::string_view section, std::string_view key, double def) const;

  // Changes the key in place, or appends it at the end of its section (the section
  // is appended at the end of the file when missing).
  void Write(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int64_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);
  void WriteFloat(std::string_view section, std::string_view key, double value);

  bool HasSection(std::string_view section) const;

 private:
  struct Line {
    std::string text;   // the line as in the file (without line end)
    uint32_t key_begin = 0;  // for key lines: the key, without blanks, in `text`
    uint32_t key_size = 0;
    uint32_t eq = 0;         // position of "=" for key lines
    bool is_key = false;     // a "key=value" line
    std::string_view key() const { return std::string_view(text).substr(key_begin, key_size); }
  };
  // The lines of one section, its section line first; the first block holds the
  // lines before any section line and has none.
  struct Block {
    std::vector<Line> lines;
    size_t insert_at = 0;  // where a new key goes: after the last key line
    // Key lines by folded name (the first of equal keys), built for large sections
    // on their first look-up and kept up to date by Write.
    mutable std::unique_ptr<std::unordered_map<std::string, size_t>> keys;
  };
  std::vector<Block> blocks_;
  // Blocks by folded section name: the first section of a name is the one read and
  // written.
  std::unordered_map<std::string, size_t> sections_;

  void AddLine(std::string text);
  const Block* FindSection(std::string_view section) const;
  // The line of the key in its section, or nullptr.
  const Line* FindKey(std::string_view section, std::string_view key) const;
  static int FindKeyIn(const Block& block, std::string_view key);
};

}  // namespace mw
