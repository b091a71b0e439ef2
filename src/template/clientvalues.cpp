// Client values and their placeholders: escaping, keeping, resolving and the final
// insertion into the page.
#include "template/clientvalues.h"

#include <cstdint>
#include <cstring>

namespace mw {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD
constexpr size_t kMaxIndexDigits = 10;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The first placeholder byte (0xFE or 0xFF) at or after `from`: two memchr scans, the
// second only up to the first 0xFE. (find_first_of with a set of two calls memchr once
// per byte of the page, and pages are scanned for marks on every answer.)
size_t FindMark(std::string_view text, size_t from = 0) {
  if (from >= text.size()) return std::string_view::npos;
  const char* begin = text.data() + from;
  const size_t n = text.size() - from;
  const auto* open = static_cast<const char*>(std::memchr(begin, 0xFE, n));
  const size_t before_open = open != nullptr ? static_cast<size_t>(open - begin) : n;
  const auto* close = static_cast<const char*>(std::memchr(begin, 0xFF, before_open));
  const char* hit = close != nullptr ? close : open;
  return hit != nullptr ? static_cast<size_t>(hit - text.data()) : std::string_view::npos;
}

}  // namespace

std::string ClientText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '|':
        out += "&#124;";
        break;
      case kValueOpen:
      case kValueClose:
        out += kReplacementCharacter;
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool HoldsValueMark(std::string_view text) {
  return FindMark(text) != std::string_view::npos;
}

void ClearValueMarks(std::string& text) {
  size_t at = FindMark(text);
  while (at != std::string::npos) {
    text.replace(at, 1, kReplacementCharacter);
    at = FindMark(text, at + kReplacementCharacter.size());
  }
}

std::string ClientValues::Add(std::string shown) {
  std::string placeholder(1, kValueOpen);
  placeholder += std::to_string(shown_.size());
  placeholder += kValueClose;
  bytes_ += shown.size();
  shown_.push_back(std::move(shown));
  return placeholder;
}

bool ClientValues::Expand(std::string_view text, std::string& out, size_t limit) const {
  size_t at = 0;
  while (at < text.size()) {
    const size_t mark = FindMark(text, at);
    const size_t plain_end = mark == std::string_view::npos ? text.size() : mark;
    if (plain_end - at > limit - out.size()) return false;
    out.append(text.substr(at, plain_end - at));
    if (mark == std::string_view::npos) break;
    at = mark + 1;
    if (text[mark] == kValueClose) continue;  // a close without its open: left out
    size_t end = at;
    while (end < text.size() && end - at < kMaxIndexDigits && IsDigit(text[end])) ++end;
    const bool whole = end > at && end < text.size() && text[end] == kValueClose;
    uint64_t index = 0;
    for (size_t k = at; whole && k < end; ++k) index = index * 10 + (text[k] - '0');
    // A broken placeholder loses its mark and digits; a close that follows it is left
    // out as a mark of its own.
    if (whole && index < shown_.size()) {
      end += 1;
      const std::string& shown = shown_[static_cast<size_t>(index)];
      if (shown.size() > limit - out.size()) return false;
      out.append(shown);
    }
    at = end;
  }
  return true;
}

std::string ClientValues::Resolved(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  Expand(text, out, std::string::npos);
  return out;
}

bool ClientValues::Insert(std::string& page, size_t limit) const {
  if (!HoldsValueMark(page)) return page.size() <= limit;
  std::string out;
  out.reserve(page.size());
  if (!Expand(page, out, limit)) return false;
  page.swap(out);
  return true;
}

void ClientValues::Remove(std::string& page) {
  if (!HoldsValueMark(page)) return;
  std::string out;
  out.reserve(page.size());
  ClientValues().Expand(page, out, std::string::npos);  // knows no value: every mark is broken
  page.swap(out);
}

}  // namespace mw
