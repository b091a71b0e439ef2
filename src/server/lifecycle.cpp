// Creation, loading, saving and freeing of the stores, in their fixed order.
#include "server/lifecycle.h"

#include <memory>

#include "access/autoban.h"
#include "accounts/httpdata.h"
#include "aliases/domainalias.h"
#include "aliases/rootalias.h"
#include "config/settings.h"
#include "log/logqueue.h"
#include "server/filestream.h"
#include "server/housekeeping.h"
#include "server/listeners.h"
#include "stats/specialfiles.h"
#include "stats/stats.h"

namespace mw {

namespace {
std::unique_ptr<THousekeeper> g_housekeeper;
}  // namespace

void CreateStores() {
  settings();
  logqueue().clearloglines();
  httpdata();
  transferlist();
  serverstats();
  domainaliases();
  rootaliases();
  monitoredfiles();
  autoban();
}

void LoadStores(const std::string& data_folder) {
  serverstats().loadstats(data_folder);
  rootaliases().loadrootaliases(data_folder);
  domainaliases().loaddomainaliases(data_folder);
  if (httpdata().loadmembers(data_folder)) addlogline("- Member file loaded");
  if (monitoredfiles().loadmonitored(data_folder)) addlogline("- Monitored files list loaded");
  // The settings editor saves the alias tables before the settings file.
  settings().sethooks(SettingsHooks{
      [] { return rootaliases().saverootaliases(settings().getmainpath()); },
      [] { return domainaliases().savedomainaliases(settings().getmainpath()); },
      [] { return httplisteneractive(); },
      [] { stophttpserver(); },
      [] { starthttpserver(); }});
}

void SaveStores(const std::string& data_folder) {
  rootaliases().saverootaliases(data_folder);
  domainaliases().savedomainaliases(data_folder);
  httpdata().savemembers(data_folder);
  monitoredfiles().savemonitored(data_folder);
  serverstats().savestats(data_folder);
}

void FreeStores() {
  // Transfers still running (a download that outlived the listener stop) are given a
  // bounded time to end and book their bytes.
  transferlist().waitforempty();
  settings().sethooks({});
}

void StartHousekeeping() {
  SetUpMemoryReturn();
  if (!g_housekeeper) g_housekeeper = std::make_unique<THousekeeper>();
}

void StopHousekeeping() { g_housekeeper.reset(); }

void SetListenerPort(int port_override) { sethttpportoverride(port_override); }

std::vector<std::string> StartListeners() { return starthttpserver(); }

void StopListeners() { stophttpserver(); }

}  // namespace mw
