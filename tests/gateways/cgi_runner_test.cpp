// TidCGIRunner with real programs: the environment that arrives, arguments and working
// folder, status handling, standard input, time-outs that end the whole process
// group, bounded output, start failures, descriptor and process hygiene, and PHP
// through the system's php-cgi.
#include "gateways/cgi_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gateway_test_util.h"
#include "gateways/child_process.h"

namespace mw {
namespace {

using gateway_test::SiteFolder;

// The two messages differ, so a test can tell from the body alone whether a failure was a time-out
// or another error.
const char* const kTimeOutMsg = "<html>timed out</html>";
const char* const kErrorMsg = "<html>fault</html>";

class CgiRunnerTest : public ::testing::Test {
 protected:
  CgiRunnerTest() {
    for (const char* name :
         {"env.cgi", "args.cgi", "status.cgi", "location.cgi", "noblank.cgi", "lf.cgi", "stdin.cgi",
          "sleep.cgi", "forker.cgi", "endless.cgi", "quick.cgi", "fds.cgi"}) {
      // MW_TEST_SCRIPTS_DIR is joined to the name with no separator, so it has to end with "/".
      site_.CopyScript(std::string(MW_TEST_SCRIPTS_DIR) + name, std::string("cgi-bin/") + name);
    }
    runner_.ServerSoftware = "Test Server (MWK7)";
    runner_.ServerAdmin = "admin@example.test";
    runner_.TimeOut = 20000;  // generous: only the time-out tests rely on it running out
    runner_.TimeOutMsg = kTimeOutMsg;
    runner_.ErrorMsg = kErrorMsg;
    context_.LocalIP = "127.0.0.1";
    context_.LocalPort = 8080;
    context_.PeerIP = "127.0.0.1";
    request_.Command = "GET";
    request_.CommandType = THTTPCommandType::GET;
    request_.Version = "HTTP/1.1";
    request_.Host = "localhost:8080";
    request_.RemoteIP = "127.0.0.1";
  }

  // Runs a script of the site's cgi-bin folder; `document` defaults to its URL.
  int64_t Run(const std::string& script, const std::string& action = "",
              std::string document = "") {
    // The default document is the script's URL followed by the action, e.g.
    // "/cgi-bin/env.cgi/extra/info".
    request_.Document = document.empty() ? "/cgi-bin/" + script + action : document;
    // Execute takes the program path, the connection and request, the response to fill, the root
    // folder, the script extension and the action used as path info.
    return runner_.Execute(site_.path() + "cgi-bin/" + script, context_, request_, response_,
                           site_.path(), ".cgi", action, false);
  }

  // The body's "NAME=value" lines in order.
  std::vector<std::pair<std::string, std::string>> BodyEntries() const {
    // Each line is split at its first "=", so values that contain "=" stay whole; a line with no
    // "=" gets an empty value.
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream in(response_.ContentText);
    std::string line;
    while (std::getline(in, line)) {
      size_t eq = line.find('=');
      out.emplace_back(line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1));
    }
    return out;
  }

