// gzip for generated answers: Accept-Encoding parsing and zlib's deflate with the
// gzip wrapper, a few compressors kept for reuse.
#include "protocol/compression.h"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "support/ascii.h"

namespace mw {
namespace {

// The quality value of one list item's parameters ("q=0.5"); 1 when none is given,
// 0 for a value that does not read as a number.
double Quality(std::string_view params) {
  while (!params.empty()) {
    const size_t semi = params.find(';');
    std::string_view p = TrimBlanks(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q')) continue;
    p.remove_prefix(1);
    p = TrimBlanks(p);
    if (p.empty() || p.front() != '=') continue;
    p = TrimBlanks(p.substr(1));
    // "0", "0.", "0.000" mean refused; anything with a non-zero digit is accepted.
    if (p.empty() || (p[0] != '0' && p[0] != '1')) return 0;
    for (char c : p) {
      if (c >= '1' && c <= '9') return 1;
      if (c != '0' && c != '.') return 0;
    }
    return 0;
  }
  return 1;
}

// The smallest and largest deflate windows (in bits).
constexpr int kMinWindowBits = 9;
constexpr int kMaxWindowBits = 15;

// The window a page of `size` bytes needs: one that holds the whole page finds every
// match a larger one would (deflate keeps 262 bytes of look-ahead). The hash table
// shrinks with it, and it is the table a reset clears: 64 KiB for the largest window,
// 8 KiB for a 4 KiB page.
int WindowBitsFor(size_t size) {
  int bits = kMaxWindowBits;
  while (bits > kMinWindowBits && size + 262 < (size_t{1} << (bits - 1))) --bits;
  return bits;
}

// A zlib compressor, reset between answers: setting up deflate's tables and window
// costs more than compressing a small page.
class Deflater {
 public:
  explicit Deflater(int window_bits) {
    // Window bits + 16: the gzip wrapper. Level 1: a generated page is compressed
    // anew for every answer, and level 1 takes about half the processor time of zlib's
    // default level 6 for pages only a little larger. Memory level 8 (zlib's default)
    // for the largest window, one less for each halving.
    ok_ = deflateInit2(&z_, 1, Z_DEFLATED, window_bits + 16, std::max(1, window_bits - 7),
                       Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool Compress(std::string_view in, std::string& out) {
    if (!ok_ || deflateReset(&z_) != Z_OK) return false;
    // Compressed into a buffer that is not cleared first, then copied (it is small).
    const size_t bound = deflateBound(&z_, static_cast<uLong>(in.size()));
    auto buf = std::make_unique_for_overwrite<char[]>(bound);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = reinterpret_cast<Bytef*>(buf.get());
    z_.avail_out = static_cast<uInt>(bound);
    if (deflate(&z_, Z_FINISH) != Z_STREAM_END) return false;
    out.assign(buf.get(), bound - z_.avail_out);
    return true;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

// Compressors kept for the next answer. Each holds about 270 KiB, so they are not kept
// per thread (there may be thousands of connection threads); a few are kept in common
// and any beyond them are freed after use.
class DeflaterPool {
 public:
  // A compressor with the window of `window_bits`.
  std::unique_ptr<Deflater> Take(int window_bits) {
    {
      std::lock_guard<std::mutex> g(mu_);
      auto& free = free_[window_bits - kMinWindowBits];
      if (!free.empty()) {
        std::unique_ptr<Deflater> d = std::move(free.back());
        free.pop_back();
        return d;
      }
    }
    return std::make_unique<Deflater>(window_bits);
  }
  void Give(int window_bits, std::unique_ptr<Deflater> d) {
    std::lock_guard<std::mutex> g(mu_);
    auto& free = free_[window_bits - kMinWindowBits];
    if (free.size() < kKeptDeflaters) free.push_back(std::move(d));
  }

 private:
  // Per window size: a site's pages are mostly of a few sizes.
  static constexpr size_t kKeptDeflaters = 4;
  std::mutex mu_;
  std::vector<std::unique_ptr<Deflater>> free_[kMaxWindowBits - kMinWindowBits + 1];
};

DeflaterPool& Deflaters() {
  static DeflaterPool pool;
  return pool;
}

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
  bool star = false, gzip_named = false;
  std::string_view rest = accept_encoding;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const size_t semi = item.find(';');
    const std::string_view name = TrimBlanks(item.substr(0, semi));
    const double q = Quality(semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1));
    if (SameAsciiText(name, "gzip") || SameAsciiText(name, "x-gzip")) {
      if (q > 0) return true;
      gzip_named = true;
    } else if (name == "*") {
      star = q > 0;
    }
  }
  return star && !gzip_named;
}

bool GzipCompress(std::string_view in, std::string& out) {
  // Inputs above 4 GiB would overflow zlib's counters; generated pages never get there.
  if (in.size() > 0xFFFFFFFFu / 2) return false;
  const int window_bits = WindowBitsFor(in.size());
  std::unique_ptr<Deflater> deflater = Deflaters().Take(window_bits);
  const bool ok = deflater->Compress(in, out);
  Deflaters().Give(window_bits, std::move(deflater));
  return ok;
}

}  // namespace mw
