// Document delivery: answers a request with an existing file — MIME type, HEAD,
// conditional requests, tag replacement of text pages, or streaming through a
// bandwidth-limited stream — and books the traffic and the log lines.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "protocol/http_objects.h"
#include "support/scoped_fd.h"

namespace mw {

// How long the text of a page to be replaced may stay unreadable (locked by another
// program) before the request is answered with the "Failed to replace" error.
inline constexpr int kReplaceLoadWaitMs = 5000;

// What one look at a file's directory entry tells, and the file itself when the look
// opened it (a regular file opened for reading; delivery then uses it).
struct FileFacts {
  bool exists = false;
  int64_t size = -1;     // -1 when it cannot be read
  std::time_t mtime = 0;  // Unix seconds; 0 when it cannot be read
  ScopedFd file;
};
// Looks the facts of `path` up.
FileFacts GetFileFacts(const std::string& path);

// Answers the request with the file at `path`. An empty `displayname` writes no
// "Served", "Replaced", "Head of" or failure line. Errors are re-raised after the
// failure line (the protocol layer answers 500 with their text).
void servedocument(TIdContext& context, TIdHTTPRequestInfo& request, const std::string& password,
                   const std::string& aliasname, const std::string& displayname,
                   const std::string& path, const std::string& user, const std::string& peer,
                   TIdHTTPResponseInfo& response);
// The same with the file's facts looked up already (by the pipeline, a moment ago),
// and the status of the answer: 200 for the file a URL names (conditional requests
// and byte ranges apply), the outcome's status for a status page's template (sent
// whole, never 304).
void servedocument(TIdContext& context, TIdHTTPRequestInfo& request, const std::string& password,
                   const std::string& aliasname, const std::string& displayname,
                   const std::string& path, const std::string& user, const std::string& peer,
                   TIdHTTPResponseInfo& response, FileFacts facts, int status = 200);

// Bytes read at a time while looking for tags in a text file.
inline constexpr int64_t kTagScanChunk = 64 * 1024;
// Whether the file may hold tags: "||" occurs in it (as two UTF-16 code units after a
// UTF-16 byte-order mark), or it cannot be read now. Read in chunks.
bool FileMayHoldTags(const std::string& path);
// The same for an open file, read from its start (its offset stays where it is).
bool FileMayHoldTags(int fd);
// The same for the bytes of a whole file.
bool HoldsTagMark(std::string_view bytes);

// The conditional-request test: the If-Modified-Since value (GMT, as written) names
// the same second as the file's modification time `mtime` (Unix seconds). False when
// either is missing or unreadable.
bool NotModifiedSince(std::string_view if_modified_since, std::time_t mtime);

// Scheme text of a connection: "HTTPS" or "HTTP".
std::string SchemeOf(const TIdContext& context);

}  // namespace mw
