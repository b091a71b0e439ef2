// TidISAPIRunner with real extension libraries built for the tests: the control block
// and server variables, header records, pending requests (finished and abandoned),
// exceptions, missing libraries and exports, the library cache, session content, and
// a file sent straight to a socket.
#include "gateways/isapi_runner.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "gateway_test_util.h"
#include "marrowick/isapi.h"
#include "protocol/connection.h"
#include "support/files.h"

namespace mw {
namespace {

using gateway_test::SiteFolder;

// The build supplies this folder, and file names are appended to it directly, so it has to end
// with a path separator.
const std::string kExtDir = MW_TEST_EXT_DIR;

// Calls an exported inspection function of a library the runner has loaded.
template <typename Fn>
Fn LibraryFunction(const std::string& path, const char* name, void** handle) {
  *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD only finds a library that is already in the process, so nullptr here means the
  // runner has not loaded it; a found handle raises the library's reference count and the caller
  // must dlclose it.
  if (*handle == nullptr) return nullptr;
  // Yields nullptr when the export is absent; the tests assert on that before calling.
  return reinterpret_cast<Fn>(dlsym(*handle, name));
}

// One runner serves every Execute call of a test, so libraries loaded by an earlier call stay
// cached for later ones; each test gets its own site folder as the document root.
class IsapiRunnerTest : public ::testing::Test {
 protected:
  // The server-variable expectations depend on these values, e.g. SERVER_SOFTWARE's 18 characters
  // give the reported size 19.
  IsapiRunnerTest() {
    runner_.ServerSoftware = "Test Server (MWK7)";
    runner_.ServerAdmin = "admin@example.test";
    context_.LocalIP = "127.0.0.1";
    context_.LocalPort = 8080;
    context_.PeerIP = "127.0.0.1";
    request_.Command = "GET";
    request_.Version = "HTTP/1.1";
    request_.Host = "localhost";
    request_.RemoteIP = "127.0.0.1";
  }

  // Runs the test library with `mode` as its path info.
  std::string Run(const std::string& mode, const std::string& library = "testext.dll") {
    // The path info after the library name is passed to Execute separately as `mode`; Execute is
    // expected to return the library's file name.
    request_.Document = "/dll-bin/" + library + mode;
    return runner_.Execute(kExtDir + library, &context_, &request_, &response_, root_.path(), false,
                           mode);
  }

  // The test library answers with key=value lines; this returns the text after the first "key="
  // prefix found.
  std::string Line(const std::string& key) const {
    std::istringstream in(response_.ContentText);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    // Kept apart from an empty value, so a key the library never wrote fails visibly.
    return "<missing>";
  }

