// Tests of the text, list, number, Base64, wildcard and text-decoding routines.
#include "support/strings.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "support/datetime.h"

namespace mw {
namespace {

// PosFrom answers with a 1-based position and 0 for not found. Start counts from 1, and 0 or 1
// both search the whole text, so start 3 in "abcb" skips the b at 2 and finds the one at 4.
TEST(PosFromTest, Table) {
  struct Case {
    const char* what;
    std::string_view sub, text;
    bool ignore_case;
    size_t start, expected;
  };
  const Case cases[] = {
      {"from 3 finds the later b", "b", "abcb", false, 3, 4},
      {"from 5 is beyond the end", "b", "abcb", false, 5, 0},
      {"start 0 searches all", "b", "abcb", false, 0, 2},
      {"start 1 searches all", "b", "abcb", false, 1, 2},
      {"case matters by default", "B", "abcb", false, 1, 0},
      {"ignore case ASCII", "B", "abcb", true, 1, 2},
      {"ignore case Nordic", "Ä", "xä", true, 1, 2},
      {"empty substring", "", "abc", false, 1, 0},
      {"not found", "zz", "abc", false, 1, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PosFrom(c.sub, c.text, c.ignore_case, c.start), c.expected) << c.what;
  }
}

// ReplaceAllText changes the text in place. The "aa" row shows that each inserted replacement is
// stepped over, so replacing "a" by "aa" ends instead of growing forever.
TEST(ReplaceAllTextTest, Table) {
  struct Case {
    const char* what;
    std::string text;
    std::string_view old_text, new_text;
    bool ignore_case;
    std::string expected;
  };
  const Case cases[] = {
      {"all occurrences", "a-b-c", "-", "+", false, "a+b+c"},
      {"grow, no rescan of inserted text", "aa", "a", "aa", false, "aaaa"},
      {"case sensitive", "xX", "x", "y", false, "yX"},
      {"ignore case", "xXx", "x", "y", true, "yyy"},
      {"ignore case Nordic keeps other bytes", "ÅÅå", "å", "o", true, "ooo"},
      {"empty old changes nothing", "abc", "", "x", false, "abc"},
      {"old equal to new changes nothing", "abc", "b", "b", false, "abc"},
      {"remove", "a||b", "||", "", false, "ab"},
  };
  // Each case is copied, because ReplaceAllText rewrites its text argument in place and the table
  // itself is const.
  for (auto c : cases) {
    ReplaceAllText(c.text, c.old_text, c.new_text, c.ignore_case);
    EXPECT_EQ(c.text, c.expected) << c.what;
  }
}

// Folding touches ASCII letters and Ä, Ö, Ü and Å with their lower-case forms only; É stays as it
// is in both directions.
TEST(CaseFoldingTest, NordicLettersOnly) {
  EXPECT_EQ(LowerCaseNordic("ÅBC"), "åbc");
  EXPECT_EQ(LowerCaseNordic("É"), "É");
  EXPECT_EQ(LowerCaseNordic("ÄÖÜÅ XYZ"), "äöüå xyz");
  EXPECT_EQ(UpperCaseNordic("äöüå xyz é"), "ÄÖÜÅ XYZ é");
  // Invalid UTF-8 passes through untouched; a lone lead byte at the end too.
  EXPECT_EQ(LowerCaseNordic("A\xC3"), "a\xC3");
  // The literal is split in two because "\xFFA" would be read as one hex escape that swallows the
  // A.
  EXPECT_EQ(LowerCaseNordic("\xFF" "A"), "\xFF" "a");
  // The third argument of SameTextNordic turns case-blind comparison on; with false, Å and å
  // differ.
  EXPECT_TRUE(SameTextNordic("Åbc", "åBC", true));
  EXPECT_FALSE(SameTextNordic("Åbc", "åBC", false));
  EXPECT_FALSE(SameTextNordic("É", "é", true));
}

TEST(CaseFoldingTest, SearchAndComparisonFoldLikeLowerCaseNordic) {
  // Case-blind search and comparison fold byte by byte as they go; over many short
  // texts from letters, Nordic capitals, lone lead and tail bytes they must agree
  // with searching and comparing the folded copies.
  const std::string_view pieces[] = {"A", "a", "b", "\xC3\x84", "\xC3\xA4", "\xC3", "\x84", "\xA4", "\xC3\x89"};
  // A small linear congruential generator with a fixed seed makes every run build the same texts,
  // so a failure can be reproduced. The high bits are used because the low bits of such a
  // generator repeat quickly.
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 16) % n;
  };
  auto make = [&](uint32_t most) {
    std::string text;
    // The piece count is drawn from 0 to most, so empty texts and empty substrings come up often.
    for (uint32_t i = next(most + 1); i > 0; --i) text += pieces[next(std::size(pieces))];
    return text;
  };
  for (int round = 0; round < 20000; ++round) {
    const std::string text = make(6);
    const std::string sub = make(3);
    const size_t start = next(4);
    // PosFrom's start is 1-based with 0 treated like 1, while find wants a 0-based index: start 0
    // or 1 gives 0, and start 3 gives 2.
    const size_t from = start < 2 ? 0 : start - 1;
    size_t expected = 0;
    // An empty substring or a start past the last byte must give 0, as in the PosFrom table.
    if (!sub.empty() && from < text.size()) {
      // Folding maps each two-byte Nordic letter to another two-byte letter and ASCII letters one
      // for one. Byte offsets in the folded copy therefore equal those in the original, and the
      // 0-based hit plus one is the expected 1-based answer.
      const size_t at = LowerCaseNordic(text).find(LowerCaseNordic(sub), from);
      expected = at == std::string::npos ? 0 : at + 1;
    }
    ASSERT_EQ(PosFrom(sub, text, true, start), expected) << text << " / " << sub;
    // Half the time the other text is the upper-cased copy, so equal results come up about as
    // often as unequal ones.
    const std::string other = next(2) ? make(6) : UpperCaseNordic(text);
    ASSERT_EQ(SameTextNordic(text, other, true), LowerCaseNordic(text) == LowerCaseNordic(other))
        << text << " / " << other;
  }
}

