// Whole-file reading, crash-safe replacement (temporary file, fsync, rename) and
// the retrying line loaders and saver used for files other programs may hold.
#include "support/textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "support/datetime.h"
#include "support/files.h"
#include "support/paths.h"
#include "support/scoped_fd.h"

namespace mw {

namespace {

constexpr int kAttemptsPerBatch = 10;
constexpr auto kRetryPause = std::chrono::milliseconds(50);

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The path a replacement must be written to: the target of a symbolic link, so
// that replacing a linked data file keeps the link.
std::string ReplacementTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) return resolved;
  }
  return path;
}

constexpr char kTempMark[] = ".tmp-";

// True for a name CreateTempBeside makes: "." NAME ".tmp-" PID "-" TID "-" N.
bool IsTemporaryName(std::string_view name) {
  const size_t mark = name.rfind(kTempMark);
  if (name.empty() || name[0] != '.' || mark == std::string_view::npos || mark < 2) return false;
  // Three runs of digits joined by two dashes.
  int dashes = 0;
  bool digits = false;
  for (const char c : name.substr(mark + sizeof(kTempMark) - 1)) {
    if (c == '-') {
      if (!digits || ++dashes > 2) return false;
      digits = false;
    } else if (c >= '0' && c <= '9') {
      digits = true;
    } else {
      return false;
    }
  }
  return dashes == 2 && digits;
}

// A new name for a hidden temporary file beside `target`: "." NAME ".tmp-" PID "-"
// TID "-" N.
std::string TempNameBeside(const std::string& target) {
  static std::atomic<uint64_t> counter{0};
  return ExtractFilePath(target) + "." + ExtractFileName(target) + kTempMark +
         std::to_string(::getpid()) + "-" +
         std::to_string(static_cast<long>(::syscall(SYS_gettid))) + "-" +
         std::to_string(counter.fetch_add(1));
}

// Creates a new hidden temporary file beside `target`; its name goes to `temp`.
ScopedFd CreateTempBeside(const std::string& target, std::string& temp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = TempNameBeside(target);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kDataFileMode);
    if (fd >= 0) return ScopedFd(fd);
    if (errno != EEXIST) break;
  }
  temp.clear();
  return ScopedFd();
}

void SyncFolderOf(const std::string& path) {
  std::string folder = ExtractFilePath(path);
  if (folder.empty()) folder.assign(1, '.');  // not = ".", which GCC 12 -O3 falsely warns about
  ScopedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
}

// Writes through `fill` into a temporary file beside the target, makes it durable
// and renames it over the target. On any failure the temporary file is removed
// and the target is left as it was.
bool ReplaceAtomically(const std::string& path, const std::function<bool(int)>& fill) {
  if (path.empty()) return false;
  const std::string target = ReplacementTarget(path);
  std::string temp;
  ScopedFd fd = CreateTempBeside(target, temp);
  if (!fd.valid()) return false;
  struct stat st {};
  bool ok = true;
  // A replaced file keeps its permission bits.
  if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    ok = ::fchmod(fd.get(), st.st_mode & 07777) == 0;
  }
  ok = ok && fill(fd.get());
  ok = ok && ::fsync(fd.get()) == 0;
  ok = fd.Close() && ok;
  ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  SyncFolderOf(target);
  return true;
}

bool LoadLinesOnce(const std::string& path, StringList& list) {
  list.clear();
  std::string bytes;
  if (!ReadFileBytes(path, bytes)) return false;
  list = SplitLines(DecodeTextBytes(bytes));
  return true;
}

// The text SplitLines and a join with CR LF would give, built in one pass without a
// string per line: every CR LF, lone CR and lone LF ends a line, each line is
// followed by CR LF, and a last line without an end gets one.
std::string JoinedWithCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 2);
  constexpr size_t kNone = std::string_view::npos;
  size_t next_cr = text.find('\r');
  size_t next_lf = text.find('\n');
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(next_cr, next_lf);
    if (end == kNone) {
      out.append(text.substr(start));
      out.append("\r\n", 2);
      break;
    }
    out.append(text.substr(start, end - start));
    out.append("\r\n", 2);
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
    if (next_cr != kNone && next_cr < start) next_cr = text.find('\r', start);
    if (next_lf != kNone && next_lf < start) next_lf = text.find('\n', start);
  }
  return out;
}

