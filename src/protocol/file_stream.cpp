// File-backed streams: temporary body spools and files sent with sendfile().
#include "protocol/file_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace mw {

TFileStream::TFileStream(ScopedFd fd) : fd_(std::move(fd)) {}

// Opened close-on-exec, so the descriptor does not survive an exec; nullptr when open fails.
std::unique_ptr<TFileStream> TFileStream::OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<TFileStream>(ScopedFd(fd));
}

// An unset or empty TMPDIR both fall back to /tmp.
std::string TFileStream::TemporaryFolder() {
  const char* env = ::getenv("TMPDIR");
  return env && *env ? env : "/tmp";
}

std::unique_ptr<TFileStream> TFileStream::CreateTemporary() {
  const std::string dir = TemporaryFolder();
  // O_TMPFILE makes an unnamed file in the folder that vanishes when its last descriptor closes.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // File systems without O_TMPFILE: a named file removed at once.
    std::string name = dir + "/mwbodyXXXXXX";
    // mkostemp rewrites the six X's in place, hence the mutable copy in name.
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return nullptr;
    ::unlink(name.c_str());
  }
  return std::make_unique<TFileStream>(ScopedFd(fd));
}

// One pread at pos_, repeated only on EINTR; end of file, another error, or a count of 0 all
// return 0.
int64_t TFileStream::Read(char* buffer, int64_t count) {
  while (count > 0) {
    ssize_t r = ::pread(fd_.get(), buffer, static_cast<size_t>(count), pos_);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;
    pos_ += r;
    return r;
  }
  return 0;
}

// Repeats pwrite until every byte is written; stops early on an error or zero-byte write and
// returns the count written.
int64_t TFileStream::Write(const char* buffer, int64_t count) {
  int64_t done = 0;
  while (done < count) {
    ssize_t r = ::pwrite(fd_.get(), buffer + done, static_cast<size_t>(count - done), pos_);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += r;
    pos_ += r;
  }
  return done;
}

// Gives 0 when fstat fails.
int64_t TFileStream::Size() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return 0;
  return st.st_size;
}

// Negative positions clamp to 0; a position past the end is kept, and reads there return 0.
void TFileStream::Seek(int64_t position) { pos_ = std::max<int64_t>(0, position); }

// Gives out the descriptor and pos_ without moving it; the sender reports bytes sent through
// Consumed().
bool TFileStream::SendfileSource(int& fd, int64_t& offset) {
  fd = fd_.get();
  offset = pos_;
  return true;
}

}  // namespace mw
