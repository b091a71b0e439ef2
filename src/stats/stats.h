// The server statistics: connection, session, document and byte counters for the
// current run and since the last clearing, the online share, and their file
// "Marrowick.Stat" in the data folder.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "support/datafile.h"
#include "support/datetime.h"

namespace mw {

inline constexpr const char* kStatsFileName = "Marrowick.Stat";

// A copy of every field, taken under the lock.
struct TServerStatsValues {
  int64_t runconnections = 0;
  int32_t runsessions = 0;
  int64_t runbytesread = 0;
  int64_t runbyteswritten = 0;
  int64_t rundocuments = 0;
  int64_t connections = 0;
  int32_t sessions = 0;
  int64_t documents = 0;
  int64_t bytesread = 0;
  int64_t byteswritten = 0;
  TDateTime reset = 0;
  TDateTime started = 0;
  TDateTime totalonline = 0;  // a span in days
  TDateTime onlinestarted = 0;
  TDateTime lastsaved = 0;
};

class TServerStats {
 public:
  TServerStats() = default;
  TServerStats(const TServerStats&) = delete;
  TServerStats& operator=(const TServerStats&) = delete;

  // Reads `folder`/Marrowick.Stat (name=value lines, names in any letter case).
  // Values are assigned in a fixed order; the first missing or unconvertible one
  // stops the load with false and the later fields keep their values. A file that
  // exists but does not load completely is logged, and kept aside at the next save.
  bool loadstats(const std::string& folder);
  // Writes the ten lines atomically (no backup copy); on success `lastsaved` becomes
  // the moment written. False (nothing changed) on failure.
  bool savestats(const std::string& folder);

  // Each member of a pair is increased only while its new value stays below
  // 2^63 - 1; sessions count without a limit (32-bit, wrapping).
  void countconnection();
  void countsession();
  void countdocument();
  void addbytesread(int64_t n);
  void addbyteswritten(int64_t n);

  // Zeroes the run counters except rundocuments.
  void resetruncounters();
  // Zeroes the totals except documents and sets reset to now; with
  // also_online the online share starts anew (and started becomes 0).
  void resetstats(bool also_online);
  void setonline(bool online);
  // Share of time online since onlinestarted, in percent.
  double onlinepercent() const;

  int64_t getrunconnections() const;
  int64_t getconnections() const;
  int32_t getrunsessions() const;
  int32_t getsessions() const;
  int64_t getrundocuments() const;
  int64_t getdocuments() const;
  int64_t getrunbyteswritten() const;
  int64_t getbyteswritten() const;
  TDateTime getreset() const;
  TDateTime getlastsaved() const;
  TServerStatsValues snapshot() const;
  // Replaces every field (tests and data import).
  void setvalues(const TServerStatsValues& values);

 private:
  mutable std::mutex lock;
  TServerStatsValues v_;
  // Taken by load and save before `lock` (never the other way round): saves run one
  // at a time and write the file after `lock` is released.
  std::mutex file_lock_;
  // Damaged file kept aside at the first save; the statistics file has no backup copy.
  DataFileGuard file_{false};
  bool save_failing_ = false;  // the last save failed (logged once); under file_lock_
};

// The process-wide statistics.
TServerStats& serverstats();

}  // namespace mw
