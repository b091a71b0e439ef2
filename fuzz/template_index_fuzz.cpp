// Fuzzes the processor's record of candidate positions and tag names against plain
// searches: after any sequence of replacements, finding a tag through the record
// must give exactly what a full search gives, and no tag name in the page may be
// missing from the record.
//
// Input: a page, then pairs of tag text and value, all separated by NUL bytes.
// Pages stay below kMaxPage: every replacement is followed by full searches for every
// tag name, so a page of a megabyte would make one run take seconds without reaching
// any code that a small page does not reach.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "template/tagnames.h"
#include "template/tagparser.h"

namespace {
constexpr size_t kMaxPage = 64 * 1024;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxPage) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t nul = input.find('\0'); nul != std::string::npos; nul = input.find('\0', start)) {
    parts.push_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  parts.push_back(input.substr(start));

  std::string page = parts[0];
  mw::TagPresence presence;
  presence.ScanAll(page);
  std::vector<size_t> sites;
  for (size_t i = 1; i + 1 < parts.size() && i < 40; i += 2) {
    const std::string& tag = parts[i];
    const std::string& value = parts[i + 1];
    if (tag.empty()) continue;
    const std::vector<size_t> positions = presence.FindUses(page, tag);
    if (positions != mw::FindTagUses(page, tag)) abort();
    if (page.size() + positions.size() * value.size() > kMaxPage) break;
    mw::ReplaceAtPositions(page, positions, tag.size(), value, &sites);
    presence.Replaced(page, positions, tag.size(), value.size(), sites);
    for (int id = 0; id < mw::kTagIdCount; ++id) {
      const bool there = page.find(mw::TagName(static_cast<mw::TagId>(id))) != std::string::npos;
      if (there && !presence.Maybe(static_cast<mw::TagId>(id))) abort();
    }
    for (const char* probe : {"||", "|||", "||A", "||DATE", "||USER", "||Ä"}) {
      if (presence.FindUses(page, probe) != mw::FindTagUses(page, probe)) abort();
    }
  }
  return 0;
}
