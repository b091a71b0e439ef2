// The mark of an uploaded file: an extended attribute that tells the server a visitor
// chose the file's content, so it is only ever sent as it is. The attribute travels
// with the file when it is renamed or moved within a file system.
#pragma once

#include <string>

namespace mw {

inline constexpr const char* kUploadMarkName = "user.marrowick.upload";

// Marks the open file `fd` as uploaded. False when the file system refuses extended
// attributes (errno tells why).
bool MarkUploadedFile(int fd);
// Whether the file at `path` (a link is followed) carries the mark.
bool IsMarkedUpload(const std::string& path);
// Whether the open file `fd` carries the mark.
bool IsMarkedUpload(int fd);

}  // namespace mw