// Utf8Prefix counts UTF-8 characters, not bytes. A shorter text comes back whole, and 0 characters
// give an empty result.
TEST(Utf8PrefixTest, CountsCharactersNotBytes) {
  struct Row {
    std::string_view text;
    size_t chars;
    std::string_view prefix;
  } rows[] = {
      {"abcdef", 3, "abc"},
      {"ab", 3, "ab"},
      {"", 2, ""},
      {"\xC3\xA5\xC3\xA4\xC3\xB6", 2, "\xC3\xA5\xC3\xA4"},  // two letters, four bytes
      {"a\xE2\x82\xAC" "b", 2, "a\xE2\x82\xAC"},
      {"abc", 0, ""},
  };
  for (const Row& r : rows) EXPECT_EQ(Utf8Prefix(r.text, r.chars), r.prefix) << r.text;
}

// Positions are 1-based: in "||F(a.txt)" the inner text starts at 5, and start 3 in "(a) (b)"
// begins past the first opening, so the second pair is found. Inner pairs are counted, so only the
// matching closing bracket ends the text. Without a closing bracket the inner text loses its last
// character, a whole character and not a byte.
TEST(FindBracketedTextTest, Table) {
  struct Case {
    const char* what;
    std::string_view text;
    size_t start;
    std::string inner;
    size_t inner_start, length;
  };
  const Case cases[] = {
      {"simple", "||F(a.txt)", 1, "a.txt", 5, 5},
      {"nested pairs kept", "||F(a(1).txt) x", 1, "a(1).txt", 5, 8},
      {"empty inner", "||F()", 1, "", 5, 0},
      {"unterminated stops one short of end", "||F(a.txt", 1, "a.tx", 5, 4},
      {"unterminated drops a whole last character", "(aé", 1, "a", 2, 1},
      {"no opening", "abc", 1, "", 0, 0},
      {"opening at the very end", "abc(", 1, "", 0, 0},
      {"start skips the first", "(a) (b)", 3, "b", 6, 1},
  };
  for (const auto& c : cases) {
    // The last two arguments are the opening and closing strings. An opening with nothing after it
    // gives the same empty result as no opening at all.
    BracketedText r = FindBracketedText(c.text, c.start, "(", ")");
    EXPECT_EQ(r.inner, c.inner) << c.what;
    EXPECT_EQ(r.start, c.inner_start) << c.what;
    EXPECT_EQ(r.length, c.length) << c.what;
  }
}

