// A helper for the crash-safety test of the data files.
//   store_churn churn DIR   loads every store from DIR, then changes and saves them
//                           in a loop for ever; prints "ready" after the first round.
//   store_churn verify DIR  loads every data file of DIR and every ".bak" copy; exit
//                           status 0 when each one is a complete, consistent version.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "accounts/httpdata.h"
#include "aliases/domainalias.h"
#include "aliases/rootalias.h"
#include "log/logqueue.h"
#include "stats/specialfiles.h"
#include "stats/stats.h"
#include "support/files.h"
#include "support/strings.h"
#include "support/textfile.h"

namespace mw {
namespace {

constexpr const char* kFiles[] = {kMembersFileName, kDomainAliasFileName, kRootAliasFileName,
                                  kMonitoredFileName, kStatsFileName};
constexpr int kKeep = 12;  // entries kept per table while the loop adds and removes

int Churn(const std::string& folder) {
  THttpData users;
  TDomainRecord domains;
  TRootAliasRecord roots;
  TSpecialFile monitored;
  TServerStats stats;
  users.loadmembers(folder);
  domains.loaddomainaliases(folder);
  roots.loadrootaliases(folder);
  monitored.loadmonitored(folder);
  stats.loadstats(folder);
  monitored.setcountall(true);
  for (long round = 0;; ++round) {
    const std::string n = std::to_string(round);
    users.addmember("member" + n, "pass" + n, "/home/member" + n + "/");
    if (users.membercount() > kKeep) users.deletemember(0);
    std::string user, pass, home;
    if (users.getmember(0, user, pass, home)) users.changepassword(user, pass, pass + "x");
    users.registeractiveuser("S" + n, "10.0.0.1", user, pass, "/");

    domains.adddomainalias("d" + n + ".test", "/srv/d" + n + "/");
    if (domains.count() > kKeep) {
      std::string host, root;
      if (domains.getdomainalias(0, host, root)) domains.deletedomainalias(host);
    }
    domains.countdomainconnection("d" + n + ".test");
    domains.countdomainbytes("d" + n + ".test", round);

    roots.addrootalias("/r" + n + "/", "/srv/r" + n + "/");
    if (roots.count() > kKeep) {
      std::string alias, root;
      if (roots.getrootalias(0, alias, root)) roots.deleterootalias(alias);
    }
    roots.countrootsession("r" + n);

    monitored.addmonitored("file" + n + ".zip");
    if (monitored.count() > kKeep) monitored.removemonitored(monitored.items()[0].filename);
    monitored.countmonitored("file" + n + ".zip", "10.0.0.1");

    // Counted together, so every complete statistics file holds equal figures.
    stats.countconnection();
    stats.countdocument();

    users.savemembers(folder);
    domains.savedomainaliases(folder);
    roots.saverootaliases(folder);
    monitored.savemonitored(folder);
    stats.savestats(folder);
    if (round == 0) {
      std::fputs("ready\n", stdout);
      std::fflush(stdout);
    }
  }
}

bool Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return false;
}

// Every data file present in `folder` must load without falling back to a backup,
// and hold what the churn loop writes.
bool VerifyFolder(const std::string& folder) {
  TDateTime t;
  std::string line;
  while (logqueue().takelogline(t, line)) {
  }
  bool ok = true;
  if (FileExists(folder + kMembersFileName)) {
    THttpData users;
    if (!users.loadmembers(folder)) ok = Fail("members do not load: " + folder);
    for (const THttpMemberData& m : users.members()) {
      if (m.user.rfind("member", 0) != 0 || m.pass.rfind("pass", 0) != 0 ||
          m.home.rfind("/home/member", 0) != 0) {
        ok = Fail("incomplete member in " + folder + ": " + m.user);
      }
    }
  }
  if (FileExists(folder + kDomainAliasFileName)) {
    TDomainRecord domains;
    if (!domains.loaddomainaliases(folder)) ok = Fail("domain aliases do not load: " + folder);
    for (const tdomainaliasdata& e : domains.items()) {
      if (e.host.size() < 7 || e.root.rfind("/srv/d", 0) != 0) {
        ok = Fail("incomplete domain alias in " + folder + ": " + e.host);
      }
    }
  }
  if (FileExists(folder + kRootAliasFileName)) {
    TRootAliasRecord roots;
    if (!roots.loadrootaliases(folder)) ok = Fail("root aliases do not load: " + folder);
    for (const trootaliasdata& e : roots.items()) {
      if (e.alias.size() < 4 || e.root.rfind("/srv/r", 0) != 0) {
        ok = Fail("incomplete root alias in " + folder + ": " + e.alias);
      }
    }
  }
  if (FileExists(folder + kMonitoredFileName)) {
    TSpecialFile monitored;
    if (!monitored.loadmonitored(folder)) ok = Fail("monitored files do not load: " + folder);
    for (const TSpecialfiledata& e : monitored.items()) {
      if (e.filename.rfind("file", 0) != 0 || e.lastip == "readfailed") {
        ok = Fail("incomplete monitored file in " + folder + ": " + e.filename);
      }
    }
  }
  if (FileExists(folder + kStatsFileName)) {
    TServerStats stats;
    if (!stats.loadstats(folder)) ok = Fail("statistics do not load: " + folder);
    const TServerStatsValues v = stats.snapshot();
    if (v.connections != v.documents || v.lastsaved == 0) {
      ok = Fail("inconsistent statistics in " + folder);
    }
  }
  // Loading logs only when a file is damaged.
  while (logqueue().takelogline(t, line)) ok = Fail("log: " + line);
  return ok;
}

int Verify(const std::string& folder) {
  bool ok = VerifyFolder(folder);
  // The backups: each must be a complete earlier version too.
  const std::string backups = folder + "backups/";
  std::error_code ec;
  std::filesystem::remove_all(backups, ec);
  std::filesystem::create_directories(backups, ec);
  for (const char* name : kFiles) {
    const std::string bak = folder + name + ".bak";
    if (FileExists(bak) && !CopyFileReplace(bak, backups + name)) ok = Fail("cannot copy " + bak);
  }
  ok = VerifyFolder(backups) && ok;
  std::filesystem::remove_all(backups, ec);
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace mw

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: store_churn churn|verify DIR\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string folder = mw::AddTrailingBackslash(argv[2]);
  if (mode == "churn") return mw::Churn(folder);
  if (mode == "verify") return mw::Verify(folder);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
