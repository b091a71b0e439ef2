// Client values kept apart from the page: escaping, placeholders, their resolution
// and the final insertion with its bound and broken marks.
#include "template/clientvalues.h"

#include <gtest/gtest.h>

namespace mw {
namespace {

TEST(ClientText, EscapesMarkupBarsAndPlaceholderMarks) {
  EXPECT_EQ(ClientText("a<b>&\"'|c"), "a&lt;b&gt;&amp;&quot;&#39;&#124;c");
  EXPECT_EQ(ClientText("\xFE" "0\xFF"), "\xEF\xBF\xBD" "0\xEF\xBF\xBD");
  EXPECT_EQ(ClientText(");\r\n("), ");\r\n(");  // harmless once kept apart
  EXPECT_FALSE(HoldsValueMark(ClientText("\xFE\xFF\xFE")));
}

TEST(ClientValues, PlaceholdersHoldNothingATagCouldRead) {
  ClientValues values;
  const std::string first = values.Add("one");
  const std::string second = values.Add("two;)");
  EXPECT_NE(first, second);
  for (const std::string& mark : {first, second}) {
    EXPECT_TRUE(HoldsValueMark(mark));
    EXPECT_EQ(mark.find_first_of("|();\r\n"), std::string::npos);
  }
  EXPECT_EQ(values.Resolved("<" + second + first + ">"), "<two;)one>");
}

TEST(ClientValues, InsertPutsValuesInOnceAndLeavesBrokenMarksOut) {
  ClientValues values;
  const std::string a = values.Add("A");
  const std::string forged = values.Add("\xFE" "0\xFF");  // a shown text is not read again
  struct Case {
    std::string page;
    std::string expected;
  } cases[] = {
      {"x" + a + "y" + a, "xAyA"},
      {forged, "\xFE" "0\xFF"},
      {"cut " + a.substr(0, a.size() - 1) + " here", "cut  here"},  // open mark and digits
      {"close " + a.substr(a.size() - 1), "close "},                 // a close alone
      {"\xFE" "99\xFF" "unknown", "unknown"},
      {"\xFE\xFF" "empty", "empty"},
      {"\xFE" "12345678901234\xFF", "1234"},  // too many digits: broken, the close too
      {"no marks", "no marks"},
  };
  for (const Case& c : cases) {
    std::string page = c.page;
    ASSERT_TRUE(values.Insert(page, 1000));
    EXPECT_EQ(page, c.expected);
  }
}

TEST(ClientValues, InsertKeepsThePageWithinItsBound) {
  ClientValues values;
  const std::string mark = values.Add(std::string(10, 'v'));
  std::string page = "ab" + mark + mark;
  EXPECT_TRUE(values.Insert(page, 22));
  EXPECT_EQ(page.size(), 22u);
  page = "abc" + mark + mark;
  const std::string before = page;
  EXPECT_FALSE(values.Insert(page, 22));
  EXPECT_EQ(page, before);
  ClientValues::Remove(page);
  EXPECT_EQ(page, "abc");
}

TEST(ClientValues, ClearingMarksKeepsAuthorTextFromReadingAsAPlaceholder) {
  std::string page = "x\xFE" "0\xFFy";
  ClearValueMarks(page);
  EXPECT_EQ(page, "x\xEF\xBF\xBD" "0\xEF\xBF\xBDy");
  EXPECT_FALSE(HoldsValueMark(page));
}

}  // namespace
}  // namespace mw