// SplitText treats the separator as ending each item, so text after the last one is dropped:
// "a;b;c" gives only a and b. JoinText puts the separator after every item, the last one too, so
// joining then splitting gives back the same list, empty items included.
TEST(SeparatedListTest, SplitAndJoin) {
  EXPECT_EQ(SplitText("a;b;c"), (StringList{"a", "b"}));
  EXPECT_EQ(SplitText("a;;"), (StringList{"a", ""}));
  EXPECT_EQ(SplitText(""), StringList{});
  EXPECT_EQ(SplitText("a|b|", '|'), (StringList{"a", "b"}));
  StringList list{"stale"};
  // The overload that fills a list replaces whatever the list held before.
  SplitText(".php;", list);
  EXPECT_EQ(list, StringList{".php"});
  EXPECT_EQ(JoinText({"a", "", "b"}), "a;;b;");
  EXPECT_EQ(JoinText({}), "");
}

// A "/" is added only when the text is not empty and does not already end with one.
TEST(AddTrailingBackslashTest, UsesTheFolderSeparator) {
  EXPECT_EQ(AddTrailingBackslash("/srv/www"), "/srv/www/");
  EXPECT_EQ(AddTrailingBackslash("/srv/www/"), "/srv/www/");
  EXPECT_EQ(AddTrailingBackslash(""), "");
}

TEST(ShortenOneLineTest, Table) {
  const std::string long_line(200, 'x');
  // With a maximum of 128, the cut line keeps 126 characters and ends in "..", so the result is
  // exactly the maximum long.
  EXPECT_EQ(ShortenOneLine(long_line, 128, " ", " "), std::string(126, 'x') + "..");
  // CR and LF are each replaced by the given strings. A maximum of 0 is below 4 and so shortens
  // nothing.
  EXPECT_EQ(ShortenOneLine("a\r\nb", 0, "<CR>", "<LF>"), "a<CR><LF>b");
  EXPECT_EQ(ShortenOneLine("abcdef", 3, "", ""), "abcdef");  // maximum below 4: no cut
  EXPECT_EQ(ShortenOneLine("abcd", 4, "", ""), "abcd");
  // One character over the maximum of 4 keeps the maximum minus 2 characters, "ab", and then adds
  // "..".
  EXPECT_EQ(ShortenOneLine("abcde", 4, "", ""), "ab..");
  // Characters, not bytes: a two-byte letter is never cut in half.
  EXPECT_EQ(ShortenOneLine("ääääää", 5, "", ""), "äää..");
}

// Each control byte becomes one blank, so CR LF turns into two blanks, and an escape sequence
// keeps its printable tail "[2J". DEL counts as a control too, and a tab stays only when keep_tab
// is true.
TEST(BlankControlCharactersTest, Table) {
  struct Case {
    std::string_view text;
    bool keep_tab;
    std::string_view shown;
  };
  using namespace std::literals;
  // The sv suffix keeps the embedded NUL inside the view; a plain literal would end the text at
  // it.
  const Case cases[] = {
      {"plain \xc3\xa5 text", false, "plain \xc3\xa5 text"},
      {"a\r\nb", false, "a  b"},
      {"\x1b[2J\x07", false, " [2J "},
      {"a\tb", false, "a b"},
      {"a\tb", true, "a\tb"},
      {"del\x7f", true, "del "},
      {"nul\0end"sv, true, "nul end"},
      // C1 controls in their UTF-8 form are one blank; other two-byte letters stay.
      {"\xc2\x9b" "31m \xc2\x85 \xc2\xa0", false, " 31m   \xc2\xa0"},
      // A lone lead byte at the end is kept as it is.
      {"end\xc2", false, "end\xc2"},
  };
  for (const Case& c : cases) EXPECT_EQ(BlankControlCharacters(c.text, c.keep_tab), c.shown) << c.text;
}

