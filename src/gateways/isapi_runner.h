// TidISAPIRunner: hosts in-process extension libraries (shared objects exporting
// GetExtensionVersion and HttpExtensionProc) and serves their callbacks from the
// request and response objects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "protocol/http_objects.h"

namespace mw {

class TidISAPIRunner {
 public:
  static constexpr const char* kDefaultServerAdmin = "webmaster@localhost";
  // How long a library that answered "pending" may take to report completion before
  // the request is answered with 500 and the library's late callbacks are refused.
  static constexpr int kDefaultPendingTimeOut = 5 * 60 * 1000;
  // Most body text a library may write with WriteClient for one request.
  static constexpr size_t kMaxResponseBytes = 64u * 1024 * 1024;
  // Most request-body bytes placed in the control block; the rest is read with
  // ReadClient.
  static constexpr size_t kMaxPreloadedBody = 16u * 1024 * 1024;

  TidISAPIRunner() = default;
  ~TidISAPIRunner();
  TidISAPIRunner(const TidISAPIRunner&) = delete;
  TidISAPIRunner& operator=(const TidISAPIRunner&) = delete;

  TIdHTTPServer* Server = nullptr;
  // The listener's Server text (SERVER_SOFTWARE); set with Server at listener start.
  std::string ServerSoftware;
  std::string ServerAdmin = kDefaultServerAdmin;
  int PendingTimeOut = kDefaultPendingTimeOut;  // milliseconds
  // Hooks; this program assigns none of them.
  std::function<void(TIdHTTPRequestInfo&)> BeforeExecute;
  std::function<void(TIdHTTPResponseInfo&)> AfterExecute;
  std::function<void(const std::string& library)> OnModuleLoad;
  std::function<void(const std::string& library)> OnModuleUnload;
  std::function<void(const std::string& library)> OnModuleNotFound;
  std::function<void(const std::string& library)> OnISAPIStructureError;
  std::function<void(const std::string& library)> OnVersionInfoError;
  std::function<void(const std::string& text)> OnLogServerMessage;

  // Runs the library `dllName` (a full path) for one request and leaves its answer in
  // the response (written by the listener afterwards). Nothing happens unless the
  // connection, request and response are all given. With `dllunload` the library is
  // not kept loaded after the call. `ScriptFile` is the full path of the file the
  // request names (the page when the library is the PHP interpreter, the library
  // itself otherwise), handed over as the translated path; empty: DocumentRoot
  // followed by the request's Document. Returns the file name of the library run, or
  // "" when none ran. Throws std::runtime_error for a request path with a control
  // character or a ".." segment.
  std::string Execute(const std::string& dllName, TIdContext* AThread,
                      TIdHTTPRequestInfo* RequestInfo, TIdHTTPResponseInfo* ResponseInfo,
                      const std::string& DocumentRoot, bool dllunload, const std::string& Action,
                      const std::string& ScriptFile = {});

  // Unloads one cached library; with Ask, a library exporting TerminateExtension may
  // refuse. True when it was unloaded.
  bool UnloadDLL(const std::string& dllName, bool Ask);
  // Unloads every cached library. Throws std::runtime_error("<file> was unable to
  // unload from memory") after more than 50 failed attempts.
  void UnloadAllDLLs();
  // Number of libraries in the cache.
  size_t LoadedCount() const;

  struct Module;

 private:
  mutable std::mutex FLibLock;
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> FLibHandles;
  bool destroying_ = false;
};

}  // namespace mw