  SiteFolder site_;
  TidCGIRunner runner_;
  TIdContext context_;
  TIdHTTPRequestInfo request_;
  // The response keeps a pointer to context_, which is declared earlier and therefore constructed
  // first.
  TIdHTTPResponseInfo response_{&context_};
};

TEST_F(CgiRunnerTest, ProgramSeesExactlyTheDesignedEnvironment) {
  // The marker is set in the server's own environment; its absence from the names below shows that
  // the program gets only the built table.
  setenv("MW_GATEWAY_TEST_MARKER", "must not leak", 1);
  request_.UnparsedParams = "a=1";
  request_.QueryParams = "a=1";
  request_.UserAgent = "() { :; }; echo pwned > /tmp/mw-gw-pwned";
  request_.UserName = "bob";
  request_.RawHeaders.Add("Proxy", "http://evil.test/");
  request_.RawHeaders.Add("Content_Length", "99");
  request_.RawHeaders.Add("X_Forwarded_For", "6.6.6.6");
  request_.RawHeaders.Add("Cache-Control", "no-cache");
  Run("env.cgi", "/extra/info");
  // The marker is removed before any assertion can end the test, so it cannot leak into later
  // tests.
  unsetenv("MW_GATEWAY_TEST_MARKER");

  ASSERT_EQ(response_.ResponseNo(), 200) << response_.ContentText;
  const std::vector<std::string> expected_names = {"SERVER_SOFTWARE",
                                                   "HTTP_CONTENT_TYPE",
                                                   "CONTENT_TYPE",
                                                   "URL",
                                                   "SCRIPT_NAME",
                                                   "SCRIPT_FILENAME",
                                                   "PHPRC",
                                                   "REDIRECT_STATUS",
                                                   "HTTP_REDIRECT_STATUS",
                                                   "REDIRECT_URL",
                                                   "PHP_SELF",
                                                   "CONTENT_LENGTH",
                                                   "HTTP_CONTENT_LENGTH",
                                                   "SERVER_NAME",
                                                   "SERVER_PROTOCOL",
                                                   "SERVER_PORT",
                                                   "GATEWAY_INTERFACE",
                                                   "REQUEST_METHOD",
                                                   "QUERY_STRING",
                                                   "REMOTE_ADDR",
                                                   "REMOTE_HOST",
                                                   "SystemRoot",
                                                   "COMSPEC",
                                                   "WINDIR",
                                                   "PATH",
                                                   "PATH_INFO",
                                                   "REQUEST_URI",
                                                   "PATH_TRANSLATED",
                                                   "HTTP_DATE",
                                                   "HTTP_CACHE_CONTROL",
                                                   "HTTP_ACCEPT",
                                                   "HTTP_FROM",
                                                   "HTTP_HOST",
                                                   "HTTP_IF_MODIFIED_SINCE",
                                                   "HTTP_REFERER",
                                                   "HTTP_CONTENT_ENCODING",
                                                   "HTTP_CONTENT_VERSION",
                                                   "HTTP_DERIVED_FROM",
                                                   "HTTP_EXPIRES",
                                                   "HTTP_TITLE",
                                                   "HTTP_CONNECTION",
                                                   "HTTP_AUTHORIZATION",
                                                   "HTTP_AUTH_USER",
                                                   "HTTP_USER",
                                                   "HTTP_AUTH_PASS",
                                                   "HTTP_PASS",
                                                   "HTTP_ACCEPT_LANGUAGE",
                                                   "HTTP_ACCEPT_ENCODING",
                                                   "HTTP_ACCEPT_CHARSET",
                                                   "HTTP_USER_AGENT",
                                                   "HTTP_COOKIE",
                                                   "SERVER_ADDR",
                                                   "DOCUMENT_ROOT",
                                                   "DOC_ROOT",
                                                   "SERVER_ADMIN"};
  const auto entries = BodyEntries();
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.first);
  // The names are compared as a whole ordered list, so any extra variable fails: the marker, a
  // proxy variable, or a length taken from "Content_Length".
  EXPECT_EQ(names, expected_names);