// IntToStrPadded pads with zeros to the given count of digits and puts the minus sign before the
// padding. Wider numbers and 64-bit values are written whole.
TEST(NumberFormatTest, IntToStrPadded) {
  EXPECT_EQ(IntToStrPadded(3, 7), "007");
  EXPECT_EQ(IntToStrPadded(3, -7), "-007");
  EXPECT_EQ(IntToStrPadded(2, 12345), "12345");
  EXPECT_EQ(IntToStrPadded(0, 0), "0");
  EXPECT_EQ(IntToStrPadded(1, 9000000000LL), "9000000000");
}

// Sizes below 1024 are plain bytes. From 1024 on, the value is shown in KB, MB or GB with two
// decimals and a comma: 1536 / 1024 gives 1,50 KB. 1048575 is still shown as 1024,00 KB because it
// lies under one MB. Negative sizes stay in bytes however large.
TEST(NumberFormatTest, FormatByteSize) {
  struct Case {
    int64_t bytes;
    const char* expected;
  };
  const Case cases[] = {{0, "0 Byte(s)"},          {1023, "1023 Byte(s)"},
                        {1024, "1,00 KB"},          {1536, "1,50 KB"},
                        {1048575, "1024,00 KB"},    {1048576, "1,00 MB"},
                        {1073741824, "1,00 GB"},    {5LL * 1073741824 / 2, "2,50 GB"},
                        {-5, "-5 Byte(s)"},         {-2048, "-2048 Byte(s)"}};
  for (const auto& c : cases) {
    EXPECT_EQ(FormatByteSize(c.bytes), c.expected) << c.bytes;
    // AppendByteSize must add the same text after what the string already holds.
    std::string appended = "x";
    AppendByteSize(appended, c.bytes);
    EXPECT_EQ(appended, std::string("x") + c.expected) << c.bytes;
  }
}

TEST(NumberFormatTest, FormatDuration) {
  // The argument is a span in days. Hours do not wrap at 24, so 27 h 3 min 9 s shows as 27:03:09.
  EXPECT_EQ(FormatDuration((27 * 3600 + 3 * 60 + 9) / 86400.0), "27:03:09");
  EXPECT_EQ(FormatDuration(0), "0:00:00");
  // A span made of date-time differences does not lose its last second.
  EXPECT_EQ(FormatDuration(EncodeTime(0, 0, 3) - EncodeTime(0, 0, 0)), "0:00:03");
  // Fractions of a second are cut, not rounded: 1.5 s shows 1 s and 59.9999 s shows 59. Any
  // allowance for floating error in subtracted date-times must therefore stay below a
  // ten-thousandth of a second.
  EXPECT_EQ(FormatDuration(1.5 / 86400), "0:00:01");  // the fraction is cut
  EXPECT_EQ(FormatDuration(0.9996 / 86400), "0:00:00");
  EXPECT_EQ(FormatDuration(59.9999 / 86400), "0:00:59");
  // Near a real date, a day count has fewer bits left for the fraction, so these differences are
  // inexact and must still show whole seconds. A negative span gets a leading minus.
  const TDateTime start = EncodeDateTime(2024, 12, 8, 13, 0, 0);
  EXPECT_EQ(FormatDuration((start + EncodeTime(1, 2, 3)) - start), "1:02:03");
  EXPECT_EQ(FormatDuration(start - (start + EncodeTime(0, 0, 3))), "-0:00:03");
}

// Both write a comma as the decimal separator. FloatToText drops trailing zeros; FormatFixed
// rounds to the given decimals and writes a tiny negative that rounds to zero without a sign.
TEST(NumberFormatTest, FloatToTextAndFormatFixed) {
  EXPECT_EQ(FloatToText(45634.5), "45634,5");
  EXPECT_EQ(FloatToText(0), "0");
  EXPECT_EQ(FloatToText(40909.6458333333), "40909,6458333333");
  EXPECT_EQ(FloatToText(-2.25), "-2,25");
  EXPECT_EQ(FormatFixed(12.5, 1), "12,5");
  EXPECT_EQ(FormatFixed(2.0 / 3, 2), "0,67");
  EXPECT_EQ(FormatFixed(3, 0), "3");
  EXPECT_EQ(FormatFixed(-0.001, 2), "0,00");
}

