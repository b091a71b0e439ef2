// TidISAPIRunner: the library cache, the per-request control block and the four host
// callbacks.
//
// A library receives an opaque connection handle in the control block, and may keep
// calling back from threads of its own (a "pending" request). Handles are numbers
// looked up in a registry of live requests, and every callback holds the request's
// lock, so a call that arrives after the request ended is refused instead of touching
// freed response objects.
#include "gateways/isapi_runner.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "gateways/ascii_text.h"
#include "gateways/cgi_environment.h"
#include "gateways/child_process.h"
#include "gateways/isapi_support.h"
#include "gateways/transmit_body.h"
#include "log/logqueue.h"
#include "marrowick/isapi.h"
#include "protocol/blocking.h"
#include "protocol/connection.h"
#include "support/files.h"
#include "support/strings.h"

namespace mw {

struct TidISAPIRunner::Module {
  Module(std::string p, void* h) : path(std::move(p)), handle(h) {}
  ~Module() {
    if (handle && !pinned.load()) dlclose(handle);
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Unloads now; false when the system refused.
  bool Close() {
    if (!handle) return true;
    if (dlclose(handle) != 0) return false;
    handle = nullptr;
    return true;
  }
  void* Symbol(const char* name) const { return handle ? dlsym(handle, name) : nullptr; }

  std::string path;
  void* handle;
  // Set when a library thread may still run inside it after its request was given
  // up; such a library is never unmapped.
  std::atomic<bool> pinned{false};
};

namespace {

using namespace gateway_text;
using Clock = std::chrono::steady_clock;

// The per-request context: the control block and what the callbacks need.
struct TECB {
  EXTENSION_CONTROL_BLOCK ecb;
  bool KeepAlive = false;
  TidISAPIRunner* Runner = nullptr;
  std::string DocumentRoot;
  std::string ServerAdmin;
  std::string ServerSoftware;
  TIdContext* AThread = nullptr;
  TIdHTTPRequestInfo* RequestInfo = nullptr;
  TIdHTTPResponseInfo* ResponseInfo = nullptr;
  // Storage the control block points into.
  std::string method, query, path_info, path_translated, content_type;
  std::vector<BYTE> data;
  // Body bytes of a streamed request body not placed in `data` (for ReadClient).
  int64_t body_left = 0;
  // The answer's body once a file has been transmitted (text written before and after
  // goes into it too); none until then.
  std::unique_ptr<TransmitBody> transmitted;
  std::shared_ptr<TidISAPIRunner::Module> module;

