// Text and conditional tags: Base64 conversion, the adder with the decimal comma,
// membership, document and date-age choices.
#include <gtest/gtest.h>

#include "page_fixture.h"

namespace mw {
namespace {

using testing::PageTest;

class TextTags : public PageTest {};

TEST_F(TextTags, EscapeAndUnescape) {
  struct Case {
    const char* page;
    const char* expected;
  } cases[] = {
      {"||ESCAPE(abc)", "YWJj"},
      {"||ESCAPE(ab)", "YWI"},
      {"||ESCAPE(å)", "w6U"},
      {"||UNESCAPE(YWJj)", "abc"},
      {"||UNESCAPE(YWI=YWJj)", "ab"},
      {"||UNESCAPE(w6U)", "å"},
      {"||UNESCAPE(5Q)", "å"},                 // the single byte E5 of the old code page
      {"||UNESCAPE(fHxEQVRF)", "2024-05-10"},  // decodes to ||DATE, which runs later
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.page), c.expected) << c.page;
}

TEST_F(TextTags, SumUsesTheDecimalComma) {
  struct Case {
    const char* page;
    const char* expected;
  } cases[] = {
      {"||SUM(1,5;2)", "3,5"},
      {"||SUM(1.5;2)", "err"},
      {"||SUM(2;2)", "4"},
      {"||SUM(a;2)", "err"},
      {"||SUM(1;(2;3))", "err"},  // items "1" and "(2"
      {"||SUM(-0,25; 1 )", "0,75"},
      {"||SUM(1e308;1e308)", "err"},
      {"||SUM(1;2) and ||SUM(3;4) and ||SUM(1;2)", "3 and 7 and 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.page), c.expected) << c.page;
  EXPECT_TRUE(log_.empty());
}

TEST_F(TextTags, MembershipChoices) {
  const char* page = "[||IFMEMBER(*;Welcome)|||IFANONYMOUS(Please log in)]";
  EXPECT_EQ(Run(page), "[|Please log in]");

  ASSERT_TRUE(httpdata().addmember("anna", "pw", "/"));
  ctx_.user = "anna";
  ctx_.password = "pw";
  struct Case {
    const char* page;
    const char* expected;
  } cases[] = {
      {"[||IFMEMBER(*;Welcome)|||IFANONYMOUS(Please log in)]", "[Welcome|]"},
      {"[||IFMEMBER(anna;Hi; anna)]", "[Hi; anna]"},
      {"[||IFMEMBER(Anna;Hi)]", "[]"},
      {"[||IFMEMBER(;Hi)]", "[Hi]"},
      {"[||IFMEMBER(anna)]", "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.page), c.expected) << c.page;
  EXPECT_EQ(httpdata().members()[0].lastdoc, "/index.htm");  // the check recorded the page
}

TEST_F(TextTags, DocumentChoice) {
  ctx_.display_name = "/Docs/INDEX.HTM";
  EXPECT_EQ(Run("||IFDOCUMENT(*index.htm;Home;Other)"), "Home");
  ctx_.display_name = "/docs/other.htm";
  EXPECT_EQ(Run("||IFDOCUMENT(*index.htm;Home;Other)"), "Other");
  EXPECT_EQ(Run("[||IFDOCUMENT(*index.htm;Home)]"), "[]");
}

TEST_F(TextTags, DateAgeChoicesCountFromTheCurrentMoment) {
  // The clock stands at 2024-05-10 12:00:00.
  struct Case {
    const char* page;
    const char* expected;
  } cases[] = {
      {"||IFWEEK(2024-05-03 12:00:00;new;old)", "new"},  // exactly seven days
      {"||IFWEEK(2024-05-03 11:59:59;new;old)", "old"},  // one second older
      {"||IFTODAY(2024-05-09 12:00:00;new;old)", "new"},
      {"||IFTODAY(2024-05-09 11:59:59;new;old)", "old"},
      {"||IFTODAY(2024-05-09;new;old)", "old"},  // midnight: more than a day ago
      {"||IFTWODAYS(2024-05-08 12:00;new;old)", "new"},
      {"||IFTWODAYS(2024-05-08 11:59;new;old)", "old"},
      {"||IFTODAY(2030-01-01;new;old)", "new"},  // future dates count as new
      {"||IFTODAY(yesterday;new;old)", "old"},   // unreadable: the oldest date
      {"[||IFTODAY(2024-05-10;new)]", "[new]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.page), c.expected) << c.page;

  // A then text written across lines keeps its first line; the rest is the else text.
  EXPECT_EQ(Run("||IFTODAY(2024-05-10 11:00;first\r\nsecond;other)"), "first");
  EXPECT_EQ(Run("||IFTODAY(2024-05-01;first\r\nsecond;other)"), "\nsecond");
}

}  // namespace
}  // namespace mw
