// Values of the file and folder tags: included files, file facts, folder dates and
// sizes, folder listings, and the member-only delete and rename.
#include <filesystem>
#include <system_error>

#include "config/settings.h"
#include "dirlist/dirlist.h"
#include "support/files.h"
#include "support/textfile.h"
#include "template/processor.h"

namespace mw {
namespace {

// A flag item is true when it reads "TRUE" in any letter case.
bool FlagItem(std::string_view item) { return UpperCaseNordic(item) == "TRUE"; }

std::string TagAndPath(std::string_view tag, std::string_view path) {
  std::string text(tag);
  text.append(" = ").append(path).append(")");
  return text;
}

}  // namespace

std::string TagProcessor::LoadContentValue(const std::string& argument) {
  const std::string& path = argument;
  if (!PathAllowed(path) || !FileExists(path)) {
    Log("> File does not exist (" + TagAndPath(TagName(kTagLoadContent), path));
    return "ERR: load content";
  }
  // What the page cannot hold is never read: the bound applies to the bytes read,
  // whatever size the file reports (files of /proc report none).
  std::string text;
  const BoundedLoad load =
      LoadTextRetryBounded(path, text, true, kTagFileWaitMs, kMaxReplacedPageBytes);
  if (load == BoundedLoad::kTooLarge) throw TagPageTooLarge();
  if (load != BoundedLoad::kLoaded) {
    if (FileExists(path)) {
      Log("> Failed to open file (" + TagAndPath(TagName(kTagLoadContent), path));
    } else {
      Log("> File does not exist (" + TagAndPath(TagName(kTagLoadContent), path));
    }
    return "ERR: load content";
  }
  return text;
}

std::string TagProcessor::LastChangedValue(const std::string& argument) {
  std::string rest = argument, folder, flag;
  splititem(rest, folder);
  splititem(rest, flag);
  TDateTime latest = 0;
  if (PathAllowed(folder)) latest = LatestFileDate(folder, "*.*", FlagItem(Data(flag)));
  return DateTimeText(latest);
}

std::string TagProcessor::DeleteValue(const std::string& argument) {
  const std::string& path = argument;
  if (!PathAllowed(path)) return std::string();
  if (FileExists(path)) {
    return ShellDeleteFile(path, false) ? std::string() : std::string("ERR: delete");
  }
  if (DirectoryExists(path)) {
    // Only an empty folder can be removed.
    std::error_code error;
    const bool removed = std::filesystem::remove(path, error);
    return removed && !error ? std::string() : std::string("ERR: delete");
  }
  return std::string();
}

std::string TagProcessor::RenameValue(const std::string& argument) {
  std::string rest = argument, from, to;
  splititem(rest, from);
  splititem(rest, to);
  if (!PathAllowed(from) || !PathAllowed(to)) return "ERR: rename";
  return ShellRenameFile(from, to) ? std::string() : std::string("ERR: rename");
}

std::string TagProcessor::FileSizeValue(const std::string& argument) {
  const std::string& path = argument;
  if (!PathAllowed(path) || !FileExists(path)) {
    Log("> File does not exist (" + TagAndPath(TagName(kTagFileSize), path));
    return "ERR: file size";
  }
  const int64_t size = GetFileSize64(path);
  if (size < 0) return "ERR: file size";
  return FormatByteSize(size);
}

std::string TagProcessor::FileRevValue(const std::string& argument) {
  const std::string& path = argument;
  if (!PathAllowed(path) || !FileExists(path)) {
    Log("> File does not exist (" + TagAndPath(TagName(kTagFileRev), path));
    return "ERR: file rev";
  }
  FileVersion version;
  if (!GetFileVersion(path, version)) {
    Log("> Failed to get revision (" + TagAndPath(TagName(kTagFileRev), path));
    return "ERR: file rev";
  }
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
         std::to_string(version.release) + "." + std::to_string(version.build);
}

std::string TagProcessor::FileDateValue(const std::string& argument) {
  const std::string& path = argument;
  if (!PathAllowed(path) || !FileExists(path)) {
    Log("> File does not exist (" + TagAndPath(TagName(kTagFileDate), path));
    return "ERR: file date";
  }
  const TDateTime date = GetFileDate(path);
  if (date == 0) {
    Log("> Failed to get file date (" + TagAndPath(TagName(kTagFileDate), path));
    return "ERR: file date";
  }
  return DateTimeText(date);
}

std::string TagProcessor::FileLineCountValue(const std::string& argument) {
  const std::string& path = argument;
  if (!PathAllowed(path) || !FileExists(path)) {
    Log("> File does not exist (" + TagAndPath(TagName(kTagFileLineCount), path));
    return "ERR: line count";
  }
  // Counted while reading, in constant memory; a file that reports no size is read
  // no further than a page may grow.
  int64_t lines = 0;
  const BoundedLoad load =
      CountLinesRetry(path, lines, true, kTagFileWaitMs, kMaxReplacedPageBytes);
  if (load == BoundedLoad::kTooLarge) throw TagPageTooLarge();
  if (load != BoundedLoad::kLoaded) {
    Log("> Failed to open file (" + TagAndPath(TagName(kTagFileLineCount), path));
    return "ERR: line count";
  }
  return std::to_string(lines);
}

std::string TagProcessor::DirListValue(const std::string& argument) {
  std::string rest = argument, folder, link_prefix, icon_folder, icon_prefix;
  splititem(rest, folder);
  splititem(rest, link_prefix);
  splititem(rest, icon_folder);
  splititem(rest, icon_prefix);
  // The link and icon prefixes are page text and keep their client values as
  // placeholders; the two folders are local paths and may hold none.
  if (folder.empty() || !PathAllowed(folder) || HoldsValueMark(icon_folder)) {
    Log("> ||DIRLIST invalid info (" + rest + ")");
    return "ERR: dir list";
  }
  if (link_prefix.empty() || link_prefix.back() != '/') link_prefix += '/';
  if (icon_folder.empty()) icon_folder = settings().geticonpath();
  icon_folder = AddTrailingBackslash(icon_folder);
  if (icon_prefix.empty()) icon_prefix = settings().geticonalias();
  // A folder that exists but cannot be read (no permission, a name too long) is the
  // tag's own failure: the visitor sees its error text, the log says why.
  try {
    // File names are chosen by whoever put the files there (uploads too): each goes
    // in as a client value.
    return dirlistfragment(link_prefix, folder, false, icon_folder, icon_prefix,
                           [this](std::string text) { return KeepApart(std::move(text)); });
  } catch (const std::system_error& e) {
    Log("> ||DIRLIST cannot read the folder (" + folder + "): " + e.what());
    return "ERR: dir list";
  }
}

std::string TagProcessor::DirSizeValue(const std::string& argument) {
  std::string rest = argument, folder, flag;
  splititem(rest, folder);
  splititem(rest, flag);
  int64_t total = 0;
  if (PathAllowed(folder)) {
    StringList files;
    total = ScanFolder(files, folder, "*.*", FlagItem(Data(flag)), false);
  }
  return FormatByteSize(total);
}

}  // namespace mw
