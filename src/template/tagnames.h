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

// Which names may occur in the page (case-sensitive). Never misses a name that
// occurs; may report one that has gone, which Confirm() settles with a search.
class TagPresence {
 public:
  // Records every name found in the whole page.
  void ScanAll(std::string_view page);
  // After values were inserted at `sites` (each `value_length` bytes long), records
  // the names that now begin in or run across the inserted text.
  void ScanSites(std::string_view page, const std::vector<size_t>& sites, size_t value_length);
  bool Maybe(TagId id) const { return present_[id]; }
  // Whether the name really occurs now; forgets it when it does not.
  bool Confirm(std::string_view page, TagId id);

 private:
  void ScanRange(std::string_view page, size_t from, size_t to);
  std::bitset<kTagIdCount> present_;
};

}  // namespace mw
