// The event log queue: a bounded ring of the newest ordinary lines, the kept lines
// beside it, and the count of the lines the ring had to drop.
#include "log/logqueue.h"

#include "support/strings.h"

namespace mw {

void Tftploglist::addlogline(std::string_view text, LogPriority priority) {
  Entry added;
  Tftplogdata& entry = added.line;
  entry.time = Now();
  // Control characters other than tab would let a text forge extra lines in the log
  // file or play tricks on a terminal: they are shown as blanks.
  entry.text = BlankControlCharacters(text, true);
  std::lock_guard<std::mutex> g(lock_);
  added.seq = next_seq_++;
  if (priority == LogPriority::kKeep) {
    if (kept_.size() >= kMaxKept) {
      DropLocked(kept_.front());
      kept_.pop_front();
    }
    kept_.push_back(std::move(added));
    return;
  }
  if (data_.size() < static_cast<size_t>(kMaxCount)) data_.resize(kMaxCount);
  if (count_ < kMaxCount) {
    data_[(head_ + count_) % kMaxCount] = std::move(added);
    ++count_;
  } else {
    // Full: the oldest line makes room, and is counted.
    DropLocked(data_[head_]);
    data_[head_] = std::move(added);
    head_ = (head_ + 1) % kMaxCount;
  }
}

void Tftploglist::DropLocked(const Entry& gone) {
  if (dropped_ == 0 || gone.seq > dropped_seq_) {
    dropped_seq_ = gone.seq;
    dropped_time_ = gone.line.time;
  }
  ++dropped_;
}

bool Tftploglist::takelogline(TDateTime& time, std::string& text) {
  std::lock_guard<std::mutex> g(lock_);
  // The older of the two queues' first lines.
  Entry* next = count_ > 0 ? &data_[head_] : nullptr;
  const bool from_kept = !kept_.empty() && (next == nullptr || kept_.front().seq < next->seq);
  if (from_kept) next = &kept_.front();
  // Dropped lines were older than every line still queued after them: the notice
  // takes their place.
  if (dropped_ > 0 && (next == nullptr || next->seq > dropped_seq_)) {
    time = dropped_time_;
    text = DroppedLinesText(dropped_);
    dropped_ = 0;
    return true;
  }
  if (next == nullptr) return false;
  time = next->line.time;
  text = std::move(next->line.text);
  if (from_kept) {
    kept_.pop_front();
  } else {
    head_ = (head_ + 1) % kMaxCount;
    --count_;
  }
  return true;
}

void Tftploglist::clearloglines() {
  std::lock_guard<std::mutex> g(lock_);
  count_ = 0;
  head_ = 0;
  kept_.clear();
  dropped_ = 0;
}

int Tftploglist::count() const {
  std::lock_guard<std::mutex> g(lock_);
  return count_ + static_cast<int>(kept_.size());
}

std::string DroppedLinesText(uint64_t n) {
  return "- " + std::to_string(n) + " log lines were dropped";
}

Tftploglist& logqueue() {
  static Tftploglist queue;
  return queue;
}

void addlogline(std::string_view text, LogPriority priority) {
  logqueue().addlogline(text, priority);
}

std::string RequestLogPrefix(std::string_view scheme, std::string_view host,
                             std::string_view peer, std::string_view user) {
  std::string s;
  s.reserve(scheme.size() + host.size() + peer.size() + user.size() + 8);
  s.append(scheme).append("://").append(host).append("> ").append(peer).append(", ").append(user);
  return s;
}

}  // namespace mw