  auto value = [&entries](const std::string& name) {
    for (const auto& e : entries)
      if (e.first == name) return e.second;
    return std::string("<missing>");
  };
  EXPECT_EQ(value("SERVER_SOFTWARE"), "Test Server (MWK7)");
  EXPECT_EQ(value("URL"), "/cgi-bin/env.cgi");
  EXPECT_EQ(value("SCRIPT_FILENAME"), site_.path() + "cgi-bin/env.cgi/extra/info");
  EXPECT_EQ(value("PATH_INFO"), "/extra/info");
  EXPECT_EQ(value("QUERY_STRING"), "a=1");
  // Empty because the request has no real Content-Length header; the underscore spelling is
  // ignored.
  EXPECT_EQ(value("CONTENT_LENGTH"), "");
  EXPECT_EQ(value("SERVER_PORT"), "8080");
  EXPECT_EQ(value("SERVER_ADDR"), "127.0.0.1");
  EXPECT_EQ(value("HTTP_CACHE_CONTROL"), "no-cache");
  EXPECT_EQ(value("HTTP_USER"), "bob");
  // PATH is the server's own search path, or empty if it has none.
  EXPECT_EQ(value("PATH"), std::getenv("PATH") ? std::getenv("PATH") : "");
  EXPECT_EQ(value("DOCUMENT_ROOT"), site_.path());
  // Shell text arrives verbatim and is never run.
  EXPECT_EQ(value("HTTP_USER_AGENT"), "() { :; }; echo pwned > /tmp/mw-gw-pwned");
  // The file would exist only if some shell had executed the header text.
  EXPECT_FALSE(std::filesystem::exists("/tmp/mw-gw-pwned"));
}

TEST_F(CgiRunnerTest, ScriptFileIsTheRealPath) {
  // Under an alias the request's Document does not lead to the file from the root
  // folder; the caller names the file and the program gets that.
  request_.Document = "/alias/cgi-bin/env.cgi/more";
  // The last argument names the file, written with "/./". The program receives it normalised and
  // without path info, while SCRIPT_NAME still follows the Document.
  runner_.Execute(site_.path() + "cgi-bin/env.cgi", context_, request_, response_, site_.path(),
                  ".cgi", "/more", false, site_.path() + "cgi-bin/./env.cgi");
  const auto entries = BodyEntries();
  std::map<std::string, std::string> env(entries.begin(), entries.end());
  EXPECT_EQ(env["SCRIPT_FILENAME"], site_.path() + "cgi-bin/env.cgi");
  EXPECT_EQ(env["PATH_TRANSLATED"], site_.path() + "cgi-bin/env.cgi");
  EXPECT_EQ(env["DOCUMENT_ROOT"], site_.path());
  EXPECT_EQ(env["SCRIPT_NAME"], "/alias/cgi-bin/env.cgi");
}

TEST_F(CgiRunnerTest, FormTooLargeForTheEnvironmentStartsNothing) {
  const size_t limit = MaxEnvironmentEntryBytes();
  const std::string pid_file = site_.path() + "pid";
  // The largest form that fits arrives whole in QUERY_STRING and on standard input.
  const std::string fits_prefix = "QUERY_STRING=";
  // The value is sized so that "QUERY_STRING=" plus the value plus its terminating NUL is exactly
  // `limit` bytes; one more byte makes Bytes() equal limit + 1.
  request_.UnparsedParams = std::string(limit - fits_prefix.size() - 1, 'a');
  Run("stdin.cgi");
  EXPECT_EQ(response_.ResponseNo(), 200);
  EXPECT_EQ(response_.ContentText, "stdin=" + request_.UnparsedParams);

  request_.UnparsedParams += "a";
  TIdHTTPResponseInfo refused(&context_);
  request_.Document = "/cgi-bin/stdin.cgi";
  try {
    runner_.Execute(site_.path() + "cgi-bin/stdin.cgi", context_, request_, refused, site_.path(),
                    ".cgi", "", false);
    ADD_FAILURE() << "no ProgramInputTooLarge";
  } catch (const ProgramInputTooLarge& e) {
    EXPECT_EQ(e.Variable(), "QUERY_STRING");
    EXPECT_EQ(e.Bytes(), limit + 1);
    EXPECT_EQ(e.Limit(), limit);
    EXPECT_NE(std::string(e.what()).find(std::to_string(limit)), std::string::npos);
  }
  // The refused response is left untouched.
  EXPECT_TRUE(refused.ContentText.empty());
  // waitpid returns -1 when this process has no children left, so no program was started or left
  // behind.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(CgiRunnerTest, PathInfoOnlyWithAnAction) {
  // Without an action, the table has no PATH_INFO entry at all.
  Run("env.cgi");
  ASSERT_EQ(response_.ResponseNo(), 200);
  for (const auto& e : BodyEntries()) EXPECT_NE(e.first, "PATH_INFO");
}

