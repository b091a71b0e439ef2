// Tests of Accept-Encoding reading and gzip compression.
#include "protocol/compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace mw {
namespace {

TEST(AcceptsGzip, Table) {
  struct Case {
    const char* header;
    bool accepts;
  };
  const Case cases[] = {
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"deflate, GZIP", true},
      {"x-gzip", true},
      {"gzip;q=0.5", true},
      {"gzip; q=1.000", true},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"gzip;q=0, *", false},  // named and refused: the star does not bring it back
      {"*", true},
      {"*;q=0", false},
      {"deflate", false},
      {"identity", false},
      {"gzipx", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(AcceptsGzip(c.header), c.accepts) << c.header;
}

TEST(GzipCompress, RoundTripsWithAReusedCompressor) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i % 97) + "\n";
  for (int round = 0; round < 3; ++round) {  // the compressor is reused
    std::string packed;
    ASSERT_TRUE(GzipCompress(text, packed));
    ASSERT_GE(packed.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1F);  // the gzip magic
    EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8B);
    std::string plain(text.size(), '\0');
    z_stream z{};
    ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(packed.data());
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(plain.data());
    z.avail_out = static_cast<uInt>(plain.size());
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    inflateEnd(&z);
    EXPECT_EQ(plain, text);
  }
  std::string empty;
  EXPECT_TRUE(GzipCompress("", empty));
}

}  // namespace
}  // namespace mw