  SiteFolder root_;
  TidISAPIRunner runner_;
  TIdContext context_;
  TIdHTTPRequestInfo request_;
  // Declared after context_, so context_ is built first and outlives the response that points to
  // it.
  TIdHTTPResponseInfo response_{&context_};
};

TEST_F(IsapiRunnerTest, ControlBlockAndServerVariables) {
  request_.UnparsedParams = "a=1";
  request_.QueryParams = "a=1";
  request_.ContentType = "text/plain";
  request_.RawHeaders.Add("X-Custom", "custom value");
  request_.RawHeaders.Add("Cookie", "k=v");
  request_.UserName = "bob";
  EXPECT_EQ(Run("/vars"), "testext.dll");
  ASSERT_EQ(response_.ResponseNo(), 200) << response_.ContentText;

  const std::string root = root_.path();
  // Each reported size counts a terminating NUL: "GET" has 3 characters and is reported as 4.
  struct Case {
    const char* key;
    std::string expected;  // value|result|size
  } cases[] = {
      {"AUTH_TYPE", "Basic|1|6"},
      {"AUTH_NAME", "|1|0"},  // the bare length for AUTH_NAME
      {"GATEWAY_INTERFACE", "ISAPI|1|6"},
      {"PATH_INFO", "|0|0"},  // never answered
      {"PATH_TRANSLATED", root + "dll-bin/testext.dll/vars|1|" + std::to_string(root.size() + 25)},
      {"QUERY_STRING", "a=1|1|4"},
      {"REQUEST_METHOD", "GET|1|4"},
      {"SCRIPT_NAME", "/dll-bin/testext.dll|1|21"},
      {"URL", "/dll-bin/testext.dll|1|21"},
      {"SERVER_PORT", "8080|1|5"},
      {"SERVER_SOFTWARE", "Test Server (MWK7)|1|19"},
      {"SERVER_ADMIN", "admin@example.test|1|19"},
      {"SERVER_ADDR", "127.0.0.1|1|10"},
      {"HTTP_COOKIE", "k=v|1|4"},
      {"DOCUMENT_ROOT", root + "|1|" + std::to_string(root.size() + 1)},
      {"HTTP_USER", "bob|1|4"},
      {"HTTP_X_CUSTOM", "custom value|1|13"},
      {"http_x_custom", "custom value|1|13"},
      {"HTTP_NO_SUCH_HEADER", "|0|0"},
      {"small", "0|enobufs|10"},  // "localhost" needs 10 bytes
      {"cbSize", std::to_string(sizeof(EXTENSION_CONTROL_BLOCK))},
      {"dwVersion", "131072"},
      {"logdata", "DEFAULT LOG DATA"},
      {"method", "GET"},
      {"query", "a=1"},
      {"pathinfo", "/vars"},
      {"translated", root + "dll-bin/testext.dll/vars"},
      {"contenttype", "text/plain"},
      {"total", "0"},
      {"available", "0"},
      {"data", "(none)"},
      {"readclient", "1|0"},
  };
  // Every case is checked even after one fails, with the key named in the message.
  for (const auto& c : cases) EXPECT_EQ(Line(c.key), c.expected) << c.key;
}

TEST_F(IsapiRunnerTest, PostBodies) {
  // A form post: no query string in the block, the form text as data.
  request_.Command = "POST";
  // The form text is 7 bytes, matching ContentLength, and it is expected as the data; the query
  // string z=9 must not appear for a POST.
  request_.FormParams = "p=1&q=2";
  request_.QueryParams = "z=9";
  request_.UnparsedParams = "p=1&q=2&z=9";
  request_.ContentLength = 7;
  Run("/vars");
  EXPECT_EQ(Line("query"), "");
  EXPECT_EQ(Line("total"), "7");
  EXPECT_EQ(Line("available"), "7");
  EXPECT_EQ(Line("data"), "p=1&q=2");

  // A body kept as a stream reaches the library too.
  TIdHTTPResponseInfo second(&context_);
  // With the form text cleared, the stream is the only body source; "raw body" is 8 bytes,
  // matching ContentLength.
  request_.FormParams.clear();
  request_.UnparsedParams = "z=9";
  request_.ContentLength = 8;
  request_.PostStream = std::make_unique<TMemoryStream>("raw body");
  runner_.Execute(kExtDir + "testext.dll", &context_, &request_, &second, root_.path(), false,
                  "/vars");
  response_.ContentText = second.ContentText;
  EXPECT_EQ(Line("total"), "8");
  EXPECT_EQ(Line("data"), "raw body");
  EXPECT_EQ(Line("readclient"), "1|0");
}

TEST_F(IsapiRunnerTest, HeaderRecords) {
  Run("/headers");
  EXPECT_EQ(response_.ResponseNo(), 200);
  EXPECT_EQ(response_.ResponseText, "OK");
  EXPECT_EQ(response_.ContentType, "text/plain");
  ASSERT_EQ(response_.Cookies.size(), 1u);
  EXPECT_EQ(response_.Cookies[0].name, "flavour");
  EXPECT_EQ(response_.Cookies[0].value, "oat");
  EXPECT_EQ(response_.Cookies[0].path, "/");
  EXPECT_EQ(response_.CustomHeaders.Value("X-Extra"), "yes");
  EXPECT_EQ(response_.ContentText, "headers sent");

  // Each request gets its own response object so no header from the previous answer carries over.
  TIdHTTPResponseInfo redirect(&context_);
  runner_.Execute(kExtDir + "testext.dll", &context_, &request_, &redirect, root_.path(), false,
                  "/redirect");
  EXPECT_EQ(redirect.ResponseNo(), 302);
  EXPECT_EQ(redirect.Location, "/moved.html");
  EXPECT_EQ(redirect.ResponseText, "Moved");

  TIdHTTPResponseInfo status(&context_);
  runner_.Execute(kExtDir + "testext.dll", &context_, &request_, &status, root_.path(), false,
                  "/status3");
  EXPECT_EQ(status.ResponseNo(), 404);
  EXPECT_EQ(status.ContentType, "text/plain");
  EXPECT_EQ(status.Pragma, "no-cache");
  EXPECT_EQ(status.ContentText, "nothing here");
}

// The library reports the request as pending and finishes it from elsewhere; Execute is expected
// to return only after that, with the late content in place.
TEST_F(IsapiRunnerTest, PendingThenDone) {
  Run("/pending");
  EXPECT_EQ(response_.ResponseNo(), 200);
  EXPECT_EQ(response_.ContentText, "finished later");
}

TEST_F(IsapiRunnerTest, PendingWithoutCompletionIsBoundedAndLateCallsAreRefused) {
  // Caps how long Execute waits for a pending request that never completes; the answer is then
  // expected to be 500.
  runner_.PendingTimeOut = 100;
  Run("/never");
  EXPECT_EQ(response_.ResponseNo(), 500);

  void* handle = nullptr;
  auto release = LibraryFunction<void (*)()>(kExtDir + "testext.dll", "TestExtRelease", &handle);
  auto late = LibraryFunction<int (*)()>(kExtDir + "testext.dll", "TestExtLateResult", &handle);
  ASSERT_NE(release, nullptr);
  ASSERT_NE(late, nullptr);
  // Lets the library's held-back work go on and attempt its late call on the finished request.
  release();
  // -1 means the late call has not happened yet; 12000 tries of 5 ms each is one minute.
  for (int i = 0; i < 12000 && late() == -1; ++i) {  // up to a minute on a loaded machine
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(late(), 0);  // refused: the request is over
  // Nothing the late call might have written reaches the finished response.
  EXPECT_TRUE(response_.ContentText.empty());
  // Balances the reference taken by LibraryFunction.
  dlclose(handle);
}

TEST_F(IsapiRunnerTest, ExceptionInsideTheLibrary) {
  Run("/throw");
  EXPECT_EQ(response_.ResponseNo(), 500);
  // The server goes on: the same library answers the next request.
  TIdHTTPResponseInfo next(&context_);
  // The same runner and the same cached library serve this call.
  runner_.Execute(kExtDir + "testext.dll", &context_, &request_, &next, root_.path(), false,
                  "/headers");
  EXPECT_EQ(next.ResponseNo(), 200);
}

TEST_F(IsapiRunnerTest, MissingLibraryAndExports) {
  const std::string missing = kExtDir + "absent.dll";
  request_.Document = "/dll-bin/absent.dll";
  // A missing library gives an empty return and a 404 page naming the full path.
  EXPECT_EQ(runner_.Execute(missing, &context_, &request_, &response_, root_.path(), false, ""),
            "");
  EXPECT_EQ(response_.ResponseNo(), 404);
  EXPECT_EQ(response_.ContentText,
            "<html><body><h2><font color=#ff0000>" + missing + " not found</H2></body></html>");

  // Each library lacks one export or refuses to start; all three are expected to give 500, the
  // refusing one with no body.
  struct Case {
    const char* library;
    const char* text;
  } cases[] = {
      {"testext_noversion.dll",
       "<html><body><h2><font color=#ff0000>Internal server error.</h2></font><br>"
       "GetExtensionVersion procedure not assigned</body></html>"},
      {"testext_noproc.dll",
       "<html><body><h2><font color=#ff0000>Internal server error.</h2></font><br>"
       "HttpExtensionProc procedure not assigned</body></html>"},
      {"testext_refuse.dll", ""},
  };
  for (const auto& c : cases) {
    TIdHTTPResponseInfo response(&context_);
    runner_.Execute(kExtDir + c.library, &context_, &request_, &response, root_.path(), false, "");
    EXPECT_EQ(response.ResponseNo(), 500) << c.library;
    EXPECT_EQ(response.ContentText, c.text) << c.library;
  }
}

TEST_F(IsapiRunnerTest, LibraryLoadedOnceAndUnloaded) {
  Run("/headers");
  TIdHTTPResponseInfo second(&context_);
  runner_.Execute(kExtDir + "testext.dll", &context_, &request_, &second, root_.path(), false,
                  "/headers");
  EXPECT_EQ(second.ContentText, "headers sent");
  // The second Execute reused the cached library instead of loading it again.
  EXPECT_EQ(runner_.LoadedCount(), 1u);
  void* handle = nullptr;
  auto loads = LibraryFunction<int (*)()>(kExtDir + "testext.dll", "TestExtLoadCount", &handle);
  ASSERT_NE(loads, nullptr);
  // The library's own load count confirms a single load.
  EXPECT_EQ(loads(), 1);
  dlclose(handle);

  EXPECT_TRUE(runner_.UnloadDLL(kExtDir + "testext.dll", true));
  // The library is already gone, so a second unload reports false.
  EXPECT_FALSE(runner_.UnloadDLL(kExtDir + "testext.dll", true));
  Run("/headers");
  // Running again loads the library anew, back to one entry.
  EXPECT_EQ(runner_.LoadedCount(), 1u);
  runner_.UnloadAllDLLs();
  EXPECT_EQ(runner_.LoadedCount(), 0u);
}

TEST_F(IsapiRunnerTest, SessionContentAndPathMapping) {
  request_.Session = std::make_shared<TIdHTTPSession>();
  request_.Session->Content.lines = {"username=alice"};
  Run("/session");
  // The library replaced the username line and added one; the session lines come back joined with
  // "\r\n".
  EXPECT_EQ(response_.ContentText, "session=username=bob\r\ncolour=green");
  EXPECT_EQ(request_.Session->Content.lines, (StringList{"username=bob", "colour=green"}));

  TIdHTTPResponseInfo mapped(&context_);
  runner_.Execute(kExtDir + "testext.dll", &context_, &request_, &mapped, root_.path(), false,
                  "/map");
  response_.ContentText = mapped.ContentText;
  const std::string page = root_.path() + "page.html";
  // Unlike the server variables, the mapped path's size here is its plain length without a NUL.
  EXPECT_EQ(Line("map"), "1|" + page + "|" + std::to_string(page.size()));
  EXPECT_EQ(Line("keepconn"), "1|0");
  EXPECT_EQ(Line("mapex"), "0");
  EXPECT_EQ(Line("unknown"), "0");

  TIdHTTPResponseInfo foreign(&context_);
  runner_.Execute(kExtDir + "testext.dll", &context_, &request_, &foreign, root_.path(), false,
                  "/badhandle");
  // A call made with a handle that does not belong to the request is expected to fail, reported as
  // 0|0.
  EXPECT_EQ(foreign.ContentText, "foreign=0|0");
}

TEST_F(IsapiRunnerTest, TransmittedFileIsSentWithItsTrueLength) {
  // The listener's write of the answer: everything the library sent arrives, and the
  // header announces exactly that many bytes, whatever the library wrote around the
  // file and whatever byte count it gave (0 is the whole file).
  const std::string content(100000, 'f');
  // The file path reaches the library through the unparsed parameters.
  request_.UnparsedParams = root_.Write("big.bin", content);
  struct Case {
    const char* mode;
    std::string body;
  } cases[] = {
      {"/transmit", content},
      {"/transmit-whole", content},
      {"/transmit-wrapped", "before[" + content + "]after"},
  };
  for (const Case& c : cases) {
    int sv[2];
    // A new socket pair per case, so each answer is read from a clean stream.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ScopedFd client(sv[1]);
    Connection connection{ScopedFd(sv[0])};
    // Reset below before `connection` goes out of scope, so the context never keeps a dangling
    // pointer.
    context_.Conn = &connection;
    // A fresh response for each case so no earlier answer mixes in.
    response_ = TIdHTTPResponseInfo(&context_);
    Run(c.mode);
    EXPECT_EQ(response_.ResponseNo(), 200) << c.mode;
    std::string received;
    // The write runs on its own thread while this one reads; otherwise a 100000-byte answer could
    // fill the socket buffer and block with no reader.
    std::thread writer([&] {
      response_.WriteContent();
      ::shutdown(sv[0], SHUT_WR);  // the end of the answer
    });
    char buffer[65536];
    for (;;) {
      pollfd p{client.get(), POLLIN, 0};
      // Stops after 60 seconds without data, or below at end of stream once the writer has shut
      // down its side.
      if (poll(&p, 1, 60000) <= 0) break;
      ssize_t n = read(client.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
    writer.join();
    context_.Conn = nullptr;
    // The headers end at the first blank line; everything after it is the body.
    const size_t end = received.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.mode;
    EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.mode;
    // For the wrapped case "before[" (7) + 100000 + "]after" (6) gives Content-Length: 100013.
    EXPECT_NE(received.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"),
              std::string::npos)
        << c.mode;
    EXPECT_EQ(received.substr(end + 4), c.body) << c.mode;
  }
}

TEST_F(IsapiRunnerTest, TranslatedPathIsTheFileNamed) {
  request_.Document = "/ali/dll-bin/testext.dll/vars";
  runner_.Execute(kExtDir + "testext.dll", &context_, &request_, &response_, root_.path(), false,
                  "/vars", root_.path() + "dll-bin/testext.dll");
  EXPECT_EQ(Line("translated"), root_.path() + "dll-bin/testext.dll");
  EXPECT_EQ(Line("PATH_TRANSLATED"),
            root_.path() + "dll-bin/testext.dll|1|" + std::to_string(root_.path().size() + 20));
}

TEST_F(IsapiRunnerTest, CacheComparesNamesExactly) {
  // Two libraries whose names differ only in letter case are two libraries.
  const std::string upper =
      root_.Write("Case.dll", gateway_test::ReadFile(kExtDir + "testext.dll"));
  const std::string lower =
      root_.Write("case.dll", gateway_test::ReadFile(kExtDir + "testext.dll"));
  // The third run reuses the first library's cache entry, which is why two libraries stay loaded,
  // not three.
  for (const std::string& library : {upper, lower, upper}) {
    TIdHTTPResponseInfo response(&context_);
    request_.Document = "/" + ExtractFileName(library) + "/map";
    runner_.Execute(library, &context_, &request_, &response, root_.path(), false, "/map");
    EXPECT_EQ(response.ResponseNo(), 200) << library;
  }
  EXPECT_EQ(runner_.LoadedCount(), 2u);
  void* handle = nullptr;
  auto loads = LibraryFunction<int (*)()>(lower, "TestExtLoadCount", &handle);
  ASSERT_NE(loads, nullptr);
  // The lower-case copy was loaded once, not shared with the other name.
  EXPECT_EQ(loads(), 1);
  dlclose(handle);
}

TEST_F(IsapiRunnerTest, RefusedRequests) {
  // Nothing happens without a connection, request or response.
  EXPECT_EQ(runner_.Execute(kExtDir + "testext.dll", nullptr, &request_, &response_, root_.path(),
                            false, ""),
            "");
  // Without a connection the library is never loaded.
  EXPECT_EQ(runner_.LoadedCount(), 0u);
  // A document path that climbs out of the script folder is expected to make Execute throw.
  request_.Document = "/dll-bin/../../testext.dll";
  EXPECT_THROW(runner_.Execute(kExtDir + "testext.dll", &context_, &request_, &response_,
                               root_.path(), false, ""),
               std::runtime_error);
}

}  // namespace
}  // namespace mw
