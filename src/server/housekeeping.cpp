// The housekeeping tick over the stores, and the thread that runs it.
#include "server/housekeeping.h"

#include <malloc.h>

#include <cmath>
#include <exception>

#include "access/autoban.h"
#include "accounts/httpdata.h"
#include "aliases/domainalias.h"
#include "aliases/rootalias.h"
#include "config/settings.h"
#include "log/logqueue.h"
#include "server/listeners.h"
#include "stats/specialfiles.h"
#include "stats/stats.h"

namespace mw {

namespace {

// Whether `mark` lies more than the periodic save age away from `now`. Measured in
// either direction, so that a clock set back does not hold saves up until it
// catches up again.
bool OlderThanSaveAge(TDateTime mark, TDateTime now) {
  return std::fabs(now - mark) > kPeriodicSaveAge;
}

}  // namespace

HousekeepingStores HousekeepingStores::Process() {
  return HousekeepingStores{serverstats(), monitoredfiles(), httpdata(),
                            autoban(),     domainaliases(),  rootaliases()};
}

HousekeepingSettings HousekeepingSettings::Current() {
  HousekeepingSettings s;
  s.folder = settings().getmainpath();
  s.sessiontimeout = settings().getsessiontimeout();
  s.aban_minutes = settings().getaban_minutes();
  return s;
}

HousekeepingReport housekeepingtick(const HousekeepingStores& stores,
                                    const HousekeepingSettings& settings, TDateTime now) {
  HousekeepingReport report;
  const std::string& folder = settings.folder;

  const TDateTime lastsaved = stores.stats.getlastsaved();
  if (lastsaved == 0 || OlderThanSaveAge(lastsaved, now)) {
    report.stats_saved = stores.stats.savestats(folder);
  }

  if (stores.monitored.takemonitoredchanged()) {
    report.monitored_changed = true;
    report.monitored_saved = stores.monitored.savemonitored(folder);
  }

  // Members are otherwise written only at shut-down; saving them after a change
  // keeps new accounts and password changes across a crash.
  if (stores.users.takememberschanged()) {
    report.members_saved = stores.users.savemembers(folder);
  }

  if (stores.users.takeupdated()) {
    report.users_changed = true;
  } else {
    stores.users.purgeactiveusers(settings.sessiontimeout, now);
  }

  stores.misses.purgemisses(settings.aban_minutes, now);

  const TDateTime domains_changed = stores.domains.domainchanged();
  if (domains_changed != 0 && OlderThanSaveAge(domains_changed, now)) {
    report.domains_saved = stores.domains.savedomainaliases(folder);
  }
  const TDateTime roots_changed = stores.roots.rootchanged();
  if (roots_changed != 0 && OlderThanSaveAge(roots_changed, now)) {
    report.roots_saved = stores.roots.saverootaliases(folder);
  }
  return report;
}

void ReturnFreedMemory() { ::malloc_trim(0); }

void SetUpMemoryReturn() {
  ::mallopt(M_MMAP_THRESHOLD, kMallocMmapThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kMallocTrimThreshold);
}

HousekeepingReport housekeepingtick() {
  const HousekeepingStores stores = HousekeepingStores::Process();
  HousekeepingReport report = housekeepingtick(stores, HousekeepingSettings::Current(), Now());
  // The records of a session: the listener's session and its active user, which the
  // tick's purge above may end a moment before the listener ends the session.
  static std::mutex lock;
  static MemoryReturnPolicy policy;
  std::lock_guard<std::mutex> g(lock);
  const size_t live = static_cast<size_t>(stores.users.activeusercount()) + httpsessioncount();
  if (policy.Due(live)) {
    ReturnFreedMemory();
    report.memory_returned = true;
  }
  return report;
}

THousekeeper::THousekeeper(Tick tick, std::chrono::milliseconds interval)
    : tick_(std::move(tick)),
      interval_(interval),
      thread_([this](std::stop_token stop) { Run(stop); }) {}

THousekeeper::~THousekeeper() { stop(); }

void THousekeeper::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();  // wakes the wait below at once
  thread_.join();
}

void THousekeeper::Run(std::stop_token stop) {
  auto next = std::chrono::steady_clock::now() + interval_;
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Returns early only when a stop is requested.
      if (wake_.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) {
        return;
      }
    }
    try {
      tick_();
    } catch (const std::exception& e) {
      addlogline(std::string("- Housekeeping failed: ") + e.what());
    }
    // The next tick one interval after this one was due; after a long tick, one
    // interval from now rather than a burst of ticks.
    next += interval_;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + interval_;
  }
}

}  // namespace mw
