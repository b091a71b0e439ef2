// The ".webdata" export container: record formatting and parsing, zlib bodies, and
// the TAPI_StorageFile component that writes, lists and restores containers.
#include "support/storagefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "support/files.h"
#include "support/paths.h"
#include "support/scoped_fd.h"
#include "support/textfile.h"

namespace mw {

namespace {

constexpr size_t kNameOffset = 0;
constexpr size_t kDateOffset = 513;
constexpr size_t kAttrOffset = 546;
constexpr size_t kCrcOffset = 579;
constexpr size_t kSizeOffset = 612;
constexpr size_t kPackedOffset = 645;

// The valid range of date-times (years 100 to 9999); anything outside is damage.
constexpr double kMinDate = -657434.0;
constexpr double kMaxDate = 2958466.0;

constexpr size_t kInflateChunk = 64 * 1024;

// Reads exactly `size` bytes at `offset`; false on an error or a short read.
bool ReadAt(int fd, int64_t offset, size_t size, std::string& out) {
  out.resize(size);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The text of a slot up to its terminating zero; false when the slot has none.
bool SlotText(std::string_view record, size_t offset, size_t size, std::string_view& text) {
  std::string_view slot = record.substr(offset, size);
  size_t zero = slot.find('\0');
  if (zero == std::string_view::npos) {
    text = slot;
    return false;
  }
  text = slot.substr(0, zero);
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// A whole decimal integer with an optional "-", surrounding blanks allowed.
bool ParseInteger(std::string_view text, int64_t& out) {
  text = TrimBlanks(text);
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// A date-time number written with "." as decimal separator.
bool ParseDate(std::string_view text, double& out) {
  text = TrimBlanks(text);
  if (text.empty()) return false;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), out, std::chars_format::general);
  return ec == std::errc() && end == text.data() + text.size() && std::isfinite(out) &&
         out >= kMinDate && out <= kMaxDate;
}

void PutSlot(std::string& record, size_t offset, std::string_view text) {
  std::memcpy(record.data() + offset, text.data(), text.size());
}

std::string DecimalText(int64_t value) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, end);
}

// The path of `path` relative to the folder `base` (both absolute and normalised):
// the common leading folders removed, one ".." for each further folder of the base.
std::string RelativePath(const std::string& base, const std::string& path) {
  StringList base_parts, path_parts;
  auto split = [](const std::string& text, StringList& parts) {
    size_t start = 0;
    while (start <= text.size()) {
      size_t slash = text.find(kPathDelim, start);
      if (slash == std::string::npos) slash = text.size();
      if (slash > start) parts.emplace_back(text.substr(start, slash - start));
      start = slash + 1;
    }
  };
  split(base, base_parts);
  split(path, path_parts);
  size_t common = 0;
  while (common < base_parts.size() && common + 1 < path_parts.size() &&
         base_parts[common] == path_parts[common]) {
    ++common;
  }
  std::string result;
  for (size_t i = common; i < base_parts.size(); ++i) {
    result += "..";
    result += kPathDelim;
  }
  for (size_t i = common; i < path_parts.size(); ++i) {
    if (i > common) result += kPathDelim;
    result += path_parts[i];
  }
  return result;
}

// zlib's CRC-32 of a byte string, fed in pieces that fit its 32-bit length.
uint32_t Crc32Of(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  for (size_t done = 0; done < bytes.size();) {
    uInt piece = static_cast<uInt>(std::min<size_t>(bytes.size() - done, 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data() + done), piece);
    done += piece;
  }
  return static_cast<uint32_t>(crc);
}

// Canonical form of an existing folder (symlinks resolved), with a trailing "/".
// The folder that holds `path`, without a trailing "/" ("/" for the top folder).
std::string ParentOf(const std::string& path) {
  std::string parent = ExtractFilePath(path);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return parent;
}

bool RealFolder(const std::string& folder, std::string& out) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
  if (!real) return false;
  out = AddTrailingBackslash(real.get());
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Pure parts.

std::string StorageHeader() {
  std::string header(kStorageHeaderSize, '\0');
  header[0] = '\x04';
  header.replace(1, 4, "SFH2");
  return header;
}

bool StorageHeaderMatches(std::string_view bytes) {
  if (bytes.empty()) return false;
  static const std::string expected = StorageHeader();
  size_t compared = static_cast<unsigned char>(bytes[0]) + size_t{1};
  if (compared > bytes.size() || compared > expected.size()) return false;
  return bytes.substr(0, compared) == std::string_view(expected).substr(0, compared);
}

std::optional<std::string> FormatStorageRecord(const StorageRecord& r) {
  if (r.name.size() >= kStorageNameSlot || r.name.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  if (r.size < 0 || r.packed_size < 0 || r.packed_size > kStorageMaxPackedSize ||
      !std::isfinite(r.date)) {
    return std::nullopt;
  }
  char date[kStorageNumberSlot];
  auto [date_end, ec] =
      std::to_chars(date, date + kStorageNumberSlot - 1, r.date, std::chars_format::general, 15);
  if (ec != std::errc()) return std::nullopt;

  std::string record(kStorageRecordSize, '\0');
  PutSlot(record, kNameOffset, r.name);
  PutSlot(record, kDateOffset, std::string_view(date, date_end - date));
  PutSlot(record, kAttrOffset, DecimalText(r.attributes));
  PutSlot(record, kCrcOffset, DecimalText(r.checksum));
  PutSlot(record, kSizeOffset, DecimalText(r.size));
  PutSlot(record, kPackedOffset, DecimalText(r.packed_size));
  return record;
}

ParsedStorageRecord ParseStorageRecord(std::string_view bytes) {
  ParsedStorageRecord parsed;
  if (bytes.size() != kStorageRecordSize) return parsed;
  std::string_view name, date, attr, crc, size, packed;
  parsed.name_ok = SlotText(bytes, kNameOffset, kStorageNameSlot, name);
  parsed.record.name = std::string(name);

  bool date_ok = SlotText(bytes, kDateOffset, kStorageNumberSlot, date);
  bool attr_ok = SlotText(bytes, kAttrOffset, kStorageNumberSlot, attr);
  bool crc_ok = SlotText(bytes, kCrcOffset, kStorageNumberSlot, crc);
  bool size_ok = SlotText(bytes, kSizeOffset, kStorageNumberSlot, size);
  bool packed_ok = SlotText(bytes, kPackedOffset, kStorageNumberSlot, packed);

  StorageRecord& r = parsed.record;
  int64_t value = 0;
  date_ok = date_ok && ParseDate(date, r.date);
  attr_ok = attr_ok && ParseInteger(attr, value);
  if (attr_ok) r.attributes = static_cast<uint32_t>(value) & 0xFFFFu;
  // The checksum is unsigned; a writer that printed it signed is read as well.
  crc_ok = crc_ok && ParseInteger(crc, value) && value >= INT32_MIN && value <= UINT32_MAX;
  if (crc_ok) r.checksum = static_cast<uint32_t>(value);
  size_ok = size_ok && ParseInteger(size, r.size) && r.size >= 0;
  packed_ok = packed_ok && ParseInteger(packed, r.packed_size) && r.packed_size >= 0 &&
              r.packed_size <= kStorageMaxPackedSize;

  parsed.packed_ok = packed_ok;
  parsed.fields_ok = parsed.name_ok && date_ok && attr_ok && crc_ok && size_ok && packed_ok;
  return parsed;
}

std::string StorageNameToPath(std::string_view name) {
  std::string path(name);
  std::replace(path.begin(), path.end(), '\\', kPathDelim);
  return path;
}

bool IsSafeStorageName(std::string_view name) {
  std::string path = StorageNameToPath(name);
  if (path.empty() || path.front() == kPathDelim) return false;
  // A drive prefix ("C:") marks an absolute name from another system.
  if (path.size() >= 2 && path[1] == ':') return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find(kPathDelim, start);
    std::string_view segment = std::string_view(path).substr(
        start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (segment.find('\0') != std::string_view::npos) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

std::string ZlibCompress(std::string_view bytes) {
  uLongf length = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(length, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &length,
                     reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()),
                     Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) return std::string();
  out.resize(length);
  return out;
}

bool ZlibDecompressExact(std::string_view packed, int64_t expected_size, std::string& out) {
  out.clear();
  if (expected_size < 0 || packed.size() > UINT_MAX) return false;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  out.reserve(static_cast<size_t>(std::min<int64_t>(expected_size, 16 << 20)));
  std::string chunk(kInflateChunk, '\0');
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(chunk.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) return false;
    size_t produced = chunk.size() - zs.avail_out;
    if (static_cast<int64_t>(out.size() + produced) > expected_size) return false;
    out.append(chunk.data(), produced);
    if (rc == Z_STREAM_END) break;
    // No progress possible: the input ended before the stream did.
    if (zs.avail_in == 0 && produced == 0) return false;
  }
  return static_cast<int64_t>(out.size()) == expected_size;
}

// ---------------------------------------------------------------------------------
// Walking a container.

// Visits the records of a container in order. For each record the visitor gets its
// index, the parsed record, the offset of its body and whether the whole body lies
// inside the file; it returns false to stop. A missing container is no error; a
// header mismatch or a damaged record is reported through Fail.
struct TAPI_StorageFile::Walk {
  enum class Result { kDone, kMissing, kFailed };

  // `fd_out` receives the open descriptor (valid while the visitor runs).
  template <typename Visitor>
  static Result Run(TAPI_StorageFile& self, Visitor&& visit, int* fd_out = nullptr) {
    int fd = ::open(self.Filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Result::kMissing;
      self.Fail("Cannot open storage file " + self.Filename + ": " + std::strerror(errno));
      return Result::kFailed;
    }
    ScopedFd owner(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      self.Fail("Cannot read storage file " + self.Filename);
      return Result::kFailed;
    }
    const int64_t file_size = st.st_size;
    std::string bytes;
    if (file_size < static_cast<int64_t>(kStorageHeaderSize) ||
        !ReadAt(fd, 0, kStorageHeaderSize, bytes) || !StorageHeaderMatches(bytes)) {
      self.Fail(std::string(kStorageHeaderCheckFailed));
      return Result::kFailed;
    }
    if (fd_out) *fd_out = fd;
    int64_t pos = kStorageHeaderSize;
    for (int index = 0; pos < file_size; ++index) {
      if (file_size - pos < static_cast<int64_t>(kStorageRecordSize) ||
          !ReadAt(fd, pos, kStorageRecordSize, bytes)) {
        self.Fail("Storage file is damaged: entry " + std::to_string(index + 1) + " is cut short.");
        return Result::kFailed;
      }
      ParsedStorageRecord parsed = ParseStorageRecord(bytes);
      int64_t body = pos + static_cast<int64_t>(kStorageRecordSize);
      bool complete = parsed.packed_ok && parsed.record.packed_size <= file_size - body;
      if (!visit(index, parsed, body, complete)) return Result::kDone;
      if (!complete) {
        self.Fail(
            "Storage file is damaged: entry " + std::to_string(index + 1) + " (" +
            parsed.record.name + ") " +
            (parsed.packed_ok ? "runs past the end of the file." : "has no readable packed size."));
        return Result::kFailed;
      }
      pos = body + parsed.record.packed_size;
    }
    return Result::kDone;
  }
};

bool PlanRestore(const std::string& folder, std::string_view name, RestorePlace& place,
                 std::string& reason) {
  place = RestorePlace();
  if (!IsSafeStorageName(name)) {
    reason = "the name leaves the data folder";
    return false;
  }
  const std::string root = AddTrailingBackslash(folder);
  // A folder that does not exist yet is created with everything below it, so
  // nothing on the way can lead elsewhere.
  std::string real_root;
  const bool root_exists = RealFolder(root, real_root);
  auto inside = [&](const std::string& real) {
    return !root_exists || AddTrailingBackslash(real).compare(0, real_root.size(), real_root) == 0;
  };
  place.target = root + StorageNameToPath(name);
  // The folders on the way: the missing ones are created later, the nearest existing
  // one must be a folder inside the data folder (a symbolic link on the way must not
  // lead the file out).
  std::string parent = ParentOf(place.target);
  StringList missing;
  struct stat st {};
  while (::lstat(parent.c_str(), &st) != 0) {
    if (parent.size() <= 1) {
      reason = "no folder on the way to it exists";
      return false;
    }
    missing.insert(missing.begin(), parent);
    parent = ParentOf(parent);
  }
  std::string real_parent;
  if (!DirectoryExists(parent) || !RealFolder(parent, real_parent) || !inside(real_parent)) {
    reason = "the folder " + parent + " is not a folder inside the data folder";
    return false;
  }
  if (::access(real_parent.c_str(), W_OK | X_OK) != 0) {
    reason = "the folder " + parent + " cannot be written";
    return false;
  }
  place.missing_folders = std::move(missing);
  place.written = place.target;
  if (!place.missing_folders.empty()) return true;
  // A file already there is replaced; one reached through a symbolic link is replaced
  // at the link's target, which must lie inside the data folder too.
  if (::lstat(place.target.c_str(), &st) != 0) return true;
  if (S_ISLNK(st.st_mode)) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(place.target.c_str(), nullptr),
                                                     &std::free);
    if (!real || !inside(real.get())) {
      reason = "it is a symbolic link that leads out of the data folder";
      return false;
    }
    if (::stat(real.get(), &st) != 0) {
      reason = "it is a symbolic link to nothing";
      return false;
    }
    place.written = real.get();
  }
  if (S_ISDIR(st.st_mode)) {
    reason = "a folder of that name is in the way";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    reason = "it is not a regular file";
    return false;
  }
  return true;
}