  std::mutex lock;  // held by every callback and by the end of the request
  std::condition_variable WaitEvent;
  bool signalled = false;
  bool detached = false;  // the request has ended; callbacks are refused
};

std::mutex g_registry_lock;
std::unordered_map<uintptr_t, std::shared_ptr<TECB>> g_registry;
std::atomic<uintptr_t> g_next_handle{1};

// Contexts of requests whose library never reported completion. The library may still
// hold pointers into them, so they live as long as the process.
std::mutex g_abandoned_lock;
std::vector<std::shared_ptr<TECB>>* g_abandoned = new std::vector<std::shared_ptr<TECB>>();

std::shared_ptr<TECB> FindContext(HCONN handle) {
  std::lock_guard<std::mutex> lock(g_registry_lock);
  auto it = g_registry.find(reinterpret_cast<uintptr_t>(handle));
  return it == g_registry.end() ? nullptr : it->second;
}

// Runs `action` on the live context of `handle` under its lock; FALSE for unknown or
// ended requests and when anything is thrown (nothing may unwind into a library).
template <typename Action>
BOOL WithContext(HCONN handle, Action&& action) noexcept {
  try {
    std::shared_ptr<TECB> ctx = FindContext(handle);
    if (!ctx) return FALSE;
    std::lock_guard<std::mutex> lock(ctx->lock);
    if (ctx->detached) return FALSE;
    return action(*ctx);
  } catch (...) {
    return FALSE;
  }
}

// Copies `value` with a NUL into a caller's buffer of `*size` bytes. On success the
// size becomes `reported`; when the buffer is too small, errno is the insufficient-
// buffer error and the size the one needed.
BOOL CopyOut(const std::string& value, LPVOID buffer, LPDWORD size, DWORD reported) {
  const size_t need = value.size() + 1;
  if (buffer == nullptr || *size < need) {
    errno = ERROR_INSUFFICIENT_BUFFER;
    *size = static_cast<DWORD>(std::min<size_t>(need, UINT32_MAX));
    return FALSE;
  }
  std::memcpy(buffer, value.data(), value.size());
  static_cast<char*>(buffer)[value.size()] = '\0';
  *size = reported;
  return TRUE;
}

BOOL HostGetServerVariable(HCONN hConn, LPSTR lpszVariableName, LPVOID lpvBuffer,
                           LPDWORD lpdwSize) {
  return WithContext(hConn, [&](TECB& ctx) -> BOOL {
    if (lpszVariableName == nullptr || lpdwSize == nullptr) return FALSE;
    IsapiVariableSource source;
    source.request = ctx.RequestInfo;
    source.context = ctx.AThread;
    source.document_root = ctx.DocumentRoot;
    source.server_admin = ctx.ServerAdmin;
    source.server_software = ctx.ServerSoftware;
    source.path_translated = ctx.path_translated;
    source.reverse_lookup = ReverseLookup;
    std::string value;
    bool bare_length = false;
    IsapiVariableResult found = IsapiServerVariable(source, lpszVariableName, value, bare_length);
    if (found != IsapiVariableResult::kFound) {
      if (lpvBuffer != nullptr && *lpdwSize > 0) static_cast<char*>(lpvBuffer)[0] = '\0';
      *lpdwSize = 0;
      return FALSE;
    }
    const size_t reported = bare_length ? value.size() : value.size() + 1;
    return CopyOut(value, lpvBuffer, lpdwSize,
                   static_cast<DWORD>(std::min<size_t>(reported, UINT32_MAX)));
  });
}

BOOL HostWriteClient(HCONN ConnID, LPVOID Buffer, LPDWORD lpdwBytes, DWORD /*dwReserved*/) {
  BOOL ok = WithContext(ConnID, [&](TECB& ctx) -> BOOL {
    if (lpdwBytes == nullptr) return FALSE;
    if (*lpdwBytes == 0) return TRUE;
    if (Buffer == nullptr) return FALSE;
    const std::string_view bytes(static_cast<const char*>(Buffer), *lpdwBytes);
    std::string& text = ctx.ResponseInfo->ContentText;
    const size_t written =
        ctx.transmitted ? static_cast<size_t>(ctx.transmitted->TextBytes()) : text.size();
    if (written + bytes.size() > TidISAPIRunner::kMaxResponseBytes) return FALSE;
    if (ctx.transmitted) {
      ctx.transmitted->AddText(bytes);
    } else {
      text.append(bytes);
    }
    return TRUE;
  });
  if (!ok && lpdwBytes != nullptr) *lpdwBytes = 0;
  return ok;
}

BOOL HostReadClient(HCONN ConnID, LPVOID lpvBuffer, LPDWORD lpdwSize) {
  return WithContext(ConnID, [&](TECB& ctx) -> BOOL {
    if (lpdwSize == nullptr) return FALSE;
    TStream* stream = ctx.RequestInfo->PostStream.get();
    if (ctx.body_left <= 0 || stream == nullptr || lpvBuffer == nullptr) {
      *lpdwSize = 0;
      return TRUE;
    }
    int64_t want = std::min<int64_t>(ctx.body_left, *lpdwSize);
    int64_t got = stream->Read(static_cast<char*>(lpvBuffer), want);
    if (got < 0) got = 0;
    ctx.body_left = got == 0 ? 0 : ctx.body_left - got;
    *lpdwSize = static_cast<DWORD>(got);
    return TRUE;
  });
}

// Header text of requests 3 and 1016, applied to the response.
BOOL SendHeaderText(TECB& ctx, std::string_view header, bool keep_alive) {
  return ApplyIsapiHeaderText(header, keep_alive, ctx.ecb.dwHttpStatusCode, *ctx.ResponseInfo)
             ? TRUE
             : FALSE;
}

// Request 1006: the file's bytes join the answer's body after the text written so
// far. They are sent when the library returns, together with what it writes later,
// so the header can announce the true length. A byte count of 0 means the rest of
// the file from the handle's position (the whole file for a newly opened one); a
// count beyond the end of the file is cut there. The handle's position moves past the
// bytes taken, as if they had been read.
BOOL TransmitFile(TECB& ctx, const HSE_TF_INFO* info) {
  if (info == nullptr) return FALSE;
  struct stat st {};
  if (fstat(info->hFile, &st) != 0 || !S_ISREG(st.st_mode)) return FALSE;
  const off_t offset = lseek(info->hFile, 0, SEEK_CUR);
  if (offset < 0) return FALSE;
  const int64_t rest = std::max<int64_t>(0, static_cast<int64_t>(st.st_size) - offset);
  const int64_t count =
      info->BytesToWrite == 0 ? rest : std::min<int64_t>(info->BytesToWrite, rest);
  if (!ctx.transmitted) {
    ctx.transmitted = std::make_unique<TransmitBody>();
    ctx.transmitted->AddText(ctx.ResponseInfo->ContentText);
    ctx.ResponseInfo->ContentText.clear();
  }
  if (!ctx.transmitted->AddFile(info->hFile, offset, count)) return FALSE;
  lseek(info->hFile, offset + count, SEEK_SET);
  return TRUE;
}

BOOL HostServerSupportFunction(HCONN hConn, DWORD dwHSERequest, LPVOID lpvBuffer, LPDWORD lpdwSize,
                               LPDWORD lpdwDataType) {
  return WithContext(hConn, [&](TECB& ctx) -> BOOL {
    TIdHTTPResponseInfo& response = *ctx.ResponseInfo;
    switch (dwHSERequest) {
      case HSE_REQ_SEND_URL_REDIRECT_RESP:
      case HSE_REQ_SEND_URL: {
        if (lpvBuffer == nullptr) return FALSE;
        std::string url = StripControls(static_cast<const char*>(lpvBuffer));
        if (url.empty()) return FALSE;
        response.Location = url;
        response.SetResponseNo(302);
        return TRUE;
      }
      case HSE_REQ_SEND_RESPONSE_HEADER: {
        std::string header =
            lpdwDataType ? std::string(reinterpret_cast<const char*>(lpdwDataType)) : "";
        header.resize(header.size() >= 2 ? header.size() - 2 : 0);
        if (!SendHeaderText(ctx, header, ctx.KeepAlive)) return FALSE;
        if (lpvBuffer != nullptr)
          ApplyIsapiStatusText(static_cast<const char*>(lpvBuffer), response);
        return TRUE;
      }
      case HSE_REQ_DONE_WITH_SESSION:
        ctx.signalled = true;
        ctx.WaitEvent.notify_all();
        return FALSE;
      case HSE_REQ_MAP_URL_TO_PATH: {
        if (lpvBuffer == nullptr || lpdwSize == nullptr) return FALSE;
        std::string url(static_cast<const char*>(lpvBuffer),
                        strnlen(static_cast<const char*>(lpvBuffer), *lpdwSize));
        std::string path = ExpandFileName(AddTrailingBackslash(ctx.DocumentRoot) + url);
        return CopyOut(path, lpvBuffer, lpdwSize,
                       static_cast<DWORD>(std::min<size_t>(path.size(), UINT32_MAX)));
      }
      case HSE_APPEND_LOG_PARAMETER:
        if (ctx.Runner->OnLogServerMessage && lpvBuffer != nullptr) {
          ctx.Runner->OnLogServerMessage(static_cast<const char*>(lpvBuffer));
        }
        return TRUE;
      case HSE_REQ_TRANSMIT_FILE:
        return TransmitFile(ctx, static_cast<const HSE_TF_INFO*>(lpvBuffer));
      case HSE_REQ_IS_KEEP_CONN:
        if (lpvBuffer != nullptr) *static_cast<BOOL*>(lpvBuffer) = ctx.KeepAlive ? TRUE : FALSE;
        return TRUE;
      case HSE_REQ_MAP_URL_TO_PATH_EX:
        return FALSE;
      case HSE_REQ_ABORTIVE_CLOSE:
        if (ctx.AThread->Conn == nullptr) return FALSE;
        ctx.AThread->Conn->AbortiveClose();
        return TRUE;
      case HSE_REQ_SEND_RESPONSE_HEADER_EX: {
        const auto* info = static_cast<const HSE_SEND_HEADER_EX_INFO*>(lpvBuffer);
        if (info == nullptr) return FALSE;
        std::string header;
        if (info->pszHeader)
          header.assign(info->pszHeader, strnlen(info->pszHeader, info->cchHeader));
        if (header.size() >= 4 && header.compare(header.size() - 4, 4, "\r\n\r\n") == 0) {
          header.resize(header.size() - 2);
        }
        if (!SendHeaderText(ctx, header, info->fKeepConn != FALSE)) return FALSE;
        if (info->pszStatus) {
          ApplyIsapiStatusText(
              std::string_view(info->pszStatus, strnlen(info->pszStatus, info->cchStatus)),
              response);
        }
        return TRUE;
      }
      case HSE_REQ_SET_SESSION_CONTENT: {
        const SessionPtr& session = ctx.RequestInfo->Session;
        if (!session || lpvBuffer == nullptr) return TRUE;
        const char* text = static_cast<const char*>(lpvBuffer);
        size_t length = lpdwSize && *lpdwSize > 0 ? strnlen(text, *lpdwSize) : std::strlen(text);
        std::lock_guard<std::mutex> lock(session->Lock);
        session->Content.lines = SplitLines(std::string_view(text, length));
        return TRUE;
      }
      default:
        return FALSE;
    }
  });
}

bool HasControlCharacter(std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

void BuiltInPage(TIdHTTPResponseInfo& response, int code, std::string text) {
  response.SetResponseNo(code);
  response.SetGeneratedBody(response.ContentType.empty() ? std::string("text/html") : response.ContentType,
                            std::move(text));
}

// Fills the control block's body fields: the form text, or the streamed body (as
// much as the preload limit allows; ReadClient hands out the rest).
void FillBody(TECB& ctx, TIdHTTPRequestInfo& request) {
  if (!SameAscii(request.Command, "POST")) return;
  int64_t total = 0;
  if (request.PostStream) {
    TStream& stream = *request.PostStream;
    total = stream.Size();
    const int64_t preload = std::min<int64_t>(total, TidISAPIRunner::kMaxPreloadedBody);
    ctx.data.resize(static_cast<size_t>(preload) + 1, 0);
    stream.Seek(0);
    int64_t have = 0;
    while (have < preload) {
      int64_t got = stream.Read(reinterpret_cast<char*>(ctx.data.data()) + have, preload - have);
      if (got <= 0) break;
      have += got;
    }
    ctx.data.resize(static_cast<size_t>(have) + 1);
    ctx.body_left = total - have;
    ctx.ecb.cbAvailable = static_cast<DWORD>(have);
  } else if (!request.FormParams.empty()) {
    total = static_cast<int64_t>(request.FormParams.size());
    ctx.data.assign(request.FormParams.begin(), request.FormParams.end());
    ctx.data.push_back(0);
    ctx.ecb.cbAvailable = static_cast<DWORD>(std::min<int64_t>(total, UINT32_MAX));
  }
  if (total <= 0) {
    ctx.data.clear();
    ctx.ecb.cbAvailable = 0;
    return;
  }
  ctx.ecb.cbTotalBytes = static_cast<DWORD>(std::min<int64_t>(total, UINT32_MAX));
  ctx.ecb.lpbData = ctx.data.data();
}

}  // namespace

TidISAPIRunner::~TidISAPIRunner() {
  {
    std::lock_guard<std::mutex> lock(FLibLock);
    destroying_ = true;
  }
  try {
    UnloadAllDLLs();
  } catch (const std::exception& e) {
    addlogline(e.what());
  }
}

size_t TidISAPIRunner::LoadedCount() const {
  std::lock_guard<std::mutex> lock(FLibLock);
  return FLibHandles.size();
}

std::string TidISAPIRunner::Execute(const std::string& dllName, TIdContext* AThread,
                                    TIdHTTPRequestInfo* RequestInfo,
                                    TIdHTTPResponseInfo* ResponseInfo,
                                    const std::string& DocumentRoot, bool dllunload,
                                    const std::string& Action, const std::string& ScriptFile) {
  if (AThread == nullptr || RequestInfo == nullptr || ResponseInfo == nullptr) return "";
  TIdHTTPRequestInfo& request = *RequestInfo;
  TIdHTTPResponseInfo& response = *ResponseInfo;
  AThread->ResolveLocalAddress();  // SERVER_ADDR and SERVER_PORT

  // Gateway requests skip the pipeline's containment check; refuse here what could
  // name a path outside the root folder or be cut short at a NUL.
  std::string problem = UnsafeGatewayPath(request.Document);
  if (problem.empty() && (HasControlCharacter(dllName) || HasControlCharacter(DocumentRoot))) {
    problem = "control character in path";
  }
  if (!problem.empty()) throw std::runtime_error("Refused to run an extension library: " + problem);
  if (BeforeExecute) BeforeExecute(request);
  BeforeBlocking();  // the extension may take its time

  const std::string path = ExpandFileName(dllName);
  const std::string file_name = ExtractFileName(path);
  std::shared_ptr<Module> module;
  {
    // Cached by full path, compared exactly as the file system names files: two
    // libraries of the same file name in different folders, or of names that differ
    // only in letter case, are different libraries.
    std::lock_guard<std::mutex> lock(FLibLock);
    auto it = std::find_if(FLibHandles.begin(), FLibHandles.end(),
                           [&](const auto& entry) { return entry.first == path; });
    if (it != FLibHandles.end()) {
      module = it->second;
      if (dllunload) FLibHandles.erase(it);
    } else {
      void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        if (OnModuleNotFound) OnModuleNotFound(dllName);
        BuiltInPage(response, 404,
                    "<html><body><h2><font color=#ff0000>" + HtmlEscape(dllName) +
                        " not found</H2></body></html>");
        return "";
      }
      module = std::make_shared<Module>(path, handle);
      if (!dllunload) FLibHandles.emplace_back(path, module);
      if (OnModuleLoad) OnModuleLoad(path);
    }
  }

