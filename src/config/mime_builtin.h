// The built-in MIME list: 379 items naming 371 extensions (eight appear twice with a
// different type; the first wins when the table is reduced).
#pragma once

#include <cstddef>

namespace mw {
extern const char* const kBuiltinMimeItems[];
extern const size_t kBuiltinMimeItemCount;
}  // namespace mw
