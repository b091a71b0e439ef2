// The upload mark as an extended attribute.
#include "platform/upload_mark.h"

#include <sys/xattr.h>

namespace mw {

bool MarkUploadedFile(int fd) { return ::fsetxattr(fd, kUploadMarkName, "1", 1, 0) == 0; }

bool IsMarkedUpload(const std::string& path) {
  return !path.empty() && ::getxattr(path.c_str(), kUploadMarkName, nullptr, 0) >= 0;
}

bool IsMarkedUpload(int fd) { return fd >= 0 && ::fgetxattr(fd, kUploadMarkName, nullptr, 0) >= 0; }

}  // namespace mw