bool LoadTextOnce(const std::string& path, std::string& text) {
  text.clear();
  std::string bytes;
  if (!ReadFileBytes(path, bytes)) return false;
  text = TextOfFileBytes(bytes);
  return true;
}

// The retry rule of LoadListRetry around one loading attempt; `clear` empties the
// result after a failed batch.
bool RetryLoad(const std::string& path, bool wait, int time_limit_ms,
               const std::function<bool()>& once, const std::function<void()>& clear) {
  // Only a regular file can ever load (a folder would make a waiting caller spin).
  if (!FileExists(path)) return false;
  const uint32_t first_attempt = MillisecondTimer();
  while (true) {
    for (int attempt = 0; attempt < kAttemptsPerBatch; ++attempt) {
      if (once()) return true;
      std::this_thread::sleep_for(kRetryPause);
    }
    clear();
    if (!wait) return false;
    // A file that has gone away will never load: stop instead of waiting forever.
    if (!FileExists(path)) return false;
    if (time_limit_ms >= 0 &&
        ElapsedMs(first_attempt, MillisecondTimer()) > static_cast<uint32_t>(time_limit_ms)) {
      return false;
    }
  }
}

// Opens a regular file for reading without blocking (a named pipe or a device at the
// path must not hang the reader); `st` receives its status. Invalid when the path is
// no regular file or cannot be opened.
ScopedFd OpenRegularFile(const std::string& path, struct stat& st) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fd;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ScopedFd();
  return fd;
}

