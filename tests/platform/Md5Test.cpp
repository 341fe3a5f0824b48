#include <gtest/gtest.h>

#include "platform/Hex.h"
#include "platform/Md5.h"

namespace mivel {
namespace {

TEST(Md5Test, KnownDigests) {
  // RFC 1321 test suite.
  const std::pair<const char*, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, digest] : cases) EXPECT_EQ(toHex(md5(std::string_view(text))), digest);
}

TEST(Md5Test, PiecesGiveTheDigestOfTheWhole) {
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  Md5Hasher hasher;
  for (size_t at = 0; at < data.size(); at += 4096) {
    hasher.update(std::string_view(data).substr(at, 4096));
  }
  hasher.update(std::string_view());
  EXPECT_EQ(hasher.finish(), md5(data));
  // A finished hasher starts over.
  hasher.update(std::string_view("abc"));
  EXPECT_EQ(toHex(hasher.finish()), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(HexTest, RoundTripAndRejection) {
  const std::vector<uint8_t> bytes = {0x00, 0x0A, 0xFF, 0x7f};
  EXPECT_EQ(toHex(bytes), "000aff7f");
  EXPECT_EQ(fromHex("000AfF7f"), bytes);
  EXPECT_TRUE(fromHex("").empty());
  EXPECT_THROW(fromHex("abc"), HexDecodeError);
  EXPECT_THROW(fromHex("zz"), HexDecodeError);
  EXPECT_THROW(fromHex("0x"), HexDecodeError);
}

}  // namespace
}  // namespace mivel
