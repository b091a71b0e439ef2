// The tag processor: rewrites a served text page by replacing its "||" tags with
// live values, file facts and conditional text.
//
// Bounds the processor keeps (each crossing is handled as stated, never a hang):
//  - kMaxTagPasses: the whole step sequence runs at most four times per call.
//  - kMaxTagLoopUses: one argument-tag step handles at most this many uses per pass.
//    A page that keeps producing new uses (a file that includes itself through
//    "||LOADCONTENT", directly or through others) stops there; the step is then
//    skipped for the rest of the call, its remaining uses stay as written, and one
//    log line says so.
//  - kTagFileWaitMs: how long a tag that reads a file ("||LOADCONTENT",
//    "||FILELINECOUNT") keeps retrying a file that exists but cannot be read (locked,
//    no permission). After that the tag shows its error text and logs
//    "> Failed to open file (" + tag name + " = " + path + ")".
//  - kMaxReplacedPageBytes: the page may not grow beyond 16 MiB, and a page that
//    holds "||" and is already larger is not processed. Either way replacedocument
//    throws TagPageTooLarge (a std::runtime_error) with kPageTooLargeText; delivery
//    answers 500 with that text. "||LOADCONTENT" reads at most that many bytes of a
//    file, whatever size the file reports (files of /proc report none), and a file
//    holding more ends the call the same way. "||FILELINECOUNT" counts while reading,
//    in constant memory: a file up to the size it reports, one that reports no size
//    up to the same bound, beyond which it too ends the call this way.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

#include "protocol/http_objects.h"
#include "support/datetime.h"

namespace mw {

inline constexpr int kMaxTagPasses = 4;
inline constexpr int kMaxTagLoopUses = 1000;
inline constexpr int kTagFileWaitMs = 1000;
inline constexpr size_t kMaxReplacedPageBytes = size_t{16} * 1024 * 1024;
inline constexpr const char* kPageTooLargeText =
    "Page too large for tag replacement (limit 16 MiB)";

class TagPageTooLarge : public std::runtime_error {
 public:
  TagPageTooLarge() : std::runtime_error(kPageTooLargeText) {}
};

// Everything a page may show about its request. The pointers may be null (then the
// values they would give are empty, the port 0 and the transport plain HTTP).
struct ReplaceContext {
  const TIdContext* context = nullptr;          // TLS flag (IsTls) and the client's port (PeerPort)
  const TIdHTTPRequestInfo* request = nullptr;  // Host, UserAgent, Referer, ... RawHeaders
  const TIdHTTPResponseInfo* response = nullptr;  // ContentType, RawHeaders
  std::string peer;                               // the client's address, dotted
  std::string user;                               // "Anonymous" for callers who are not logged in
  std::string display_name;                       // the document as log lines show it
  std::string password;                           // empty when none came with the request
  std::string server_text;  // ServerSoftware of the listener that took the request

  // The clock for every reading of the current moment; empty = the system clock.
  std::function<TDateTime()> now;
  // Limits the paths file tags may touch; a refused path counts as missing. Empty =
  // every path (the server's normal case: page authors are its administrators).
  std::function<bool(const std::string& path)> path_allowed;
};

// Replaces the tags of `page` in place. Pages without "||" are left untouched.
// Tag failures become error texts in the page (and log lines); an error that no tag
// handles, and TagPageTooLarge, leave the call as exceptions with the page holding
// what the completed steps produced.
void replacedocument(std::string& page, const ReplaceContext& ctx);

}  // namespace mw
