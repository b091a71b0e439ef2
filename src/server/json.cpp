// Writing and reading JSON texts.
#include "server/json.h"

#include "support/strings.h"

namespace mw {

namespace {

// A container that opens with 32 containers already around it sets the too-deep flag, so the top
// level and 31 nested levels are accepted and the 33rd is refused.
constexpr int kMaxJsonDepth = 32;

// A copy whose texts (member names included) are all valid UTF-8.
Json WithValidTexts(const Json& value) {
  // A text that is already valid UTF-8 is kept as it is; only other texts are converted.
  auto text = [](const std::string& s) { return IsValidUtf8(s) ? s : Cp1252ToUtf8(s); };
  if (value.is_string()) return text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(WithValidTexts(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[text(key)] = WithValidTexts(item);
    return out;
  }
  // Numbers, booleans and null hold no text and are returned unchanged.
  return value;
}

}  // namespace

std::string DumpJson(const Json& value) {
  try {
    // The writer's default strict handling throws a type error on the first invalid UTF-8 text, so
    // the slower converted copy is built only in that case.
    return value.dump();
  } catch (const Json::type_error&) {
    // Only invalid UTF-8 makes the writer fail.
    return WithValidTexts(value).dump();
  }
}

bool ParseJson(std::string_view text, Json& out, std::string& error) {
  bool too_deep = false;
  // Returning false discards a value without stopping the parse: once the limit is hit every later
  // value is discarded, so the deep tree is never built, but the rest of the text is still read
  // and a syntax error in it is reported first.
  const Json::parser_callback_t bound = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth) {
      too_deep = true;
      return false;
    }
    return !too_deep;
  };
  try {
    out = Json::parse(text.begin(), text.end(), bound);
  } catch (const Json::parse_error& e) {
    error = e.what();
    return false;
  }
  // Reached only after a syntactically valid text, so the depth error never hides a parse error.
  if (too_deep) {
    error = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }
  return true;
}

}  // namespace mw
