// The tag names and group markers of the "||" language, in step order, and a record
// of which of them may occur in a page, kept up to date by scanning only the text
// around each replacement.
#pragma once

#include <bitset>
#include <cstddef>
#include <string_view>
#include <vector>

namespace mw {

// Tags in the order one pass runs their steps, then the group markers that are not
// tag names themselves.
enum TagId : int {
  kTagLoadContent,
  kTagLastChanged,
  kTagEscape,
  kTagUnescape,
  kTagDelete,
  kTagRename,
  kTagFileSize,
  kTagFileRev,
  kTagFileDate,
  kTagFileLineCount,
  kTagMemoryUsage,
  kTagBuild,
  kTagServer,
  kTagUptime,
  kTagOnline,
  kTagDocument,
  kTagMimeType,
  kTagConnections,
  kTagClients,
  kTagSessions,
  kTagBDownloaded,
  kTagAllDate,
  kTagAllConnections,
  kTagAllSessions,
  kTagAllBDownloaded,
  kTagTime,
  kTagDate,
  kTagUser,
  kTagPassword,
  kTagIp,
  kTagPort,
  kTagSecure,
  kTagAgent,
  kTagReferer,
  kTagAcceptLang,
  kTagUnparsedPar,
  kTagRequestHead,
  kTagRespHead,
  kTagIsMember,
  kTagMonitorCount,
  kTagMonitorToday,
  kTagMonitorAvgSince,
  kTagMonitorAvgPerDay,
  kTagBDownAvg,
  kTagDirList,
  kTagDirSize,
  kTagHostBytesWrittenDay,
  kTagHostBytesWrittenWeek,
  kTagHostBytesWrittenMonth,
  kTagHostSessionsDay,
  kTagHostSessionsWeek,
  kTagHostSessionsMonth,
  kTagHostConnectionsDay,
  kTagHostConnectionsWeek,
  kTagHostConnectionsMonth,
  kTagRootBytesWrittenDay,
  kTagRootBytesWrittenWeek,
  kTagRootBytesWrittenMonth,
  kTagRootSessionsDay,
  kTagRootSessionsWeek,
  kTagRootSessionsMonth,
  kTagRootConnectionsDay,
  kTagRootConnectionsWeek,
  kTagRootConnectionsMonth,
  kTagSum,
  kTagIfMember,
  kTagIfAnonymous,
  kTagIfDocument,
  kTagIfToday,
  kTagIfTwoDays,
  kTagIfWeek,
  // Group markers.
  kMarkFile,
  kMarkMonitor,
  kMarkDir,
  kMarkHost,
  kMarkRoot,
  kMarkIf,
  kTagIdCount
};

inline constexpr int kTagStepCount = kMarkFile;  // 71

// The page text of a tag name or marker, e.g. "||FILESIZE".
std::string_view TagName(TagId id);
// Length of the longest name.
size_t LongestTagName();

// What the processor knows about where tags can be in its page, kept up to date
// across replacements by scanning only the text around each inserted value:
//  - which names may occur (case-sensitive): never misses a name that occurs, may
//    report one that has gone, which Confirm() settles with a search;
//  - the candidate positions: every offset where "||" begins. Every tag text begins
//    with "||", so its uses are found by checking these offsets only.
class TagPresence {
 public:
  // Records every name and every "||" of the whole page (the one full scan).
  void ScanAll(std::string_view page);
  // After ReplaceAtPositions put a value of `value_length` bytes in place of the
  // `tag_length` bytes at each of `positions` (offsets before the change), giving
  // `page` with the values starting at `sites`: moves the candidate positions and
  // records what begins in or runs across the inserted text.
  void Replaced(std::string_view page, const std::vector<size_t>& positions, size_t tag_length,
                size_t value_length, const std::vector<size_t>& sites);
  // The uses of `tag`, non-overlapping from the left (the result of FindTagUses),
  // found through the candidate positions.
  std::vector<size_t> FindUses(std::string_view page, std::string_view tag) const;

  bool Maybe(TagId id) const { return present_[static_cast<size_t>(id)]; }
  // Records that the name is known to be absent.
  void Forget(TagId id) { present_.reset(static_cast<size_t>(id)); }
  // Whether the name really occurs now; forgets it when it does not.
  bool Confirm(std::string_view page, TagId id);

  // Beyond this many "||" the page is searched directly instead of through the
  // candidate list (a page of nothing but bars would make the list huge).
  static constexpr size_t kMaxCandidates = size_t{1} << 20;

 private:
  void ScanNames(std::string_view page, size_t from, size_t to);
  void ScanPairs(std::string_view page, size_t from, size_t to, std::vector<size_t>& out) const;
  std::bitset<kTagIdCount> present_;
  std::vector<size_t> pairs_;           // ascending offsets of "||" (overlapping ones too)
  bool indexed_ = false;                // pairs_ is complete
  std::vector<size_t> fresh_, merged_;  // scratch of Replaced, kept to reuse memory
};

}  // namespace mw
