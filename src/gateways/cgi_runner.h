// TidCGIRunner: runs a CGI program (or the PHP interpreter for a PHP page) for one
// request and turns what it prints into the response.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "protocol/http_objects.h"

namespace mw {

class TidCGIRunner {
 public:
  TidCGIRunner();

  // Component defaults; the listener start replaces most of them.
  static constexpr int kDefaultTimeOut = 5000;
  static constexpr const char* kDefaultTimeOutMsg =
      "<html><body><h2><font color=#ff0000>Process was terminated.</font></h2></body></html>";
  static constexpr const char* kDefaultErrorMsg =
      "<html><body><h2><font color=#ff0000>Internal Server Error</font></h2></body></html>";
  // At most this much output is collected from one run by default; a program printing
  // more is ended and answered with ErrorMsg.
  static constexpr size_t kMaxOutputBytes = 64u * 1024 * 1024;

  TIdHTTPServer* Server = nullptr;
  // The listener's Server text, handed to programs as SERVER_SOFTWARE. Set together
  // with Server at listener start.
  std::string ServerSoftware;
  int TimeOut = kDefaultTimeOut;  // milliseconds
  std::string TimeOutMsg = kDefaultTimeOutMsg;
  std::string ErrorMsg = kDefaultErrorMsg;
  std::string ServerAdmin;
  bool PHPSupport = true;
  std::string PHPIniPath;
  std::string XDEBUG_CONFIG;
  std::string XDEBUG_SESSION_START;
  // Most output collected from one run (bytes).
  size_t MaxOutputBytes = kMaxOutputBytes;
  // Hooks; this program assigns none of them.
  std::function<void(TIdHTTPRequestInfo&)> BeforeExecute;
  std::function<void(TIdHTTPResponseInfo&)> AfterExecute;
  std::function<void(const std::string&)> LogMessage;

  // Runs `LocalDoc` (the CGI program, or the PHP interpreter for a PHP page) with the
  // CGI environment of the request, the folder of LocalDoc as working folder, the
  // request's parameters (or its body when it is kept as a stream) on standard input,
  // and writes the outcome into `ResponseInfo`: the program's answer, or 500 with
  // TimeOutMsg / ErrorMsg. Returns the response's ContentLength.
  //
  // Throws std::runtime_error when the pipes cannot be created, the program's folder
  // cannot be entered, or the request path is unsafe (a control character or a ".."
  // segment); the caller logs and answers with its own page.
  int64_t Execute(const std::string& LocalDoc, TIdContext& AContext,
                  TIdHTTPRequestInfo& RequestInfo, TIdHTTPResponseInfo& ResponseInfo,
                  const std::string& DocumentRoot, const std::string& Extension,
                  const std::string& Action, bool CleanDocOnFilename);

 private:
  // The server process's own SystemRoot, COMSPEC, WINDIR and PATH, read once when the
  // runner is made (reading the environment while another thread sets a variable is
  // not safe).
  std::string system_root_, comspec_, windir_, path_;

  void ErrorAnswer(TIdHTTPResponseInfo& response, const std::string& message) const;
};

}  // namespace mw
