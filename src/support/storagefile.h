// The ".webdata" export container: a 256-byte header (04 "SFH2" and zeros) followed by
// one 678-byte record and one zlib-compressed body per file. The record layout and
// its parsing are pure functions; TAPI_StorageFile reads and writes containers.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/datetime.h"
#include "support/strings.h"

namespace mw {

inline constexpr size_t kStorageHeaderSize = 256;
inline constexpr size_t kStorageRecordSize = 678;
inline constexpr size_t kStorageNameSlot = 513;   // 512 bytes of name and its zero
inline constexpr size_t kStorageNumberSlot = 33;  // 32 digits and the zero
// Bodies are addressed with 32-bit signed offsets in the format, so one compressed
// body stays below 2 GiB.
inline constexpr int64_t kStorageMaxPackedSize = 0x7FFFFFFF;

inline constexpr std::string_view kStorageHeaderCheckFailed = "Storage file header check failed.";

// The fields of one entry record.
struct StorageRecord {
  std::string name;         // path relative to the base folder, "/"-separated as written
  TDateTime date = 0;       // local modification time
  uint32_t attributes = 0;  // low 16 bits of st_mode
  uint32_t checksum = 0;    // CRC-32 of the uncompressed file
  int64_t size = 0;         // uncompressed size
  int64_t packed_size = 0;  // body bytes following the record
};

// The 256 header bytes.
std::string StorageHeader();
// True when `bytes` (the first bytes of a container) carry the header: the first
// byte gives how many following bytes are compared, so 04 and "SFH2" must match.
bool StorageHeaderMatches(std::string_view bytes);

// The 678 record bytes of an entry; nullopt when the name does not fit its slot
// or a number is out of range.
std::optional<std::string> FormatStorageRecord(const StorageRecord& record);

// Reading a record. `name_ok` is false when the name slot holds no terminating zero
// (the name is then the whole slot); `fields_ok` is false when any slot lacks its
// zero or holds text that is not a number of its kind; `packed_ok` tells whether
// the packed size alone was readable (it is needed to walk to the next record).
struct ParsedStorageRecord {
  StorageRecord record;
  bool name_ok = false;
  bool fields_ok = false;
  bool packed_ok = false;
};
ParsedStorageRecord ParseStorageRecord(std::string_view bytes);  // exactly 678 bytes

// True when a stored name may be restored under a folder: not empty, not absolute,
// no drive prefix, no "." or ".." segment, no empty segment. Backslashes count as
// folder separators (containers written on Windows).
bool IsSafeStorageName(std::string_view name);
// The stored name with backslashes turned into "/".
std::string StorageNameToPath(std::string_view name);

// Where an entry is restored under a folder.
struct RestorePlace {
  std::string target;          // folder + "/" + the stored name
  std::string written;         // the file replaced: the target, or the file a link there names
  StringList missing_folders;  // folders to create first, outermost first
};
// Checks, without changing anything, that `name` can be restored under `folder`: a
// safe name, every existing folder on the way inside `folder` (symbolic links
// followed) and writable, and in place of the file either nothing, a regular file,
// or a symbolic link to a regular file inside `folder`. False with the reason
// (without a final full stop) otherwise.
bool PlanRestore(const std::string& folder, std::string_view name, RestorePlace& place,
                 std::string& reason);

// Writes a checked entry at its place: creates the missing folders, replaces the file
// atomically, sets its permission bits (from a regular-file mode only; the owner keeps
// read and write) and its modification time. False with the reason when a step
// failed or the written file's CRC-32 differs from the stored one.
bool WriteRestoredFile(const RestorePlace& place, std::string_view data,
                       const StorageRecord& record, std::string& reason);

// zlib stream at the default level.
std::string ZlibCompress(std::string_view bytes);
// Decompresses a complete zlib stream that must expand to exactly `expected_size`
// bytes; stops as soon as the output would grow past it. False on any error.
bool ZlibDecompressExact(std::string_view packed, int64_t expected_size, std::string& out);

// The container component. Every method opens and closes the container itself; the
// lock serialises them. Errors are written to LastError and passed to OnError.
class TAPI_StorageFile {
 public:
  std::string Version = "2";  // informational
  std::string Filename;       // path of the container
  std::function<void(const std::string& message)> OnError;
  std::string LastError;

  // Writes a new container at Filename holding the files, in list order, each named
  // by its path relative to `base_folder` (normally the data folder). The container
  // is replaced atomically; false (old container untouched) when Filename or the
  // list is empty or a file cannot be read or stored.
  bool AddFiles(const StringList& files, const std::string& base_folder);

  // The entry names in container order. False when the container is missing, its
  // header does not match (the list stays empty) or it is damaged after some entries
  // (the list holds the entries before the damage, the damaged one included when
  // its record could be read).
  bool FileList(StringList& List);

  // Position (from 0) of the first entry whose name matches AFilename by
  // MatchWildcards ignoring case; AFilename becomes the stored name. -1 when none
  // matches or AFilename is empty.
  int FileIndex(std::string& AFilename);

  // Decompresses entry IndexToExtract into AStream and returns its stored fields.
  // False for an index beyond the last entry and for a damaged entry (a slot without
  // its zero, a body running past the end of the container, data that does not
  // expand to the stored size).
  bool ExtractFile(int IndexToExtract, std::string& AFileName, std::string& AStream,
                   uint32_t& AChecksum, TDateTime& AFileDate, uint16_t& Attr, int64_t& AFileSize);
  // Restores the named entry as tofolder + "/" + stored name, creating folders, and
  // sets its modification time and permission bits. Refused (false, nothing
  // written) for names that are absolute or climb out of tofolder, and for data
  // whose CRC-32 differs from the stored one; an existing file is replaced
  // atomically. True when the restored file's CRC-32 equals the stored one.
  bool ExtractFile(const std::string& fname, const std::string& tofolder);
  // Decompresses the named entry into AStream.
  bool ExtractFile(const std::string& fname, std::string& AStream);

 private:
  struct Walk;
  bool Fail(const std::string& message);
  bool ExtractLocked(int index, StorageRecord& record, std::string& data);

  std::mutex lock;
};

}  // namespace mw
