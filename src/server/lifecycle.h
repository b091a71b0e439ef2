// The order in which the process-wide stores are created, loaded, saved and freed,
// and in which the background work starts and stops. Kept in one place so that every
// store joins the start-up and shut-down sequences in its specified position.
#pragma once

#include <string>
#include <vector>

namespace mw {

// Creates every store, in order: settings lock, log queue, active users, transfer
// list, statistics, domain aliases, root aliases, monitored files, autoban.
void CreateStores();
// Loads the data files of the stores, in order: statistics, root aliases, domain
// aliases, members ("- Member file loaded"), monitored files ("- Monitored files list
// loaded").
void LoadStores(const std::string& data_folder);
// Saves, in order: root aliases, domain aliases, members, monitored files, statistics.
void SaveStores(const std::string& data_folder);
// Frees what needs an orderly end (the transfer list waits for running transfers).
void FreeStores();

// The housekeeping tick (every 2000 ms) from start-up until shut-down begins.
void StartHousekeeping();
void StopHousekeeping();

// The port override of this run (0: none): it replaces httpport for every start of
// the listeners until the process ends, and is never saved.
void SetListenerPort(int port_override);
// The listeners (starthttpserver / stophttpserver). The start returns the log lines
// saying why an enabled listener did not start (empty when each one runs).
std::vector<std::string> StartListeners();
void StopListeners();

}  // namespace mw
