// The body of an extension library's answer once it has transmitted a file: the text
// it wrote and the file ranges it transmitted, in their order. The body is sent after
// the library returns, so the header announces its true length whatever the library
// writes after a transmitted file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gateways/child_process.h"
#include "protocol/http_objects.h"

namespace mw {

class TransmitBody : public TStream {
 public:
  // Most file ranges one answer may hold (each keeps a descriptor open).
  static constexpr size_t kMaxFileParts = 256;

  // Appends text.
  void AddText(std::string_view text);
  // Appends `count` bytes of the open file `fd` from `offset`; a duplicate of the
  // descriptor is kept, so the library may close its own. False when the descriptor
  // cannot be duplicated or the answer holds kMaxFileParts ranges already.
  bool AddFile(int fd, int64_t offset, int64_t count);
  // Bytes of text appended so far.
  int64_t TextBytes() const { return text_bytes_; }

  int64_t Read(char* buffer, int64_t count) override;
  int64_t Write(const char*, int64_t) override { return 0; }
  int64_t Size() const override { return size_; }
  int64_t Position() const override { return position_; }
  void Seek(int64_t position) override;
  // A body that is one file range from the file's start is sent with sendfile().
  bool SendfileSource(int& fd, int64_t& offset) override;
  void Consumed(int64_t bytes) override { position_ += bytes; }

 private:
  struct Part {
    std::string text;  // a text part, or
    UniqueFd file;     // a file part: `length` bytes from `offset`
    int64_t offset = 0;
    int64_t length = 0;
  };
  std::vector<Part> parts_;
  size_t file_parts_ = 0;
  int64_t size_ = 0;
  int64_t position_ = 0;
  int64_t text_bytes_ = 0;
};

}  // namespace mw
