// Document delivery: HEAD, 304, tag replacement and throttled streaming of a file,
// with the counters and log lines of each way.
#include "server/delivery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "aliases/domainalias.h"
#include "aliases/rootalias.h"
#include "config/settings.h"
#include "log/logqueue.h"
#include "platform/upload_mark.h"
#include "protocol/ranges.h"
#include "server/filestream.h"
#include "stats/specialfiles.h"
#include "stats/stats.h"
#include "support/datetime.h"
#include "support/files.h"
#include "support/scoped_fd.h"
#include "support/strings.h"
#include "support/textfile.h"
#include "template/replacedocument.h"

namespace mw {

namespace {

// Clears the body so that the protocol layer writes no second one; frees the stream
// (which ends its transfer entry and books its bytes).
struct BodyReleaser {
  TIdHTTPResponseInfo& response;
  ~BodyReleaser() {
    response.ContentText.clear();
    response.ContentStream.reset();
  }
};

// A page run through the tag processor, from the file's bytes when they have been
// read already (`bytes`), else from the file. It carries the time of the request as
// its modification time. Throws "Failed to replace ..." when the file cannot be read
// (within kReplaceLoadWaitMs) and the processor's own errors.
std::string ReplacedPage(TIdContext& context, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response,
                         const std::string& password, const std::string& displayname,
                         const std::string& path, const std::string& user, const std::string& peer,
                         const std::string& mimetype, const std::string* bytes) {
  response.LastModified = Now();
  response.LastModifiedUnix = std::time(nullptr);
  std::string page;
  if (bytes) {
    page = TextOfFileBytes(*bytes);
  } else {
    // Waits a bounded time for a file that exists but cannot be read (locked). Reads
    // no more than the processor may hold, whatever size the file reported (it may
    // have grown since, or be a file of /proc that reports none).
    const BoundedLoad load =
        LoadTextRetryBounded(path, page, true, kReplaceLoadWaitMs, kMaxReplacedPageBytes);
    if (load == BoundedLoad::kTooLarge) throw TagPageTooLarge();
    if (load != BoundedLoad::kLoaded) {
      throw std::runtime_error("Failed to replace " + displayname + " (" + mimetype + ")");
    }
  }
  ReplaceContext ctx;
  ctx.context = &context;
  ctx.request = &request;
  ctx.response = &response;
  ctx.peer = peer;
  ctx.user = user;
  ctx.display_name = displayname;
  ctx.password = password;
  ctx.server_text = response.Server;
  replacedocument(page, ctx);
  return page;
}

// The headers of a visitor's upload: the browser keeps the declared type and runs the
// page in a sandbox of its own origin, so an uploaded page cannot act as the site.
void AddUploadHeaders(TIdHTTPResponseInfo& response) {
  response.CustomHeaders.Add("X-Content-Type-Options", "nosniff");
  response.CustomHeaders.Add("Content-Security-Policy", "sandbox");
}

}  // namespace

std::string SchemeOf(const TIdContext& context) { return context.IsTls ? "HTTPS" : "HTTP"; }

bool NotModifiedSince(std::string_view if_modified_since, std::time_t mtime) {
  return HttpDateNames(if_modified_since, mtime);
}

FileFacts GetFileFacts(const std::string& path) {
  FileFacts facts;
  struct stat st {};
  if (!path.empty() && ::stat(path.c_str(), &st) == 0) {
    facts.exists = true;
    facts.size = static_cast<int64_t>(st.st_size);
    facts.mtime = st.st_mtime;
  }
  return facts;
}

namespace {

// The tag mark as the loader will decode the file that begins with `start`: two "|"
// bytes, or two UTF-16 code units after a byte-order mark.
std::string_view TagMarkFor(std::string_view start) {
  if (start.size() >= 2 && start.substr(0, 2) == "\xFF\xFE") return std::string_view("|\0|\0", 4);
  if (start.size() >= 2 && start.substr(0, 2) == "\xFE\xFF") return std::string_view("\0|\0|", 4);
  return "||";
}

// Reads the whole file into `bytes` when it holds the `size` bytes its directory
// entry reported (from its start, leaving the file offset where it is). False when
// it holds more or cannot be read.
bool ReadSmallFile(int fd, std::string& bytes, size_t size) {
  bytes.resize(size + 1);
  size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > size) return false;
  bytes.resize(have);
  return true;
}

}  // namespace

