// Tests of document delivery without a socket: the conditional-request test, HEAD,
// 304, replaced pages and their failure, documents counted by type, text files
// without tags, byte ranges and the tag scan.
#include "server/delivery.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/temp_dir.h"
#include "config/settings.h"
#include "log/logqueue.h"
#include "platform/upload_mark.h"
#include "protocol/request_parser.h"
#include "stats/stats.h"

namespace mw {
namespace {

using mw::testing::TempDir;

// The expectations show that only the exact second matches: a header one second before or after
// the file time counts as modified, and an empty header, an unreadable one or a zero mtime never
// yields not-modified.
TEST(NotModifiedSince, ComparesTheSecondInGmt) {
  // 1700000000 is Tue, 14 Nov 2023 22:13:20 GMT.
  struct Case {
    const char* header;
    std::time_t mtime;
    bool not_modified;
  };
  const Case cases[] = {
      {"Tue, 14 Nov 2023 22:13:20 GMT", 1700000000, true},
      {"Tue, 14 Nov 2023 22:13:19 GMT", 1700000000, false},
      {"Tue, 14 Nov 2023 22:13:21 GMT", 1700000000, false},
      {"", 1700000000, false},
      {"garbage", 1700000000, false},
      {"Tue, 14 Nov 2023 22:13:20 GMT", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NotModifiedSince(c.header, c.mtime), c.not_modified) << c.header;
  }
}

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tag replacement is on, readspeed is 0, and .png is listed in logextensions; later tests show
    // a successful .png GET writing no log line.
    settingsvalues v = settings().snapshot();
    v.mimelist = ".html=text/html;.png=image/png;";
    v.replacedata = true;
    v.readspeed = 0;
    v.logextensions = ".png;";
    v.dontlogservefails = false;
    settings().setvalues(v);
    // a.html holds the tag ||IP in 11 bytes, and b.png is untagged non-text data.
    dir_.write("a.html", "<p>||IP</p>");
    dir_.write("b.png", "PNGDATA");
    // Drain throws away lines queued before the test, so each test sees only its own log lines.
    Drain();
  }
  StringList Drain() {
    StringList lines;
    TDateTime t;
    std::string line;
    while (logqueue().takelogline(t, line)) lines.push_back(line);
    return lines;
  }
  void Serve(const std::string& command, const std::string& name,
             const std::string& if_modified_since = "",
             const std::vector<std::pair<std::string, std::string>>& headers = {}, int status = 200) {
    // The request is rebuilt on each call, so headers from an earlier Serve do not carry over.
    request_ = TIdHTTPRequestInfo();
    request_.Command = command;
    request_.CommandType = CommandTypeOf(command);
    request_.Host = "h";
    if (!if_modified_since.empty()) request_.RawHeaders.Add("If-Modified-Since", if_modified_since);
    for (const auto& [n, v] : headers) {
      request_.RawHeaders.Add(n, v);
      // The Range header is also stored in request_.Range, the field a parsed request would fill.
      if (n == "Range") request_.Range = v;
    }
    response_ = std::make_unique<TIdHTTPResponseInfo>(&context_);
    // The document path is "/" plus the name, the file is the one on disk, and status is the code
    // to answer with (200 unless a test passes another, such as 404).
    servedocument(context_, request_, "", "", "/" + name, dir_.file(name), "Anonymous", "9.9.9.9",
                  *response_, GetFileFacts(dir_.file(name)), status);
  }
  TempDir dir_;
  TIdContext context_;
  TIdHTTPRequestInfo request_;
  std::unique_ptr<TIdHTTPResponseInfo> response_;
};

TEST_F(DeliveryTest, HeadSendsHeadersOnlyWithTheDateLineFirst) {
  // The length is the GET answer's: the page after its tags are replaced.
  Serve("HEAD", "a.html");
  EXPECT_EQ(response_->ResponseNo(), 200);
  // 16 is the length after replacement, not the file's 11 bytes, so HEAD announces what a GET
  // would send.
  EXPECT_EQ(response_->ContentLength, 16);
  ASSERT_FALSE(response_->CustomHeaders.empty());
  EXPECT_EQ(response_->CustomHeaders.items[0].first, "Date");
  EXPECT_TRUE(response_->HeaderHasBeenWritten());
  EXPECT_TRUE(response_->ContentText.empty());
  EXPECT_EQ(Drain(), StringList{"HTTP://h> 9.9.9.9, Anonymous> Head of /a.html (text/html)"});
}

