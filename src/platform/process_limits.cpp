// Process-wide resource limits.
#include "platform/process_limits.h"

#include <sys/resource.h>

namespace mw {

// Returns -1 when the limits cannot be read; otherwise the soft limit now in force, which stays
// unchanged when setrlimit refuses.
long RaiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) lim = want;
  }
  return static_cast<long>(lim.rlim_cur);
}

}  // namespace mw
