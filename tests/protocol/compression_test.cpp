// Tests of Accept-Encoding reading and gzip compression.
#include "protocol/compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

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

// Pages of every window size, each compressed more than once and in turns, so that
// every compressor is reused after one of another size.
TEST(GzipCompress, RoundTripsPagesOfEverySizeWithReusedCompressors) {
  std::vector<std::string> texts;
  for (size_t size : {1u, 200u, 600u, 3000u, 4200u, 20000u, 70000u, 300000u}) {
    std::string text;
    uint32_t x = 12345;
    while (text.size() < size) {
      x = x * 1103515245u + 12345u;
      text += "line " + std::to_string((x >> 16) % 997) + (x % 3 == 0 ? " of text\n" : "\n");
    }
    text.resize(size);
    texts.push_back(std::move(text));
  }
  for (int round = 0; round < 3; ++round) {
    for (const std::string& text : texts) {
      std::string packed;
      ASSERT_TRUE(GzipCompress(text, packed));
      ASSERT_GE(packed.size(), 18u);
      EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1F);  // the gzip magic
      EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8B);
      std::string plain(text.size() + 1, '\0');
      z_stream z{};
      ASSERT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
      z.next_in = reinterpret_cast<Bytef*>(packed.data());
      z.avail_in = static_cast<uInt>(packed.size());
      z.next_out = reinterpret_cast<Bytef*>(plain.data());
      z.avail_out = static_cast<uInt>(plain.size());
      EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END) << text.size();
      plain.resize(plain.size() - z.avail_out);
      inflateEnd(&z);
      EXPECT_EQ(plain, text) << text.size();
    }
  }
  std::string empty;
  EXPECT_TRUE(GzipCompress("", empty));
}

}  // namespace
}  // namespace mw
