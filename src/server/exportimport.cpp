// Export and import of the data files through the ".webdata" container component.
#include "server/exportimport.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "support/files.h"

namespace mw {

namespace {

void Show(const std::function<void(const std::string&)>& out, std::string_view text) {
  if (out) out(std::string(text));
}

bool Ask(const ExportImportUi& ui, std::string_view question) {
  return ui.ask && ui.ask(std::string(question));
}

uint32_t Crc32Of(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  for (size_t done = 0; done < bytes.size();) {
    const uInt piece = static_cast<uInt>(std::min<size_t>(bytes.size() - done, 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + done), piece);
    done += piece;
  }
  return static_cast<uint32_t>(crc);
}

// The records of a container in order, read without their bodies, up to the end of
// the file or the first record that cannot be read whole. Each parsed record tells
// whether its fields are sound; `complete` whether its body lies inside the file.
struct ScannedEntry {
  ParsedStorageRecord parsed;
  bool complete = false;
};

std::vector<ScannedEntry> ScanContainer(const std::string& path) {
  std::vector<ScannedEntry> entries;
  std::ifstream in(path, std::ios::binary);
  if (!in) return entries;
  in.seekg(0, std::ios::end);
  const int64_t file_size = static_cast<int64_t>(in.tellg());
  if (file_size < static_cast<int64_t>(kStorageHeaderSize)) return entries;
  std::string bytes(kStorageHeaderSize, '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) ||
      !StorageHeaderMatches(bytes)) {
    return entries;
  }
  int64_t pos = kStorageHeaderSize;
  bytes.assign(kStorageRecordSize, '\0');
  while (pos < file_size && file_size - pos >= static_cast<int64_t>(kStorageRecordSize)) {
    in.seekg(pos);
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) break;
    ScannedEntry entry;
    entry.parsed = ParseStorageRecord(bytes);
    const int64_t body = pos + static_cast<int64_t>(kStorageRecordSize);
    entry.complete =
        entry.parsed.packed_ok && entry.parsed.record.packed_size <= file_size - body;
    const bool walk_on = entry.complete;
    const int64_t next = body + entry.parsed.record.packed_size;
    entries.push_back(std::move(entry));
    if (!walk_on) break;
    pos = next;
  }
  return entries;
}

// Why entry `index` cannot be restored, or "" when it is sound: checked in memory,
// before anything is written.
std::string CheckEntry(TAPI_StorageFile& storage, const std::vector<ScannedEntry>& scanned,
                       int index, const std::string& name) {
  if (!IsSafeStorageName(name)) return "the name \"" + name + "\" leaves the data folder";
  if (index < 0 || static_cast<size_t>(index) >= scanned.size()) return "its record is cut short";
  const ScannedEntry& entry = scanned[static_cast<size_t>(index)];
  if (!entry.parsed.fields_ok) return "its record is damaged";
  if (!entry.complete) return "its data runs past the end of the container";
  if (entry.parsed.record.size > kMaxImportEntrySize) {
    return "it is larger than " + std::to_string(kMaxImportEntrySize >> 20) + " MiB";
  }
  std::string stored_name, data;
  uint32_t checksum = 0;
  TDateTime date = 0;
  uint16_t attr = 0;
  int64_t size = 0;
  if (!storage.ExtractFile(index, stored_name, data, checksum, date, attr, size)) {
    return storage.LastError.empty() ? std::string("its data does not decompress")
                                     : storage.LastError;
  }
  if (Crc32Of(data) != checksum) return "its checksum does not match";
  return std::string();
}

}  // namespace

std::string ExtractFailedQuestion(std::string_view name) {
  return "Failed to extract \"" + std::string(name) + "\", abort import?";
}

