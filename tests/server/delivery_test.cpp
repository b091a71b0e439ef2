// Tests of document delivery without a socket: the conditional-request test, HEAD,
// 304, replaced pages and their failure, documents counted by type.
#include "server/delivery.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/temp_dir.h"
#include "config/settings.h"
#include "log/logqueue.h"
#include "stats/stats.h"

namespace mw {
namespace {

using mw::testing::TempDir;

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
    settingsvalues v = settings().snapshot();
    v.mimelist = ".html=text/html;.png=image/png;";
    v.replacedata = true;
    v.readspeed = 0;
    v.logextensions = ".png;";
    v.dontlogservefails = false;
    settings().setvalues(v);
    dir_.write("a.html", "<p>||IP</p>");
    dir_.write("b.png", "PNGDATA");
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
             const std::string& if_modified_since = "") {
    request_ = TIdHTTPRequestInfo();
    request_.Command = command;
    request_.Host = "h";
    if (!if_modified_since.empty()) request_.RawHeaders.Add("If-Modified-Since", if_modified_since);
    response_ = std::make_unique<TIdHTTPResponseInfo>(&context_);
    servedocument(context_, request_, "", "", "/" + name, dir_.file(name), "Anonymous", "9.9.9.9",
                  *response_);
  }
  TempDir dir_;
  TIdContext context_;
  TIdHTTPRequestInfo request_;
  std::unique_ptr<TIdHTTPResponseInfo> response_;
};

TEST_F(DeliveryTest, HeadSendsHeadersOnlyWithTheDateLineFirst) {
  Serve("HEAD", "a.html");
  EXPECT_EQ(response_->ResponseNo(), 200);
  EXPECT_EQ(response_->ContentLength, 11);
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
  Serve("GET", "b.png", HttpDateText(UnixToDateTime(GetFileFacts(dir_.file("b.png")).mtime)));
  EXPECT_EQ(response_->ResponseNo(), 304);
  EXPECT_TRUE(Drain().empty());

  try {
    Serve("GET", "gone.html");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to replace /gone.html (text/html)");
  }
  try {
    Serve("GET", "gone.png");
    FAIL() << "no error";
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(Drain(), StringList{"HTTP://h> 9.9.9.9, Anonymous> Failed to serve /gone.png (image/png)"});
}

}  // namespace
}  // namespace mw
