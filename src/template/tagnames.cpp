// Tag name table and the presence record that lets the processor skip steps whose
// tag cannot be in the page.
#include "template/tagnames.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "template/tagparser.h"

namespace mw {
namespace {

// Indexed by TagId, so the order must match the enum. The last six entries are group marks, each a
// prefix of other names: "||IF" is also found inside "||IFMEMBER", so the group test in RunPass
// holds whenever a member is present.
constexpr std::array<std::string_view, kTagIdCount> kNames = {
    "||LOADCONTENT",
    "||LASTCHANGED",
    "||ESCAPE",
    "||UNESCAPE",
    "||DELETE",
    "||RENAME",
    "||FILESIZE",
    "||FILEREV",
    "||FILEDATE",
    "||FILELINECOUNT",
    "||MEMORYUSAGE",
    "||BUILD",
    "||SERVER",
    "||UPTIME",
    "||ONLINE%",
    "||DOCUMENT",
    "||MIMETYPE",
    "||CONNECTIONS",
    "||CLIENTS",
    "||SESSIONS",
    "||BDOWNLOADED",
    "||ALL_DATE",
    "||ALL_CONNECTIONS",
    "||ALL_SESSIONS",
    "||ALL_BDOWNLOADED",
    "||TIME",
    "||DATE",
    "||USER",
    "||PASSWORD",
    "||IP",
    "||PORT",
    "||SECURE",
    "||AGENT",
    "||REFERER",
    "||ACCEPTLANG",
    "||UNPARSEDPAR",
    "||REQUESTHEAD",
    "||RESPHEAD",
    "||ISMEMBER",
    "||MONITORCOUNT",
    "||MONITORTODAY",
    "||MONITORAVGSINCE",
    "||MONITORAVGPERDAY",
    "||BDOWNAVG",
    "||DIRLIST",
    "||DIRSIZE",
    "||HOSTBYTESWRITTENDAY",
    "||HOSTBYTESWRITTENWEEK",
    "||HOSTBYTESWRITTENMONTH",
    "||HOSTSESSIONSDAY",
    "||HOSTSESSIONSWEEK",
    "||HOSTSESSIONSMONTH",
    "||HOSTCONNECTIONSDAY",
    "||HOSTCONNECTIONSWEEK",
    "||HOSTCONNECTIONSMONTH",
    "||ROOTBYTESWRITTENDAY",
    "||ROOTBYTESWRITTENWEEK",
    "||ROOTBYTESWRITTENMONTH",
    "||ROOTSESSIONSDAY",
    "||ROOTSESSIONSWEEK",
    "||ROOTSESSIONSMONTH",
    "||ROOTCONNECTIONSDAY",
    "||ROOTCONNECTIONSWEEK",
    "||ROOTCONNECTIONSMONTH",
    "||SUM",
    "||IFMEMBER",
    "||IFANONYMOUS",
    "||IFDOCUMENT",
    "||IFTODAY",
    "||IFTWODAYS",
    "||IFWEEK",
    "||FILE",
    "||MONITOR",
    "||DIR",
    "||HOST",
    "||ROOT",
    "||IF",
};

// Names grouped by their third character (the one after "||").
struct Buckets {
  // Bucket b holds every id whose name has byte b after the bars; for example, 'S' holds
  // "||SERVER", "||SESSIONS", "||SECURE" and "||SUM". longest is the greatest name length, which
  // Replaced uses as its rescan reach.
  std::array<std::vector<TagId>, 256> by_char;
  size_t longest = 0;
  Buckets() {
    for (int id = 0; id < kTagIdCount; ++id) {
      const std::string_view name = kNames[static_cast<size_t>(id)];
      by_char[static_cast<unsigned char>(name[2])].push_back(static_cast<TagId>(id));
      longest = std::max(longest, name.size());
    }
  }
};

const Buckets& NameBuckets() {
  static const Buckets buckets;
  return buckets;
}

}  // namespace

std::string_view TagName(TagId id) { return kNames[static_cast<size_t>(id)]; }

size_t LongestTagName() { return NameBuckets().longest; }

// Sets the bit of each name that starts at a position in [from, to), matching case exactly. Bits
// are only ever set here; Confirm clears stale ones.
void TagPresence::ScanNames(std::string_view page, size_t from, size_t to) {
  const Buckets& buckets = NameBuckets();
  if (page.size() < 3) return;
  to = std::min(to, page.size() - 2);  // a name needs "||" and one more character
  size_t at = from;
  while (at < to) {
    const void* hit = std::memchr(page.data() + at, '|', to - at);
    if (hit == nullptr) return;
    at = static_cast<size_t>(static_cast<const char*>(hit) - page.data());
    if (page[at + 1] == '|') {
      for (const TagId id : buckets.by_char[static_cast<unsigned char>(page[at + 2])]) {
        const std::string_view name = kNames[static_cast<size_t>(id)];
        if (page.compare(at, name.size(), name) == 0) present_.set(static_cast<size_t>(id));
      }
    }
    // Stepping one byte, not two, lets "|||SUM" match at its second bar.
    ++at;
  }
}

void TagPresence::ScanPairs(std::string_view page, size_t from, size_t to,
                            std::vector<size_t>& out) const {
  if (page.size() < 2) return;
  to = std::min(to, page.size() - 1);
  size_t at = from;
  while (at < to) {
    const void* hit = std::memchr(page.data() + at, '|', to - at);
    if (hit == nullptr) return;
    at = static_cast<size_t>(static_cast<const char*>(hit) - page.data());
    if (page[at + 1] == '|') out.push_back(at);
    ++at;
  }
}

void TagPresence::ScanAll(std::string_view page) {
  present_.reset();
  ScanNames(page, 0, page.size());
  pairs_.clear();
  ScanPairs(page, 0, page.size(), pairs_);
  // Beyond kMaxCandidates pairs the index is dropped (the swap frees its memory), and FindUses
  // falls back to FindTagUses on the whole page.
  indexed_ = pairs_.size() <= kMaxCandidates;
  if (!indexed_) std::vector<size_t>().swap(pairs_);
}

void TagPresence::Replaced(std::string_view page, const std::vector<size_t>& positions,
                           size_t tag_length, size_t value_length,
                           const std::vector<size_t>& sites) {
  // A name that is new after a replacement starts less than one name length before
  // the inserted text and no later than its end; a new "||" starts at most one byte
  // before it.
  const size_t reach = LongestTagName();
  std::vector<size_t>& fresh = fresh_;
  fresh.clear();
  size_t names_to = 0;
  size_t pairs_to = 0;
  for (const size_t site : sites) {
    // Start positions up to and including the first byte after the inserted text are rescanned. A
    // pair found there may also survive as a moved candidate; the unique step below removes the
    // duplicate.
    const size_t end = site + value_length + 1;
    // Example: inserting "FILE" right after a "||" forms "||FILE" starting two bytes before the
    // site, within reach. names_to and pairs_to skip ranges already scanned, assuming the sites
    // are in ascending order.
    const size_t names_from = std::max(site >= reach ? site - reach : 0, names_to);
    if (names_from < end) ScanNames(page, names_from, end);
    names_to = std::max(names_to, end);
    if (indexed_) {
      const size_t pairs_from = std::max(site >= 1 ? site - 1 : 0, pairs_to);
      if (pairs_from < end) ScanPairs(page, pairs_from, end, fresh);
      pairs_to = std::max(pairs_to, end);
    }
  }
  if (!indexed_) return;

  // Candidates untouched by the replacement move by the change in length of the
  // replaced uses before them; those that overlapped a replaced use were rescanned.
  size_t kept = 0;
  size_t before = 0;  // replaced uses that end at or before the candidate
  for (const size_t at : pairs_) {
    while (before < positions.size() && positions[before] + tag_length <= at) ++before;
    // A candidate that starts inside a replaced use is dropped, and so is one that starts one byte
    // before it, since its second bar was the use's first. The rescan found any pair that remains
    // there.
    if (before < positions.size() && positions[before] <= at + 1) continue;
    pairs_[kept++] = at - before * tag_length + before * value_length;
  }
  pairs_.resize(kept);
  merged_.clear();
  // Both lists are ascending, so the merge keeps the order that FindUses relies on for its early
  // break; unique drops candidates found both ways.
  std::merge(pairs_.begin(), pairs_.end(), fresh.begin(), fresh.end(), std::back_inserter(merged_));
  merged_.erase(std::unique(merged_.begin(), merged_.end()), merged_.end());
  pairs_.swap(merged_);
  if (pairs_.size() > kMaxCandidates) {
    indexed_ = false;
    std::vector<size_t>().swap(pairs_);
  }
}

std::vector<size_t> TagPresence::FindUses(std::string_view page, std::string_view tag) const {
  // Without an index, or for a text that does not start with "||", the general FindTagUses search
  // is used.
  if (!indexed_ || tag.size() < 2 || tag[0] != '|' || tag[1] != '|') {
    return FindTagUses(page, tag);
  }
  const size_t name_length = TagNameLength(tag);
  // The name part is folded for the case-insensitive match; the argument after it must match byte
  // for byte.
  const std::string folded = FoldNordic(tag.substr(0, name_length));
  const std::string_view exact = tag.substr(name_length);
  std::vector<size_t> found;
  size_t next = 0;
  // The byte after the bars settles most candidates; only letters have case.
  const bool third = name_length > 2;
  const char third_lower = third ? folded[2] : '\0';
  // Only ASCII letters get a second case here; any other third byte must match as is.
  const char third_upper =
      third_lower >= 'a' && third_lower <= 'z' ? static_cast<char>(third_lower - 32) : third_lower;
  for (const size_t at : pairs_) {
    if (at < next) continue;
    // Candidates are ascending, so once one leaves too little page for the tag, every later one
    // does too.
    if (at + tag.size() > page.size()) break;
    if (third && page[at + 2] != third_lower && page[at + 2] != third_upper) continue;
    if (MatchesTagAt(page, at, folded, exact)) {
      found.push_back(at);
      next = at + tag.size();
    }
  }
  return found;
}

bool TagPresence::Confirm(std::string_view page, TagId id) {
  // A clear bit means no scan saw the name, so no search is made. A set bit may be stale after
  // replacements, so it is checked with a case-sensitive find and cleared if the name is gone.
  if (!present_[static_cast<size_t>(id)]) return false;
  if (page.find(TagName(id)) != std::string_view::npos) return true;
  present_.reset(static_cast<size_t>(id));
  return false;
}

}  // namespace mw