  auto get_version =
      reinterpret_cast<PFN_GETEXTENSIONVERSION>(module->Symbol("GetExtensionVersion"));
  auto extension_proc =
      reinterpret_cast<PFN_HTTPEXTENSIONPROC>(module->Symbol("HttpExtensionProc"));
  if (get_version == nullptr || extension_proc == nullptr) {
    if (OnISAPIStructureError) OnISAPIStructureError(path);
    BuiltInPage(
        response, 500,
        std::string("<html><body><h2><font color=#ff0000>Internal server error.</h2></font><br>") +
            (get_version == nullptr ? "GetExtensionVersion" : "HttpExtensionProc") +
            " procedure not assigned</body></html>");
    return file_name;
  }

  HSE_VERSION_INFO version;
  std::memset(&version, 0, sizeof version);
  BOOL version_ok = FALSE;
  try {
    version_ok = get_version(&version);
  } catch (...) {
    response.SetResponseNo(500);
    return file_name;
  }
  if (!version_ok) {
    if (OnVersionInfoError) OnVersionInfoError(path);
    response.SetResponseNo(500);
    return file_name;
  }

  auto ctx = std::make_shared<TECB>();
  std::memset(&ctx->ecb, 0, sizeof ctx->ecb);
  ctx->Runner = this;
  ctx->DocumentRoot = DocumentRoot;
  ctx->ServerAdmin = ServerAdmin;
  ctx->ServerSoftware = ServerSoftware;
  ctx->AThread = AThread;
  ctx->RequestInfo = RequestInfo;
  ctx->ResponseInfo = ResponseInfo;
  ctx->module = module;
  ctx->method = request.Command;
  ctx->query = SameAscii(request.Command, "GET") ? request.UnparsedParams : "";
  ctx->path_info = Action;
  ctx->path_translated = ScriptFile.empty()
                             ? ExpandFileName(AddTrailingBackslash(DocumentRoot) + request.Document)
                             : ExpandFileName(ScriptFile);
  ctx->content_type = request.ContentType;

