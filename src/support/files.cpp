// File facts (size, times, CRC-32), path helpers, the folder scanner, shell-style
// file operations (trash, rename, copy, move), the data folder and the program's
// own version.
#include "support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

#include "support/paths.h"
#include "support/scoped_fd.h"
#include "support/textfile.h"
#include "version.h"

namespace mw {

namespace {

// Deleter for ScopedDir, so a folder opened by OpenFolder is closed on every return path; closedir
// also closes the descriptor that fdopendir took over.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using ScopedDir = std::unique_ptr<DIR, DirCloser>;

// An empty folder name opens the current folder; on any failure the returned ScopedDir is empty,
// which callers test with `!dir`.
ScopedDir OpenFolder(const std::string& folder) {
  // O_CLOEXEC through the descriptor so that no child inherits the folder.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ScopedDir();
  DIR* d = ::fdopendir(fd);
  // Until fdopendir succeeds the descriptor is still owned here and must be closed by hand; after
  // success the DIR owns it.
  if (!d) {
    ::close(fd);
    return ScopedDir();
  }
  return ScopedDir(d);
}

}  // namespace

// The list is cleared first, so a false result always leaves it empty; std::sort orders by bytes,
// not by locale, so "B" sorts before "a".
bool FolderNames(const std::string& folder, std::vector<std::string>& names) {
  names.clear();
  ScopedDir dir = OpenFolder(folder);
  if (!dir) return false;
  while (dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return true;
}

namespace {

bool HasWildcards(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// The first directory entry matching the path, as a directory search finds it: the
// path itself, or when its name part carries wildcards, the first name (in sorted
// order) that the name part matches.
bool FindFirstEntry(const std::string& path, struct stat& st) {
  if (path.empty()) return false;
  // The exact path is tried first, so a name that literally contains '*' or '?' is found as
  // itself.
  if (::stat(path.c_str(), &st) == 0) return true;
  const std::string mask = ExtractFileName(path);
  if (!HasWildcards(mask)) return false;
  const std::string folder = ExtractFilePath(path);
  std::vector<std::string> names;
  // Because FolderNames sorts, the first match is the smallest name in byte order: with mask
  // "*.log" and files b.log and a.log, a.log is chosen.
  if (!FolderNames(folder, names)) return false;
  for (const auto& name : names) {
    if (MatchWildcards(name, mask, true) && ::stat((folder + name).c_str(), &st) == 0) return true;
  }
  return false;
}

int64_t EntrySize(const struct stat& st) {
  // Folders report size 0, so GetFileSize64 never gives a folder's st_size.
  return S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
}

// Local modification time cut to the even second (the packed directory time).
TDateTime PackedDate(const struct stat& st) {
  std::time_t t = st.st_mtim.tv_sec;
  // Rounds down to an even second for negative times too: t = 7 gives 7 % 2 = 1 and 6; t = -3
  // gives -3 % 2 = -1, (-1 + 2) % 2 = 1 and -4.
  t -= ((t % 2) + 2) % 2;
  return UnixToDateTime(t);
}

std::string HomeFolder() {
  // A set, non-empty HOME wins, then the password database entry, then "/tmp" as last resort.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
std::string DataHome() {
  // A relative XDG_DATA_HOME is ignored; trailing slashes are cut but a lone "/" is kept, so
  // "/data//" becomes "/data".
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == kPathDelim) {
    std::string s = xdg;
    while (s.size() > 1 && s.back() == kPathDelim) s.pop_back();
    return s;
  }
  return HomeFolder() + "/.local/share";
}

bool MakeFolder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return true;
  // EEXIST only counts as success when the existing entry is (or links to) a folder.
  return errno == EEXIST && DirectoryExists(path);
}

std::string TrashInfoDate() {
  // The date is printed in local time without a zone, and the milliseconds from DecodeDateTime are
  // dropped.
  const DateTimeParts p = DecodeDateTime(Now());
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  return buf;
}

// Moves the file into the user's trash as the freedesktop.org trash layout wants it:
// the file under Trash/files/<name>, its origin in Trash/info/<name>.trashinfo.
// The info file is created first and exclusively, which reserves the name.
bool MoveToTrash(const std::string& path) {
  // The origin recorded in Path= must be absolute so it stays right whatever the current folder is
  // when the trash is read.
  const std::string absolute = ExpandFileName(path);
  const std::string trash = DataHome() + "/Trash";
  if (!ForceDirectories(DataHome()) || !MakeFolder(trash, 0700) ||
      !MakeFolder(trash + "/files", 0700) || !MakeFolder(trash + "/info", 0700)) {
    return false;
  }
  const std::string base = ExtractFileName(absolute);
  // A path ending in "/" keeps its trailing slash through ExpandFileName and so has no name part;
  // it is refused.
  if (base.empty()) return false;
  const std::string info_text = "[Trash Info]\nPath=" + UrlEncodePath(absolute) +
                                "\nDeletionDate=" + TrashInfoDate() + "\n";
  // Candidate names are base, then base.2, base.3 and so on: a second "a.txt" goes to "a.txt.2".
  for (int n = 1; n < 10000; ++n) {
    const std::string name = n == 1 ? base : base + "." + std::to_string(n);
    const std::string info = trash + "/info/" + name + ".trashinfo";
    const std::string stored = trash + "/files/" + name;
    // O_EXCL makes creation fail with EEXIST when the info file is already there, so two deleters
    // never claim the same name.
    ScopedFd fd(::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return false;
    }
    struct stat st {};
    // lstat so that even a dangling link already in files/ marks the name as taken.
    if (::lstat(stored.c_str(), &st) == 0) {  // taken without an info file
      // The descriptor is closed before the half-made info file is removed and the next name
      // tried.
      fd.Reset();
      ::unlink(info.c_str());
      continue;
    }
    bool ok = ::write(fd.get(), info_text.data(), info_text.size()) ==
              static_cast<ssize_t>(info_text.size());
    // Close runs even when the write failed, so the descriptor is always released; a failed close
    // also fails the move.
    ok = fd.Close() && ok;
    // rename cannot cross file systems; it then fails, the info file is removed, and
    // ShellDeleteFile falls back to unlink.
    ok = ok && ::rename(absolute.c_str(), stored.c_str()) == 0;
    if (!ok) ::unlink(info.c_str());
    return ok;
  }
  return false;
}

// stat follows links, so linked folders are copied as their contents; `seen` holds (device, inode)
// pairs so a folder reached again is skipped and counted as success.
bool CopyFolderTree(const std::string& source, const std::string& target,
                    std::set<std::pair<dev_t, ino_t>>& seen) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (!seen.insert({st.st_dev, st.st_ino}).second) return true;  // a link loop
  if (!ForceDirectories(target)) return false;
  std::vector<std::string> names;
  if (!FolderNames(source, names)) return false;
  bool ok = true;
  for (const auto& name : names) {
    const std::string from = AddTrailingBackslash(source) + name;
    const std::string to = AddTrailingBackslash(target) + name;
    struct stat entry {};
    // Entries that cannot be stat'ed are skipped without affecting the result.
    if (::stat(from.c_str(), &entry) != 0) continue;  // a dangling link
    if (S_ISDIR(entry.st_mode)) {
      // The call comes before `&& ok` so every entry is still tried after an earlier failure.
      ok = CopyFolderTree(from, to, seen) && ok;
    } else if (S_ISREG(entry.st_mode)) {
      ok = CopyFileReplace(from, to) && ok;
    }
  }
  return ok;
}

int64_t ScanFolderInto(StringList& list, const std::string& folder_in, const std::string& mask,
                       bool recurse, bool detailed, std::set<std::pair<dev_t, ino_t>>& seen) {
  const std::string folder = AddTrailingBackslash(folder_in);
  struct stat self {};
  if (::stat(folder.c_str(), &self) != 0 || !S_ISDIR(self.st_mode)) return 0;
  // A folder reached a second time (through a symbolic link) is not scanned again,
  // so link loops end.
  if (!seen.insert({self.st_dev, self.st_ino}).second) return 0;
  std::vector<std::string> names;
  if (!FolderNames(folder, names)) return 0;
  const std::string lower_mask = LowerCaseNordic(mask);
  int64_t total = 0;
  for (const auto& name : names) {
    // Hidden names are skipped whether they are files or folders, so hidden folders are never
    // recursed into.
    if (name.front() == '.') continue;  // hidden
    const std::string path = folder + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (recurse) total += ScanFolderInto(list, path, mask, recurse, detailed, seen);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    // Both name and mask go through LowerCaseNordic, the mask only once above, so matching ignores
    // case.
    if (!MatchWildcards(LowerCaseNordic(name), lower_mask, true)) continue;
    // The total counts only matched regular files, including those found in subfolders through the
    // recursive call.
    total += st.st_size;
    std::string line = path;
    if (detailed) {
      line += '|';
      line += FloatToText(PackedDate(st));
      line += '|';
      line += std::to_string(static_cast<int64_t>(st.st_size));
      line += '|';
      // Keeps file type and permission bits: a regular file with mode 0644 prints 33188 (0100644
      // octal).
      line += std::to_string(st.st_mode & 0xFFFF);
      line += '|';
    }
    list.push_back(std::move(line));
  }
  return total;
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  std::string p = path;
  while (p.size() > 1 && p.back() == kPathDelim) p.pop_back();
  if (DirectoryExists(p)) return true;
  size_t pos = 0;
  while (true) {
    // Searching from pos + 1 skips the leading "/" of an absolute path: "/a/b" yields "/a" then
    // "/a/b"; "ab/c" yields "ab" then "ab/c".
    pos = p.find(kPathDelim, pos + 1);
    const std::string part = p.substr(0, pos);
    const mode_t part_mode = pos == std::string::npos ? static_cast<mode_t>(mode) : 0777;
    // EEXIST is tolerated even when the entry is a file; the DirectoryExists check at the end
    // decides the result.
    if (!part.empty() && ::mkdir(part.c_str(), part_mode) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) break;
  }
  return DirectoryExists(p);
}

bool RestrictToOwner(const std::string& path) {
  struct stat st {};
  // lstat so a symbolic link is never changed, nor the file it points to.
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A file with no group or other bits gives false and is not counted by RestrictFilesToOwner.
  if ((st.st_mode & 077) == 0) return false;
  // Mask 07700 keeps setuid, setgid, sticky and owner bits: 0644 becomes 0600, 0755 becomes 0700.
  return ::chmod(path.c_str(), st.st_mode & 07700) == 0;
}

int RestrictFilesToOwner(const std::string& folder) {
  StringList names;
  if (!FolderNames(folder, names)) return 0;
  int changed = 0;
  for (const std::string& name : names) {
    if (RestrictToOwner(AddTrailingBackslash(folder) + name)) ++changed;
  }
  return changed;
}

std::string ExtractFilePath(std::string_view path) {
  // "/a/b.txt" gives "/a/"; "b.txt" gives "".
  const size_t slash = path.rfind(kPathDelim);
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

std::string ExtractFileName(std::string_view path) {
  const size_t slash = path.rfind(kPathDelim);
  // "/a/" gives ""; a path without "/" is its own name.
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ExtractFileExt(std::string_view path) {
  const std::string name = ExtractFileName(path);
  // Only the name part is searched, so "/x.d/file" has no extension, while ".bashrc" is all
  // extension.
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string ExpandFileName(std::string_view path) {
  std::string full;
  if (!path.empty() && path.front() == kPathDelim) {
    full = std::string(path);
  } else {
    char cwd[PATH_MAX];
    // When the current folder cannot be read the path is taken relative to "/".
    full = ::getcwd(cwd, sizeof(cwd)) ? cwd : "/";
    full += kPathDelim;
    full += path;
  }
  // The trailing slash is taken from the input, as the segment walk below drops empty segments.
  const bool trailing = !path.empty() && path.back() == kPathDelim;
  std::vector<std::string_view> parts;
  std::string_view rest = full;
  while (!rest.empty()) {
    const size_t slash = rest.find(kPathDelim);
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // ".." at the top is dropped: "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (const auto& seg : parts) {
    out += kPathDelim;
    out += seg;
  }
  // Every segment cancelled out, as in "/a/..", gives the root.
  if (out.empty()) return std::string(kPathDelimText);
  if (trailing) out += kPathDelim;
  return out;
}

std::string ProgramFolder() {
  char buf[PATH_MAX];
  // readlink does not add a terminating zero, so the returned length delimits the path.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  // When the link cannot be read the current folder "./" is used.
  if (n <= 0) return "./";
  return ExtractFilePath(std::string_view(buf, static_cast<size_t>(n)));
}

int64_t GetFileSize64(const std::string& path) {
  struct stat st {};
  // -1 only when nothing matched; a folder matches with size 0.
  return FindFirstEntry(path, st) ? EntrySize(st) : -1;
}

TDateTime GetFileDate(const std::string& path) {
  struct stat st {};
  return FindFirstEntry(path, st) ? PackedDate(st) : 0;
}

bool GetFileModifiedTime(const std::string& path, TDateTime& out) {
  struct stat st {};
  // Unlike GetFileDate there is no wildcard search and no two-second rounding: the exact
  // nanosecond time is converted.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  out = TimespecToDateTime(st.st_mtim);
  return true;
}

bool SetFileModifiedTime(const std::string& path, TDateTime local) {
  if (path.empty()) return false;
  const DateTimeParts p = DecodeDateTime(local);
  // Whole seconds through the local zone, then the milliseconds.
  const std::time_t seconds = DateTimeToUnix(EncodeDateTime(p.year, p.month, p.day, p.hour,
                                                            p.minute, p.second));
  // The first entry is the access time, left unchanged by UTIME_OMIT; the second is the
  // modification time.
  const struct timespec times[2] = {{0, UTIME_OMIT},
                                    {seconds, static_cast<long>(p.millisecond) * 1000000L}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

uint32_t FileCrc32(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a pipe with no writer; fstat then rejects anything
  // not regular.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return 0;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // Read in pieces: the same checksum as over the whole file, without holding a
  // large file in memory.
  unsigned char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      // A read interrupted by a signal is retried rather than treated as an error.
      if (errno == EINTR) continue;
      return 0;
    }
    if (n == 0) break;
    crc = ::crc32(crc, buf, static_cast<uInt>(n));
  }
  return static_cast<uint32_t>(crc);
}

int64_t ScanFolder(StringList& list, const std::string& folder, const std::string& mask,
                   bool recurse, bool detailed) {
  // A fresh set per call, so a folder seen in an earlier scan is scanned again.
  std::set<std::pair<dev_t, ino_t>> seen;
  return ScanFolderInto(list, folder, mask, recurse, detailed, seen);
}

TDateTime LatestFileDate(const std::string& folder, const std::string& mask, bool recurse) {
  StringList lines;
  ScanFolder(lines, folder, mask, recurse, true);
  TDateTime latest = 0;
  for (const auto& line : lines) {
    // The line ends "|date|size|attributes|"; read from the end, since a file name
    // may itself hold "|".
    size_t end = line.size();
    // bars[0] is the last "|", bars[3] the fourth from the end: in "/d/f|45000.5|10|33188|" the
    // date lies between bars[3] and bars[2].
    size_t bars[4];
    bool ok = true;
    for (size_t& bar : bars) {
      // Stops before end - 1 would wrap below zero when the line begins with "|".
      if (end == 0) {
        ok = false;
        break;
      }
      bar = line.rfind('|', end - 1);
      if (bar == std::string::npos) {
        ok = false;
        break;
      }
      end = bar;
    }
    if (!ok) continue;
    double date = 0;
    if (TryTextToFloat(std::string_view(line).substr(bars[3] + 1, bars[2] - bars[3] - 1), date) &&
        date > latest) {
      latest = date;
    }
  }
  return latest;
}

bool ShellDeleteFile(const std::string& path, bool to_recycle_bin) {
  struct stat st {};
  // lstat so a symbolic link is deleted itself, not its target; folders are refused.
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  // Any trash failure falls through to a plain unlink.
  if (to_recycle_bin && MoveToTrash(path)) return true;
  return ::unlink(path.c_str()) == 0;
}

bool ShellRenameFile(const std::string& from, const std::string& to) {
  if (!FileExists(from) || to.empty()) return false;
  // An existing file at the new name is not replaced.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  // EINVAL or ENOSYS mean the flag is unsupported; any other error, EEXIST included, is final.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // The file system cannot refuse replacing by itself: a link then an unlink does.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

bool ShellCopyFolder(const std::string& source, const std::string& target) {
  if (!DirectoryExists(source) || target.empty()) return false;
  std::set<std::pair<dev_t, ino_t>> seen;
  return CopyFolderTree(source, target, seen);
}

bool ShellMoveFile(const std::string& source, const std::string& target) {
  if (!FileExists(source) || target.empty()) return false;
  // On one file system rename replaces an existing target in a single step.
  if (::rename(source.c_str(), target.c_str()) == 0) return true;
  if (errno != EXDEV) return false;
  // Across file systems: copy, then remove the source.
  if (!CopyFileReplace(source, target)) return false;
  return ::unlink(source.c_str()) == 0;
}

std::string DataFolderPath(const std::string& name, const std::string& subfolder, bool per_user,
                           bool create) {
  // Linux has no folder shared by all users that a user may write, so both kinds
  // are the user's data folder.
  (void)per_user;
  // Example: name "tool.exe" with subfolder "/x/" gives the data home + "/x/tool".
  std::string path = DataHome();
  std::string sub = subfolder;
  while (!sub.empty() && sub.front() == kPathDelim) sub.erase(0, 1);
  while (!sub.empty() && sub.back() == kPathDelim) sub.pop_back();
  if (!sub.empty()) path += kPathDelim + sub;
  std::string leaf = ExtractFileName(name);
  // Cut at the last dot only: "a.b.c" gives "a.b"; a name without a dot is kept whole.
  if (const size_t dot = leaf.rfind('.'); dot != std::string::npos) leaf.resize(dot);
  if (!leaf.empty()) path += kPathDelim + leaf;
  if (create) ForceDirectories(path, kDataFolderMode);
  return path;
}

bool GetFileVersion(const std::string& path, FileVersion& out) {
  char resolved[PATH_MAX];
  char self[PATH_MAX];
  // realpath resolves links, so a link to the running executable counts as the program itself.
  if (path.empty() || !::realpath(path.c_str(), resolved) ||
      !::realpath("/proc/self/exe", self)) {
    return false;
  }
  // Any other file gives false with `out` left unchanged.
  if (std::string_view(resolved) != std::string_view(self)) return false;
  out.major = MARROWICK_VERSION_MAJOR;
  out.minor = MARROWICK_VERSION_MINOR;
  out.release = MARROWICK_VERSION_RELEASE;
  out.build = MARROWICK_VERSION_BUILD;
  return true;
}

}  // namespace mw
