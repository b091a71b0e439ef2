// The processor as a whole: passes, step order, the case rule of replacement, the
// request and server information tags, client text escaping and the size bound.
#include "template/replacedocument.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "page_fixture.h"
#include "support/strings.h"
#include "template/clientvalues.h"

namespace mw {
namespace {

using testing::PageTest;

class ReplaceDocument : public PageTest {
 protected:
  // The tags whose value the client chooses, and the request field each one shows.
  struct ClientField {
    const char* tag;
    std::string* target;
  };
  std::vector<ClientField> ClientFields() {
    return {
        {"||USER", &ctx_.user},
        {"||PASSWORD", &ctx_.password},
        {"||DOCUMENT", &ctx_.display_name},
        {"||AGENT", &request_.UserAgent},
        {"||REFERER", &request_.Referer},
        {"||ACCEPTLANG", &request_.AcceptLanguage},
        {"||UNPARSEDPAR", &request_.UnparsedParams},
    };
  }
};

TEST_F(ReplaceDocument, PagesWithoutTagsComeBackUnchanged) {
  EXPECT_EQ(Run("plain <b>text</b>\r\n"), "plain <b>text</b>\r\n");
  EXPECT_EQ(Run(""), "");
  // "||" only in script code: four passes, nothing to replace.
  EXPECT_EQ(Run("if (a || b) { c = d||e; }"), "if (a || b) { c = d||e; }");
  EXPECT_TRUE(log_.empty());
}

TEST_F(ReplaceDocument, CaseSensitivePresenceCaseInsensitiveReplacement) {
  EXPECT_EQ(Run("||USER and ||user"), "Anonymous and Anonymous");
  EXPECT_EQ(Run("only ||user"), "only ||user");
  EXPECT_EQ(Run("||DATEX"), "2024-05-10X");
}

TEST_F(ReplaceDocument, InformationTags) {
  settings().setbuild(17);
  request_.UserAgent = "Agent/1.0";
  request_.Referer = "http://ref.test/";
  request_.AcceptLanguage = "fi, en";
  request_.UnparsedParams = "a=1&b=%41";
  request_.RawHeaders.Add("Host", "www.example.test");
  request_.RawHeaders.Add("X-Test", "1");
  ctx_.password = "pw";
  struct Case {
    const char* page;
    const char* expected;
  } cases[] = {
      {"[||BUILD]", "[17]"},
      {"[||SERVER]", "[Marrowick (MWK1)]"},
      {"[||DOCUMENT]", "[/index.htm]"},
      {"[||MIMETYPE]", "[text/html]"},
      {"[||TIME]", "[12:00:00]"},
      {"[||DATE]", "[2024-05-10]"},
      {"[||USER]", "[Anonymous]"},
      {"[||PASSWORD]", "[pw]"},
      {"[||IP]", "[10.0.0.7]"},
      {"[||PORT]", "[50123]"},
      {"[||SECURE]", "[False]"},
      {"[||AGENT]", "[Agent/1.0]"},
      {"[||REFERER]", "[http://ref.test/]"},
      {"[||ACCEPTLANG]", "[fi, en]"},
      {"[||UNPARSEDPAR]", "[a=1&amp;b=%41]"},
      {"[||REQUESTHEAD]", "[Host: www.example.test\r\nX-Test: 1\r\n]"},
      {"[||RESPHEAD]", "[]"},
      {"[||ISMEMBER]", "[FALSE]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.page), c.expected) << c.page;
  EXPECT_TRUE(std::regex_match(Run("||MEMORYUSAGE"), std::regex("[1-9][0-9]*")));
}

TEST_F(ReplaceDocument, TlsRequestsShowSecureAndHttpsInLogLines) {
  connection_.IsTls = true;
  EXPECT_EQ(Run("||SECURE ||FILESIZE(/no/such/file.txt)"), "True ERR: file size");
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0],
            "HTTPS://www.example.test> 10.0.0.7, Anonymous> File does not exist "
            "(||FILESIZE = /no/such/file.txt)");
}

TEST_F(ReplaceDocument, WorksWithoutConnectionRequestOrResponse) {
  ReplaceContext bare;
  std::string page = "[||AGENT] [||PORT] [||SECURE] [||MIMETYPE] [||REQUESTHEAD] [||IP]";
  replacedocument(page, bare);
  EXPECT_EQ(page, "[] [0] [False] [] [] []");
}

TEST_F(ReplaceDocument, ClientValuesCannotAddTagsOrMarkup) {
  testing::TempDir dir;
  dir.write("secret.txt", "TOP SECRET");
  const std::string hostile = "||LOADCONTENT(" + dir.file("secret.txt") + ")<b>&\"'||DATE";
  const std::string escaped = "&#124;&#124;LOADCONTENT(" + dir.file("secret.txt") +
                              ")&lt;b&gt;&amp;&quot;&#39;&#124;&#124;DATE";
  for (const ClientField& f : ClientFields()) {
    const std::string saved = *f.target;
    *f.target = hostile;
    EXPECT_EQ(Run(std::string("[") + f.tag + "]"), "[" + escaped + "]") << f.tag;
    *f.target = saved;
  }
  request_.RawHeaders.Add("Referer", hostile);
  const std::string head = Run("||REQUESTHEAD");
  EXPECT_EQ(head, "Referer: " + escaped + "\r\n");
  EXPECT_EQ(head.find("TOP SECRET"), std::string::npos);
}

TEST_F(ReplaceDocument, ValuesJoiningIntoLaterTagsAreReplacedInTheSamePass) {
  ctx_.server_text = "WORD";
  ctx_.password = "pw";
  // ||SERVER becomes WORD and forms ||PASSWORD, whose step follows in the same pass.
  EXPECT_EQ(Run("||PASS||SERVER"), "pw");
  // ||ALL_DATE comes before the conditionals: it is replaced in the next pass.
  EXPECT_EQ(Run("||ALL_||IFANONYMOUS(DATE)"), "1899-12-30");
  // A client value never joins into a tag: it shows as the text it is.
  ctx_.user = "WORD";
  EXPECT_EQ(Run("||PASS||USER"), "||PASSWORD");
  ctx_.user = "DATE";
  EXPECT_EQ(Run("||ALL_||USER"), "||ALL_DATE");
}

// Every client value in every kind of enclosing tag: it neither closes, splits nor
// opens a tag, and shows whole (escaped) wherever the author's tag puts it.
TEST_F(ReplaceDocument, ClientValuesNeitherCloseNorSplitTheirTag) {
  testing::TempDir dir;
  dir.write("secret.txt", "TOP SECRET");
  const std::string values[] = {
      ")",
      ";",
      "a<b>c",
      "(",
      "x)]||DATE",
      "a\rb",
      ")||LOADCONTENT(" + dir.file("secret.txt") + ")",
      "\xFE\x30\xFF",
      "&amp;;)(",
      "||IFMEMBER(*;",
  };
  for (const ClientField& f : ClientFields()) {
    const std::string saved = *f.target;
    for (const std::string& value : values) {
      *f.target = value;
      const std::string shown = ClientText(value);
      const std::string tag = f.tag;
      const struct {
        std::string page;
        std::string expected;
      } cases[] = {
          {"[||IFMEMBER(*;A " + tag + " B. XYZZY)]", "[]"},
          {"[||IFANONYMOUS(A " + tag + " B)]", "[A " + shown + " B]"},
          {"[||IFDOCUMENT(*;A " + tag + ";other)]", "[A " + shown + "]"},
          {"[||IFDOCUMENT(no such document;A;B " + tag + ")]", "[B " + shown + "]"},
          {"[||IFTODAY(2024-05-10 11:00:00;A " + tag + ";B)]", "[A " + shown + "]"},
          {"[||IFWEEK(2020-01-01;A;B " + tag + ")] C", "[B " + shown + "] C"},
          {"[||ESC||IFANONYMOUS(APE)(" + tag + ")]", "[" + Base64EncodeNoPad(shown) + "]"},
          {"[||IFANONYMOUS(" + tag + "||IFANONYMOUS(" + tag + "))]", "[" + shown + shown + "]"},
          {"||IFMEMBER(*;x " + tag, ""},  // unterminated at the page's end: nothing left over
      };
      for (const auto& c : cases) {
        EXPECT_EQ(Run(c.page), c.expected) << c.page << " with " << ::testing::PrintToString(value);
      }
    }
    *f.target = saved;
  }
  EXPECT_TRUE(log_.empty());
}

TEST_F(ReplaceDocument, ClientValuesShowWholeToMembers) {
  ASSERT_TRUE(httpdata().addmember("anna", "pw", "/home/anna"));
  ctx_.user = "anna";
  ctx_.password = "pw";
  request_.UserAgent = ")";
  EXPECT_EQ(Run("[||IFMEMBER(*;Your browser: ||AGENT. Members-only: XYZZY)]"),
            "[Your browser: ). Members-only: XYZZY]");
  request_.UserAgent = "a<b>c;d";
  EXPECT_EQ(Run("||IFMEMBER(anna;||AGENT;||AGENT)"), "a&lt;b&gt;c;d;a&lt;b&gt;c;d");
  EXPECT_EQ(Run("||IFMEMBER(*;x ||AGENT"), "x a&lt;b&gt;c;d");  // unterminated
  request_.RawHeaders.Add("X-Test", ");(");
  EXPECT_EQ(Run("[||IFMEMBER(*;||REQUESTHEAD)]"), "[X-Test: );(\r\n]");
}

TEST_F(ReplaceDocument, ClientValuesReadAsDataAndNeverAsPaths) {
  testing::TempDir dir;
  dir.write("2", "abc");
  dir.write("sub2/x.txt", std::string(100, 'x'));
  request_.UnparsedParams = "2";
  request_.UserAgent = Base64EncodeNoPad("||LOADCONTENT(" + dir.file("2") + ")");
  ctx_.display_name = "/a;b.htm";
  // Tags that run before the client values in a pass meet them when the author's
  // text forms the tag later, as "||UNES" + "CAPE" here.
  struct Case {
    std::string page;
    std::string expected;
  } cases[] = {
      // Numbers, masks and dates read the value's text.
      {"||SUM(||UNPARSEDPAR;1)", "3"},
      {"||IFDOCUMENT(||DOCUMENT;same;other)", "same"},
      {"||ESC||IFANONYMOUS(APE)(||UNPARSEDPAR)", "Mg"},
      // Text decoded from a client value is the client's text.
      {"[||UNES||IFANONYMOUS(CAPE)(||AGENT)]",
       "[" + ClientText("||LOADCONTENT(" + dir.file("2") + ")") + "]"},
      // A path holding a client value names no file.
      {"[||LOAD||IFANONYMOUS(CONTENT)(" + dir.path() + "||UNPARSEDPAR)]", "[ERR: load content]"},
      {"[||DIRSIZE(" + dir.file("sub") + "||UNPARSEDPAR)]", "[0 Byte(s)]"},
      {"[||DIRSIZE(" + dir.file("sub2") + ")]", "[100 Byte(s)]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.page), c.expected) << c.page;
  // The log quotes the path with the value as the page shows it.
  Run("[||LOAD||IFANONYMOUS(CONTENT)(" + dir.path() + "||UNPARSEDPAR)]");
  EXPECT_EQ(log_, std::vector<std::string>{
                      Prefix() + "> File does not exist (||LOADCONTENT = " + dir.file("2") + ")"});
}

TEST_F(ReplaceDocument, FileNamesInListingsAreClientValues) {
  testing::TempDir dir;
  for (const char* name : {"a).txt", "b;c.txt", "d&e.txt", "f||DATE.txt", "z.txt"}) {
    dir.write(name, "x");
  }
  const std::string listing = "||DIRLIST(" + dir.path() + ";/files/)";
  EXPECT_EQ(Run("[||IFMEMBER(*;" + listing + ")]"), "[]");
  const std::string shown = Run("[||IFANONYMOUS(" + listing + ")]");
  for (const char* name : {">a).txt<", ">b;c.txt<", ">d&amp;e.txt<", ">f&#124;&#124;DATE.txt<",
                           ">z.txt<", "href=\"/files/a%29.txt\"", "5 items"}) {
    EXPECT_NE(shown.find(name), std::string::npos) << name << " in " << shown;
  }
  EXPECT_EQ(shown.back(), ']');
  EXPECT_FALSE(HoldsValueMark(shown));
}

TEST_F(ReplaceDocument, AtMostFourPasses) {
  ctx_.server_text = "x||SERVER";
  EXPECT_EQ(Run("||SERVER"), "xxxx||SERVER");
}

TEST_F(ReplaceDocument, MemberCheckRecordsOnlyWhenTheTagIsThere) {
  ASSERT_TRUE(httpdata().addmember("anna", "pw", "/home/anna"));
  ctx_.user = "anna";
  ctx_.password = "pw";
  ctx_.display_name = "/members.htm";
  EXPECT_EQ(Run("||USER"), "anna");
  EXPECT_EQ(httpdata().members()[0].lasttime, 0);

  EXPECT_EQ(Run("||ISMEMBER"), "TRUE");
  const THttpMemberData member = httpdata().members()[0];
  EXPECT_EQ(member.addr, "10.0.0.7");
  EXPECT_EQ(member.lastdoc, "/members.htm");
  EXPECT_GT(member.lasttime, 0);

  ctx_.password = "PW";
  EXPECT_EQ(Run("||ISMEMBER"), "FALSE");
}

TEST_F(ReplaceDocument, PageSizeIsBounded) {
  // Growth beyond the bound ends the call with the error delivery answers 500 with.
  ctx_.user = std::string(1024 * 1024, 'u');
  std::string page;
  for (int i = 0; i < 20; ++i) page += "||USER ";
  try {
    Run(page);
    FAIL() << "expected the size error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), kPageTooLargeText);
  }
  // Just within the bound is fine.
  ctx_.user = std::string(kMaxReplacedPageBytes - 1, 'u');
  EXPECT_EQ(Run("||USERx").size(), kMaxReplacedPageBytes);

  // Client values count while they are kept apart, also those a false condition drops.
  ctx_.user = std::string(9 * 1024 * 1024, 'u');
  request_.UserAgent = std::string(9 * 1024 * 1024, 'a');
  EXPECT_THROW(Run("||IFMEMBER(*;||USER ||AGENT)"), TagPageTooLarge);
  EXPECT_EQ(Run("||IFMEMBER(*;||USER)"), "");

  // A larger page is processed only when it holds no tag (then it is not touched).
  std::string big(kMaxReplacedPageBytes + 1, 'a');
  EXPECT_EQ(Run(big).size(), big.size());
  big.replace(0, 6, "||USER");
  EXPECT_THROW(Run(big), TagPageTooLarge);
}

}  // namespace
}  // namespace mw