  const uintptr_t handle = g_next_handle.fetch_add(1);
  EXTENSION_CONTROL_BLOCK& ecb = ctx->ecb;
  ecb.cbSize = sizeof(EXTENSION_CONTROL_BLOCK);
  ecb.dwVersion = HSE_VERSION;
  ecb.ConnID = reinterpret_cast<HCONN>(handle);
  ecb.dwHttpStatusCode = 0;
  std::strncpy(ecb.lpszLogData, "DEFAULT LOG DATA", HSE_LOG_BUFFER_LEN - 1);
  ecb.lpszMethod = ctx->method.data();
  ecb.lpszQueryString = ctx->query.data();
  ecb.lpszPathInfo = ctx->path_info.data();
  ecb.lpszPathTranslated = ctx->path_translated.data();
  ecb.lpszContentType = ctx->content_type.data();
  FillBody(*ctx, request);
  ecb.GetServerVariable = HostGetServerVariable;
  ecb.WriteClient = HostWriteClient;
  ecb.ReadClient = HostReadClient;
  ecb.ServerSupportFunction = HostServerSupportFunction;
  {
    std::lock_guard<std::mutex> lock(g_registry_lock);
    g_registry.emplace(handle, ctx);
  }

  DWORD status = 0;
  bool raised = false;
  try {
    status = extension_proc(&ecb);
  } catch (...) {
    raised = true;
  }

