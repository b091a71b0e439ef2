// Creation, loading, saving and freeing of the stores, in their fixed order.
#include "server/lifecycle.h"

#include "config/settings.h"
#include "log/logqueue.h"

namespace mw {

void CreateStores() {
  settings();
  logqueue().clearloglines();
}

void LoadStores(const std::string& data_folder) { (void)data_folder; }

void SaveStores(const std::string& data_folder) { (void)data_folder; }

void FreeStores() {}

void StartHousekeeping() {}
void StopHousekeeping() {}

void StartListeners(int port_override) { (void)port_override; }
void StopListeners() {}

}  // namespace mw
