// Export and import of the data files: the six data files of the data folder packed
// into one ".webdata" container, and a container's files restored over the data
// folder, with the questions and messages of the settings dialog.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "support/storagefile.h"
#include "support/strings.h"

namespace mw {

// One data file of an export and the message shown when it is missing.
struct ExportDataFile {
  const char* name;
  const char* missing_message;
};

// The data files of an export, in container order.
inline constexpr std::array<ExportDataFile, 6> kExportDataFiles{{
    {"httpdomainaliases.lst", "Domain aliases file is missing, export aborted."},
    {"httprootaliases.lst", "Root aliases file is missing, export aborted."},
    {"httpspecialfiles.lst", "Special files file is missing, export aborted."},
    {"httpsettings.lst", "Http setting file is missing, export aborted."},
    {"statbytes.lst", "Statistics file is missing (bytes), export aborted."},
    {"httpmembers.lst", "Member file is missing, export aborted."},
}};

inline constexpr std::string_view kWebDataExtension = ".webdata";
inline constexpr std::string_view kProposedExportName = "WebServerExport.webdata";

inline constexpr std::string_view kOverwriteQuestion = "Overwrite existing file?";
inline constexpr std::string_view kExportedMessage = "Web server data exported succesfully.";
inline constexpr std::string_view kExportFailedMessage = "Failed to export web server data.";
inline constexpr std::string_view kImportQuestion =
    "Marrowick will re-start after import,\rAre you sure so continue?";
inline constexpr std::string_view kImportedMessage = "File imported.";
inline constexpr std::string_view kRestartMessage = "Application will now restart.";

// The largest uncompressed entry an import restores. The data files are small text
// files; the bound keeps a crafted container from expanding without limit.
inline constexpr int64_t kMaxImportEntrySize = int64_t{256} << 20;

// "Failed to extract "name", abort import?"
std::string ExtractFailedQuestion(std::string_view name);

// The questions and messages of the procedures, answered and shown by the caller.
// An unset `ask` answers No.
struct ExportImportUi {
  std::function<bool(const std::string& question)> ask;
  std::function<void(const std::string& message)> error;
  std::function<void(const std::string& message)> info;
};

enum class ExportOutcome {
  kExported,         // the container was written with every data file
  kMissingFiles,     // the container was written without the missing data files
  kCancelled,        // the overwrite question was answered No
  kFailed,           // the container could not be written
};

// Packs the data files of `data_folder` into `container`. An existing container is
// replaced only after "Overwrite existing file?" is answered Yes (the old one goes
// to the trash first). A missing data file shows its message ("... export
// aborted.") and is left out; the outcome is then kMissingFiles. The
// entry names are the bare file names, relative to the data folder, so the
// container imports into any data folder.
ExportOutcome ExportWebData(const std::string& data_folder, const std::string& container,
                            const ExportImportUi& ui);

// What an import needs from the running program.
struct ImportHooks {
  // Stops the listeners before anything is restored.
  std::function<void()> stophttpserver;
  // Called once, right before the first file of the data folder is replaced (a
  // running server stops its periodic saves here).
  std::function<void()> beforewrite;
  // Called when an import that had begun to replace files was undone and the data
  // folder is as it was (a running server resumes its periodic saves).
  std::function<void()> afterundo;
};

enum class ImportOutcome {
  kImported,            // every entry restored, or the failed ones skipped on request
  kCancelled,           // the first question was answered No; nothing happened
  kRefused,             // no readable container, or no entries; nothing stopped
  kAborted,             // an entry failed and the import ended; the data folder is as it was
  kAbortedAfterWrite,   // an entry failed and some replaced files could not be put back
};

struct ImportReport {
  ImportOutcome outcome = ImportOutcome::kCancelled;
  // Entry names restored, in container order (after kAbortedAfterWrite: the names of
  // the files that stayed replaced).
  StringList restored;
  StringList skipped;   // entry names that failed and were passed over
};

// Restores the entries of `container` over `data_folder`. Every entry is first
// extracted in memory and checked (name inside the data folder, size within
// kMaxImportEntrySize, CRC-32), and so is its place (no symbolic link or folder
// leading out of the data folder, nothing but a regular file in the way), before the
// listeners' data files are touched. Each replaced file is kept under a second name
// until the import is complete, so that an import that ends on a failed write puts
// the files back: an aborted import leaves the data folder as it was. A failed entry
// asks "Failed to extract "name", abort import?"; No passes over it.
// `restart_follows` adds "Application will now restart." to the closing message.
ImportReport ImportWebData(const std::string& data_folder, const std::string& container,
                           const ExportImportUi& ui, const ImportHooks& hooks,
                           bool restart_follows);

}  // namespace mw