// One read, repeated on EINTR: the bytes read, 0 at the end, -1 on an error.
ssize_t ReadSome(int fd, char* buf, size_t size) {
  while (true) {
    const ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Reads at most `max_bytes` of the file: kTooLarge as soon as more turns up.
BoundedLoad ReadFileBytesBounded(const std::string& path, std::string& out, size_t max_bytes) {
  out.clear();
  struct stat st {};
  ScopedFd fd = OpenRegularFile(path, st);
  if (!fd.valid()) return BoundedLoad::kFailed;
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > max_bytes) {
    return BoundedLoad::kTooLarge;
  }
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ReadSome(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      out.clear();
      return BoundedLoad::kFailed;
    }
    if (n == 0) return BoundedLoad::kLoaded;
    if (static_cast<size_t>(n) > max_bytes - out.size()) {
      out.clear();
      return BoundedLoad::kTooLarge;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// Counts lines as SplitLines(DecodeTextBytes(...)) would, fed the file in pieces. A
// byte-order mark selects bytes (UTF-8, or none) or UTF-16 code units; line ends are
// the same code points in every encoding, and the single-byte decoding of a line
// never makes or removes one.
class LineCounter {
 public:
  void Feed(const char* data, size_t size) {
    size_t i = 0;
    if (head_.size() < 3) {
      // The first three bytes decide the encoding; they are held back until then.
      while (i < size && head_.size() < 3) head_ += data[i++];
      if (head_.size() < 3) return;
      StartWith(head_);
    }
    Take(data + i, size - i);
  }
  int64_t Finish() {
    if (head_.size() < 3) StartWith(head_);  // a file shorter than three bytes
    return lines_ + (open_line_ ? 1 : 0);
  }

 private:
  void StartWith(std::string_view head) {
    if (head.substr(0, 3) == "\xEF\xBB\xBF") {
      head.remove_prefix(3);
    } else if (head.substr(0, 2) == "\xFF\xFE" || head.substr(0, 2) == "\xFE\xFF") {
      utf16_ = true;
      big_endian_ = head[0] == '\xFE';
      head.remove_prefix(2);
    }
    Take(head.data(), head.size());
  }
  void Take(const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
      if (!utf16_) {
        Unit(static_cast<unsigned char>(data[i]));
        continue;
      }
      // An odd final byte never completes a unit, so it is dropped as the decoder drops it.
      if (!have_half_) {
        half_ = static_cast<unsigned char>(data[i]);
        have_half_ = true;
        continue;
      }
      const auto second = static_cast<unsigned char>(data[i]);
      have_half_ = false;
      Unit(big_endian_ ? (uint32_t{half_} << 8 | second) : (uint32_t{second} << 8 | half_));
    }
  }
  void Unit(uint32_t unit) {
    if (unit == '\r') {
      ++lines_;
      after_cr_ = true;
      open_line_ = false;
    } else if (unit == '\n') {
      if (!after_cr_) ++lines_;
      after_cr_ = false;
      open_line_ = false;
    } else {
      after_cr_ = false;
      open_line_ = true;
    }
  }

  std::string head_;
  bool utf16_ = false;
  bool big_endian_ = false;
  bool have_half_ = false;
  unsigned char half_ = 0;
  bool after_cr_ = false;
  bool open_line_ = false;
  int64_t lines_ = 0;
};

BoundedLoad CountLinesOnce(const std::string& path, int64_t& count, size_t max_unsized_bytes) {
  count = 0;
  struct stat st {};
  ScopedFd fd = OpenRegularFile(path, st);
  if (!fd.valid()) return BoundedLoad::kFailed;
  const bool sized = st.st_size > 0;
  const uint64_t limit = sized ? static_cast<uint64_t>(st.st_size) : max_unsized_bytes;
  LineCounter counter;
  std::string buf(65536, '\0');
  uint64_t read_so_far = 0;
  while (read_so_far < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - read_so_far));
    const ssize_t n = ReadSome(fd.get(), buf.data(), want);
    if (n < 0) return BoundedLoad::kFailed;
    if (n == 0) break;
    counter.Feed(buf.data(), static_cast<size_t>(n));
    read_so_far += static_cast<uint64_t>(n);
  }
  if (!sized && read_so_far == limit) {
    // Whether the file ends here: one more read decides (a whole buffer, as some
    // files of /proc refuse reads of odd lengths).
    const ssize_t n = ReadSome(fd.get(), buf.data(), buf.size());
    if (n < 0) return BoundedLoad::kFailed;
    if (n > 0) return BoundedLoad::kTooLarge;
  }
  count = counter.Finish();
  return BoundedLoad::kLoaded;
}

// The retry rule of RetryLoad around an attempt that can also find the file too large,
// which ends the retries at once.
BoundedLoad RetryBoundedLoad(const std::string& path, bool wait, int time_limit_ms,
                             const std::function<BoundedLoad()>& once,
                             const std::function<void()>& clear) {
  BoundedLoad result = BoundedLoad::kFailed;
  const bool done = RetryLoad(
      path, wait, time_limit_ms,
      [&] {
        result = once();
        return result != BoundedLoad::kFailed;
      },
      clear);
  if (!done) return BoundedLoad::kFailed;
  if (result == BoundedLoad::kTooLarge) clear();
  return result;
}

}  // namespace

namespace {

// Whether every line of the text already ends with CR LF: no lone CR or LF, and the
// text ends with CR LF (or is empty).
bool EveryLineEndsWithCrLf(std::string_view text) {
  if (text.empty()) return true;
  if (text.size() < 2 || text.substr(text.size() - 2) != "\r\n") return false;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* line_end = lf ? lf : end;
    // A CR may stand only right before this LF.
    const char* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(line_end - p)));
    if (!lf) return cr == nullptr;
    if (lf == p || lf[-1] != '\r' || (cr && cr != lf - 1)) return false;
    p = lf + 1;
  }
  return true;
}

}  // namespace

std::string TextOfFileBytes(std::string_view bytes) {
  // A page already in UTF-8 (no byte-order mark) with CR LF line ends, as most are,
  // is its own text: one copy instead of a decode and a join.
  const bool marked = !bytes.empty() && (static_cast<unsigned char>(bytes[0]) == 0xEF ||
                                         static_cast<unsigned char>(bytes[0]) == 0xFF ||
                                         static_cast<unsigned char>(bytes[0]) == 0xFE);
  if (!marked && EveryLineEndsWithCrLf(bytes) && IsValidUtf8(bytes)) return std::string(bytes);
  return JoinedWithCrLf(DecodeTextBytes(bytes));
}