TEST_F(CgiRunnerTest, ArgumentsAndWorkingFolder) {
  Run("args.cgi");
  // The working folder is the script's own folder. With no PHPIniPath set, no arguments are
  // passed.
  EXPECT_EQ(response_.ContentText, "cwd=" + site_.path() + "cgi-bin\n");

  TIdHTTPResponseInfo second(&context_);
  // With an ini folder set, the program receives "-c" and the folder as two separate arguments.
  runner_.PHPIniPath = "/etc/some folder/";
  request_.Document = "/cgi-bin/args.cgi";
  runner_.Execute(site_.path() + "cgi-bin/args.cgi", context_, request_, second, site_.path(),
                  ".cgi", "", false);
  // One argument per item, blanks kept: no command interpreter splits them.
  EXPECT_EQ(second.ContentText, "cwd=" + site_.path() + "cgi-bin\narg=-c\narg=/etc/some folder/\n");
}

TEST_F(CgiRunnerTest, StatusLocationAndBareOutput) {
  Run("status.cgi");
  EXPECT_EQ(response_.ResponseNo(), 404);
  EXPECT_EQ(response_.ResponseText, "Not Found");
  EXPECT_EQ(response_.ContentType, "text/plain");
  EXPECT_EQ(response_.ContentText, "no such thing");
  // 13 is the length of "no such thing"; the program's own Content-Length header is not passed on.
  EXPECT_EQ(response_.ContentLength, 13);
  EXPECT_EQ(response_.CustomHeaders.Value("X-Script"), "status");
  EXPECT_FALSE(response_.CustomHeaders.Has("Content-Length"));

  struct Case {
    const char* script;
    int status;
    const char* type;
    const char* body;
  } cases[] = {
      {"location.cgi", 302, "", ""},
      {"noblank.cgi", 200, "text/html", "plain words without headers"},
      {"lf.cgi", 200, "text/plain", "body line\n"},
  };
  for (const auto& c : cases) {
    TIdHTTPResponseInfo response(&context_);
    request_.Document = std::string("/cgi-bin/") + c.script;
    runner_.Execute(site_.path() + "cgi-bin/" + c.script, context_, request_, response,
                    site_.path(), ".cgi", "", false);
    EXPECT_EQ(response.ResponseNo(), c.status) << c.script;
    EXPECT_EQ(response.ContentType, c.type) << c.script;
    EXPECT_EQ(response.ContentText, c.body) << c.script;
  }
}

TEST_F(CgiRunnerTest, StandardInputIsClosedAfterTheRequestData) {
  // Parameters of a GET also arrive on standard input.
  request_.UnparsedParams = "a=1";
  Run("stdin.cgi");
  EXPECT_EQ(response_.ContentText, "stdin=a=1");

  // A body kept as a stream arrives whole; the program reads to the end and finishes.
  TIdHTTPResponseInfo posted(&context_);
  request_.Command = "POST";
  request_.UnparsedParams = "q=2";
  // The 200003-byte body is larger than a typical pipe buffer, so it must be written while the
  // program reads.
  std::string body(200000, 'b');
  body += "end";
  request_.PostStream = std::make_unique<TMemoryStream>(body);
  request_.Document = "/cgi-bin/stdin.cgi";
  runner_.Execute(site_.path() + "cgi-bin/stdin.cgi", context_, request_, posted, site_.path(),
                  ".cgi", "", false);
  EXPECT_EQ(posted.ResponseNo(), 200);
  EXPECT_EQ(posted.ContentText, "stdin=" + body);
}

