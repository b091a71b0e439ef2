// Text and transmitted file ranges of an extension library's answer, read in order.
#include "gateways/transmit_body.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace mw {

void TransmitBody::AddText(std::string_view text) {
  if (text.empty()) return;
  // A new part is opened only when the body is empty or ends in a file part, so consecutive texts
  // merge into one text part and a text never joins a file part.
  if (parts_.empty() || parts_.back().file.Valid()) parts_.emplace_back();
  Part& part = parts_.back();
  part.text.append(text);
  part.length += static_cast<int64_t>(text.size());
  size_ += static_cast<int64_t>(text.size());
  text_bytes_ += static_cast<int64_t>(text.size());
}

bool TransmitBody::AddFile(int fd, int64_t offset, int64_t count) {
  if (count <= 0) return true;
  if (file_parts_ >= kMaxFileParts) return false;
  // The duplicate gets the lowest free number from 3 up and is close-on-exec, so it never takes
  // standard input, output or error and does not leak into child programs.
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return false;
  Part part;
  part.file.Reset(copy);
  part.offset = offset;
  part.length = count;
  parts_.push_back(std::move(part));
  ++file_parts_;
  size_ += count;
  return true;
}

void TransmitBody::Seek(int64_t position) { position_ = std::clamp<int64_t>(position, 0, size_); }

bool TransmitBody::SendfileSource(int& fd, int64_t& offset) {
  // Only a single file part from offset 0 makes the body position equal the file offset: position
  // 100 gives offset 100. Any text part, or several parts, means Read is used instead.
  if (parts_.size() != 1 || !parts_[0].file.Valid() || parts_[0].offset != 0) return false;
  fd = parts_[0].file.Get();
  offset = position_;
  return true;
}

int64_t TransmitBody::Read(char* buffer, int64_t count) {
  int64_t done = 0;
  int64_t start = 0;  // body position where the current part begins
  // Each part covers body bytes [start, end); parts ending at or before position_ are skipped.
  // Text 10 bytes then file 50, position 15, count 20: the text is skipped, within is 5, want 20,
  // and pread reads from the part's offset plus 5.
  for (const Part& part : parts_) {
    if (done >= count) break;
    const int64_t end = start + part.length;
    if (position_ < end) {
      const int64_t within = position_ - start;
      const int64_t want = std::min(count - done, end - position_);
      int64_t got = 0;
      if (part.file.Valid()) {
        ssize_t n;
        do {
          n = pread(part.file.Get(), buffer + done, static_cast<size_t>(want),
                    static_cast<off_t>(part.offset + within));
        } while (n < 0 && errno == EINTR);
        // A file that has shrunk ends the body early; the writer stops there.
        if (n <= 0) return done;
        got = n;
      } else {
        std::copy_n(part.text.data() + within, want, buffer + done);
        got = want;
      }
      done += got;
      position_ += got;
      // A short pread ends the call, so the caller sees fewer bytes than asked and position_ stays
      // at the last byte actually copied.
      if (got < want) return done;
    }
    start = end;
  }
  return done;
}

}  // namespace mw