TEST_F(DeliveryTest, ReplacedPagesCountAndLog) {
  const int64_t documents = serverstats().getdocuments();
  Serve("GET", "a.html", "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(response_->ResponseNo(), 200);  // never 304
  // TDateTime counts days, so 1.0 / 24 is one hour: a replaced page is stamped as new even when
  // the request carries an old If-Modified-Since.
  EXPECT_GT(response_->LastModified, Now() - 1.0 / 24);
  EXPECT_EQ(serverstats().getdocuments(), documents + 1);
  EXPECT_EQ(Drain(),
            StringList{"HTTP://h> 9.9.9.9, Anonymous> Replaced /a.html (16 Byte(s), text/html)"});
  // Images count no document; .png is not logged.
  Serve("GET", "b.png");
  EXPECT_EQ(serverstats().getdocuments(), documents + 1);
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(response_->ContentStream, nullptr);  // freed when leaving
}

TEST_F(DeliveryTest, NotModifiedAndMissingFiles) {
  // The header is the png's own mtime, so it gets 304 and no log line.
  Serve("GET", "b.png", HttpDateText(UnixToDateTime(GetFileFacts(dir_.file("b.png")).mtime)));
  EXPECT_EQ(response_->ResponseNo(), 304);
  EXPECT_TRUE(Drain().empty());

  try {
    Serve("GET", "gone.html");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // A missing page fails on the replacement path; the final Drain shows this writes no log line.
    EXPECT_EQ(std::string(e.what()), "Failed to replace /gone.html (text/html)");
  }
  try {
    Serve("GET", "gone.png");
    FAIL() << "no error";
  } catch (const std::runtime_error&) {
  }
  // The failed .png is logged although a successful .png GET is not; SetUp sets dontlogservefails
  // to false.
  EXPECT_EQ(Drain(), StringList{"HTTP://h> 9.9.9.9, Anonymous> Failed to serve /gone.png (image/png)"});
}

TEST_F(DeliveryTest, ATextFileWithoutTagsGoesOutAsItIs) {
  dir_.write("plain.html", "<p>no tags</p>\n");
  const FileFacts facts = GetFileFacts(dir_.file("plain.html"));
  const int64_t documents = serverstats().getdocuments();
  Serve("GET", "plain.html");
  EXPECT_EQ(response_->ResponseNo(), 200);
  EXPECT_EQ(response_->ContentType, "text/html");  // the table's type, no character set
  EXPECT_TRUE(response_->CharSet.empty());
  EXPECT_EQ(response_->ContentLength, 15);
  EXPECT_EQ(response_->LastModifiedUnix, facts.mtime);  // its own time, not the request's
  EXPECT_EQ(response_->AcceptRanges, "bytes");
  // An untagged page still counts as a document and is logged as Replaced, with its 15 bytes
  // unchanged.
  EXPECT_EQ(serverstats().getdocuments(), documents + 1);
  EXPECT_EQ(Drain(), StringList{"HTTP://h> 9.9.9.9, Anonymous> Replaced /plain.html (15 Byte(s), text/html)"});
  // ... so it can be answered 304, and HEAD announces its size.
  Serve("GET", "plain.html", HttpDateOfUnix(facts.mtime));
  EXPECT_EQ(response_->ResponseNo(), 304);
  Serve("HEAD", "plain.html");
  EXPECT_EQ(response_->ContentLength, 15);
  // A page with tags is still replaced, with a generated body's character set.
  Serve("GET", "a.html");
  EXPECT_EQ(response_->CharSet, "utf-8");
  EXPECT_TRUE(response_->AcceptRanges.empty());  // sent whole
}

TEST_F(DeliveryTest, ByteRanges) {
  dir_.write("r.png", "0123456789");
  const std::string stamp = HttpDateOfUnix(GetFileFacts(dir_.file("r.png")).mtime);
  struct Case {
    const char* description;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string content_range;
    int64_t offset, length;
  };
  // The file has 10 bytes, positions 0 to 9. "bytes=2-5" gives offset 2 and length 5 − 2 + 1 = 4;
  // "-3" means the last 3 bytes, 7 to 9; an end past the file is cut back to 9; a start at 10 gets
  // 416; several ranges, other units, an old If-Range date or an entity tag send the whole file
  // with 200.
  const Case cases[] = {
      {"a-b", {{"Range", "bytes=2-5"}}, 206, "bytes 2-5/10", 2, 4},
      {"a-", {{"Range", "bytes=7-"}}, 206, "bytes 7-9/10", 7, 3},
      {"-n", {{"Range", "bytes=-3"}}, 206, "bytes 7-9/10", 7, 3},
      {"end beyond the file", {{"Range", "bytes=8-100"}}, 206, "bytes 8-9/10", 8, 2},
      {"start beyond the file", {{"Range", "bytes=10-"}}, 416, "bytes */10", 0, -1},
      {"several ranges: the whole file", {{"Range", "bytes=0-1,4-5"}}, 200, "", 0, 10},
      {"not bytes", {{"Range", "lines=1-2"}}, 200, "", 0, 10},
      {"If-Range with the file's date", {{"Range", "bytes=0-0"}, {"If-Range", stamp}}, 206, "bytes 0-0/10", 0, 1},
      {"If-Range with an old date",
       {{"Range", "bytes=0-0"}, {"If-Range", "Tue, 14 Nov 2023 22:13:20 GMT"}}, 200, "", 0, 10},
      {"If-Range with an entity tag", {{"Range", "bytes=0-0"}, {"If-Range", "\"abc\""}}, 200, "", 0, 10},
  };
  for (const Case& c : cases) {
    Serve("GET", "r.png", "", c.headers);
    EXPECT_EQ(response_->ResponseNo(), c.status) << c.description;
    EXPECT_EQ(response_->ContentRange, c.content_range) << c.description;
    // Accept-Ranges is sent on every answer here, including the 416 and the whole-file answers.
    EXPECT_EQ(response_->AcceptRanges, "bytes") << c.description;
    // A length of −1 marks the 416 case, whose offset and length are not checked.
    if (c.length >= 0) {
      EXPECT_EQ(response_->ContentStreamOffset, c.offset) << c.description;
      EXPECT_EQ(response_->ContentLength, c.length) << c.description;
    }
  }
  // HEAD and failure pages never answer a range.
  Serve("HEAD", "r.png", "", {{"Range", "bytes=2-5"}});
  EXPECT_EQ(response_->ResponseNo(), 200);
  // Both answers send the full 10 bytes from the start.
  EXPECT_EQ(response_->ContentLength, 10);
  Serve("GET", "r.png", "", {{"Range", "bytes=2-5"}}, 404);
  EXPECT_EQ(response_->ResponseNo(), 404);
  EXPECT_EQ(response_->ContentLength, 10);
}

TEST(FileMayHoldTags, FindsTheMarkInEveryEncodingAndAcrossChunks) {
  TempDir dir;
  // kTagScanChunk − 1 bytes come before the mark, so its first bar is the last byte of the first
  // chunk and the rest lies in the next one; the scan has to keep bytes across chunks to find it.
  const std::string at_boundary =
      std::string(static_cast<size_t>(kTagScanChunk) - 1, 'a') + "||DATE" + std::string(10, 'b');
  struct Case {
    const char* description;
    std::string bytes;
    bool tags;
  };
  // Single bars are no mark. The UTF-16 strings are built with an explicit length of 8 because
  // they contain zero bytes, where a plain C-string constructor would stop.
  const Case cases[] = {
      {"plain text", "hello\nworld\n", false},
      {"one bar", "a|b|c", false},
      {"a tag", "x ||DATE y", true},
      {"a mark cut by the chunk boundary", at_boundary, true},
      {"empty", "", false},
      {"UTF-16 LE with a tag", std::string("\xFF\xFE|\0|\0D\0", 8), true},
      {"UTF-16 BE with a tag", std::string("\xFE\xFF\0|\0|\0D", 8), true},
      {"UTF-16 LE without", std::string("\xFF\xFEh\0i\0|\0", 8), false},
  };
  for (const Case& c : cases) {
    dir.write("f.txt", c.bytes);
    EXPECT_EQ(FileMayHoldTags(dir.file("f.txt")), c.tags) << c.description;
  }
  // A file that cannot be opened takes the tag page's way (its loader waits and
  // reports).
  EXPECT_TRUE(FileMayHoldTags(dir.file("missing.txt")));
}

TEST_F(DeliveryTest, AVisitorsUploadIsStreamedAsItIsInASandbox) {
  // Setting the kUploadMarkName attribute on a.html marks it as an upload.
  ASSERT_EQ(setxattr(dir_.file("a.html").c_str(), kUploadMarkName, "1", 1, 0), 0);
  for (const char* command : {"GET", "HEAD"}) {
    Serve(command, "a.html");
    EXPECT_EQ(response_->ResponseNo(), 200) << command;
    EXPECT_EQ(response_->CustomHeaders.Value("X-Content-Type-Options"), "nosniff") << command;
    EXPECT_EQ(response_->CustomHeaders.Value("Content-Security-Policy"), "sandbox") << command;
    // Streamed, not replaced: the tag is sent as written.
    if (std::string(command) == "GET") {
      // "Served" with 11 bytes, the file's own size, shows the tag was not replaced, unlike the 16
      // bytes of a replaced a.html.
      EXPECT_EQ(Drain(), StringList{"HTTP://h> 9.9.9.9, Anonymous> Served /a.html (11 Byte(s), text/html)"});
    }
  }
  // An unmarked page gets neither header.
  Serve("GET", "b.png");
  // b.png carries no upload mark.
  EXPECT_EQ(response_->CustomHeaders.Value("Content-Security-Policy"), "");
}

}  // namespace
}  // namespace mw
