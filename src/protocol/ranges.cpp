// Range header decisions for streamed files.
#include "protocol/ranges.h"

#include <cmath>
#include <limits>

#include "protocol/request_parser.h"
#include "support/ascii.h"
#include "support/strings.h"

namespace mw {

// For a 1000-byte file, "bytes=900-1200" gives kPartial 900..999, "bytes=-300" gives 700..999,
// "bytes=1000-" gives kUnsatisfiable, and any text that fails to parse returns the untouched
// default, kWhole.
RangeDecision DecideRange(std::string_view range_header, int64_t size) {
  RangeDecision whole;
  std::string_view text = TrimBlanks(range_header);
  const size_t eq = text.find('=');
  // The unit before "=" is compared ignoring blanks and ASCII case, so " Bytes =0-9" is read like
  // "bytes=0-9"; any other unit leaves the header ignored.
  if (eq == std::string_view::npos || !SameAsciiText(TrimBlanks(text.substr(0, eq)), "bytes")) return whole;
  text.remove_prefix(eq + 1);
  // Empty list items (", ,") are allowed; more than one range gets the whole file.
  std::string_view only;
  int ranges = 0;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = TrimBlanks(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;
    if (item.find('-') == std::string_view::npos) return whole;  // not a range: ignored
    only = item;
    ++ranges;
  }
  // "bytes=" and "bytes= , ," hold no item and fall back to kWhole, just as two or more items do.
  if (ranges != 1) return whole;
  const size_t dash = only.find('-');
  const std::string_view a = TrimBlanks(only.substr(0, dash));
  const std::string_view b = TrimBlanks(only.substr(dash + 1));
  RangeDecision d;
  if (a.empty()) {
    int64_t n = 0;
    if (!ParseContentLengthValue(b, n)) return whole;
    // A suffix of zero bytes, or any suffix on an empty file, leaves nothing to send: 416.
    if (n == 0 || size <= 0) {
      d.kind = RangeDecision::Kind::kUnsatisfiable;
      return d;
    }
    d.kind = RangeDecision::Kind::kPartial;
    // A suffix longer than the file starts at byte 0: "-5000" on 1000 bytes gives 0..999.
    d.first = n >= size ? 0 : size - n;
    d.last = size - 1;
    return d;
  }
  int64_t first = 0, last = 0;
  if (!ParseContentLengthValue(a, first)) return whole;
  if (b.empty()) {
    // An open end becomes the largest value, so the clamp below cuts it to size - 1.
    last = std::numeric_limits<int64_t>::max();
  } else if (!ParseContentLengthValue(b, last) || last < first) {
    return whole;  // "5-2" is no valid range: the header is ignored
  }
  // An empty file refuses even "0-", since first 0 is not below size 0.
  if (first >= size) {
    d.kind = RangeDecision::Kind::kUnsatisfiable;
    return d;
  }
  d.kind = RangeDecision::Kind::kPartial;
  d.first = first;
  d.last = last >= size ? size - 1 : last;
  return d;
}

bool IfRangeHolds(std::string_view if_range, std::time_t mtime, bool present) {
  if (!present) return true;
  const std::string_view value = TrimBlanks(if_range);
  // Entity tags: this server sends none, so none can match.
  if (value.empty() || value.front() == '"' || StartsWithAsciiNoCase(value, "W/")) return false;
  // Reached only for a non-empty value that is not an entity tag.
  return HttpDateNames(value, mtime);
}

bool HttpDateNames(std::string_view http_date, std::time_t t) {
  const double parsed = ParseHttpDate(http_date);
  if (parsed == 0 || t <= 0) return false;
  // Days since 1899-12-30 to Unix seconds; the date is GMT as written.
  const double unix_seconds = std::round((parsed - 25569.0) * 86400.0);
  return unix_seconds == static_cast<double>(t);
}

std::string ContentRangeText(const RangeDecision& decision, int64_t size) {
  if (decision.kind == RangeDecision::Kind::kPartial)
    return "bytes " + std::to_string(decision.first) + "-" + std::to_string(decision.last) + "/" +
           std::to_string(size);
  // Any kind other than kPartial gets the refused form.
  return "bytes */" + std::to_string(size);
}

}  // namespace mw