BoundedLoad LoadTextRetryBounded(const std::string& path, std::string& text, bool wait,
                                 int time_limit_ms, size_t max_bytes) {
  text.clear();
  return RetryBoundedLoad(
      path, wait, time_limit_ms,
      [&] {
        std::string bytes;
        const BoundedLoad result = ReadFileBytesBounded(path, bytes, max_bytes);
        if (result == BoundedLoad::kLoaded) text = TextOfFileBytes(bytes);
        return result;
      },
      [&] { text.clear(); });
}

BoundedLoad CountLinesRetry(const std::string& path, int64_t& count, bool wait, int time_limit_ms,
                            size_t max_unsized_bytes) {
  count = 0;
  return RetryBoundedLoad(
      path, wait, time_limit_ms, [&] { return CountLinesOnce(path, count, max_unsized_bytes); },
      [&] { count = 0; });
}

bool ReadFileBytes(const std::string& path, std::string& out) {
  out.clear();
  // Non-blocking open, then regular files only: a named pipe or a device at a data
  // file's path must not hang the reader.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

bool WriteFileAtomic(const std::string& path, std::string_view bytes) {
  return ReplaceAtomically(path,
                           [&](int fd) { return WriteAll(fd, bytes.data(), bytes.size()); });
}

int RemoveStaleTemporaryFiles(const std::string& folder) {
  StringList names;
  if (!FolderNames(folder, names)) return 0;
  int removed = 0;
  for (const auto& name : names) {
    if (!IsTemporaryName(name)) continue;
    const std::string path = AddTrailingBackslash(folder) + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0) {
      ++removed;
    }
  }
  return removed;
}

bool CopyFileReplace(const std::string& from, const std::string& to) {
  ScopedFd src(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!src.valid()) return false;
  struct stat st {};
  if (::fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const bool ok = ReplaceAtomically(to, [&](int fd) {
    // The copy gets the source's permission bits, as a file copy does.
    if (::fchmod(fd, st.st_mode & 07777) != 0) return false;
    char buf[65536];
    while (true) {
      const ssize_t n = ::read(src.get(), buf, sizeof(buf));
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) return true;
      if (!WriteAll(fd, buf, static_cast<size_t>(n))) return false;
    }
  });
  if (!ok) return false;
  // A copy keeps the modification time of its source.
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  ::utimensat(AT_FDCWD, ReplacementTarget(to).c_str(), times, 0);
  return true;
}

bool LinkOrCopyFileReplace(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ExtractFilePath(from) == ExtractFilePath(to)) {
    // A second name made under a temporary name (removed at the next start should the
    // process die here), then renamed over `to` in one step.
    const std::string temp = TempNameBeside(to);
    if (::link(from.c_str(), temp.c_str()) == 0) {
      if (::rename(temp.c_str(), to.c_str()) == 0) return true;
      ::unlink(temp.c_str());
    }
  }
  return CopyFileReplace(from, to);
}

bool LoadListRetry(const std::string& path, StringList& list, bool wait, int time_limit_ms) {
  list.clear();
  return RetryLoad(
      path, wait, time_limit_ms, [&] { return LoadLinesOnce(path, list); }, [&] { list.clear(); });
}

bool LoadTextRetry(const std::string& path, std::string& text, bool wait, int time_limit_ms) {
  text.clear();
  return RetryLoad(
      path, wait, time_limit_ms, [&] { return LoadTextOnce(path, text); }, [&] { text.clear(); });
}

bool SaveListRetry(const std::string& path, const StringList& list) {
  std::string text;
  for (const auto& line : list) {
    text += line;
    text += "\r\n";
  }
  for (int attempt = 0; attempt < kAttemptsPerBatch; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kRetryPause);
    if (WriteFileAtomic(path, text)) return true;
  }
  return false;
}

}  // namespace mw
