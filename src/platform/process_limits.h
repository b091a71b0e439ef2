// Process-wide resource limits.
#pragma once

namespace mw {

// Raises the soft limit of open descriptors to the hard limit, so that a server holding
// thousands of connections does not run out at the usual default of 1024. Returns the
// limit in force afterwards.
long RaiseDescriptorLimit();

}  // namespace mw
