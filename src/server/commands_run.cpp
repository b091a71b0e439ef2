// The text helpers shared by the command families.
#include "server/commands_run.h"

#include <algorithm>
#include <limits>

namespace mw::ops {

// A TDateTime of 0 stands for "no date" and becomes JSON null.
Json DateJson(TDateTime value) { return value != 0 ? Json(DateTimeText(value)) : Json(); }

Words SplitWords(const StringList& args) {
  Words w;
  bool options_end = false;
  for (const std::string& a : args) {
    // Only the first "--" ends the options. After it every word is positional, even "--x", so a
    // password like "--secret" can follow it. A single dash or a bare word is always positional.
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
  // A final "\n" adds no empty line because the loop stops when start reaches the end. For
  // example, "a\n\nb\n" gives "a", "", "b".
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

StringList DisplayFields(std::string_view line) {
  StringList fields;
  size_t start = 0;
  // An empty line gives no fields, and a trailing "||" adds no empty field. For example,
  // "a||||b||" gives "a", "", "b".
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

std::string Table(const std::vector<StringList>& raw_rows, const std::string& indent) {
  std::vector<StringList> rows;
  rows.reserve(raw_rows.size());
  for (const StringList& raw : raw_rows) {
    StringList& row = rows.emplace_back();
    row.reserve(raw.size());
    for (const std::string& cell : raw) row.push_back(PlainLine(cell));
  }
  std::vector<size_t> width;
  for (const StringList& row : rows) {
    // Rows may differ in length: width grows to the longest row, and each column is as wide as its
    // widest cell after PlainLine.
    if (width.size() < row.size()) width.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string out;
  for (const StringList& row : rows) {
    std::string line = indent;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Each cell except the last is padded to its column width plus two. For example, "abc" in a
      // column 5 wide gets 4 blanks.
      if (i + 1 < row.size()) line.append(width[i] - row[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string PlainLine(std::string_view text) { return BlankControlCharacters(text, false); }

StringList WindowLines(std::string_view text) {
  StringList lines = SplitLines(text);
  // An empty text still gives one empty line, so OutLines writes a blank line rather than nothing.
  if (lines.empty()) lines.emplace_back();
  return lines;
}

bool HasControl(std::string_view text) {
  // Bytes 0x00 to 0x1F and DEL count as control characters. Bytes from 0x80 up, as in UTF-8 text,
  // do not.
  return std::any_of(text.begin(), text.end(),
                     [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

bool ParseIndex(std::string_view text, int& out) {
  int64_t v = 0;
  // The digits-only check rejects signs, blanks and "+", so "-1" fails here. Values above the int
  // maximum are rejected, so the cast below cannot overflow.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      !TryTextToInt64(text, v) || v > std::numeric_limits<int>::max()) {
    return false;
  }
  out = static_cast<int>(v);
  return true;
}

bool ParseBoolWord(std::string_view t, bool& out) {
  const std::string w = LowerCaseNordic(t);
  // Letter case is folded first, so "ON" and "Yes" are accepted. On an unknown word, out is left
  // unchanged.
  if (w == "1" || w == "true" || w == "yes" || w == "on") {
    out = true;
  } else if (w == "0" || w == "false" || w == "no" || w == "off") {
    out = false;
  } else {
    return false;
  }
  return true;
}

}  // namespace mw::ops