TEST_F(CgiRunnerTest, ProgramThatIgnoresItsInput) {
  // A large body for a program that exits without reading it: the server is not hurt
  // by the closed pipe and the answer stands.
  request_.Command = "POST";
  // 4 << 20 is 4194304 bytes, far more than the program will ever read before it exits.
  request_.PostStream = std::make_unique<TMemoryStream>(std::string(4 << 20, 'x'));
  Run("quick.cgi");
  EXPECT_EQ(response_.ResponseNo(), 200);
  EXPECT_EQ(response_.ContentText, "ok");
}

TEST_F(CgiRunnerTest, ProgramInheritsOnlyItsStandardHandles) {
  // Even a descriptor someone left inheritable stays with the server.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  Run("fds.cgi");
  close(leaked);
  // The expected list is fixed, so any extra inherited descriptor would show up as an additional
  // line.
  EXPECT_EQ(response_.ContentText, "0\n1\n2\n3\n");
}

TEST_F(CgiRunnerTest, TimeOutEndsTheWholeProcessGroup) {
  const std::string pid_file = site_.path() + "pids";
  // The query names the file in which the script writes its own process id and that of its child.
  request_.UnparsedParams = pid_file;
  runner_.TimeOut = 500;
  Run("sleep.cgi");
  EXPECT_EQ(response_.ResponseNo(), 500);
  EXPECT_EQ(response_.ContentText, kTimeOutMsg);
  // 22 is the length of kTimeOutMsg.
  EXPECT_EQ(response_.ContentLength, static_cast<int64_t>(std::string(kTimeOutMsg).size()));

  std::istringstream pids(gateway_test::ReadFile(pid_file));
  pid_t script = 0, child = 0;
  ASSERT_TRUE(pids >> script >> child) << "the script did not record its process ids";
  // The script itself was reaped by the runner: no zombie of ours is left.
  EXPECT_EQ(waitpid(script, nullptr, WNOHANG), -1);
  EXPECT_TRUE(gateway_test::WaitProcessEnded(script));
  EXPECT_TRUE(gateway_test::WaitProcessEnded(child));
}

TEST_F(CgiRunnerTest, ChildHoldingTheOutputPipeDoesNotHoldTheAnswer) {
  // The program's answer comes once the pipe has been quiet for the grace period; the
  // child it left behind runs on until its time-out, or until the server ends it.
  for (bool stop_early : {true, false}) {
    TIdHTTPResponseInfo response(&context_);
    const std::string pid_file = site_.path() + "pid";
    std::remove(pid_file.c_str());
    request_.UnparsedParams = pid_file;
    // 600000 ms, ten minutes, keeps the child alive until EndLingeringGroups ends it. 8000 ms lets
    // the time-out end it on its own.
    runner_.TimeOut = stop_early ? 600000 : 8000;
    request_.Document = "/cgi-bin/forker.cgi";
    runner_.Execute(site_.path() + "cgi-bin/forker.cgi", context_, request_, response,
                    site_.path(), ".cgi", "", false);
    EXPECT_EQ(response.ResponseNo(), 200);
    EXPECT_EQ(response.ContentText, "parent done");
    const pid_t child = std::atoi(gateway_test::ReadFile(pid_file).c_str());
    ASSERT_GT(child, 0);
    if (stop_early) {
      // The answer came back while the child was still running, and its group is counted as
      // lingering.
      EXPECT_FALSE(gateway_test::ProcessEnded(child));
      EXPECT_GE(LingeringGroupCount(), 1u);
      EndLingeringGroups();
    }
    EXPECT_TRUE(gateway_test::WaitProcessEnded(child)) << "stop early: " << stop_early;
  }
}

