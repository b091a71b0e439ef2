// TidCGIRunner: one CGI or PHP run per call, from environment to parsed answer.
#include "gateways/cgi_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "gateways/cgi_environment.h"
#include "gateways/child_process.h"
#include "protocol/blocking.h"
#include "support/files.h"

namespace mw {

namespace {

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool HasControlCharacter(std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// Feeds the request body (or the parameters) to the program. The body of a request
// that is kept as a stream goes in whole, so a program reading CONTENT_LENGTH bytes
// or reading to the end gets exactly the body; other requests send UnparsedParams.
PipeWriteResult FeedStandardInput(int fd, TIdHTTPRequestInfo& request, SteadyTime deadline) {
  if (request.PostStream) {
    TStream& stream = *request.PostStream;
    const int64_t saved = stream.Position();
    stream.Seek(0);
    std::vector<char> buffer(64 * 1024);
    PipeWriteResult result = PipeWriteResult::kDone;
    for (;;) {
      int64_t got = stream.Read(buffer.data(), static_cast<int64_t>(buffer.size()));
      if (got <= 0) break;
      result = WriteToPipe(fd, std::string_view(buffer.data(), static_cast<size_t>(got)), deadline);
      if (result != PipeWriteResult::kDone) break;
    }
    stream.Seek(saved);
    return result;
  }
  if (request.UnparsedParams.empty()) return PipeWriteResult::kDone;
  return WriteToPipe(fd, request.UnparsedParams, deadline);
}

}  // namespace

ProgramInputTooLarge::ProgramInputTooLarge(std::string variable, size_t bytes, size_t limit)
    : std::runtime_error(variable.empty()
                             ? "the program's arguments and environment would take " +
                                   std::to_string(bytes) + " bytes; the system passes at most " +
                                   std::to_string(limit) + " bytes to a program"
                             : variable + " would take " + std::to_string(bytes) +
                                   " bytes; the system passes at most " + std::to_string(limit) +
                                   " bytes per environment variable to a program"),
      variable_(std::move(variable)),
      bytes_(bytes),
      limit_(limit) {}

namespace {

// Refuses an environment the system would not hand to a new program (execve fails
// with E2BIG): an entry longer than one string may be, or the whole above the limit.
void CheckEnvironmentFits(const std::vector<std::string>& entries,
                          const std::vector<std::string>& argv) {
  const size_t entry_limit = MaxEnvironmentEntryBytes();
  size_t total = 0;
  for (const std::string& entry : entries) {
    if (entry.size() + 1 > entry_limit) {
      const size_t eq = entry.find('=');
      throw ProgramInputTooLarge(entry.substr(0, eq), entry.size() + 1, entry_limit);
    }
    total += entry.size() + 1 + sizeof(char*);
  }
  for (const std::string& arg : argv) total += arg.size() + 1 + sizeof(char*);
  if (total > MaxArgumentBytes()) throw ProgramInputTooLarge("", total, MaxArgumentBytes());
}

}  // namespace

TidCGIRunner::TidCGIRunner()
    : system_root_(EnvOrEmpty("SystemRoot")),
      comspec_(EnvOrEmpty("COMSPEC")),
      windir_(EnvOrEmpty("WINDIR")),
      path_(EnvOrEmpty("PATH")) {}

void TidCGIRunner::ErrorAnswer(TIdHTTPResponseInfo& response, const std::string& message) const {
  response.SetGeneratedBody(response.ContentType.empty() ? std::string("text/html") : response.ContentType,
                            message);
  response.SetResponseNo(500);
}

int64_t TidCGIRunner::Execute(const std::string& LocalDoc, TIdContext& AContext,
                              TIdHTTPRequestInfo& RequestInfo, TIdHTTPResponseInfo& ResponseInfo,
                              const std::string& DocumentRoot, const std::string& Extension,
                              const std::string& Action, bool CleanDocOnFilename,
                              const std::string& ScriptFile) {
  if (BeforeExecute) BeforeExecute(RequestInfo);
  BeforeBlocking();  // the program may take its time

  // The pipeline hands gateway requests over without its own containment check, so
  // refuse here what could reach outside the root folder or be cut short at a NUL.
  std::string problem = UnsafeGatewayPath(RequestInfo.Document);
  if (problem.empty() && (HasControlCharacter(LocalDoc) || HasControlCharacter(DocumentRoot))) {
    problem = "control character in path";
  }
  if (!problem.empty()) throw std::runtime_error("Refused to run a program: " + problem);

  const std::string program = ExpandFileName(LocalDoc);
  const std::string folder = ExtractFilePath(program);
  if (folder.empty() || !DirectoryExists(folder) || access(folder.c_str(), X_OK) != 0) {
    throw std::runtime_error("Cannot enter the folder " + folder);
  }

  CgiEnvironmentInput input;
  input.server_software = ServerSoftware;
  input.document_root = DocumentRoot;
  input.script_filename = ScriptFile;
  input.extension = Extension;
  input.action = Action;
  input.clean_doc_on_filename = CleanDocOnFilename;
  input.php_support = PHPSupport;
  input.php_ini_path = PHPIniPath;
  input.server_admin = ServerAdmin;
  input.xdebug_config = XDEBUG_CONFIG;
  input.xdebug_session_start = XDEBUG_SESSION_START;
  AContext.ResolveLocalAddress();
  input.local_ip = AContext.LocalIP;
  input.local_port = AContext.LocalPort;
  input.remote_host = ReverseLookup(RequestInfo.RemoteIP);
  input.system_root = system_root_;
  input.comspec = comspec_;
  input.windir = windir_;
  input.path = path_;
  const EnvironmentList environment = BuildCgiEnvironment(RequestInfo, input);

  SpawnOptions options;
  options.program = program;
  options.argv.push_back(program);
  if (!PHPIniPath.empty()) {
    options.argv.push_back("-c");
    options.argv.push_back(PHPIniPath);
  }
  options.env = EnvironmentEntries(environment);
  options.working_folder = folder;
  CheckEnvironmentFits(options.env, options.argv);

  UniqueFd output_read, output_write, input_read, input_write;
  if (!MakePipe(output_read, output_write) || !MakePipe(input_read, input_write)) {
    throw std::runtime_error(SystemErrorText("pipe", errno));
  }
  // The server's end of the input pipe must never block the request thread past
  // the time-out.
  int flags = fcntl(input_write.Get(), F_GETFL);
  if (flags < 0 || fcntl(input_write.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    ErrorAnswer(ResponseInfo, ErrorMsg);
    return ResponseInfo.ContentLength;
  }

  // Declared before the reader, which may end the child's group when the output is
  // too large: the reader stops first. Output only comes while a process holds the
  // pipe, and such a process keeps the group's number taken.
  ChildProcess child;
  std::atomic<pid_t> group{-1};
  OutputReader reader;
  try {
    reader.Start(std::move(output_read), MaxOutputBytes, [&group] {
      pid_t g = group.load();
      if (g > 0) ::kill(-g, SIGKILL);
    });
  } catch (const std::system_error&) {
    ErrorAnswer(ResponseInfo, TimeOutMsg);
    return ResponseInfo.ContentLength;
  }

  options.stdin_fd = input_read.Get();
  options.output_fd = output_write.Get();
  if (child.Spawn(options) != 0) {
    ErrorAnswer(ResponseInfo, TimeOutMsg);
    return ResponseInfo.ContentLength;
  }
  group.store(child.Pid());
  // A program that printed past the limit before its group was known here is ended
  // now (the reader found no group to end).
  if (reader.Overflowed()) child.KillGroup();
  input_read.Reset();
  output_write.Reset();

  const SteadyTime deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeOut > 0 ? TimeOut : 0);
  const PipeWriteResult fed = FeedStandardInput(input_write.Get(), RequestInfo, deadline);
  // Closing the input lets programs that read it to the end go on.
  input_write.Reset();

  const bool ended = fed != PipeWriteResult::kTimedOut && child.WaitForExit(deadline);
  if (!ended) {
    // The time-out: the program and everything it started end now.
    child.KillGroup();
    reader.Stop();
    child.Reap();
    ErrorAnswer(ResponseInfo, TimeOutMsg);
    if (AfterExecute) AfterExecute(ResponseInfo);
    return ResponseInfo.ContentLength;
  }
  // The program has ended and its answer is complete. What it started may run on
  // until the time-out (a background job); the answer waits only for the output pipe
  // to reach its end, or to stay quiet for a grace period when something it started
  // still holds the pipe.
  const pid_t program_group = child.Pid();
  child.Reap();
  const auto outcome =
      reader.WaitForEndOrQuiet(deadline, std::chrono::milliseconds(std::max(OutputGrace, 0)));
  if (GroupHasMembers(program_group)) {
    if (outcome == OutputReader::WaitOutcome::kDeadline) {
      ::kill(-program_group, SIGKILL);
    } else {
      EndGroupAt(program_group, deadline);
    }
  }
  reader.Stop();

  if (reader.Overflowed()) {
    ErrorAnswer(ResponseInfo, ErrorMsg);
  } else {
    ApplyCgiOutput(ParseCgiOutput(reader.Take()), ResponseInfo);
  }
  if (AfterExecute) AfterExecute(ResponseInfo);
  return ResponseInfo.ContentLength;
}

}  // namespace mw
