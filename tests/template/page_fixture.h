// A request as the tag processor sees it, with a fixed clock, empty global stores
// and the log lines a call adds.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounts/httpdata.h"
#include "aliases/domainalias.h"
#include "aliases/rootalias.h"
#include "common/temp_dir.h"
#include "config/settings.h"
#include "log/logqueue.h"
#include "stats/specialfiles.h"
#include "stats/stats.h"
#include "template/replacedocument.h"

namespace mw::testing {

// Friday 2024-05-10 12:00:00 local time.
inline TDateTime FixedNow() { return EncodeDateTime(2024, 5, 10, 12, 0, 0); }

inline void ResetStores() {
  while (httpdata().membercount() > 0) httpdata().deletemember(0);
  httpdata().clearactiveusers();
  serverstats().setvalues(TServerStatsValues{});
  for (const TSpecialfiledata& item : monitoredfiles().items()) {
    monitoredfiles().removemonitored(item.filename);
  }
  for (const tdomainaliasdata& item : domainaliases().items()) {
    domainaliases().deletedomainalias(item.host);
  }
  for (const trootaliasdata& item : rootaliases().items()) {
    rootaliases().deleterootalias(item.alias);
  }
}

class PageTest : public ::testing::Test {
 protected:
  PageTest() : response_(&connection_) {
    ResetStores();
    connection_.PeerIP = "10.0.0.7";
    connection_.PeerPort = 50123;
    request_.Host = "www.example.test";
    response_.ContentType = "text/html";
    ctx_.context = &connection_;
    ctx_.request = &request_;
    ctx_.response = &response_;
    ctx_.peer = "10.0.0.7";
    ctx_.user = "Anonymous";
    ctx_.display_name = "/index.htm";
    ctx_.server_text = "Marrowick (MWK1)";
    ctx_.now = [] { return FixedNow(); };
    logqueue().clearloglines();
  }
  ~PageTest() override { ResetStores(); }

  // Runs the processor over `page` and returns the result; the log lines it added
  // are in log_.
  std::string Run(std::string page) {
    logqueue().clearloglines();
    replacedocument(page, ctx_);
    log_.clear();
    TDateTime time = 0;
    std::string line;
    while (logqueue().takelogline(time, line)) log_.push_back(line);
    return page;
  }

  // The log prefix of the fixture's request.
  std::string Prefix() const { return "HTTP://www.example.test> 10.0.0.7, " + ctx_.user; }

  TIdContext connection_;
  TIdHTTPRequestInfo request_;
  TIdHTTPResponseInfo response_;
  ReplaceContext ctx_;
  std::vector<std::string> log_;
};

}  // namespace mw::testing
