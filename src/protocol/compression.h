// Content coding of generated answers: whether a client accepts gzip, and the gzip
// compression itself (zlib).
#pragma once

#include <string>
#include <string_view>

namespace mw {

// Whether an Accept-Encoding value admits "gzip" (or "x-gzip", or "*" when gzip is
// not named): a coding is acceptable unless its quality value is 0. Names and
// parameters compare without regard to case.
bool AcceptsGzip(std::string_view accept_encoding);

// Compresses `in` into a complete gzip member. False (and `out` unchanged) when
// zlib fails.
bool GzipCompress(std::string_view in, std::string& out);

}  // namespace mw