ExportOutcome ExportWebData(const std::string& data_folder, const std::string& container,
                            const ExportImportUi& ui) {
  const std::string folder = AddTrailingBackslash(data_folder);
  if (FileExists(container)) {
    if (!Ask(ui, kOverwriteQuestion)) return ExportOutcome::kCancelled;
    ShellDeleteFile(container, true);
  }
  StringList files;
  for (const ExportDataFile& file : kExportDataFiles) {
    const std::string path = folder + file.name;
    if (FileExists(path)) {
      files.push_back(path);
    } else {
      Show(ui.error, file.missing_message);
    }
  }
  TAPI_StorageFile storage;
  storage.Filename = container;
  // Names relative to the data folder: the bare file names, which an import
  // restores into its own data folder.
  if (storage.AddFiles(files, folder)) {
    Show(ui.info, kExportedMessage);
    return ExportOutcome::kExported;
  }
  Show(ui.error, kExportFailedMessage);
  if (!storage.LastError.empty()) Show(ui.error, storage.LastError);
  return ExportOutcome::kFailed;
}

ImportReport ImportWebData(const std::string& data_folder, const std::string& container,
                           const ExportImportUi& ui, const ImportHooks& hooks,
                           bool restart_follows) {
  ImportReport report;
  if (!Ask(ui, kImportQuestion)) return report;

  // The container is read before the listeners stop: a file that is no container,
  // or holds nothing, ends the import with the server still serving.
  TAPI_StorageFile storage;
  storage.Filename = container;
  StringList names;
  if (!FileExists(container)) {
    Show(ui.error, "Cannot open " + container + ": no such file.");
    report.outcome = ImportOutcome::kRefused;
    return report;
  }
  const bool listed = storage.FileList(names);
  if (names.empty()) {
    Show(ui.error, listed ? std::string("The container holds no files.") : storage.LastError);
    report.outcome = ImportOutcome::kRefused;
    return report;
  }
  const std::string damage = listed ? std::string() : storage.LastError;

  if (hooks.stophttpserver) hooks.stophttpserver();

  // Every entry is checked in memory first, so an import that ends on a damaged
  // entry has replaced nothing.
  const std::vector<ScannedEntry> scanned = ScanContainer(container);
  std::vector<bool> skip(names.size(), false);
  for (size_t i = 0; i < names.size(); ++i) {
    std::string reason = CheckEntry(storage, scanned, static_cast<int>(i), names[i]);
    if (reason.empty()) continue;
    Show(ui.error, "Cannot restore \"" + names[i] + "\": " + reason + ".");
    if (Ask(ui, ExtractFailedQuestion(names[i]))) {
      report.outcome = ImportOutcome::kAborted;
      return report;
    }
    skip[i] = true;
    report.skipped.push_back(names[i]);
  }
  // A container that ends inside a record: the entries before it are listed, the
  // rest is lost.
  if (!damage.empty() && (scanned.empty() || scanned.back().complete)) {
    Show(ui.error, damage);
    const std::string rest = "the rest of " + ExtractFileName(container);
    if (Ask(ui, ExtractFailedQuestion(rest))) {
      report.outcome = ImportOutcome::kAborted;
      return report;
    }
    report.skipped.push_back(rest);
  }

  bool written = false;
  const std::string folder = AddTrailingBackslash(data_folder);
  for (size_t i = 0; i < names.size(); ++i) {
    if (skip[i]) continue;
    if (!written && hooks.beforewrite) hooks.beforewrite();
    written = true;
    if (storage.ExtractFile(names[i], folder)) {
      report.restored.push_back(names[i]);
      continue;
    }
    Show(ui.error, "Cannot restore \"" + names[i] + "\": " +
                       (storage.LastError.empty() ? std::string("the restored file differs")
                                                  : storage.LastError));
    if (Ask(ui, ExtractFailedQuestion(names[i]))) {
      // The failed entry itself may have been written before its check failed.
      report.outcome = ImportOutcome::kAbortedAfterWrite;
      return report;
    }
    report.skipped.push_back(names[i]);
  }
  std::string message(kImportedMessage);
  if (restart_follows) message.append("\r").append(kRestartMessage);
  Show(ui.info, message);
  report.outcome = ImportOutcome::kImported;
  return report;
}

}  // namespace mw
