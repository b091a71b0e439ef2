// Values of the request, session and server information tags: header texts, the
// process's resident memory and the member check.
#include <unistd.h>

#include <cmath>

#include "accounts/httpdata.h"
#include "support/textfile.h"
#include "template/processor.h"

namespace mw {

// Reads the second field of /proc/self/statm (resident pages) and multiplies it by the page size.
// It gives 0 when the file cannot be read, has no blank, the count passes 2^40 pages or sysconf
// fails. Example: "5120 830 ..." with 4096-byte pages gives 830 * 4096 = 3399680.
int64_t ResidentSetBytes() {
  // /proc/self/statm: total program size, then resident pages, ...
  std::string statm;
  if (!ReadFileBytes("/proc/self/statm", statm)) return 0;
  const size_t blank = statm.find(' ');
  if (blank == std::string::npos) return 0;
  int64_t pages = 0;
  for (size_t i = blank + 1; i < statm.size() && statm[i] >= '0' && statm[i] <= '9'; ++i) {
    pages = pages * 10 + (statm[i] - '0');
    // Capping at 2^40 pages keeps both the digit loop and the final product inside int64 for any
    // page size below 8 MiB.
    if (pages > (int64_t{1} << 40)) return 0;
  }
  const long page_size = sysconf(_SC_PAGESIZE);
  return page_size > 0 ? pages * page_size : 0;
}

double RoundHalfEven(double value) {
  if (!std::isfinite(value)) return value;
  const double floor_value = std::floor(value);
  const double fraction = value - floor_value;
  if (fraction < 0.5) return floor_value;
  if (fraction > 0.5) return floor_value + 1.0;
  // Ties go by the parity of the floor: 2.5 gives 2, 3.5 gives 4, and -2.5 (floor -3, odd) gives
  // -2.
  return std::fmod(floor_value, 2.0) == 0.0 ? floor_value : floor_value + 1.0;
}

std::string TagProcessor::RequestHeaderText() const {
  return ctx_.request != nullptr ? ctx_.request->RawHeaders.Text() : std::string();
}

std::string TagProcessor::ResponseHeaderText() const {
  return ctx_.response != nullptr ? ctx_.response->RawHeaders.Text() : std::string();
}

bool TagProcessor::CheckMember() {
  return httpdata().checkmember(ctx_.peer, ctx_.user, ctx_.password, ctx_.display_name);
}

}  // namespace mw
