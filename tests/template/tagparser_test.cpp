// Tables for the tag primitives: finding a use and its argument, cutting items, and
// replacing tag texts; plus the presence record the processor relies on.
#include "template/tagparser.h"

#include <gtest/gtest.h>

#include "template/tagnames.h"

namespace mw {
namespace {

// name goes in as the tag text. ok, argument and tag are what the call should report, and the last
// two are checked only on success.
struct ExtractCase {
  const char* what;
  const char* page;
  const char* name;
  bool ok;
  const char* argument;
  const char* tag;
};

// The call takes the first place where the name is directly followed by "(" and judges that use
// alone. That is why a later valid use rescues a blank before the bracket but not an empty
// argument. Brackets inside the argument are matched, and without a closing bracket the last
// character is dropped, so "a.txt" yields "a.tx".
TEST(ExtractTag, Table) {
  const ExtractCase cases[] = {
      {"plain use", "a ||FILESIZE(x.txt) b", "||FILESIZE", true, "x.txt", "||FILESIZE(x.txt)"},
      {"nested brackets kept", "||FILESIZE(a(1).txt)", "||FILESIZE", true, "a(1).txt",
       "||FILESIZE(a(1).txt)"},
      {"one bracket level", "||SUM(1;(2;3))", "||SUM", true, "1;(2;3)", "||SUM(1;(2;3))"},
      {"unterminated: the last character is dropped", "x ||FILESIZE(a.txt", "||FILESIZE", true,
       "a.tx", "||FILESIZE(a.tx"},
      {"unterminated, two characters", "||F(ab", "||F", true, "a", "||F(a"},
      {"blank before the bracket is no tag", "||FILESIZE (a.txt)", "||FILESIZE", false, "", ""},
      {"blank before, but the exact text occurs later", "||FILESIZE (a.txt) ||FILESIZE(a.txt)",
       "||FILESIZE", true, "a.txt", "||FILESIZE(a.txt)"},
      {"empty argument", "||FILESIZE() ||FILESIZE(a.txt)", "||FILESIZE", false, "", ""},
      {"bracket is the last character", "||FILESIZE(", "||FILESIZE", false, "", ""},
      {"no bracket at all", "||FILESIZE and text", "||FILESIZE", false, "", ""},
      {"name missing", "||FILEDATE(a)", "||FILESIZE", false, "", ""},
      {"name is case-sensitive", "||filesize(a.txt)", "||FILESIZE", false, "", ""},
      {"bracket far after the name", "||DATE is (x)", "||DATE", false, "", ""},
      {"first use only", "||SUM(1;2) ||SUM(3;4)", "||SUM", true, "1;2", "||SUM(1;2)"},
  };
  for (const ExtractCase& c : cases) {
    std::string argument;
    std::string tag = c.name;
    // tag is both input and output: it carries the name in and the whole tag text, name plus
    // bracketed argument, out.
    const bool ok = extracttag(c.page, argument, tag);
    EXPECT_EQ(ok, c.ok) << c.what;
    // Comparing only when both sides succeeded keeps a wrong ok from being reported twice.
    if (c.ok && ok) {
      EXPECT_EQ(argument, c.argument) << c.what;
      EXPECT_EQ(tag, c.tag) << c.what;
    } else if (!ok) {
      // On failure the name must survive unchanged, since callers use it again.
      EXPECT_EQ(tag, c.name) << c.what << ": a failed call leaves the tag name";
    }
  }
}

TEST(SplitItem, Table) {
  struct Case {
    const char* what;
    const char* argument;
    std::vector<std::string> items;  // cut until the argument is empty
  };
  // Semicolons and carriage returns separate items unless at least two bracket levels are open. A
  // line feed stays at the front of the next item, and a trailing separator adds no empty last
  // item.
  const Case cases[] = {
      {"semicolons", "a;b;c", {"a", "b", "c"}},
      {"empty items", ";;x", {"", "", "x"}},
      {"trailing separator", "a;", {"a"}},
      {"one bracket level does not protect", "1;(2;3)", {"1", "(2", "3)"}},
      {"two levels protect", "((a;b));c", {"((a;b))", "c"}},
      {"carriage return separates, line feed stays", "d;one\r\ntwo;x", {"d", "one", "\ntwo", "x"}},
      {"blanks are kept", " a ; b ", {" a ", " b "}},
      {"closing brackets lower the depth", "))a;b", {"))a", "b"}},
  };
  for (const Case& c : cases) {
    std::string argument = c.argument;
    std::vector<std::string> items;
    // The loop ends only because each call removes the item and its separator from the front of
    // argument.
    while (!argument.empty()) {
      std::string item;
      splititem(argument, item);
      items.push_back(item);
    }
    EXPECT_EQ(items, c.items) << c.what;
  }
  std::string empty;
  std::string item = "stale";
  // An empty argument still overwrites item, leaving it empty.
  splititem(empty, item);
  EXPECT_EQ(item, "");
}

// Other-case uses of the name, Nordic letters included, are replaced only when the tag occurs in
// its given case. An argument must match byte for byte. Matches are taken from the left without
// overlap, inserted text is not searched again, and the result reports whether anything was
// replaced.
TEST(ReplaceTag, Table) {
  struct Case {
    const char* what;
    const char* page;
    const char* tag;
    const char* value;
    bool result;
    const char* after;
  };
  const Case cases[] = {
      {"every occurrence", "||USER and ||USER", "||USER", "anna", true, "anna and anna"},
      {"other case replaced along", "||USER ||user ||User", "||USER", "x", true, "x x x"},
      {"lower case alone stays", "only ||user", "||USER", "x", false, "only ||user"},
      {"letters after a plain name", "||DATEX", "||DATE", "2024-05-10", true, "2024-05-10X"},
      {"Nordic letters fold", "||ÅR ||år", "||ÅR", "y", true, "y y"},
      {"value equal to the tag", "||USER", "||USER", "||USER", true, "||USER"},
      {"empty tag", "abc", "", "x", false, "abc"},
      {"inserted text is not searched again", "||A", "||A", "||A||A", true, "||A||A"},
      {"non-overlapping from the left", "||||||", "||||", "x", true, "x||"},
      {"argument compared exactly", "||FILESIZE(Case.txt) ||FILESIZE(case.txt)",
       "||FILESIZE(Case.txt)", "5", true, "5 ||FILESIZE(case.txt)"},
      {"name of an argument tag ignores case", "||FILESIZE(Ä.txt) ||filesize(Ä.txt)",
       "||FILESIZE(Ä.txt)", "5", true, "5 5"},
      {"Nordic letters of an argument are exact", "||SUM(Å;1) ||SUM(å;1)", "||SUM(Å;1)", "x", true,
       "x ||SUM(å;1)"},
      {"unterminated use, argument exact", "||FILESIZE(A.txt ||FILESIZE(a.tx", "||FILESIZE(a.tx",
       "5", true, "||FILESIZE(A.txt 5"},
  };
  for (const Case& c : cases) {
    std::string page = c.page;
    EXPECT_EQ(replacetag(page, c.tag, c.value), c.result) << c.what;
    EXPECT_EQ(page, c.after) << c.what;
  }
}

TEST(ReplaceTag, FoldKeepsLengthAndReportsSites) {
  const std::string text = "ÅÄÖÜ ABC åäöü é É";
  // Only ASCII capitals and Å Ä Ö Ü are lowered, so é and É stay as they are and byte offsets in
  // the folded text still fit the original.
  EXPECT_EQ(FoldNordic(text), "åäöü abc åäöü é É");
  std::string page = "x||A y||a z";
  // Byte offsets of each use, found without regard to case, so ||a at 6 counts too.
  const std::vector<size_t> positions = FindTagUses(page, "||A");
  ASSERT_EQ(positions, (std::vector<size_t>{1, 6}));
  std::vector<size_t> sites;
  ReplaceAtPositions(page, positions, 3, "12345", &sites);
  EXPECT_EQ(page, "x12345 y12345 z");
  // sites are offsets in the new page: each earlier replacement moves later ones by 5 - 3 = 2, so
  // 6 becomes 8.
  EXPECT_EQ(sites, (std::vector<size_t>{1, 8}));
}

// Replaces like the processor does and keeps the presence record up to date.
void ReplaceTracked(std::string& page, TagPresence& presence, std::string_view tag,
                    std::string_view value) {
  // The record's candidate positions must equal a full scan. Replaced then needs the old
  // positions, both lengths and the new sites to update the record around each replacement.
  const std::vector<size_t> positions = presence.FindUses(page, tag);
  ASSERT_EQ(positions, FindTagUses(page, tag)) << page << " / " << tag;
  std::vector<size_t> sites;
  ReplaceAtPositions(page, positions, tag.size(), value, &sites);
  presence.Replaced(page, positions, tag.size(), value.size(), sites);
}

TEST(TagPresence, FindsNamesAndSeesNewOnesAroundReplacements) {
  std::string page = "a ||PASS||USER b ||FILESIZE(x) ||IFWEEK(";
  TagPresence presence;
  // Maybe stays false for ||PASSWORD, because only ||PASS followed by another tag is present.
  presence.ScanAll(page);
  EXPECT_TRUE(presence.Maybe(kTagUser));
  EXPECT_TRUE(presence.Maybe(kTagFileSize));
  EXPECT_TRUE(presence.Maybe(kMarkFile));
  EXPECT_TRUE(presence.Maybe(kTagIfWeek));
  EXPECT_TRUE(presence.Maybe(kMarkIf));
  EXPECT_FALSE(presence.Maybe(kTagPassword));
  EXPECT_FALSE(presence.Maybe(kTagDate));

  // Replacing ||USER by "WORD" joins "||PASS" into "||PASSWORD".
  ReplaceTracked(page, presence, "||USER", "WORD");
  // The joined name spans the edge of the replacement and is still seen without a full rescan.
  EXPECT_TRUE(presence.Maybe(kTagPassword));
  // A value bringing a tag of its own.
  ReplaceTracked(page, presence, "||FILESIZE(x)", "<||DATE>");
  EXPECT_TRUE(presence.Maybe(kTagDate));
  // Confirm forgets names that have gone.
  EXPECT_TRUE(presence.Confirm(page, kTagPassword));
  EXPECT_FALSE(presence.Confirm(page, kTagFileSize));
  EXPECT_FALSE(presence.Maybe(kTagFileSize));
}

TEST(TagPresence, CandidatePositionsFollowEveryKindOfReplacement) {
  // Mixes runs of bars, case variants, Nordic letters and adjacent uses so that replacements
  // create and destroy matches at their edges.
  std::string page = "|||A ||a ||B|| x ||A||A |||| ||Ä ||ä ||AB";
  TagPresence presence;
  presence.ScanAll(page);
  const struct {
    const char* tag;
    const char* value;
  } steps[] = {
      {"||A", "|"},         // leaves new pairs across both ends
      {"||B", ""},          // joins the text around it
      {"||||", "||A||"},    // overlapping bars, longer value
      {"||Ä", "||b"},       // Nordic letters, a value with a tag
      {"||A", "x"},         // many uses at once
      {"||B", "||||||||"},  // a value full of pairs
      {"||||", "-"},
  };
  for (const auto& step : steps) {
    ReplaceTracked(page, presence, step.tag, step.value);
    // Probes include tags never replaced, so positions far from each replacement are checked as
    // well.
    for (const char* probe : {"||A", "||B", "||||", "||Ä", "||AB", "|||"}) {
      EXPECT_EQ(presence.FindUses(page, probe), FindTagUses(page, probe))
          << "after " << step.tag << " -> " << step.value << ": " << page << " / " << probe;
    }
  }
}

}  // namespace
}  // namespace mw