bool TAPI_StorageFile::Fail(const std::string& message) {
  LastError = message;
  if (OnError) OnError(message);
  return false;
}

// ---------------------------------------------------------------------------------
// Writing.

bool TAPI_StorageFile::AddFiles(const StringList& files, const std::string& base_folder) {
  std::lock_guard<std::mutex> guard(lock);
  LastError.clear();
  if (Filename.empty() || files.empty()) return false;
  const std::string base = ExpandFileName(base_folder.empty() ? "." : base_folder);

  std::string container = StorageHeader();
  for (const std::string& file : files) {
    const std::string path = ExpandFileName(file);
    struct stat st {};
    std::string bytes;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !ReadFileBytes(path, bytes)) {
      return Fail("Cannot read " + file);
    }
    StorageRecord record;
    record.name = RelativePath(base, path);
    if (!GetFileModifiedTime(path, record.date)) record.date = TimespecToDateTime(st.st_mtim);
    record.attributes = st.st_mode & 0xFFFFu;
    // The checksum is taken over the same bytes that are compressed, so the entry is
    // consistent even when the file changes meanwhile.
    record.checksum = Crc32Of(bytes);
    record.size = static_cast<int64_t>(bytes.size());
    std::string packed = ZlibCompress(bytes);
    if (packed.empty()) return Fail("Cannot compress " + file);
    record.packed_size = static_cast<int64_t>(packed.size());
    std::optional<std::string> bytes_of_record = FormatStorageRecord(record);
    if (!bytes_of_record) return Fail("Cannot store " + file + ": name too long or file too large");
    container += *bytes_of_record;
    container += packed;
  }
  if (!WriteFileAtomic(Filename, container)) return Fail("Cannot write storage file " + Filename);
  // The container carries the member file (passwords) and the settings (the key's
  // pass phrase): its owner alone may read it, also when it replaced an older one.
  ::chmod(Filename.c_str(), kDataFileMode);
  return true;
}

