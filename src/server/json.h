// JSON as the commands answer with it and the control socket carries it: a maintained
// library's value type (members kept in insertion order), written on one line as valid
// UTF-8 and read with bounded nesting.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace mw {

using Json = nlohmann::ordered_json;

// Compact text on one line. Texts that are not valid UTF-8 (a name from an old data
// file, an argument in another encoding) are read as Windows-1252.
std::string DumpJson(const Json& value);

// Parses one complete JSON text nested at most 32 levels deep; false with `error` set
// otherwise.
bool ParseJson(std::string_view text, Json& out, std::string& error);

}  // namespace mw