  bool abandoned = false;
  if (!raised && status == HSE_STATUS_PENDING) {
    {
      std::unique_lock<std::mutex> lock(ctx->lock);
      const auto limit = std::chrono::milliseconds(std::max(PendingTimeOut, 0));
      abandoned = !ctx->WaitEvent.wait_for(lock, limit, [&] { return ctx->signalled; });
      ctx->signalled = false;
    }
    // A short grace for the library's thread to return from its last callback.
    if (!abandoned) std::this_thread::sleep_for(std::chrono::milliseconds(75));
  }
  {
    std::lock_guard<std::mutex> lock(ctx->lock);
    ctx->detached = true;
  }
  {
    std::lock_guard<std::mutex> lock(g_registry_lock);
    g_registry.erase(handle);
  }

  if (abandoned) {
    module->pinned = true;
    {
      std::lock_guard<std::mutex> lock(g_abandoned_lock);
      g_abandoned->push_back(ctx);
    }
    addlogline(RequestLogPrefix(AThread->IsTls ? "HTTPS" : "HTTP", request.Host,
                                AThread->PeerIP.empty() ? request.RemoteIP : AThread->PeerIP,
                                request.UserName) +
               "> Extension " + path + " did not report completion within " +
               std::to_string(PendingTimeOut) + " ms");
    response.SetResponseNo(500);
  }
  if (raised) response.SetResponseNo(500);
  if (!abandoned && !raised && ctx->transmitted) {
    // The listener sends the whole body with its length.
    response.ContentText.clear();
    response.ContentLength = ctx->transmitted->Size();
    response.ContentStream = std::move(ctx->transmitted);
  }
  if (dllunload && OnModuleUnload) OnModuleUnload(path);
  if (AfterExecute) AfterExecute(response);
  return file_name;
}

bool TidISAPIRunner::UnloadDLL(const std::string& dllName, bool Ask) {
  std::shared_ptr<Module> module;
  {
    std::lock_guard<std::mutex> lock(FLibLock);
    if (destroying_) return false;
    const std::string path = ExpandFileName(dllName);
    auto it = std::find_if(FLibHandles.begin(), FLibHandles.end(),
                           [&](const auto& entry) { return entry.first == path; });
    if (it == FLibHandles.end()) return false;
    if (Ask) {
      auto terminate =
          reinterpret_cast<PFN_TERMINATEEXTENSION>(it->second->Symbol("TerminateExtension"));
      if (terminate != nullptr) {
        BOOL agreed = FALSE;
        try {
          agreed = terminate(HSE_TERM_ADVISORY_UNLOAD);
        } catch (...) {
          agreed = FALSE;
        }
        if (!agreed) return false;
      }
    }
    module = it->second;
    FLibHandles.erase(it);
  }
  if (OnModuleUnload) OnModuleUnload(module->path);
  // Requests still running in the library hold it; the last one unloads it.
  return true;
}

void TidISAPIRunner::UnloadAllDLLs() {
  std::lock_guard<std::mutex> lock(FLibLock);
  int failures = 0;
  while (!FLibHandles.empty()) {
    auto& entry = FLibHandles.front();
    std::shared_ptr<Module>& module = entry.second;
    // A library another request still runs in (or that a given-up request may still
    // run in) is only dropped from the cache; its last holder unloads it.
    const bool in_use = module.use_count() > 1 || module->pinned.load();
    if (!in_use && !module->Close()) {
      if (++failures > 50) {
        throw std::runtime_error(ExtractFileName(entry.first) +
                                 " was unable to unload from memory");
      }
      continue;
    }
    if (OnModuleUnload) OnModuleUnload(entry.first);
    FLibHandles.erase(FLibHandles.begin());
  }
}

}  // namespace mw
