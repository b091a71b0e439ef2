// An extension library for the gateway tests. The request's path info selects what it
// does; it reports what it saw through WriteClient as "key=value" lines. Built in four
// variants (see CMakeLists.txt): complete, without GetExtensionVersion, without
// HttpExtensionProc, and with a GetExtensionVersion that refuses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "marrowick/isapi.h"

namespace {

// The counter goes up each time the constructor below runs. A test can read it before and after
// loading to see how often the library was initialised.
std::atomic<int> g_loads{0};
std::atomic<bool> g_release{false};
// This receives WriteClient's BOOL from the /never thread, so -1 can only mean that the call has
// not happened yet.
std::atomic<int> g_late_result{-1};  // -1 until the abandoned request's late call ran

// The constructor attribute runs this when the library is loaded, before any exported function is
// called.
__attribute__((constructor)) void CountLoad() { ++g_loads; }

#ifndef TESTEXT_OMIT_PROC

// n is set to the byte count. WriteClient's result and any change it makes to n are ignored here.
// The const_cast is needed only because the callback takes a non-const pointer.
void Write(EXTENSION_CONTROL_BLOCK* ecb, const std::string& text) {
  DWORD n = static_cast<DWORD>(text.size());
  ecb->WriteClient(ecb->ConnID, const_cast<char*>(text.data()), &n, 0);
}

// size is an in-out value: 4096 on entry, and afterwards whatever the host wrote back. The caller
// reports that number even when the call fails. The buffer is read as a NUL-terminated string, and
// only on success.
std::string Variable(EXTENSION_CONTROL_BLOCK* ecb, const char* name, BOOL* ok, DWORD* size) {
  char buffer[4096];
  *size = sizeof buffer;
  *ok = ecb->GetServerVariable(ecb->ConnID, const_cast<char*>(name), buffer, size);
  return *ok ? std::string(buffer) : std::string();
}

void ReportVariables(EXTENSION_CONTROL_BLOCK* ecb) {
  static const char* const kNames[] = {"AUTH_TYPE",          "AUTH_NAME",       "AUTH_PASS",
                                       "CONTENT_LENGTH",     "CONTENT_TYPE",    "GATEWAY_INTERFACE",
                                       "PATH_INFO",          "PATH_TRANSLATED", "QUERY_STRING",
                                       "REMOTE_ADDR",        "REMOTE_HOST",     "REMOTE_USER",
                                       "REQUEST_METHOD",     "SCRIPT_NAME",     "SERVER_NAME",
                                       "SERVER_PORT",        "SERVER_PROTOCOL", "SERVER_SOFTWARE",
                                       "HTTP_COOKIE",        "HTTP_USER_AGENT", "URL",
                                       "HTTP_CACHE_CONTROL", "HTTP_DATE",       "DOCUMENT_ROOT",
                                       "SERVER_ADMIN",       "SERVER_ADDR",     "HTTP_CLIENT_IP",
                                       "REDIRECT_STATUS",    "REDIRECT_URL",    "HTTP_USER",
                                       "HTTP_PASS",          "HTTP_X_CUSTOM",   "http_x_custom",
                                       "HTTP_NO_SUCH_HEADER"};
  // Each report line is "NAME=value|ok|size", so the test checks the found flag and the reported
  // size as well as the text. This covers the lower-case alias and a header that does not exist.
  for (const char* name : kNames) {
    BOOL ok = FALSE;
    DWORD size = 0;
    std::string value = Variable(ecb, name, &ok, &size);
    Write(ecb, std::string(name) + "=" + value + "|" + (ok ? "1" : "0") + "|" +
                   std::to_string(size) + "\n");
  }
  // A buffer that is too small: false, the insufficient-buffer error, the size needed.
  char small[2];
  DWORD size = sizeof small;
  // errno is cleared first, so a value left from an earlier call cannot pass for the host's
  // insufficient-buffer error.
  errno = 0;
  BOOL ok = ecb->GetServerVariable(ecb->ConnID, const_cast<char*>("SERVER_NAME"), small, &size);
  Write(ecb, "small=" + std::to_string(ok) + "|" +
                 (errno == ERROR_INSUFFICIENT_BUFFER ? "enobufs" : "other") + "|" +
                 std::to_string(size) + "\n");
  Write(ecb, "cbSize=" + std::to_string(ecb->cbSize) + "\n");
  Write(ecb, "dwVersion=" + std::to_string(ecb->dwVersion) + "\n");
  Write(ecb, "logdata=" + std::string(ecb->lpszLogData) + "\n");
  Write(ecb, "method=" + std::string(ecb->lpszMethod) + "\n");
  Write(ecb, "query=" + std::string(ecb->lpszQueryString) + "\n");
  Write(ecb, "pathinfo=" + std::string(ecb->lpszPathInfo) + "\n");
  Write(ecb, "translated=" + std::string(ecb->lpszPathTranslated) + "\n");
  Write(ecb, "contenttype=" + std::string(ecb->lpszContentType) + "\n");
  Write(ecb, "total=" + std::to_string(ecb->cbTotalBytes) + "\n");
  Write(ecb, "available=" + std::to_string(ecb->cbAvailable) + "\n");
  // lpbData is printed as a C string. "(none)" stands in when the host gave no preloaded body.
  Write(ecb,
        "data=" + std::string(ecb->lpbData ? reinterpret_cast<char*>(ecb->lpbData) : "(none)") +
            "\n");
  char buffer[16];
  DWORD read_size = sizeof buffer;
  // The 16-byte buffer limits one read, and the line reports both the BOOL and the byte count the
  // host set.
  BOOL read_ok = ecb->ReadClient(ecb->ConnID, buffer, &read_size);
  Write(ecb, "readclient=" + std::to_string(read_ok) + "|" + std::to_string(read_size) + "\n");
}

// The lengths come from strlen, so they exclude the terminating NUL. fKeepConn is FALSE on every
// call made through this helper.
BOOL SendHeaderEx(EXTENSION_CONTROL_BLOCK* ecb, const char* status, const char* header) {
  HSE_SEND_HEADER_EX_INFO info;
  info.pszStatus = status;
  info.pszHeader = header;
  info.cchStatus = static_cast<DWORD>(std::strlen(status));
  info.cchHeader = static_cast<DWORD>(std::strlen(header));
  info.fKeepConn = FALSE;
  return ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr,
                                    nullptr);
}
#endif

}  // namespace

