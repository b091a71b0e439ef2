// Byte ranges of a stored file: reading a Range header against the file's size, and
// the If-Range condition. Pure: text and numbers in, a decision out.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace mw {

struct RangeDecision {
  enum class Kind {
    kWhole,          // no usable Range header, several ranges, or If-Range not met: 200
    kPartial,        // one satisfiable range: 206 with first..last
    kUnsatisfiable,  // one range wholly beyond the end: 416
  };
  Kind kind = Kind::kWhole;
  int64_t first = 0;  // first byte sent (kPartial)
  int64_t last = -1;  // last byte sent, included (kPartial)
  int64_t Length() const { return last - first + 1; }
};

// Reads a Range header ("bytes=a-b", "bytes=a-", "bytes=-n") for a file of `size`
// bytes. A range whose end lies beyond the file is cut at the end; "a-" runs to the
// end; "-n" is the last n bytes (the whole file when n is at least the size). A
// header that is not a valid "bytes" range set is ignored (kWhole), and so is a set
// of several ranges, which is answered with the whole file. One range that starts
// at or beyond the end, or "-0", cannot be satisfied.
RangeDecision DecideRange(std::string_view range_header, int64_t size);

// Whether an HTTP date (GMT, read as written) names exactly the Unix second `t`;
// false when the text is not such a date or `t` is not above 0.
bool HttpDateNames(std::string_view http_date, std::time_t t);

// The If-Range condition: no header, or an HTTP date naming exactly the file's
// modification time (Unix seconds). An entity tag, another date or an unreadable
// value fail it, and the whole file is sent.
bool IfRangeHolds(std::string_view if_range, std::time_t mtime, bool present);

// "bytes first-last/size" for a partial answer, "bytes */size" for a refused one.
std::string ContentRangeText(const RangeDecision& decision, int64_t size);

}  // namespace mw
