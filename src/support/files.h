// Facts about files and folders, folder scans, and shell-style file operations.
#pragma once

#include <cstdint>
#include <string>

#include "support/datetime.h"
#include "support/strings.h"

namespace mw {

bool FileExists(const std::string& path);       // a regular file (symlinks followed)
bool DirectoryExists(const std::string& path);  // a folder (symlinks followed)
// Creates the folder chain; true when it exists afterwards. The last folder, when it
// is created, gets `mode` (less the umask); the folders above it 0777.
bool ForceDirectories(const std::string& path, unsigned mode = 0777);
// Folder part of a path with its trailing "/" ("" when there is none); name part.
std::string ExtractFilePath(std::string_view path);
std::string ExtractFileName(std::string_view path);
// From the last "." of the name part, dot included; "" when none.
std::string ExtractFileExt(std::string_view path);
// Absolute, lexically normalised path ("." and ".." segments resolved, no symlinks).
std::string ExpandFileName(std::string_view path);
// Folder of the running executable, with a trailing "/".
std::string ProgramFolder();

// 64-bit size; -1 when there is no such entry.
int64_t GetFileSize64(const std::string& path);
// Local modification time at two-second resolution; 0 when there is no entry.
TDateTime GetFileDate(const std::string& path);
// Local modification time with millisecond resolution; false for folders and
// missing files.
bool GetFileModifiedTime(const std::string& path, TDateTime& out);
bool SetFileModifiedTime(const std::string& path, TDateTime local);
// zlib's CRC-32 of the whole file; 0 for an empty, missing or unreadable file.
uint32_t FileCrc32(const std::string& path);

// Takes the group and other permission bits off `path` when it is a regular file
// (not a link) that has any: true when it had to be changed and was.
bool RestrictToOwner(const std::string& path);
// RestrictToOwner for every regular file directly in `folder` (not below it); returns
// the number of files changed.
int RestrictFilesToOwner(const std::string& folder);

// Names in a folder, "." and ".." left out, sorted so that scans are repeatable;
// false when the folder cannot be opened.
bool FolderNames(const std::string& folder, std::vector<std::string>& names);

// Lists every non-hidden file of `folder` whose lower-cased name matches the
// lower-cased mask, with recurse into non-hidden subfolders not beginning with ".".
// Lines: folder with trailing "/" + name; detailed adds "|" date "|" size "|" mode "|".
// Returns the total size.
int64_t ScanFolder(StringList& list, const std::string& folder, const std::string& mask,
                   bool recurse, bool detailed);
TDateTime LatestFileDate(const std::string& folder, const std::string& mask, bool recurse);

// Deletes a file, into the user's trash when asked (plain delete when the trash
// cannot be used); false when the file does not exist.
bool ShellDeleteFile(const std::string& path, bool to_recycle_bin);
// Renames a file; false when `from` is not an existing file.
bool ShellRenameFile(const std::string& from, const std::string& to);
// Copies a folder with its contents; false when the source folder does not exist.
bool ShellCopyFolder(const std::string& source, const std::string& target);
// Moves a file, replacing the target.
bool ShellMoveFile(const std::string& source, const std::string& target);

// $XDG_DATA_HOME (default ~/.local/share), then the subfolder, then `name` cut before
// its last "."; no trailing "/". With create the folder chain is made, the last folder
// (a data folder: it holds passwords) readable by its owner only.
std::string DataFolderPath(const std::string& name, const std::string& subfolder, bool per_user,
                           bool create);

struct FileVersion {
  int major = 0, minor = 0, release = 0, build = 0;
};
// The program itself answers with its compiled-in version; other files have no
// version data on this platform (false).
bool GetFileVersion(const std::string& path, FileVersion& out);

}  // namespace mw