extern "C" {

// These functions are inside extern "C", so their names are not mangled and the test can look them
// up by these exact names.
int TestExtLoadCount() { return g_loads.load(); }
void TestExtRelease() { g_release = true; }
int TestExtLateResult() { return g_late_result.load(); }

#ifndef TESTEXT_OMIT_VERSION
BOOL GetExtensionVersion(HSE_VERSION_INFO* pVer) {
#ifdef TESTEXT_REFUSE_VERSION
  (void)pVer;
  return FALSE;
#else
  pVer->dwExtensionVersion = HSE_VERSION;
  // strncpy stops one byte short of the field. The description is shorter than that, so the rest
  // of the field is zero-filled and the string ends with a NUL.
  std::strncpy(pVer->lpszExtensionDesc, "gateway test extension", HSE_MAX_EXT_DLL_NAME_LEN - 1);
  return TRUE;
#endif
}
#endif

#ifndef TESTEXT_OMIT_PROC
// The path info picks the behaviour. A path matching no branch writes nothing and still returns
// HSE_STATUS_SUCCESS.
DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  const std::string mode = ecb->lpszPathInfo;
  if (mode == "/vars") {
    ReportVariables(ecb);
  } else if (mode == "/headers") {
    BOOL ok = SendHeaderEx(ecb, "200 OK",
                           "Content-type: text/plain\r\nSet-Cookie: flavour=oat; Path=/\r\n"
                           "X-Extra: yes\r\n\r\n");
    Write(ecb, ok ? "headers sent" : "headers refused");
  } else if (mode == "/redirect") {
    SendHeaderEx(ecb, "302 Moved", "Content-type: text/html\r\nLocation: /moved.html\r\n\r\n");
  } else if (mode == "/status3") {
    // The status travels in dwHttpStatusCode. The header text goes through the last parameter,
    // cast to LPDWORD, and the status-string argument is null.
    ecb->dwHttpStatusCode = 404;
    const char* header = "Content-type: text/plain\r\nPragma: no-cache\r\n\r\n";
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, nullptr, nullptr,
                               reinterpret_cast<LPDWORD>(const_cast<char*>(header)));
    Write(ecb, "nothing here");
  } else if (mode == "/pending") {
    // The thread uses ecb after this function has returned. HSE_STATUS_PENDING tells the host the
    // request is still open until HSE_REQ_DONE_WITH_SESSION arrives.
    std::thread([ecb] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Write(ecb, "finished later");
      ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, nullptr, nullptr, nullptr);
    }).detach();
    return HSE_STATUS_PENDING;
  } else if (mode == "/never") {
    // Reports nothing until the test releases it, long after the host gave up; the
    // late call must be refused.
    HCONN conn = ecb->ConnID;
    auto write_client = ecb->WriteClient;
    std::thread([conn, write_client] {
      while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      char text[] = "too late";
      DWORD n = sizeof text - 1;
      g_late_result = write_client(conn, text, &n, 0);
    }).detach();
    return HSE_STATUS_PENDING;
  } else if (mode == "/throw") {
    Write(ecb, "partial");
    // The exception leaves the extension after part of the body has been written, so the host's
    // handling of both can be checked.
    throw std::runtime_error("the extension failed");
  } else if (mode == "/transmit" || mode == "/transmit-whole" || mode == "/transmit-wrapped") {
    // Sends the file named by the query: with its size as the byte count, with 0 (the
    // whole file), or with 0 between two texts.
    int fd = open(ecb->lpszQueryString, O_RDONLY | O_CLOEXEC);
    // The file is opened with O_CLOEXEC, and its descriptor is passed as hFile. If the file cannot
    // be opened, HSE_STATUS_ERROR is returned before anything is written.
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return HSE_STATUS_ERROR;
    if (mode == "/transmit-wrapped") Write(ecb, "before[");
    HSE_TF_INFO info;
    // Zeroing leaves every field that is not set below empty or zero, including any head, tail or
    // offset the struct carries.
    std::memset(&info, 0, sizeof info);
    info.hFile = fd;
    info.BytesToWrite = mode == "/transmit" ? static_cast<DWORD>(st.st_size) : 0;
    BOOL ok =
        ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_TRANSMIT_FILE, &info, nullptr, nullptr);
    close(fd);
    if (mode == "/transmit-wrapped") Write(ecb, "]after");
    return ok ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR;
  } else if (mode == "/session") {
    // sizeof includes the terminating NUL, so size counts one byte more than the visible text. The
    // content is then read back through HTTP_IDSESSION.
    char content[] = "username=bob\r\ncolour=green";
    DWORD size = sizeof content;
    ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SET_SESSION_CONTENT, content, &size, nullptr);
    BOOL ok = FALSE;
    DWORD vsize = 0;
    Write(ecb, "session=" + Variable(ecb, "HTTP_IDSESSION", &ok, &vsize));
  } else if (mode == "/map") {
    // The buffer is in-out: the host rewrites it in place and updates size. The
    // "/sub/../page.html" input exercises ".." handling. The _EX call below reuses the already
    // mapped buffer and size.
    char buffer[512] = "/sub/../page.html";
    DWORD size = sizeof buffer;
    BOOL ok =
        ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_MAP_URL_TO_PATH, buffer, &size, nullptr);
    Write(ecb, "map=" + std::to_string(ok) + "|" + buffer + "|" + std::to_string(size) + "\n");
    // keep starts as TRUE, so the report shows what the host wrote into it.
    BOOL keep = TRUE;
    ok = ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_IS_KEEP_CONN, &keep, nullptr, nullptr);
    Write(ecb, "keepconn=" + std::to_string(ok) + "|" + std::to_string(keep) + "\n");
    ok =
        ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_MAP_URL_TO_PATH_EX, buffer, &size, nullptr);
    Write(ecb, "mapex=" + std::to_string(ok) + "\n");
    // 9999 matches none of the request codes handled above, so the line reports what an
    // unsupported request returns.
    ok = ecb->ServerSupportFunction(ecb->ConnID, 9999, nullptr, nullptr, nullptr);
    Write(ecb, "unknown=" + std::to_string(ok) + "\n");
  } else if (mode == "/badhandle") {
    // Callbacks with a handle that names no request are refused.
    char text[] = "x";
    DWORD n = 1;
    BOOL ok =
        ecb->WriteClient(reinterpret_cast<HCONN>(static_cast<uintptr_t>(0xdead0000)), text, &n, 0);
    Write(ecb, "foreign=" + std::to_string(ok) + "|" + std::to_string(n));
  }
  return HSE_STATUS_SUCCESS;
}
#endif

}  // extern "C"
