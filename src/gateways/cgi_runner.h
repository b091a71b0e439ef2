// TidCGIRunner: runs a CGI program (or the PHP interpreter for a PHP page) for one
// request and turns what it prints into the response.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "protocol/http_objects.h"

namespace mw {

// Raised by TidCGIRunner::Execute when the request does not fit in a program's
// environment (a form post's body goes into QUERY_STRING): nothing was started. The
// caller answers 413.
class ProgramInputTooLarge : public std::runtime_error {
 public:
  // `variable` is the entry that is too long, empty when the environment as a whole
  // is; `bytes` its size and `limit` the most the system accepts.
  ProgramInputTooLarge(std::string variable, size_t bytes, size_t limit);
  const std::string& Variable() const { return variable_; }
  size_t Bytes() const { return bytes_; }
  size_t Limit() const { return limit_; }

 private:
  std::string variable_;
  size_t bytes_;
  size_t limit_;
};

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
  // Once the program has ended, its output is taken as complete when the pipe stays
  // quiet this long while something the program started still holds it open.
  static constexpr int kDefaultOutputGrace = 1000;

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
  // Milliseconds of quiet on the output pipe after the program ended (see above).
  int OutputGrace = kDefaultOutputGrace;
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
  // `ScriptFile` is the full path of the file the request names (the page for PHP,
  // the program itself otherwise); it becomes SCRIPT_FILENAME and PATH_TRANSLATED.
  // Empty: DocumentRoot followed by the request's Document.
  //
  // The program's answer is taken when it has ended and its output pipe has reached
  // its end or stayed quiet for OutputGrace ms; what it started may run on until the
  // time-out, when its whole process group is ended. A program still running at the
  // time-out is ended with its group at once.
  //
  // Throws ProgramInputTooLarge when the environment would not fit (nothing runs),
  // and std::runtime_error when the pipes cannot be created, the program's folder
  // cannot be entered, or the request path is unsafe (a control character or a ".."
  // segment); the caller logs and answers with its own page.
  int64_t Execute(const std::string& LocalDoc, TIdContext& AContext,
                  TIdHTTPRequestInfo& RequestInfo, TIdHTTPResponseInfo& ResponseInfo,
                  const std::string& DocumentRoot, const std::string& Extension,
                  const std::string& Action, bool CleanDocOnFilename,
                  const std::string& ScriptFile = {});

 private:
  // The server process's own SystemRoot, COMSPEC, WINDIR and PATH, read once when the
  // runner is made (reading the environment while another thread sets a variable is
  // not safe).
  std::string system_root_, comspec_, windir_, path_;

  void ErrorAnswer(TIdHTTPResponseInfo& response, const std::string& message) const;
};

}  // namespace mw
