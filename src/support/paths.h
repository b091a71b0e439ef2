// The folder separator and small path helpers shared by every subsystem.
#pragma once

#include <string>
#include <string_view>

namespace mw {

// Every file-system path in the program uses this separator.
inline constexpr char kPathDelim = '/';
inline constexpr std::string_view kPathDelimText = "/";

// The data folder and its files hold clear-text passwords and the key's pass phrase:
// they are created for their owner only.
inline constexpr unsigned kDataFolderMode = 0700;
inline constexpr unsigned kDataFileMode = 0600;

}  // namespace mw
