// Measures how many pages per second the tag processor rewrites: a 4 KB page with
// 30 tags of the common kinds (request facts, clock, counters, a file size, a sum,
// conditionals), and for comparison the same page without tags.
//
// Usage: template_bench [seconds per measurement, default 2] [tagged|untagged]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "template/replacedocument.h"

namespace {

// Builds a page with the 29 tags of the array, ||USER among them twice, each in its own paragraph,
// plus one FILESIZE tag. It then adds filler until the page holds at least 4096 bytes and closes
// it.
std::string TaggedPage(const std::string& file) {
  const char* tags[] = {
      "||DATE",
      "||TIME",
      "||USER",
      "||IP",
      "||PORT",
      "||SECURE",
      "||AGENT",
      "||REFERER",
      "||SERVER",
      "||BUILD",
      "||DOCUMENT",
      "||MIMETYPE",
      "||UPTIME",
      "||ONLINE%",
      "||CONNECTIONS",
      "||SESSIONS",
      "||CLIENTS",
      "||BDOWNLOADED",
      "||ALL_DATE",
      "||ALL_SESSIONS",
      "||ACCEPTLANG",
      "||SUM(1,5;2)",
      "||ESCAPE(abc)",
      "||IFDOCUMENT(*index.htm;Home;Other)",
      "||IFTODAY(2024-05-10;new;old)",
      "||IFMEMBER(*;Welcome)",
      "||IFANONYMOUS(Please log in)",
      "||ISMEMBER",
      "||USER",
  };
  std::string page = "<html><head><title>Bench</title></head><body>\r\n";
  int n = 0;
  for (const char* tag : tags) {
    page += "<p>Paragraph " + std::to_string(++n) + " of ordinary text with a value: ";
    page += tag;
    page += " and some more words to make the page look like a page.</p>\r\n";
  }
  page += "<p>Size: ||FILESIZE(" + file + ")</p>\r\n";  // the thirtieth tag
  while (page.size() < 4096) page += "<p>Filler text without any tag in it at all.</p>\r\n";
  page += "</body></html>\r\n";
  return page;
}

// Works in batches of 100 so the clock is read once per batch. At least one batch always runs,
// even when `seconds` is 0 or less, so `elapsed` is never zero.
double PagesPerSecond(const std::string& page, const mw::ReplaceContext& ctx, double seconds) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  long pages = 0;
  double elapsed = 0;
  do {
    for (int i = 0; i < 100; ++i) {
      // The page is copied before every call because replacedocument rewrites its argument in
      // place. The copy is timed as well, the same way for both pages.
      std::string work = page;
      mw::replacedocument(work, ctx);
    }
    pages += 100;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  return pages / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument gives 0 seconds, which means a single batch.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const std::string file =
      (std::filesystem::temp_directory_path() / "marrowick-template-bench.bin").string();
  // The 2048 bytes written here are the size that the FILESIZE tag reports.
  std::ofstream(file, std::ios::binary) << std::string(2048, 'x');

  // The port, host, agent, referer and language set here are the request facts that the tags read.
  mw::TIdContext connection;
  connection.PeerPort = 50123;
  mw::TIdHTTPRequestInfo request;
  request.Host = "bench.test";
  request.UserAgent = "Mozilla/5.0 (X11; Linux x86_64) Bench/1.0";
  request.Referer = "http://bench.test/";
  request.AcceptLanguage = "en";
  mw::TIdHTTPResponseInfo response(&connection);
  response.ContentType = "text/html";
  mw::ReplaceContext ctx;
  ctx.context = &connection;
  ctx.request = &request;
  ctx.response = &response;
  ctx.peer = "127.0.0.1";
  ctx.user = "Anonymous";
  ctx.display_name = "/index.htm";
  ctx.server_text = "Marrowick";

  const std::string page = TaggedPage(file);
  std::string plain = page;
  // Each "||" becomes "--", which has the same length, so the plain page keeps the same size but
  // loses every tag marker. The search continues from the same position, where the replaced
  // characters no longer match.
  for (size_t at = plain.find("||"); at != std::string::npos; at = plain.find("||", at)) {
    plain.replace(at, 2, "--");
  }
  // A second argument of "tagged" or "untagged" runs only that measurement; any other value runs
  // both.
  const std::string only = argc > 2 ? argv[2] : "";
  std::printf("page: %zu bytes, 30 tags\n", page.size());
  if (only != "untagged") {
    std::printf("tagged page:   %10.0f pages/s\n", PagesPerSecond(page, ctx, seconds));
  }
  if (only != "tagged") {
    std::printf("untagged page: %10.0f pages/s\n", PagesPerSecond(plain, ctx, seconds));
  }
  // Deletes the scratch file that FILESIZE measured.
  std::filesystem::remove(file);
  return 0;
}
