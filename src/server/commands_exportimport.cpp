// The commands export and import: the data files in a .webdata container.
#include "accounts/httpdata.h"
#include "aliases/domainalias.h"
#include "aliases/rootalias.h"
#include "server/commands_run.h"
#include "server/exportimport.h"
#include "stats/specialfiles.h"
#include "stats/stats.h"
#include "support/files.h"
#include "support/storagefile.h"

namespace mw::ops {

// ---------------------------------------------------------------------------------
// export, import

void Run::Export() {
  if (!Allow({"--yes"}, kUsageExport) || !Count(2, 2, kUsageExport)) return;
  std::string path = w_.pos[1];
  // A folder gets the proposed name.
  if (DirectoryExists(path)) path = AddTrailingBackslash(path) + std::string(kProposedExportName);
  const std::string expanded = ExpandFileName(path);
  for (const char* name :
       {"httpdomainaliases.lst", "httprootaliases.lst", "httpspecialfiles.lst", "httpsettings.lst",
        "statbytes.lst", "httpmembers.lst", "mimelisting.lst", "Marrowick.Stat", "Marrowick.lock",
        "Marrowick.sock"}) {
    if (expanded == ExpandFileName(ctx_.data_folder + name)) {
      Refuse(path +
             " is a data file of the server; choose another name for the container "
             "(for example " +
             std::string(kProposedExportName) + ").");
      return;
    }
  }
  // A running server writes what it holds in memory first, so that the container
  // has the members and aliases as they are now.
  if (ctx_.live) {
    st_.roots.saverootaliases(ctx_.data_folder);
    st_.domains.savedomainaliases(ctx_.data_folder);
    st_.members.savemembers(ctx_.data_folder);
    st_.monitored.savemonitored(ctx_.data_folder);
  }
  const bool yes = w_.Has("--yes");
  ExportImportUi ui;
  ui.ask = [&](const std::string& question) {
    if (yes) {
      OutLines(question + " Yes");
      return true;
    }
    ErrLines(question + " No: " + path + " exists (--yes replaces it).");
    return false;
  };
  ui.error = [&](const std::string& m) { ErrLines(m); };
  ui.info = [&](const std::string& m) { OutLines(m); };
  const ExportOutcome outcome = ExportWebData(ctx_.data_folder, path, ui);
  r_.json["file"] = path;
  if (outcome != ExportOutcome::kExported && outcome != ExportOutcome::kMissingFiles) {
    Refuse("");
    return;
  }
  // A data file that was missing said "export aborted": the container lacks it, and
  // the exit code says so.
  if (outcome == ExportOutcome::kMissingFiles) Refuse("");
  TAPI_StorageFile storage;
  storage.Filename = path;
  StringList names;
  storage.FileList(names);
  Json arr = Json::array();
  for (const std::string& n : names) arr.push_back(n);
  r_.json["entries"] = std::move(arr);
}

void Run::Import() {
  if (!Allow({"--skip-damaged", "--yes"}, kUsageImport) || !Count(2, 2, kUsageImport)) return;
  const std::string path = w_.pos[1];
  // --yes, which once answered the question of a damaged entry, is kept as the same.
  const bool skip_damaged = w_.Has("--skip-damaged") || w_.Has("--yes");
  ExportImportUi ui;
  ui.ask = [&](const std::string& question) {
    if (question == kImportQuestion) {
      // Giving the command is the answer. Only a running server restarts; without
      // one the next start loads the restored files.
      if (ctx_.live) OutLines(question + " Yes");
      return true;
    }
    if (skip_damaged) {
      ErrLines(question + " No (--skip-damaged goes on with the next file)");
      return false;
    }
    ErrLines(question + " Yes (--skip-damaged would go on with the next file)");
    return true;
  };
  ui.error = [&](const std::string& m) { ErrLines(m); };
  ui.info = [&](const std::string& m) { OutLines(m); };
  ImportHooks hooks;
  if (ctx_.live) {
    hooks.stophttpserver = ctx_.stophttpserver;
    hooks.beforewrite = ctx_.stopperiodicsaves;
    hooks.afterundo = ctx_.startperiodicsaves;
  }
  const ImportReport report = ImportWebData(ctx_.data_folder, path, ui, hooks, ctx_.live);
  r_.json["file"] = path;
  Json restored = Json::array(), skipped = Json::array();
  for (const std::string& n : report.restored) restored.push_back(n);
  for (const std::string& n : report.skipped) skipped.push_back(n);
  r_.json["restored"] = std::move(restored);
  r_.json["skipped"] = std::move(skipped);
  switch (report.outcome) {
    case ImportOutcome::kImported:
      if (ctx_.live) {
        // The restart loads every store from its file: what the container did not
        // replace is saved first (the statistics counted since the last save, and
        // any store whose file the container lacks).
        SaveStoresNotReplaced(report.restored);
        r_.after = AfterReply::kRestart;
      }
      r_.json["restart"] = ctx_.live;
      return;
    case ImportOutcome::kCancelled:
    case ImportOutcome::kRefused:
      Refuse("");
      return;
    case ImportOutcome::kAborted:
      Refuse("Import aborted; the data folder is as it was.");
      if (ctx_.live) Err("The listeners stay stopped; 'marrowick start' serves again.");
      return;
    case ImportOutcome::kAbortedAfterWrite:
      Refuse("Import aborted after some files were replaced; they could not be put back.");
      // The stores in memory no longer match those files; a restart loads the files
      // before any store can be saved over them.
      if (ctx_.live) {
        SaveStoresNotReplaced(report.restored);
        Err("The server restarts so that its stores are loaded from the files as they are now.");
        r_.after = AfterReply::kRestart;
        r_.json["restart"] = true;
      }
      return;
  }
}

void Run::SaveStoresNotReplaced(const StringList& replaced) {
  auto kept = [&](const char* file) {
    for (const std::string& name : replaced) {
      if (StorageNameToPath(name) == file) return false;
    }
    return true;
  };
  // In the shut-down order.
  if (kept(kRootAliasFileName)) st_.roots.saverootaliases(ctx_.data_folder);
  if (kept(kDomainAliasFileName)) st_.domains.savedomainaliases(ctx_.data_folder);
  if (kept(kMembersFileName)) st_.members.savemembers(ctx_.data_folder);
  if (kept(kMonitoredFileName)) st_.monitored.savemonitored(ctx_.data_folder);
  if (kept(kStatsFileName)) st_.stats.savestats(ctx_.data_folder);
}

}  // namespace mw::ops
