// The housekeeping tick: every 2000 ms the stores changed by request threads are
// saved, idle active users and old autoban misses are dropped, and memory freed by a
// large expiry of sessions is given back to the system. THousekeeper runs the tick on
// its own thread.
#pragma once

#include <chrono>
#include <cstddef>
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
  bool memory_returned = false;  // freed memory was given back to the system
};

// When to give freed memory back to the system. The allocator keeps what a flood of
// sessions and active users took once they end (the records of a hundred thousand
// cookie-less clients are spread over its per-thread arenas, and only the top of each
// arena would shrink by itself); giving it back costs a walk over the free memory, so
// it is done once per wave of expiries: when the live records have fallen by
// kMemoryReturnDrop or more below the highest count seen since the last time, at the
// first tick at which they no longer fall (sessions expire over several ticks, and
// what the last of them free would otherwise stay).
inline constexpr size_t kMemoryReturnDrop = 1000;
class MemoryReturnPolicy {
 public:
  explicit MemoryReturnPolicy(size_t drop = kMemoryReturnDrop) : drop_(drop) {}
  // Takes the number of live records at a tick; true when memory is to be given back.
  bool Due(size_t live) {
    const bool falling = live < last_;
    last_ = live;
    if (live > peak_) peak_ = live;
    if (falling || peak_ - live < drop_) return false;
    peak_ = live;
    return true;
  }

 private:
  size_t drop_;
  size_t peak_ = 0;
  size_t last_ = 0;
};

// Gives the allocator's free memory back to the system (every arena, also the pages
// in the middle of its heaps).
void ReturnFreedMemory();
// Fixes the allocator's thresholds so that ReturnFreedMemory can do its work: blocks of
// kMallocMmapThreshold or more get their own mapping (gone from memory when freed),
// and the free top of any arena beyond kMallocTrimThreshold is given back when it
// grows. By default both thresholds rise with the largest block freed so far: after
// the session index of a flood (megabytes) was freed, a free top of many megabytes
// would stay in its arena, where giving back the free memory cannot reach it.
inline constexpr int kMallocMmapThreshold = 1 << 20;
inline constexpr int kMallocTrimThreshold = 2 << 20;
void SetUpMemoryReturn();

// One tick at the moment `now`, in order: statistics save when lastsaved is 0 or
// more than 10 minutes away; monitored files save after a change; members save
// after a change of the member file's content; idle active users purged unless the
// registry reported a change; autoban misses purged; domain then root aliases saved
// when their change mark is more than 10 minutes old.
HousekeepingReport housekeepingtick(const HousekeepingStores& stores,
                                    const HousekeepingSettings& settings, TDateTime now);
// The same for the process-wide stores and settings, now; then freed memory is given
// back when the listeners' sessions and the active users together fell as
// MemoryReturnPolicy says.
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
