// Text, list, number and encoding routines shared by every subsystem. Texts are
// UTF-8; positions are 1-based counted in bytes (0 = not found) unless stated.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mw {

using StringList = std::vector<std::string>;

// First occurrence of `sub` in `text` at or after the 1-based `start` (a start below
// 2 searches the whole text; beyond the end finds nothing). With ignore_case both
// are compared after LowerCaseNordic. Returns the 1-based position or 0.
size_t PosFrom(std::string_view sub, std::string_view text, bool ignore_case, size_t start = 1);

// Replaces every occurrence of `old_text` by `new_text`; nothing happens when
// old_text is empty or equals new_text exactly. With ignore_case, occurrences are
// found after LowerCaseNordic of both.
void ReplaceAllText(std::string& text, std::string_view old_text, std::string_view new_text,
                    bool ignore_case);

// Lower-cases "A".."Z" and maps "Å","Ä","Ö","Ü" to "å","ä","ö","ü"; everything else
// stays. UpperCaseNordic is the reverse.
std::string LowerCaseNordic(std::string_view text);
std::string UpperCaseNordic(std::string_view text);
bool SameTextNordic(std::string_view a, std::string_view b, bool ignore_case);

struct BracketedText {
  std::string inner;
  size_t start = 0;   // 1-based position of the inner text, 0 when none
  size_t length = 0;
};
// The first `open` at or after the 1-based `start` and the balancing `close`; an
// unterminated text ends one character short of the text's end.
BracketedText FindBracketedText(std::string_view text, size_t start, std::string_view open,
                                std::string_view close);

// Every piece followed by the separator, in order; a final piece without a separator
// is dropped. JoinText writes every item followed by the separator.
void SplitText(std::string_view text, StringList& list, char separator = ';');
StringList SplitText(std::string_view text, char separator = ';');
std::string JoinText(const StringList& list, char separator = ';');

// Appends the folder separator ("/") unless the text is empty or already ends in it.
std::string AddTrailingBackslash(std::string_view path);

// Replaces CR and LF by the given texts; when maximum >= 4 and the text is longer,
// cuts it to maximum - 2 characters and appends "..".
std::string ShortenOneLine(std::string_view text, size_t maximum, std::string_view cr_replacement,
                           std::string_view lf_replacement);

// Decimal, zero-padded to at least `digits` digits ("%.*d" form).
std::string IntToStrPadded(int digits, int64_t value);
// "1,50 KB", "1023 Byte(s)", ... with the decimal comma.
std::string FormatByteSize(int64_t bytes);
// The same, appended to `out` (sizes below 1 KiB without a string of their own).
void AppendByteSize(std::string& out, int64_t bytes);
// Hours (unpadded), ":", minutes and seconds two-digit: "27:03:09".
std::string FormatDuration(double days);

// Numbers with the decimal comma. FloatToText is the shortest general form with up to
// 15 significant digits ("%.15g"): 45634,5 and 0. FormatFixed gives exactly
// `decimals` decimals ("0.0" / "0.00" patterns).
std::string FloatToText(double value);
std::string FormatFixed(double value, int decimals);
// Reads a decimal number written with a comma (and no other decimal separator);
// surrounding blanks allowed; an exponent is accepted. False when not a number.
bool TryTextToFloat(std::string_view text, double& out);
// Reads a whole 64-bit decimal number, optional sign, surrounding blanks allowed.
bool TryTextToInt64(std::string_view text, int64_t& out);
// Reads an integer as the settings reader does: decimal, or hexadecimal after "0x",
// "0X" or "$". False when not an integer or out of 32-bit range.
bool TryTextToIntSetting(std::string_view text, int32_t& out);

// RFC 1123 date read at fixed character positions; 0 on any failure. The result is
// the date and time as written (no zone conversion).
double ParseHttpDate(std::string_view text);

// Standard Base64 without "=" padding; the decoder stops at the first character
// outside the alphabet and drops bits that do not complete a byte.
std::string Base64EncodeNoPad(std::string_view bytes);
std::string Base64DecodeText(std::string_view text);

// Wildcard comparison with "*" and "?" allowed on both sides, on code points; with
// ignore_case both are upper-cased by UpperCaseNordic. Runs in polynomial time.
bool MatchWildcards(std::string_view a, std::string_view b, bool ignore_case);
// Work bound of MatchWildcards: when a "*" is involved, a text longer than this many
// characters never matches (host names and file names are far shorter).
inline constexpr size_t kMaxWildcardChars = 1024;

// The first `max_chars` characters (code points) of a UTF-8 text: every byte that is
// not a continuation byte (10xxxxxx) starts a character.
std::string_view Utf8Prefix(std::string_view text, size_t max_chars);

// Appends the UTF-8 form of a code point.
void AppendUtf8(std::string& out, uint32_t cp);
// Converts Windows-1252 bytes to UTF-8.
std::string Cp1252ToUtf8(std::string_view bytes);
bool IsValidUtf8(std::string_view bytes);
// Text of a file's bytes: a UTF-16 (LE/BE) byte-order mark selects that encoding;
// otherwise (with or without a UTF-8 mark) each line that is valid UTF-8 is taken as
// is and every other line as Windows-1252.
std::string DecodeTextBytes(std::string_view bytes);
// Lines of a text; line ends are CR LF, CR or LF; a final line end adds no line.
StringList SplitLines(std::string_view text);
// The text with every control character shown as one blank: C0 controls (tab
// only when `keep_tab` is false), DEL, and the C1 controls U+0080 to U+009F in
// their UTF-8 form (some terminals read U+009B as the start of an escape sequence,
// as they read ESC "["). No line break, escape sequence or backspace survives, so a
// text shown to a person on a terminal or in a line-based file stays one line and
// cannot rewrite the screen.
std::string BlankControlCharacters(std::string_view text, bool keep_tab);
// HTML-escapes &, <, >, " and '.
std::string HtmlEscape(std::string_view text);
// The same, appended to `out`; with `bar_as_reference` "|" is written as "&#124;" too,
// so the text cannot form a tag when a page is processed again.
void AppendHtmlEscaped(std::string& out, std::string_view text, bool bar_as_reference = false);
// Percent-encodes everything but unreserved characters and "/" (for links).
std::string UrlEncodePath(std::string_view text);
// The same, appended to `out`.
void AppendUrlEncodedPath(std::string& out, std::string_view text);

}  // namespace mw
