// Export and import of the data files through the ".webdata" container component.
#include "server/exportimport.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <vector>

#include "support/files.h"
#include "support/textfile.h"

namespace mw {

namespace {

// The second name an import keeps a replaced file under until the import is complete:
// "." + name + this suffix, beside the file.
constexpr const char* kBeforeImportSuffix = ".before-import";

// A message without its closing full stop, to be quoted inside another sentence.
std::string WithoutFullStop(std::string text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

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
                                     : WithoutFullStop(storage.LastError);
  }
  if (Crc32Of(data) != checksum) return "its checksum does not match";
  return std::string();
}

// What an import replaced, so that an import that fails part way can put the data
// folder back as it was: each file is kept under a second name beside it before it
// is replaced (a hard link, or a copy where links are not possible).
class ImportUndo {
 public:
  ImportUndo() = default;
  ImportUndo(const ImportUndo&) = delete;
  ImportUndo& operator=(const ImportUndo&) = delete;

  // Before `path` is replaced or created. False when its content cannot be kept.
  bool Keep(const std::string& path) {
    for (const Kept& k : kept_) {
      if (k.path == path) return true;  // kept before the first write already
    }
    Kept k{path, std::string(), false};
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      k.existed = true;
      const std::string base =
          ExtractFilePath(path) + "." + ExtractFileName(path) + kBeforeImportSuffix;
      k.copy = base;
      for (int n = 2; ::lstat(k.copy.c_str(), &st) == 0; ++n) k.copy = base + std::to_string(n);
      if (::link(path.c_str(), k.copy.c_str()) != 0 && !CopyFileReplace(path, k.copy)) {
        ::unlink(k.copy.c_str());
        return false;
      }
    }
    kept_.push_back(std::move(k));
    return true;
  }
  void FoldersCreated(const StringList& folders) {
    folders_.insert(folders_.end(), folders.begin(), folders.end());
  }
  // Puts every kept file back and removes what the import created. False when some
  // file could not be put back; `failed` names them.
  bool Rollback(StringList& failed) {
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
      const bool ok = it->existed ? ::rename(it->copy.c_str(), it->path.c_str()) == 0
                                  : ::unlink(it->path.c_str()) == 0 || errno == ENOENT ||
                                        errno == ENOTDIR;  // never written
      if (!ok) failed.push_back(it->path);
    }
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) ::rmdir(it->c_str());
    kept_.clear();
    folders_.clear();
    return failed.empty();
  }
  // The import is complete: the kept copies go.
  void Commit() {
    for (const Kept& k : kept_) {
      if (k.existed) ::unlink(k.copy.c_str());
    }
    kept_.clear();
    folders_.clear();
  }

 private:
  struct Kept {
    std::string path;
    std::string copy;  // the old content; empty when there was no file
    bool existed;
  };
  std::vector<Kept> kept_;
  StringList folders_;
};

// Restores entry `index` at its checked place, keeping what it replaces in `undo`.
// False with the reason when it could not be restored.
bool RestoreEntry(TAPI_StorageFile& storage, int index, const RestorePlace& place,
                  ImportUndo& undo, std::string& reason) {
  StorageRecord record;
  std::string data;
  uint16_t attr = 0;
  if (!storage.ExtractFile(index, record.name, data, record.checksum, record.date, attr,
                           record.size)) {
    reason = storage.LastError.empty() ? std::string("its data does not decompress")
                                       : WithoutFullStop(storage.LastError);
    return false;
  }
  record.attributes = attr;
  if (Crc32Of(data) != record.checksum) {
    reason = "its checksum does not match";
    return false;
  }
  if (!undo.Keep(place.written)) {
    reason = "the file it replaces cannot be kept for an undo";
    return false;
  }
  undo.FoldersCreated(place.missing_folders);
  return WriteRestoredFile(place, data, record, reason);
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
    return files.size() == kExportDataFiles.size() ? ExportOutcome::kExported
                                                    : ExportOutcome::kMissingFiles;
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

  // Every entry is checked in memory first, and so is the place it goes to, so an
  // import that ends on a damaged entry has replaced nothing.
  const std::string folder = AddTrailingBackslash(data_folder);
  const std::vector<ScannedEntry> scanned = ScanContainer(container);
  std::vector<RestorePlace> places(names.size());
  std::vector<bool> skip(names.size(), false);
  for (size_t i = 0; i < names.size(); ++i) {
    std::string reason = CheckEntry(storage, scanned, static_cast<int>(i), names[i]);
    if (reason.empty()) PlanRestore(folder, names[i], places[i], reason);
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

  ImportUndo undo;
  bool written = false;
  for (size_t i = 0; i < names.size(); ++i) {
    if (skip[i]) continue;
    if (!written && hooks.beforewrite) hooks.beforewrite();
    written = true;
    std::string reason;
    if (RestoreEntry(storage, static_cast<int>(i), places[i], undo, reason)) {
      report.restored.push_back(names[i]);
      continue;
    }
    Show(ui.error, "Cannot restore \"" + names[i] + "\": " + reason + ".");
    if (Ask(ui, ExtractFailedQuestion(names[i]))) {
      // The files replaced so far are put back.
      StringList failed;
      const bool undone = undo.Rollback(failed);
      for (const std::string& path : failed) Show(ui.error, "Cannot put back " + path + ".");
      report.outcome = undone ? ImportOutcome::kAborted : ImportOutcome::kAbortedAfterWrite;
      if (!undone) {
        report.restored.clear();
        for (const std::string& path : failed) report.restored.push_back(ExtractFileName(path));
      } else {
        report.restored.clear();
        if (hooks.afterundo) hooks.afterundo();
      }
      return report;
    }
    report.skipped.push_back(names[i]);
  }
  undo.Commit();
  std::string message(kImportedMessage);
  if (restart_follows) message.append("\r").append(kRestartMessage);
  Show(ui.info, message);
  report.outcome = ImportOutcome::kImported;
  return report;
}

}  // namespace mw
