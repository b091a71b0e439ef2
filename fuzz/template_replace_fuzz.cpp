// Fuzzes the tag processor with random pages and request values: it must never
// crash, hang, leave a page larger than its bound or leave a placeholder mark in a
// page that held tags. File tags are limited to a
// scratch folder holding a few small files (one of them including itself).
//
// Input: page, then user agent, referer, user name and display name, separated by
// NUL bytes; the first byte also picks the transport and the password. The process
// works in the scratch folder, so the files are found by short relative names
// ("a.txt", "self.txt", "b.txt", "c.txt") that the fuzzer can come up with.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "accounts/httpdata.h"
#include "log/logqueue.h"
#include "template/clientvalues.h"
#include "template/replacedocument.h"

namespace {

std::string& Scratch() {
  static std::string folder;
  return folder;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

void RemoveScratch() {
  std::error_code error;
  std::filesystem::remove_all(Scratch(), error);
}

void SetUpOnce() {
  char name[] = "/tmp/mw-template-fuzz-XXXXXX";
  if (mkdtemp(name) == nullptr) abort();
  Scratch() = std::string(name) + "/";
  std::atexit(RemoveScratch);
  const std::string& dir = Scratch();
  if (chdir(dir.c_str()) != 0) abort();
  WriteFile("a.txt", "abc ||DATE ||USER\r\n");
  WriteFile("self.txt", "||LOADCONTENT(self.txt)");
  WriteFile("b.txt", "b ||LOADCONTENT(c.txt)");
  WriteFile("c.txt", "c ||LOADCONTENT(b.txt) ||FILESIZE(a.txt) ||UNESCAPE(fHxEQVRF)");
  mw::httpdata().addmember("fz", "pw", dir);  // a member without the file-tag right
  std::printf("template fuzz scratch folder: %s\n", dir.c_str());
}

// Only relative paths that stay inside the scratch folder.
bool InScratch(const std::string& path) {
  return !path.empty() && path[0] != '/' && path.find("..") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    SetUpOnce();
    ready = true;
  }
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  size_t start = 0;
  while (parts.size() < 4) {
    const size_t nul = input.find('\0', start);
    if (nul == std::string::npos) break;
    parts.push_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  parts.push_back(input.substr(start));
  parts.resize(5);
  std::string page = parts[0];
  const uint8_t flags = size > 0 ? data[0] : 0;

  mw::TIdContext connection;
  connection.IsTls = (flags & 1) != 0;
  connection.PeerPort = 40000 + flags;
  mw::TIdHTTPRequestInfo request;
  request.Host = "fuzz.test";
  request.UserAgent = parts[1];
  request.Referer = parts[2];
  request.RawHeaders.Add("User-Agent", parts[1]);
  mw::TIdHTTPResponseInfo response(&connection);
  response.ContentType = "text/html";

  mw::ReplaceContext ctx;
  ctx.context = &connection;
  ctx.request = &request;
  ctx.response = &response;
  ctx.peer = "127.0.0.1";
  ctx.user = parts[3].empty() ? "Anonymous" : parts[3];
  ctx.password = (flags & 2) != 0 ? "pw" : "";
  ctx.display_name = parts[4].empty() ? "/index.htm" : parts[4];
  ctx.server_text = "Marrowick";
  ctx.now = [] { return 45422.5; };
  ctx.path_allowed = InScratch;

  try {
    mw::replacedocument(page, ctx);
  } catch (const mw::TagPageTooLarge&) {
    return 0;
  }
  if (page.size() > mw::kMaxReplacedPageBytes) abort();
  // A page with tags never keeps a placeholder mark (its own such bytes included); a
  // page without any is not touched.
  if (parts[0].find("||") != std::string::npos ? mw::HoldsValueMark(page) : page != parts[0]) {
    abort();
  }
  mw::logqueue().clearloglines();
  return 0;
}
