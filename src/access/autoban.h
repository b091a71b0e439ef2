// The autoban miss table: requests for missing files by peer address, counted per
// address and forgotten after a number of minutes.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/datetime.h"

namespace mw {

struct TFileNotFoundRecord {
  std::string addr;
  TDateTime stamp = 0;
};

class TAutoBanRecord {
 public:
  TAutoBanRecord() = default;
  TAutoBanRecord(const TAutoBanRecord&) = delete;
  TAutoBanRecord& operator=(const TAutoBanRecord&) = delete;

  // Appends a record of `address` stamped now (or at `stamp`).
  void recordmiss(std::string_view address);
  void recordmiss(std::string_view address, TDateTime stamp);
  // The number of records whose address equals `address` exactly; O(1).
  int countmisses(std::string_view address) const;
  // 0 removes every record; otherwise the records older than `minutes` go and the
  // younger ones stay in order.
  void purgemisses(int minutes);
  // The same, measuring ages from `now`.
  void purgemisses(int minutes, TDateTime now);
  int missrecordcount() const;

 private:
  void AppendLocked(std::string_view address, TDateTime stamp);
  void DropLocked(const std::string& address);

  mutable std::mutex lock;
  std::deque<TFileNotFoundRecord> FileNotFound;  // oldest first
  // Records per address, so counting one address never walks the whole table.
  std::unordered_map<std::string, int> per_addr_;
  // Stamps were appended in time order (no clock step backwards): purging may then
  // stop at the first record young enough.
  bool in_order_ = true;
};

// The process-wide miss table.
TAutoBanRecord& autoban();

}  // namespace mw