bool HoldsTagMark(std::string_view bytes) { return bytes.find(TagMarkFor(bytes)) != std::string_view::npos; }

bool FileMayHoldTags(int fd) {
  std::string buf(static_cast<size_t>(kTagScanChunk), '\0');
  std::string_view mark;
  size_t carry = 0;  // bytes kept from the previous chunk (a mark cut in two)
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data() + carry, buf.size() - carry, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (n == 0) return false;
    offset += n;
    const size_t have = carry + static_cast<size_t>(n);
    std::string_view view(buf.data(), have);
    if (mark.empty()) mark = TagMarkFor(view);
    if (view.find(mark) != std::string_view::npos) return true;
    carry = std::min(have, mark.size() - 1);
    std::memmove(buf.data(), buf.data() + have - carry, carry);
  }
}

bool FileMayHoldTags(const std::string& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  // A file that cannot be read now goes the way of a tag page, whose loader waits
  // for it and answers the designed error when it stays unreadable.
  if (!fd.valid()) return true;
  return FileMayHoldTags(fd.get());
}

void servedocument(TIdContext& context, TIdHTTPRequestInfo& request, const std::string& password,
                   const std::string& aliasname, const std::string& displayname,
                   const std::string& path, const std::string& user, const std::string& peer,
                   TIdHTTPResponseInfo& response) {
  servedocument(context, request, password, aliasname, displayname, path, user, peer, response,
                GetFileFacts(path));
}