// ---------------------------------------------------------------------------------
// Reading.

bool TAPI_StorageFile::FileList(StringList& List) {
  std::lock_guard<std::mutex> guard(lock);
  LastError.clear();
  List.clear();
  auto result = Walk::Run(*this, [&](int, const ParsedStorageRecord& parsed, int64_t, bool) {
    List.push_back(parsed.record.name);
    return true;
  });
  return result == Walk::Result::kDone;
}

int TAPI_StorageFile::FileIndex(std::string& AFilename) {
  if (AFilename.empty()) return -1;
  std::lock_guard<std::mutex> guard(lock);
  LastError.clear();
  int found = -1;
  Walk::Run(*this, [&](int index, const ParsedStorageRecord& parsed, int64_t, bool) {
    if (MatchWildcards(AFilename, parsed.record.name, true)) {
      found = index;
      AFilename = parsed.record.name;
      return false;
    }
    return true;
  });
  return found;
}

bool TAPI_StorageFile::ExtractLocked(int index, StorageRecord& record, std::string& data) {
  LastError.clear();
  if (index < 0) return false;
  bool reached = false;
  bool ok = false;
  int fd = -1;
  Walk::Run(
      *this,
      [&](int i, const ParsedStorageRecord& parsed, int64_t body, bool complete) {
        if (i != index) return true;
        reached = true;
        record = parsed.record;
        if (!parsed.fields_ok || !complete) {
          Fail("Storage file entry " + std::to_string(index + 1) + " (" + parsed.record.name +
               ") is damaged.");
          return false;
        }
        std::string packed;
        if (!ReadAt(fd, body, static_cast<size_t>(parsed.record.packed_size), packed)) {
          Fail("Cannot read storage file " + Filename);
          return false;
        }
        if (!ZlibDecompressExact(packed, parsed.record.size, data)) {
          Fail("Storage file entry " + std::to_string(index + 1) + " (" + parsed.record.name +
               ") does not decompress to its stored size.");
          return false;
        }
        ok = true;
        return false;
      },
      &fd);
  if (!reached) data.clear();
  return ok;
}

