// Document delivery: HEAD, 304, tag replacement and throttled streaming of a file,
// with the counters and log lines of each way.
#include "server/delivery.h"

#include <sys/stat.h>

#include <cmath>
#include <memory>
#include <stdexcept>

#include "aliases/domainalias.h"
#include "aliases/rootalias.h"
#include "config/settings.h"
#include "log/logqueue.h"
#include "server/filestream.h"
#include "stats/specialfiles.h"
#include "stats/stats.h"
#include "support/datetime.h"
#include "support/files.h"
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

}  // namespace

std::string SchemeOf(const TIdContext& context) { return context.IsTls ? "HTTPS" : "HTTP"; }

bool NotModifiedSince(std::string_view if_modified_since, std::time_t mtime) {
  const double parsed = ParseHttpDate(if_modified_since);
  if (parsed == 0 || mtime <= 0) return false;
  // The header's date is GMT as written; days since 1899-12-30 to Unix seconds.
  const double unix_seconds = std::round((parsed - 25569.0) * 86400.0);
  return unix_seconds == static_cast<double>(mtime);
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
                   TIdHTTPResponseInfo& response, const FileFacts& facts) {
  BodyReleaser releaser{response};
  const std::string prefix = RequestLogPrefix(SchemeOf(context), request.Host, peer, user);
  const std::string extension = LowerCaseNordic(ExtractFileExt(path));
  const std::string mimetype = settings().getmimetype(extension);

  // Size and modification time from one look at the directory entry. The time is
  // kept to the whole second, so the Last-Modified value a browser echoes back
  // compares equal.
  const int64_t size = facts.exists ? facts.size : -1;
  const std::time_t mtime = facts.exists ? facts.mtime : 0;
  const TDateTime modified = mtime != 0 ? UnixToDateTime(mtime) : 0;
  const bool not_modified = NotModifiedSince(request.RawHeaders.Value("If-Modified-Since"), mtime);
  const bool log_success = !displayname.empty() && !settings().isunloggedextension(path);

  response.SetResponseNo(200);
  response.ContentType = mimetype;
  response.ContentText.clear();
  response.ContentStream.reset();
  response.LastModified = modified;

  // HEAD: headers only, with the Date line first among the custom lines.
  if (request.Command.size() == 4 && LowerCaseNordic(request.Command) == "head") {
    try {
      response.CustomHeaders.items.clear();
      response.CustomHeaders.items.emplace_back("Date", HttpDateNow());
      response.ContentLength = size;
      response.WriteHeader();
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

  bool replace = false;
  if (mimetype.find("text") != std::string::npos) {
    serverstats().countdocument();
    // Pages beyond the replacement bound cannot hold tags the processor would
    // handle; they are sent unchanged from disk instead of being read into memory.
    replace = settings().getreplacedata() && size <= static_cast<int64_t>(kMaxReplacedPageBytes);
  }

  if (replace) {
    response.LastModified = Now();
    std::string page;
    const std::string failed = "Failed to replace " + displayname + " (" + mimetype + ")";
    // Waits a bounded time for a file that exists but cannot be read (locked).
    if (!LoadTextRetry(path, page, true, kReplaceLoadWaitMs)) throw std::runtime_error(failed);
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
    const int64_t written = static_cast<int64_t>(page.size());
    response.ContentLength = written;
    response.ContentText = std::move(page);
    response.WriteContent();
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

  if (not_modified) {
    response.SetResponseNo(304);
    return;
  }

  try {
    response.ContentStream = std::make_unique<thttp_filestream>(peer, path, settings().getreadspeed(), size);
    response.ContentStream->Seek(0);
    response.WriteContent();
    monitoredfiles().countmonitored(ExtractFileName(path), peer);
    if (log_success) {
      addlogline(prefix + "> Served " + displayname + " (" + FormatByteSize(size) + ", " + mimetype +
                 ")");
    }
    domainaliases().countdomainbytes(request.Host, size);
    rootaliases().countrootbytes(aliasname, size);
  } catch (...) {
    if (!settings().getdontlogservefails() && !displayname.empty()) {
      addlogline(prefix + "> Failed to serve " + displayname + " (" + mimetype + ")");
    }
    throw;
  }
}

}  // namespace mw
