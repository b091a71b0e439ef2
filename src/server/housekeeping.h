// The housekeeping tick: every 2000 ms the stores changed by request threads are
// saved, idle active users and old autoban misses are dropped. THousekeeper runs
// the tick on its own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "support/datetime.h"

namespace mw {

class TServerStats;
class TSpecialFile;
class THttpData;
class TAutoBanRecord;
class TDomainRecord;
class TRootAliasRecord;

inline constexpr std::chrono::milliseconds kHousekeepingInterval{2000};
// Statistics and alias tables are written at most this often (in days: 10 minutes).
inline constexpr double kPeriodicSaveAge = 10.0 / 1440.0;

// The stores one tick works on.
struct HousekeepingStores {
  TServerStats& stats;
  TSpecialFile& monitored;
  THttpData& users;
  TAutoBanRecord& misses;
  TDomainRecord& domains;
  TRootAliasRecord& roots;
  // The process-wide stores.
  static HousekeepingStores Process();
};

// The settings one tick reads.
struct HousekeepingSettings {
  std::string folder;          // the data folder (mainpath)
  int64_t sessiontimeout = 0;  // ms; 0 never drops idle users
  int32_t aban_minutes = 0;
  // Read from the process-wide settings.
  static HousekeepingSettings Current();
};

// What one tick did; the console uses it to refresh its views.
struct HousekeepingReport {
  bool stats_saved = false;
  bool monitored_changed = false;  // the monitored-file list changed (saved or not)
  bool monitored_saved = false;
  bool members_saved = false;
  bool users_changed = false;  // members or active users changed: views to rebuild
  bool domains_saved = false;
  bool roots_saved = false;
};

// One tick at the moment `now`, in order: statistics save when lastsaved is 0 or
// more than 10 minutes away; monitored files save after a change; members save
// after a change of the member file's content; idle active users purged unless the
// registry reported a change; autoban misses purged; domain then root aliases saved
// when their change mark is more than 10 minutes old.
HousekeepingReport housekeepingtick(const HousekeepingStores& stores,
                                    const HousekeepingSettings& settings, TDateTime now);
// The same for the process-wide stores and settings, now.
HousekeepingReport housekeepingtick();

// Runs a tick function on its own thread every `interval` (the first after one
// interval) until stopped. Stopping wakes the thread at once and joins it; the
// destructor stops.
class THousekeeper {
 public:
  using Tick = std::function<void()>;
  explicit THousekeeper(
      Tick tick = [] { housekeepingtick(); },
      std::chrono::milliseconds interval = kHousekeepingInterval);
  ~THousekeeper();
  THousekeeper(const THousekeeper&) = delete;
  THousekeeper& operator=(const THousekeeper&) = delete;

  void stop();

 private:
  void Run(std::stop_token stop);

  Tick tick_;
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: starts after the members above exist
};

}  // namespace mw