TEST_F(CgiRunnerTest, BackgroundJobFinishesAfterTheAnswer) {
  // A job with its output sent elsewhere does not hold the answer and is not cut off.
  const std::string done = site_.path() + "done";
  // The background subshell sends its output to /dev/null, so it holds no pipe to the server and
  // the answer arrives at once.
  site_.Write("cgi-bin/job.cgi",
              "#!/bin/sh\n( sleep 1; touch \"$QUERY_STRING\" ) >/dev/null 2>&1 &\n"
              "printf 'Content-Type: text/plain\\r\\n\\r\\nqueued'\n",
              0755);
  request_.UnparsedParams = done;
  runner_.TimeOut = 600000;
  Run("job.cgi");
  EXPECT_EQ(response_.ResponseNo(), 200);
  EXPECT_EQ(response_.ContentText, "queued");
  bool finished = false;
  // The loop polls every 10 ms for up to 6000 rounds, about 60 seconds, for the file the job
  // touches after one second.
  for (int i = 0; i < 6000 && !finished; ++i) {
    finished = std::filesystem::exists(done);
    if (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(finished) << "the background job was cut off";
}

TEST_F(CgiRunnerTest, EndlessOutputIsBounded) {
  // Output past 100000 bytes ends the run with the error message, not the time-out message.
  runner_.MaxOutputBytes = 100000;
  Run("endless.cgi");
  EXPECT_EQ(response_.ResponseNo(), 500);
  EXPECT_EQ(response_.ContentText, kErrorMsg);
}

TEST_F(CgiRunnerTest, StartFailures) {
  // A program that cannot be started: the time-out message, as designed.
  site_.Write("cgi-bin/plain.cgi", "#!/bin/sh\necho hi\n", 0644);
  Run("plain.cgi");
  EXPECT_EQ(response_.ResponseNo(), 500);
  EXPECT_EQ(response_.ContentText, kTimeOutMsg);

  // A folder that cannot be entered, and paths that could leave the root folder, are
  // errors for the caller.
  request_.Document = "/nowhere/x.cgi";
  // A missing folder is thrown as std::runtime_error instead of being turned into a response.
  EXPECT_THROW(runner_.Execute(site_.path() + "nowhere/x.cgi", context_, request_, response_,
                               site_.path(), ".cgi", "", false),
               std::runtime_error);
  // The program path is valid here; the Document alone, with a ".." segment or an embedded NUL (23
  // bytes counting the NUL), causes the throw.
  for (std::string document : {std::string("/cgi-bin/../cgi-bin/quick.cgi"),
                               std::string("/cgi-bin/quick.cgi\0.txt", 23)}) {
    request_.Document = document;
    EXPECT_THROW(runner_.Execute(site_.path() + "cgi-bin/quick.cgi", context_, request_, response_,
                                 site_.path(), ".cgi", "", false),
                 std::runtime_error);
  }
}

TEST_F(CgiRunnerTest, NoDescriptorOrProcessLeftBehind) {
  Run("quick.cgi");  // warm up lazily opened descriptors (name look-up)
  // Descriptors are counted after the warm-up run, so only descriptors leaked by the runner change
  // the count.
  const int before = gateway_test::CountOpenDescriptors();
  for (int i = 0; i < 200; ++i) {
    TIdHTTPResponseInfo response(&context_);
    runner_.Execute(site_.path() + "cgi-bin/quick.cgi", context_, request_, response, site_.path(),
                    ".cgi", "", false);
    ASSERT_EQ(response.ContentText, "ok") << "run " << i;
  }
  EXPECT_EQ(gateway_test::CountOpenDescriptors(), before);
  // After 200 runs, no child is left, reaped or not; waitpid fails with ECHILD.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Runs a PHP page through the system php-cgi, passed to Execute as the program with an empty
// extension. The page prints the variables and inputs the interpreter saw.
class PhpTest : public CgiRunnerTest {
 protected:
  static constexpr const char* kPhp = "/usr/bin/php-cgi";

  void SetUp() override {
    if (access(kPhp, X_OK) != 0)
      GTEST_SKIP() << "php-cgi is not installed (apt-get install php-cgi)";
    site_.Write(
        "t.php",
        "<?php header('X-Php: yes');\n"
        "echo 'rs=', getenv('REDIRECT_STATUS'), ';phprc=', getenv('PHPRC'),\n"
        "  ';a=', $_GET['a'] ?? '', ';p=', $_POST['p'] ?? '',\n"
        "  ';ini=', php_ini_loaded_file() ?: 'none', ';file=', $_SERVER['SCRIPT_FILENAME'];\n");
    // With an empty extension, the script URL is the whole document, "/t.php", which the
    // interpreter resolves against the root folder.
    request_.Document = "/t.php";
  }

  void RunPhp() {
    runner_.Execute(kPhp, context_, request_, response_, site_.path(), "", "", false);
  }
};

TEST_F(PhpTest, RunsAPageThroughTheInterpreter) {
  request_.UnparsedParams = "a=1";
  request_.QueryParams = "a=1";
  RunPhp();
  EXPECT_EQ(response_.ResponseNo(), 200) << response_.ContentText;
  EXPECT_EQ(response_.CustomHeaders.Value("X-Php"), "yes");
  EXPECT_NE(response_.ContentType.find("text/html"), std::string::npos);
  // The interpreter's own configuration applies when no ini folder is set.
  const std::string& body = response_.ContentText;
  // rs=200 comes from REDIRECT_STATUS. PHPRC is empty because PHPIniPath is unset, and no form
  // body was posted.
  EXPECT_EQ(body.rfind("rs=200;phprc=;a=1;p=;ini=", 0), 0u) << body;
  // The loaded ini file, if any, must not come from the site folder.
  EXPECT_EQ(body.find(";ini=" + site_.path()), std::string::npos) << body;
  EXPECT_NE(body.find(";file=" + site_.path() + "t.php"), std::string::npos) << body;
}

TEST_F(PhpTest, IniFolderAndFormPost) {
  // The folder name contains a space; it must reach the interpreter intact through both "-c" and
  // PHPRC.
  const std::string ini_folder = site_.path() + "php ini/";
  site_.Write("php ini/php.ini", "display_errors=0\n");
  runner_.PHPIniPath = ini_folder;
  request_.Command = "POST";
  request_.ContentType = "application/x-www-form-urlencoded";
  // 3 is the length of "p=7", so the interpreter reads only that much of standard input as the
  // form body.
  request_.RawHeaders.Add("Content-Length", "3");
  request_.FormParams = "p=7";
  request_.QueryParams = "a=1";
  request_.UnparsedParams = "p=7&a=1";
  RunPhp();
  EXPECT_EQ(response_.ResponseNo(), 200) << response_.ContentText;
  EXPECT_EQ(response_.ContentText, "rs=200;phprc=" + ini_folder + ";a=1;p=7;ini=" + ini_folder +
                                       "php.ini;file=" + site_.path() + "t.php");
}

TEST_F(PhpTest, QueryTextNeverBecomesInterpreterArguments) {
  // If passed as interpreter arguments, either query would change what the interpreter does. "-s",
  // for instance, shows the page's source instead of running it.
  for (const char* query : {"-s", "-d+allow_url_include%3d1+-d+auto_prepend_file%3dphp://input"}) {
    TIdHTTPResponseInfo response(&context_);
    request_.UnparsedParams = query;
    request_.QueryParams = query;
    runner_.Execute(kPhp, context_, request_, response, site_.path(), "", "", false);
    EXPECT_EQ(response.ResponseNo(), 200) << query;
    EXPECT_EQ(response.ContentText.find("<?php"), std::string::npos) << query;
    EXPECT_EQ(response.ContentText.find("<code>"), std::string::npos) << query;
    // The output must be the page's normal run, starting with "rs=200;", not source text or
    // highlighted code.
    EXPECT_EQ(response.ContentText.rfind("rs=200;", 0), 0u) << query;
  }
}

}  // namespace
}  // namespace mw
