// The event log queue: a bounded ring of the newest lines.
#include "log/logqueue.h"

namespace mw {

void Tftploglist::addlogline(std::string_view text) {
  Tftplogdata entry{Now(), std::string()};
  // Control characters other than tab would let a text forge extra lines in the log
  // file or play tricks on a terminal; show them as blanks. That includes the C1
  // controls U+0080 to U+009F (a decoded URL can hold them): some terminals read
  // U+009B as the start of an escape sequence, as they read ESC "[".
  // Most lines hold nothing to replace: they are taken whole.
  size_t first = 0;
  while (first < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[first]);
    if (c < 0x20 || c == 0x7f || c == 0xC2) break;
    ++first;
  }
  entry.text.reserve(text.size());
  entry.text.append(text.substr(0, first));
  for (size_t i = first; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      entry.text += ' ';
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      entry.text += ' ';
      ++i;
    } else {
      entry.text += static_cast<char>(c);
    }
  }
  std::lock_guard<std::mutex> g(lock_);
  if (data_.size() < static_cast<size_t>(kMaxCount)) data_.resize(kMaxCount);
  if (count_ < kMaxCount) {
    data_[(head_ + count_) % kMaxCount] = std::move(entry);
    ++count_;
  } else {
    // Full: the oldest line makes room.
    data_[head_] = std::move(entry);
    head_ = (head_ + 1) % kMaxCount;
  }
}

bool Tftploglist::takelogline(TDateTime& time, std::string& text) {
  std::lock_guard<std::mutex> g(lock_);
  if (count_ <= 0) return false;
  time = data_[head_].time;
  text = std::move(data_[head_].text);
  head_ = (head_ + 1) % kMaxCount;
  --count_;
  return true;
}

void Tftploglist::clearloglines() {
  std::lock_guard<std::mutex> g(lock_);
  count_ = 0;
  head_ = 0;
}

int Tftploglist::count() const {
  std::lock_guard<std::mutex> g(lock_);
  return count_;
}

Tftploglist& logqueue() {
  static Tftploglist queue;
  return queue;
}

void addlogline(std::string_view text) { logqueue().addlogline(text); }

std::string RequestLogPrefix(std::string_view scheme, std::string_view host,
                             std::string_view peer, std::string_view user) {
  std::string s;
  s.reserve(scheme.size() + host.size() + peer.size() + user.size() + 8);
  s.append(scheme).append("://").append(host).append("> ").append(peer).append(", ").append(user);
  return s;
}

}  // namespace mw
