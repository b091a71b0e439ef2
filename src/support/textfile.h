// Text-file loading and saving with retries, and crash-safe file replacement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/strings.h"

namespace mw {

// Reads a whole file into `out`. False when it cannot be opened or read.
bool ReadFileBytes(const std::string& path, std::string& out);

// Replaces `path` atomically: writes a temporary file in the same folder, flushes it
// to disk, then renames it over the target. A crash leaves the old or the new file,
// never a half-written one. False (target unchanged) on any failure. A new file is
// readable by its owner only (kDataFileMode); a replaced one keeps its permissions.
bool WriteFileAtomic(const std::string& path, std::string_view bytes);

// Removes the temporary files WriteFileAtomic leaves in `folder` when the process is
// killed between creating and renaming them (".NAME.tmp-PID-TID-N"). Only for a folder
// no other process writes to, such as the locked data folder at start-up. Returns the
// number removed.
int RemoveStaleTemporaryFiles(const std::string& folder);

// Copies `from` to `to` (replacing it) through WriteFileAtomic.
bool CopyFileReplace(const std::string& from, const std::string& to);
// Makes `to` (in the same folder) a second name of the regular file `from`, replacing
// it in one step, so that no data is copied; a copy as CopyFileReplace makes where a
// link is not possible. Only for files that are always replaced, never changed in
// place (the data files), so the two names part at the next replacement.
bool LinkOrCopyFileReplace(const std::string& from, const std::string& to);

// False at once when the file does not exist. Otherwise batches of up to 10 attempts,
// 50 ms apart; after a failed batch: without wait false; with wait and a negative
// limit another batch without end; with wait and a limit (ms) another batch while the
// time since the first attempt does not exceed the limit.
bool LoadListRetry(const std::string& path, StringList& list, bool wait, int time_limit_ms);
// The lines, each followed by CR LF (empty when loading failed).
bool LoadTextRetry(const std::string& path, std::string& text, bool wait, int time_limit_ms);
// The text LoadTextRetry makes of a file's bytes: decoded, every line followed by
// CR LF.
std::string TextOfFileBytes(std::string_view bytes);
// What a load bounded by the bytes it reads found.
enum class BoundedLoad { kLoaded, kFailed, kTooLarge };

// As LoadTextRetry, reading at most `max_bytes` bytes of the file whatever size it
// reports (files of /proc report 0): a file that holds more is kTooLarge at once,
// without retries, after at most `max_bytes` and one read buffer were read.
BoundedLoad LoadTextRetryBounded(const std::string& path, std::string& text, bool wait,
                                 int time_limit_ms, size_t max_bytes);

// The number of lines LoadListRetry would load (line ends CR LF, CR or LF, in the
// file's encoding; a final line end adds no line), counted while reading in pieces,
// in constant memory. A file that reports a size is read up to that size (what is
// appended meanwhile is not counted); one that reports none is read up to
// `max_unsized_bytes`, and holding more makes it kTooLarge. Retries as LoadListRetry.
BoundedLoad CountLinesRetry(const std::string& path, int64_t& count, bool wait, int time_limit_ms,
                            size_t max_unsized_bytes);

// Up to 10 attempts, 50 ms apart, to write the lines, each followed by CR LF, as UTF-8.
bool SaveListRetry(const std::string& path, const StringList& list);

}  // namespace mw