// TryTextToFloat wants a comma as the decimal point and allows surrounding spaces, a sign and an
// exponent. It rejects a period, infinity, a lone comma and more than one comma.
TEST(NumberParseTest, TryTextToFloat) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  const Case cases[] = {{"45634,5", true, 45634.5}, {" 1,25 ", true, 1.25}, {"-3", true, -3},
                        {"+2,5", true, 2.5},        {"1,5E2", true, 150},   {"1.5", false, 0},
                        {"", false, 0},             {"abc", false, 0},      {"inf", false, 0},
                        {"1,2,3", false, 0},        {",", false, 0}};
  for (const auto& c : cases) {
    // The value is preset to -99 and checked only when parsing succeeds, since nothing is expected
    // of it on failure.
    double v = -99;
    EXPECT_EQ(TryTextToFloat(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    }
  }
  // Round trip of the written form.
  double v = 0;
  // FloatToText must write enough digits for parsing to give the value back, within the few units
  // in the last place that EXPECT_DOUBLE_EQ allows.
  ASSERT_TRUE(TryTextToFloat(FloatToText(40909.6458333333), v));
  EXPECT_DOUBLE_EQ(v, 40909.6458333333);
}

// TryTextToInt64 takes the whole signed 64-bit range with surrounding spaces. One past the
// maximum, trailing letters, an empty text or a lone sign fail.
TEST(NumberParseTest, TryTextToInt64AndSetting) {
  int64_t v64 = 0;
  EXPECT_TRUE(TryTextToInt64(" -42 ", v64));
  EXPECT_EQ(v64, -42);
  EXPECT_TRUE(TryTextToInt64("9223372036854775807", v64));
  EXPECT_EQ(v64, INT64_MAX);
  EXPECT_TRUE(TryTextToInt64("-9223372036854775808", v64));
  EXPECT_EQ(v64, INT64_MIN);
  EXPECT_FALSE(TryTextToInt64("9223372036854775808", v64));
  EXPECT_FALSE(TryTextToInt64("1x", v64));
  EXPECT_FALSE(TryTextToInt64("", v64));
  EXPECT_FALSE(TryTextToInt64("-", v64));

  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  };
  // Settings take decimal, or hexadecimal marked with 0x, 0X or $. Hex up to 32 bits is read as a
  // bit pattern, so $FFFFFFFF gives -1, while decimal beyond INT32_MAX and a ninth hex digit fail.
  const Case cases[] = {{"8080", true, 8080},         {"0x1F90", true, 8080},
                        {"0X1f90", true, 8080},       {"$1F90", true, 8080},
                        {" 12 ", true, 12},           {"-5", true, -5},
                        {"2147483647", true, INT32_MAX}, {"-2147483648", true, INT32_MIN},
                        {"2147483648", false, 0},     {"$FFFFFFFF", true, -1},
                        {"$100000000", false, 0},     {"yes", false, 0},
                        {"", false, 0},               {"0x", false, 0},
                        {"12abc", false, 0},          {"1,5", false, 0}};
  for (const auto& c : cases) {
    int32_t v = -99;
    EXPECT_EQ(TryTextToIntSetting(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

// ParseHttpDate returns 0 when a number field is not a number, the text is too short, or the date
// or time cannot exist. A month name it does not know, including one in other case, gives January
// instead of failing, and the zone name is not looked at.
TEST(ParseHttpDateTest, Table) {
  struct Case {
    const char* what;
    std::string_view text;
    double expected;
  };
  const Case cases[] = {
      {"RFC 1123", "Sun, 06 Nov 1994 08:49:37 GMT", EncodeDateTime(1994, 11, 6, 8, 49, 37)},
      {"Jan is the fallback month", "Sun, 06 Jan 1994 08:49:37 GMT",
       EncodeDateTime(1994, 1, 6, 8, 49, 37)},
      {"unknown month name gives January", "Sun, 06 xyz 1994 08:49:37 GMT",
       EncodeDateTime(1994, 1, 6, 8, 49, 37)},
      {"month names are case sensitive", "Sun, 06 NOV 1994 08:49:37 GMT",
       EncodeDateTime(1994, 1, 6, 8, 49, 37)},
      {"zone ignored", "Sun, 06 Dec 1994 08:49:37 XYZ", EncodeDateTime(1994, 12, 6, 8, 49, 37)},
      {"empty", "", 0},
      {"number field not a number", "Sun, xx Nov 1994 08:49:37 GMT", 0},
      {"short text", "Sun, 06 Nov", 0},
      {"impossible date", "Sun, 31 Feb 1994 08:49:37 GMT", 0},
      {"impossible hour", "Sun, 06 Nov 1994 25:49:37 GMT", 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(ParseHttpDate(c.text), c.expected) << c.what;
}

// Encoding leaves out "=" padding, so 1 byte gives 2 characters and 2 bytes give 3. Decoding stops
// at the first "=" or at any character outside the alphabet, and drops leftover bits that do not
// fill a byte, so one character (six bits) gives nothing.
TEST(Base64Test, EncodeWithoutPaddingAndDecode) {
  struct Case {
    std::string_view bytes, text;
  };
  const Case cases[] = {{"", ""},         {"f", "Zg"},         {"fo", "Zm8"},
                        {"foo", "Zm9v"},  {"foob", "Zm9vYg"},  {"fooba", "Zm9vYmE"},
                        {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64EncodeNoPad(c.bytes), c.text);
    EXPECT_EQ(Base64DecodeText(c.text), c.bytes);
  }
  EXPECT_EQ(Base64DecodeText("Zm9vYg=="), "foob");      // stops at "="
  EXPECT_EQ(Base64DecodeText("Zm9v!YmFy"), "foo");      // stops at a foreign character
  EXPECT_EQ(Base64DecodeText("Z"), "");                  // six bits make no byte
}

// The matcher as first designed: plain recursion, exponential on hostile input.
// Used only to check the fast matcher gives the same answers on small texts.
bool ReferenceMatch(std::string_view a, std::string_view b) {
  // Either text may hold wildcards, so each branch treats a and b alike; bytes are compared, not
  // characters.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // This test comes before the "*" tests, so a "?" facing a "*" takes it as one ordinary
    // character, as the table row "?" against "*" expects.
    if (a[i] == '?' || b[j] == '?') {
      ++i;
      ++j;
    } else if (a[i] == '*') {
      ++i;
      // A final "*" matches whatever is left of b, even nothing.
      if (i == a.size()) return true;
      // Each later start in b is tried for the rest of a; repeating this loop at every star is
      // what makes the time exponential.
      for (size_t k = j; k < b.size(); ++k) {
        if (ReferenceMatch(a.substr(i), b.substr(k))) return true;
      }
      return false;
    } else if (b[j] == '*') {
      ++j;
      if (j == b.size()) return true;
      for (size_t k = i; k < a.size(); ++k) {
        if (ReferenceMatch(a.substr(k), b.substr(j))) return true;
      }
      return false;
    } else if (a[i] != b[j]) {
      return false;
    } else {
      ++i;
      ++j;
    }
  }
  while (j < b.size() && b[j] == '*') ++j;
  while (i < a.size() && a[i] == '*') ++i;
  // Stars at the end of either text have been skipped, so both texts must now be used up: "*"
  // against "" matches, and "*x" does not.
  return i == a.size() && j == b.size();
}

TEST(MatchWildcardsTest, Table) {
  struct Case {
    std::string_view a, b;
    bool expected;
  };
  const Case cases[] = {
      {"*.HTM", "index.htm", true},
      {"a?c", "abc", true},
      {"*x", "", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"*.site.test", "shop.site.test", true},
      {"shop.site.test", "*.site.test", true},  // wildcards on either side
      {"*.site.test", "site.test", false},
      {"*.exe", "setup.EXE", true},
      {"*.exe", "setup.exe.txt", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"??", "ä", false},                         // one character, not one byte
      {"?", "ä", true},
      {"*Ä*", "xäy", true},                        // Nordic folding
      {"*É*", "xéy", false},                       // no folding beyond the Nordic letters
      {"a**", "a", true},
      {"*?", "", false},
      {"?", "*", true},                            // "?" takes a "*" as one character
      {"??", "*", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchWildcards(c.a, c.b, true), c.expected) << c.a << " vs " << c.b;
  }
  EXPECT_FALSE(MatchWildcards("A", "a", false));
  EXPECT_TRUE(MatchWildcards("A", "A", false));
}

// Only a, b, * and ? appear, all single ASCII bytes, so the byte-wise reference and the
// character-wise matcher must agree and case folding plays no part.
TEST(MatchWildcardsTest, AgreesWithTheRecursiveDefinition) {
  std::mt19937 rng(12345);
  const char alphabet[] = {'a', 'b', '*', '?'};
  auto random_text = [&] {
    // Texts are 0 to 6 characters long, short enough for the exponential reference, and the fixed
    // seed makes every run test the same pairs.
    std::string s(rng() % 7, 'a');
    for (char& c : s) c = alphabet[rng() % 4];
    return s;
  };
  for (int n = 0; n < 20000; ++n) {
    const std::string a = random_text();
    const std::string b = random_text();
    ASSERT_EQ(MatchWildcards(a, b, true), ReferenceMatch(a, b)) << a << " vs " << b;
  }
}

TEST(MatchWildcardsTest, HostileHostAnswersAtOnce) {
  // 200 repetitions of "*a" make the plain recursion explore an exponential tree.
  std::string host;
  for (int k = 0; k < 200; ++k) host += "*a";
  // The pattern ends in a literal t, which can never meet the host's final literal a.
  EXPECT_FALSE(MatchWildcards(host, "*.site.test", true));
  EXPECT_TRUE(MatchWildcards(host, "*a", true));
  std::string long_b(1000, 'a');
  // Each "*" can take nothing and each "a" one letter, with the stars absorbing the rest. A final
  // b has no a to match.
  EXPECT_TRUE(MatchWildcards(host, long_b, true));
  EXPECT_FALSE(MatchWildcards(host, long_b + "b", true));
}

// Once a "*" is involved, a text longer than kMaxWildcardChars gives false, which bounds the work.
TEST(MatchWildcardsTest, LengthBound) {
  const std::string at_bound(kMaxWildcardChars, 'x');
  const std::string over_bound(kMaxWildcardChars + 1, 'x');
  EXPECT_TRUE(MatchWildcards("*", at_bound, true));
  EXPECT_FALSE(MatchWildcards("*", over_bound, true));
  // Without "*" the comparison is linear and has no bound.
  EXPECT_TRUE(MatchWildcards(over_bound, over_bound, true));
}

// Bytes 0x80 to 0x9F become Windows-1252 characters such as the euro sign and curly quotes; 0x81,
// which has none, becomes U+0081. IsValidUtf8 rejects overlong forms, surrogates, code points past
// U+10FFFF and cut sequences.
TEST(TextDecodingTest, Cp1252AndUtf8) {
  EXPECT_EQ(Cp1252ToUtf8("caf\xE9 \x80 \x93x\x94"), "café € “x”");
  EXPECT_EQ(Cp1252ToUtf8("\x81"), "\xC2\x81");
  EXPECT_TRUE(IsValidUtf8("café €𝄞"));
  EXPECT_FALSE(IsValidUtf8("caf\xE9"));
  EXPECT_FALSE(IsValidUtf8("\xC0\xAE"));           // overlong
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));       // surrogate
  EXPECT_FALSE(IsValidUtf8("\xF4\x90\x80\x80"));   // beyond U+10FFFF
  EXPECT_FALSE(IsValidUtf8("\xE2\x82"));           // truncated
}

TEST(TextDecodingTest, Utf8CheckAtEveryPositionOfLongAsciiText) {
  // A character, a bad byte or a cut sequence at each offset of a long ASCII text
  // (the plain part is checked by words): the verdict follows the bytes alone.
  const std::string ascii(40, 'a');
  // Offsets run from 0 to 40 inclusive, so each inserted sequence lands at every alignment within
  // the words, and at the very start and end.
  for (size_t at = 0; at <= ascii.size(); ++at) {
    const std::string head = ascii.substr(0, at), tail = ascii.substr(at);
    EXPECT_TRUE(IsValidUtf8(head + "\xC3\xA4" + tail)) << at;
    EXPECT_TRUE(IsValidUtf8(head + "\xF0\x9D\x84\x9E" + tail)) << at;
    EXPECT_FALSE(IsValidUtf8(head + "\xE9" + tail)) << at;
    // The cut sequence is tested only with nothing after it, as the last bytes of the text.
    EXPECT_FALSE(IsValidUtf8(head + "\xE2\x82")) << at;
    EXPECT_FALSE(IsValidUtf8(head + "\x80" + tail)) << at;
    EXPECT_TRUE(IsValidUtf8(head)) << at;
  }
  // The line holding one bad byte is read as Windows-1252: E9 becomes the two bytes of é, and the
  // ASCII around it stays.
  EXPECT_EQ(DecodeTextBytes(ascii + "\xE9" + ascii), ascii + "\xC3\xA9" + ascii);
}

TEST(TextDecodingTest, DecodeTextBytes) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string expected;
  };
  // A byte-order mark chooses UTF-8, UTF-16 LE or UTF-16 BE and is dropped; an unpaired surrogate
  // becomes U+FFFD and an odd last byte is lost. Without a mark, each line is decoded on its own,
  // as UTF-8 when valid and as Windows-1252 otherwise, with its line end kept as it was. Rows
  // holding NUL bytes give their length, since the literal would end at the first NUL.
  const Case cases[] = {
      {"plain UTF-8", "åäö", "åäö"},
      {"UTF-8 mark dropped", "\xEF\xBB\xBF" "abc", "abc"},
      {"UTF-16 LE", std::string("\xFF\xFE" "a\0\xE5\0", 6), "aå"},
      {"UTF-16 BE", std::string("\xFE\xFF\0a\0\xE5", 6), "aå"},
      {"UTF-16 LE surrogate pair", std::string("\xFF\xFE\x34\xD8\x1E\xDD", 6), "𝄞"},
      {"UTF-16 unpaired surrogate", std::string("\xFF\xFE\x34\xD8", 4), "\xEF\xBF\xBD"},
      {"UTF-16 odd final byte dropped", std::string("\xFF\xFE" "a\0b", 5), "a"},
      {"Windows-1252 without mark", "p\xE4iv\xE4", "päivä"},
      // Line by line: a UTF-8 line beside a Windows-1252 one keeps its characters.
      {"mixed lines", "home=/srv/\xC3\x9C" "bung/\r\nnote=caf\xE9\r\nname=\xC3\xA5\n",
       "home=/srv/Übung/\r\nnote=café\r\nname=å\n"},
      {"mixed lines, CR and blank lines", "\xE9\r\r\n\n\xC3\xA9\r\xE9", "é\r\r\n\né\ré"},
      {"mixed lines after a UTF-8 mark", "\xEF\xBB\xBF" "\xC3\xA9\r\n\xE9", "é\r\né"},
      {"cut UTF-8 sequence at a line end", "a\xC3\r\n\xC3\xA9", "aÃ\r\né"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeTextBytes(c.bytes), c.expected) << c.what;
}

// CR LF, a lone CR and a lone LF each end one line. A final line end adds no empty line, and LF
// followed by CR is two ends, giving two empty lines.
TEST(TextDecodingTest, SplitLines) {
  EXPECT_EQ(SplitLines("a\r\nb\rc\nd"), (StringList{"a", "b", "c", "d"}));
  EXPECT_EQ(SplitLines("a\r\n"), StringList{"a"});
  EXPECT_EQ(SplitLines("a\r\n\r\n"), (StringList{"a", ""}));
  EXPECT_EQ(SplitLines("\n\r"), (StringList{"", ""}));
  EXPECT_EQ(SplitLines(""), StringList{});
}

// UrlEncodePath keeps letters, digits, "-", "_", ".", "~" and "/". Every other byte, "%" included,
// is written as a percent sign and two hex digits.
TEST(EscapingTest, HtmlAndUrl) {
  EXPECT_EQ(HtmlEscape("<a href=\"x\">Tom & Jerry's</a>"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  EXPECT_EQ(UrlEncodePath("/a b/ä%.txt"), "/a%20b/%C3%A4%25.txt");
  EXPECT_EQ(UrlEncodePath("A-z_0.9~/"), "A-z_0.9~/");
}

}  // namespace
}  // namespace mw
