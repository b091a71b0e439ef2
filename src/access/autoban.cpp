// The autoban miss table with its per-address counts.
#include "access/autoban.h"

#include <algorithm>

namespace mw {

namespace {
// Stamps differ by days, so multiplying a difference by this value gives minutes.
constexpr double kMinutesPerDay = 1440.0;
}  // namespace

// The caller must hold `lock`. One stamp older than the previous last record clears `in_order_`,
// and it stays cleared until a purge checks the order again. The per-address count is keyed on the
// stored copy of the address.
void TAutoBanRecord::AppendLocked(std::string_view address, TDateTime stamp) {
  if (!FileNotFound.empty() && stamp < FileNotFound.back().stamp) in_order_ = false;
  FileNotFound.push_back(TFileNotFoundRecord{std::string(address), stamp});
  ++per_addr_[FileNotFound.back().addr];
}

// Decrements the address's count and erases it at zero, so the map holds only addresses that still
// have records. An unknown address is ignored.
void TAutoBanRecord::DropLocked(const std::string& address) {
  auto it = per_addr_.find(address);
  if (it != per_addr_.end() && --it->second <= 0) per_addr_.erase(it);
}

void TAutoBanRecord::recordmiss(std::string_view address) { recordmiss(address, Now()); }

void TAutoBanRecord::recordmiss(std::string_view address, TDateTime stamp) {
  std::lock_guard<std::mutex> g(lock);
  AppendLocked(address, stamp);
}

// Returns 0 for an address with no records.
int TAutoBanRecord::countmisses(std::string_view address) const {
  std::lock_guard<std::mutex> g(lock);
  auto it = per_addr_.find(std::string(address));
  return it == per_addr_.end() ? 0 : it->second;
}

void TAutoBanRecord::purgemisses(int minutes) { purgemisses(minutes, Now()); }

void TAutoBanRecord::purgemisses(int minutes, TDateTime now) {
  std::lock_guard<std::mutex> g(lock);
  if (FileNotFound.empty()) return;
  // Zero minutes drops every record at once and resets the order flag.
  if (minutes == 0) {
    FileNotFound.clear();
    per_addr_.clear();
    in_order_ = true;
    return;
  }
  auto too_old = [&](const TFileNotFoundRecord& r) {
    // The comparison is strict, so a record exactly `minutes` old is kept. Example: with minutes
    // 10, a record 0.01 day old is 14.4 minutes old and is dropped.
    return (now - r.stamp) * kMinutesPerDay > static_cast<double>(minutes);
  };
  if (in_order_) {
    // Oldest first: everything after the first young record is young too.
    while (!FileNotFound.empty() && too_old(FileNotFound.front())) {
      DropLocked(FileNotFound.front().addr);
      FileNotFound.pop_front();
    }
    return;
  }
  // stable_partition keeps the young records in their original order and moves the old ones to the
  // end, where their counts are dropped before erasing.
  auto keep_end = std::stable_partition(FileNotFound.begin(), FileNotFound.end(),
                                        [&](const TFileNotFoundRecord& r) { return !too_old(r); });
  for (auto it = keep_end; it != FileNotFound.end(); ++it) DropLocked(it->addr);
  FileNotFound.erase(keep_end, FileNotFound.end());
  // Checking the order again lets later purges use the oldest-first loop.
  in_order_ = std::is_sorted(
      FileNotFound.begin(), FileNotFound.end(),
      [](const TFileNotFoundRecord& a, const TFileNotFoundRecord& b) { return a.stamp < b.stamp; });
}

int TAutoBanRecord::missrecordcount() const {
  std::lock_guard<std::mutex> g(lock);
  return static_cast<int>(FileNotFound.size());
}

// One instance for the whole process, built on the first call.
TAutoBanRecord& autoban() {
  static TAutoBanRecord instance;
  return instance;
}

}  // namespace mw