void servedocument(TIdContext& context, TIdHTTPRequestInfo& request, const std::string& password,
                   const std::string& aliasname, const std::string& displayname,
                   const std::string& path, const std::string& user, const std::string& peer,
                   TIdHTTPResponseInfo& response, FileFacts facts, int status) {
  BodyReleaser releaser{response};
  const std::string prefix = RequestLogPrefix(SchemeOf(context), request.Host, peer, user);
  const std::string extension = LowerCaseNordic(ExtractFileExt(path));
  const std::string mimetype = settings().getmimetype(extension);
  const bool head = request.Command.size() == 4 && LowerCaseNordic(request.Command) == "head";
  // The file the URL names (200): conditional requests and ranges apply to it. A
  // failure's page (404, 403, ...) is sent whole with its status, never as 304.
  const bool document = status == 200;

  // Size and modification time from one look at the directory entry. The time is
  // kept to the whole second, so the Last-Modified value a browser echoes back
  // compares equal; the header is written from the Unix time itself.
  const int64_t size = facts.exists ? facts.size : -1;
  const std::time_t mtime = facts.exists ? facts.mtime : 0;
  const TDateTime modified = mtime != 0 ? UnixToDateTime(mtime) : 0;
  const bool log_success = !displayname.empty() && !settings().isunloggedextension(path);
  // One open serves every look into the file: its upload mark, the tag scan, the
  // page and the stream. Only a regular file is used so; anything else (or a file
  // that cannot be opened now) takes the ways that name the file.
  ScopedFd file = std::move(facts.file);
  if (!file.valid()) {
    file = ScopedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (file.valid() && (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))) file.Reset();
  }
  // A visitor's upload is sent as it is, never through the tag processor.
  const bool uploaded = file.valid() ? IsMarkedUpload(file.get()) : IsMarkedUpload(path);

  response.SetResponseNo(status);
  response.ContentType = mimetype;
  response.ContentText.clear();
  response.ContentStream.reset();
  response.LastModified = modified;
  response.LastModifiedUnix = mtime;
  if (uploaded) AddUploadHeaders(response);

  // Text pages are counted as documents (on GET and POST) and run through the tag
  // processor when replacedata is on and "||" occurs in them; a text file without
  // any goes out as it is, byte for byte, like every other file. Pages beyond the
  // replacement bound cannot hold tags the processor would handle.
  const bool text = mimetype.find("text") != std::string::npos;
  const bool replacing = text && settings().getreplacedata() && !uploaded;
  // A small page is read once, for the scan and for the processor.
  std::string bytes;
  const bool have_bytes = replacing && file.valid() && size >= 0 && size <= kTagScanChunk &&
                          ReadSmallFile(file.get(), bytes, static_cast<size_t>(size));
  const bool replace = replacing && size <= static_cast<int64_t>(kMaxReplacedPageBytes) &&
                       (have_bytes ? HoldsTagMark(bytes)
                                   : file.valid() ? FileMayHoldTags(file.get()) : FileMayHoldTags(path));
  const std::string* page_bytes = have_bytes ? &bytes : nullptr;

  if (head) {
    // Headers only, with the Date line first among the custom lines and the length
    // the GET answer would have; no conditional test, no counting.
    try {
      response.CustomHeaders.items.clear();
      response.CustomHeaders.items.emplace_back("Date", HttpDateNow());
      if (uploaded) AddUploadHeaders(response);
      if (replace) {
        std::string page = ReplacedPage(context, request, response, password, displayname, path, user,
                                        peer, mimetype, page_bytes);
        response.SetGeneratedBody(mimetype, std::move(page));
        response.WriteContent();  // the headers of the page; the protocol layer sends no body for HEAD
      } else {
        response.ContentLength = size;
        if (document) response.AcceptRanges = "bytes";
        response.WriteHeader();
      }
      if (log_success) {
        addlogline(prefix + "> Head of " + displayname + " (" + mimetype + ")");
      }
    } catch (...) {
      if (!settings().getdontlogservefails() && !displayname.empty()) {
        addlogline(prefix + "> Failed to serve Head of " + displayname + " (" + mimetype + ")");
      }
      throw;
    }
    return;
  }

  if (text) serverstats().countdocument();

  if (replace) {
    std::string page =
        ReplacedPage(context, request, response, password, displayname, path, user, peer, mimetype,
                     page_bytes);
    response.SetGeneratedBody(mimetype, std::move(page));
    response.WriteContent();
    // What went out: compressed or not.
    const int64_t written = response.ContentLength;
    serverstats().addbyteswritten(written);
    domainaliases().countdomainbytes(request.Host, written);
    rootaliases().countrootbytes(aliasname, written);
    if (log_success) {
      addlogline(prefix + "> Replaced " + displayname + " (" + FormatByteSize(written) + ", " +
                 mimetype + ")");
    }
    monitoredfiles().countmonitored(ExtractFileName(path), peer);
    return;
  }

  if (document && NotModifiedSince(request.RawHeaders.Value("If-Modified-Since"), mtime)) {
    response.SetResponseNo(304);
    return;
  }

  // Byte ranges (GET only): one range is answered 206, a range beyond the end 416.
  RangeDecision range;
  if (document && !request.Range.empty() && request.CommandType == THTTPCommandType::GET &&
      IfRangeHolds(request.RawHeaders.Value("If-Range"), mtime, request.RawHeaders.Has("If-Range"))) {
    range = DecideRange(request.Range, size);
  }
  if (range.kind == RangeDecision::Kind::kUnsatisfiable) {
    response.SetResponseNo(416);
    response.ContentRange = ContentRangeText(range, size);
    response.AcceptRanges = "bytes";
    response.ContentType.clear();  // the short status page of the protocol layer
    response.WriteContent();
    return;
  }

  try {
    auto stream = file.valid() ? std::make_unique<thttp_filestream>(peer, path, settings().getreadspeed(), size,
                                                                    std::move(file))
                               : std::make_unique<thttp_filestream>(peer, path, settings().getreadspeed(), size);
    int64_t sending = size;
    if (range.kind == RangeDecision::Kind::kPartial) {
      stream->SetRange(range.first, range.last);
      response.SetResponseNo(206);
      response.ContentRange = ContentRangeText(range, size);
      response.ContentStreamOffset = range.first;
      sending = range.Length();
    }
    response.ContentLength = sending;
    if (document) response.AcceptRanges = "bytes";
    response.ContentStream = std::move(stream);
    response.WriteContent();
    monitoredfiles().countmonitored(ExtractFileName(path), peer);
    if (log_success) {
      // A text page that could hold tags is logged as the replaced page it stands for.
      addlogline(prefix + (replacing ? "> Replaced " : "> Served ") + displayname + " (" +
                 FormatByteSize(sending) + ", " + mimetype + ")");
    }
    domainaliases().countdomainbytes(request.Host, sending);
    rootaliases().countrootbytes(aliasname, sending);
  } catch (...) {
    if (!settings().getdontlogservefails() && !displayname.empty()) {
      addlogline(prefix + "> Failed to serve " + displayname + " (" + mimetype + ")");
    }
    throw;
  }
}

}  // namespace mw
