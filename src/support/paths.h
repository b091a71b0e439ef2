// The folder separator and small path helpers shared by every subsystem.
#pragma once

#include <string>
#include <string_view>

namespace mw {

// Every file-system path in the program uses this separator.
inline constexpr char kPathDelim = '/';
inline constexpr std::string_view kPathDelimText = "/";

}  // namespace mw
