// Tag name table and the presence record that lets the processor skip steps whose
// tag cannot be in the page.
#include "template/tagnames.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace mw {
namespace {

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

void TagPresence::ScanRange(std::string_view page, size_t from, size_t to) {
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
        if (page.compare(at, kNames[static_cast<size_t>(id)].size(),
                         kNames[static_cast<size_t>(id)]) == 0) {
          present_.set(static_cast<size_t>(id));
        }
      }
    }
    ++at;
  }
}

void TagPresence::ScanAll(std::string_view page) {
  present_.reset();
  ScanRange(page, 0, page.size());
}

void TagPresence::ScanSites(std::string_view page, const std::vector<size_t>& sites,
                            size_t value_length) {
  // A name that is new after a replacement starts less than one name length before
  // the inserted text and no later than its end.
  const size_t reach = LongestTagName();
  size_t scanned_to = 0;
  for (const size_t site : sites) {
    size_t from = site >= reach ? site - reach : 0;
    from = std::max(from, scanned_to);
    const size_t to = site + value_length + 1;
    if (from < to) ScanRange(page, from, to);
    scanned_to = std::max(scanned_to, to);
  }
}

bool TagPresence::Confirm(std::string_view page, TagId id) {
  if (!present_[static_cast<size_t>(id)]) return false;
  if (page.find(TagName(id)) != std::string_view::npos) return true;
  present_.reset(static_cast<size_t>(id));
  return false;
}

}  // namespace mw
