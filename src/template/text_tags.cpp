// Values of the text and conditional tags: Base64 conversion, the number adder, and
// the choices by membership, document name and date age. The chosen texts keep their
// client values as placeholders; what a tag reads as data sees their shown text.
#include <cmath>

#include "support/strings.h"
#include "template/processor.h"

namespace mw {

std::string TagProcessor::EscapeValue(const std::string& argument) {
  // The encoded text holds only letters, digits, "+" and "/", whatever it encodes.
  return Base64EncodeNoPad(Data(argument));
}

std::string TagProcessor::UnescapeValue(const std::string& argument) {
  // Decoded bytes that are not UTF-8 are taken as single-byte (Windows-1252) text,
  // so the page stays valid UTF-8.
  std::string bytes = Base64DecodeText(Data(argument));
  std::string text = IsValidUtf8(bytes) ? std::move(bytes) : Cp1252ToUtf8(bytes);
  // Text decoded from a client value is the client's text too: it cannot become a tag.
  if (HoldsValueMark(argument)) return KeepApart(ClientText(text));
  return text;
}

std::string TagProcessor::SumValue(const std::string& argument) {
  std::string rest = argument, a, b;
  splititem(rest, a);
  splititem(rest, b);
  double x = 0;
  double y = 0;
  if (!TryTextToFloat(Data(a), x) || !TryTextToFloat(Data(b), y)) return "err";
  const double sum = x + y;
  if (!std::isfinite(sum)) return "err";  // beyond the number range
  return FloatToText(sum);
}

std::string TagProcessor::IfMemberValue(const std::string& argument) {
  std::string text = argument, name;
  splititem(text, name);
  name = Data(name);
  // The check runs for every use: it records this request on the member.
  const bool member = CheckMember();
  if (member && (name == "*" || name.empty() || name == ctx_.user)) return text;
  return std::string();
}

std::string TagProcessor::IfAnonymousValue(const std::string& argument) {
  return CheckMember() ? std::string() : argument;
}

std::string TagProcessor::IfDocumentValue(const std::string& argument) {
  std::string rest = argument, mask, then_text, else_text;
  splititem(rest, mask);
  splititem(rest, then_text);
  splititem(rest, else_text);
  return MatchWildcards(Data(mask), ctx_.display_name, true) ? then_text : else_text;
}

std::string TagProcessor::IfAgeValue(const std::string& argument, double limit_days) {
  std::string rest = argument, date_text, then_text, else_text;
  splititem(rest, date_text);
  splititem(rest, then_text);
  splititem(rest, else_text);
  TDateTime date = 0;
  if (!TryParseDateTimeText(Data(date_text), date)) date = 0;  // unreadable = the oldest date
  return CurrentTime() - limit_days > date ? else_text : then_text;
}

}  // namespace mw
