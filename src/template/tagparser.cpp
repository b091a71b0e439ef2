// The tag primitives: extracttag, splititem, replacetag and the case-folding search
// they share with the processor.
#include "template/tagparser.h"

#include <cstring>

namespace mw {
namespace {

constexpr unsigned char kUtf8LeadC3 = 0xC3;

// Folds one byte given the byte before it: "A".."Z", and the second bytes of the
// UTF-8 forms of Å (C3 85), Ä (C3 84), Ö (C3 96), Ü (C3 9C), which become those of
// å, ä, ö, ü (0x20 higher).
inline unsigned char FoldByte(unsigned char c, unsigned char previous) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + 32);
  if (previous == kUtf8LeadC3 && (c == 0x85 || c == 0x84 || c == 0x96 || c == 0x9C)) {
    return static_cast<unsigned char>(c + 0x20);
  }
  return c;
}

// Whether no byte other than `c` itself folds to `c`, so a plain byte search finds
// every candidate.
inline bool FoldsOnlyFromItself(unsigned char c) {
  if (c >= 'a' && c <= 'z') return false;
  return !(c == 0xA5 || c == 0xA4 || c == 0xB6 || c == 0xBC);
}

}  // namespace

bool MatchesFoldedAt(std::string_view page, size_t at, std::string_view folded) {
  if (at > page.size() || page.size() - at < folded.size()) return false;
  unsigned char previous = at > 0 ? static_cast<unsigned char>(page[at - 1]) : 0;
  for (size_t k = 0; k < folded.size(); ++k) {
    const unsigned char c = static_cast<unsigned char>(page[at + k]);
    if (FoldByte(c, previous) != static_cast<unsigned char>(folded[k])) return false;
    previous = c;
  }
  return true;
}

std::string FoldNordic(std::string_view text) {
  std::string out(text.size(), '\0');
  unsigned char previous = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    out[i] = static_cast<char>(FoldByte(c, previous));
    previous = c;
  }
  return out;
}

size_t TagNameLength(std::string_view tag) {
  const size_t open = tag.find('(');
  return open == std::string_view::npos ? tag.size() : open;
}

bool MatchesTagAt(std::string_view page, size_t at, std::string_view folded_name,
                  std::string_view exact) {
  if (!MatchesFoldedAt(page, at, folded_name)) return false;
  return page.substr(at + folded_name.size(), exact.size()) == exact;
}

std::vector<size_t> FindTagUses(std::string_view page, std::string_view tag) {
  std::vector<size_t> found;
  if (tag.empty() || tag.size() > page.size()) return found;
  const size_t name_length = TagNameLength(tag);
  const std::string folded = FoldNordic(tag.substr(0, name_length));
  const std::string_view exact = tag.substr(name_length);
  const unsigned char first = static_cast<unsigned char>(tag[0]);
  const size_t last_start = page.size() - tag.size();
  // Every tag text begins with "|", which has no case: jump between candidates.
  const bool jump = name_length == 0 || FoldsOnlyFromItself(static_cast<unsigned char>(folded[0]));
  size_t at = 0;
  while (at <= last_start) {
    if (jump) {
      const void* hit = std::memchr(page.data() + at, first, last_start - at + 1);
      if (hit == nullptr) break;
      at = static_cast<size_t>(static_cast<const char*>(hit) - page.data());
    }
    if (MatchesTagAt(page, at, folded, exact)) {
      found.push_back(at);
      at += tag.size();
    } else {
      ++at;
    }
  }
  return found;
}

void ReplaceAtPositions(std::string& page, const std::vector<size_t>& positions, size_t tag_length,
                        std::string_view value, std::vector<size_t>* sites) {
  if (sites != nullptr) sites->clear();
  if (positions.empty()) return;
  if (positions.size() == 1) {
    // One use (the usual case): move only the text after it.
    page.replace(positions[0], tag_length, value);
    if (sites != nullptr) sites->push_back(positions[0]);
    return;
  }
  std::string out;
  out.reserve(page.size() - positions.size() * tag_length + positions.size() * value.size());
  size_t copied = 0;
  for (const size_t at : positions) {
    out.append(page, copied, at - copied);
    if (sites != nullptr) sites->push_back(out.size());
    out.append(value);
    copied = at + tag_length;
  }
  out.append(page, copied, std::string::npos);
  page.swap(out);
}

bool extracttag(std::string_view page, std::string& argument, std::string& tag) {
  const std::string name = tag;
  if (name.empty()) return false;
  const size_t name_at = page.find(name);
  if (name_at == std::string_view::npos) return false;
  const size_t open = page.find('(', name_at);
  if (open == std::string_view::npos) return false;

  size_t close = std::string_view::npos;
  int depth = 1;
  for (size_t i = open + 1; i < page.size(); ++i) {
    if (page[i] == '(') {
      ++depth;
    } else if (page[i] == ')') {
      if (--depth == 0) {
        close = i;
        break;
      }
    }
  }
  // Unterminated: the closing position is taken to be the page's last character.
  if (close == std::string_view::npos) close = page.size() - 1;
  if (close <= open + 1) return false;  // empty argument

  // Both forms begin with the name, so neither can occur before its first use.
  std::string found;
  found.reserve(name.size() + 2 + (close - open - 1));
  found.append(name).append("(").append(page.substr(open + 1, close - open - 1)).append(")");
  if (page.find(found, name_at) == std::string_view::npos) {
    found.pop_back();  // the unterminated form
    if (page.find(found, name_at) == std::string_view::npos) return false;
  }
  argument.assign(page.substr(open + 1, close - open - 1));
  tag = std::move(found);
  return true;
}

void splititem(std::string& argument, std::string& item) {
  long depth = 0;
  for (size_t i = 0; i < argument.size(); ++i) {
    const char c = argument[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if ((c == ';' || c == '\r') && depth < 2) {
      item.assign(argument, 0, i);
      argument.erase(0, i + 1);
      return;
    }
  }
  item = std::move(argument);
  argument.clear();
}

bool replacetag(std::string& page, std::string_view tag, std::string_view value) {
  if (tag.empty()) return false;
  if (page.find(tag) == std::string::npos) return false;
  if (value == tag) return true;
  ReplaceAtPositions(page, FindTagUses(page, tag), tag.size(), value, nullptr);
  return true;
}

}  // namespace mw
