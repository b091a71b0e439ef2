// TFileStream: a TStream over an open file descriptor. Used for request bodies too
// large for memory (an unlinked temporary file) and for sending files, where it
// offers its descriptor to the response writer for sendfile().
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/http_objects.h"
#include "support/scoped_fd.h"

namespace mw {

class TFileStream : public TStream {
 public:
  explicit TFileStream(ScopedFd fd);
  // Opens an existing file for reading; nullptr when it cannot be opened.
  static std::unique_ptr<TFileStream> OpenRead(const std::string& path);
  // Creates an anonymous read-write file in TemporaryFolder() that disappears with
  // its last descriptor; nullptr on failure.
  static std::unique_ptr<TFileStream> CreateTemporary();
  // The folder of temporary files: $TMPDIR, default /tmp.
  static std::string TemporaryFolder();

  int64_t Read(char* buffer, int64_t count) override;
  int64_t Write(const char* buffer, int64_t count) override;
  int64_t Size() const override;
  int64_t Position() const override { return pos_; }
  void Seek(int64_t position) override;
  bool SendfileSource(int& fd, int64_t& offset) override;
  void Consumed(int64_t bytes) override { pos_ += bytes; }
  int Handle() const { return fd_.get(); }

 private:
  ScopedFd fd_;
  int64_t pos_ = 0;
};

}  // namespace mw