bool TAPI_StorageFile::ExtractFile(int IndexToExtract, std::string& AFileName, std::string& AStream,
                                   uint32_t& AChecksum, TDateTime& AFileDate, uint16_t& Attr,
                                   int64_t& AFileSize) {
  std::lock_guard<std::mutex> guard(lock);
  StorageRecord record;
  std::string data;
  if (!ExtractLocked(IndexToExtract, record, data)) return false;
  AFileName = record.name;
  AStream = std::move(data);
  AChecksum = record.checksum;
  AFileDate = record.date;
  Attr = static_cast<uint16_t>(record.attributes & 0xFFFFu);
  AFileSize = record.size;
  return true;
}

bool TAPI_StorageFile::ExtractFile(const std::string& fname, std::string& AStream) {
  std::string name = fname;
  int index = FileIndex(name);
  if (index < 0) return false;
  std::lock_guard<std::mutex> guard(lock);
  StorageRecord record;
  std::string data;
  if (!ExtractLocked(index, record, data)) return false;
  AStream = std::move(data);
  return true;
}

bool TAPI_StorageFile::ExtractFile(const std::string& fname, const std::string& tofolder) {
  std::string name = fname;
  int index = FileIndex(name);
  if (index < 0) return false;
  std::lock_guard<std::mutex> guard(lock);
  if (!IsSafeStorageName(name)) {
    return Fail("Refused to restore \"" + name + "\": the name leaves the target folder.");
  }
  StorageRecord record;
  std::string data;
  if (!ExtractLocked(index, record, data)) return false;
  if (Crc32Of(data) != record.checksum) {
    return Fail("Checksum of \"" + name + "\" does not match; the file was not restored.");
  }

  RestorePlace place;
  std::string reason;
  if (!PlanRestore(tofolder, name, place, reason)) {
    return Fail("Refused to restore \"" + name + "\": " + reason + ".");
  }
  if (!WriteRestoredFile(place, data, record, reason)) {
    return Fail("Cannot restore \"" + name + "\": " + reason + ".");
  }
  return true;
}

bool WriteRestoredFile(const RestorePlace& place, std::string_view data,
                       const StorageRecord& record, std::string& reason) {
  for (const std::string& missing : place.missing_folders) {
    if (::mkdir(missing.c_str(), 0755) != 0 && errno != EEXIST) {
      reason = "the folder " + missing + " cannot be created";
      return false;
    }
  }
  const std::string& target = place.target;
  if (!WriteFileAtomic(target, data)) {
    reason = target + " cannot be written";
    return false;
  }
  // Permission bits only, and only from a mode of a regular file (a container from
  // Windows carries attribute flags instead); the owner keeps read and write.
  if (S_ISREG(record.attributes)) {
    ::chmod(target.c_str(), static_cast<mode_t>((record.attributes & 0777) | 0600));
  }
  SetFileModifiedTime(target, record.date);
  if (FileCrc32(target) != record.checksum) {
    reason = "the restored file differs from the container";
    return false;
  }
  return true;
}

}  // namespace mw
