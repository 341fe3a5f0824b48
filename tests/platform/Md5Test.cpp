/*
 * Checks the one-shot md5, the incremental Md5Hasher, md5EachPiece's per-piece digests, and
 * toHex/fromHex, with each result compared to the one-shot digest or known text.
 */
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
  // The byte pattern wraps, so the data is not uniform and misplaced pieces change the digest.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  Md5Hasher hasher;
  for (size_t at = 0; at < data.size(); at += 4096) {
    // 48 full pieces of 4096, then substr clamps the last to the 3392 bytes left.
    hasher.update(std::string_view(data).substr(at, 4096));
  }
  // An empty update must not change the state.
  hasher.update(std::string_view());
  EXPECT_EQ(hasher.finish(), md5(data));
  // A finished hasher starts over.
  hasher.update(std::string_view("abc"));
  EXPECT_EQ(toHex(hasher.finish()), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5Test, EachPieceHasTheDigestOfItsOwn) {
  std::vector<uint8_t> data(17 * 65536);
  uint32_t x = 12345;
  for (auto& byte : data) {
    // A fixed linear congruential sequence gives the same pseudo-random bytes on every run.
    x = x * 1103515245 + 12345;
    byte = static_cast<uint8_t>(x >> 16);
  }
  // (bytes, piece size): nothing; pieces hashed side by side in groups, alone, or both, with or
  // without a short last piece; a piece size that cannot be hashed side by side.
  const std::pair<size_t, size_t> cases[] = {
      {0, 64},          {1, 64},         {64, 64},         {8 * 64, 64},
      {17 * 64 + 3, 64}, {8 * 65536, 65536}, {17 * 65536 - 1, 65536}, {9 * 100 + 1, 100},
  };
  for (const auto& [size, pieceSize] : cases) {
    const std::span<const uint8_t> bytes(data.data(), size);
    std::vector<std::vector<uint8_t>> expected;
    // The expected list hashes each piece alone, with a shorter last piece when size is not a
    // multiple.
    for (size_t at = 0; at < size; at += pieceSize) {
      expected.push_back(md5(bytes.subspan(at, std::min(pieceSize, size - at))));
    }
    EXPECT_EQ(md5EachPiece(bytes, pieceSize), expected) << size << " bytes in " << pieceSize;
  }
  // A zero piece size has no pieces to cut, so it throws instead.
  EXPECT_THROW(md5EachPiece(data, 0), std::invalid_argument);
}

TEST(HexTest, RoundTripAndRejection) {
  const std::vector<uint8_t> bytes = {0x00, 0x0A, 0xFF, 0x7f};
  EXPECT_EQ(toHex(bytes), "000aff7f");
  EXPECT_EQ(fromHex("000AfF7f"), bytes);
  EXPECT_TRUE(fromHex("").empty());
  // Odd length, non-hex characters and a 0x prefix are rejected; mixed case above is accepted.
  EXPECT_THROW(fromHex("abc"), HexDecodeError);
  EXPECT_THROW(fromHex("zz"), HexDecodeError);
  EXPECT_THROW(fromHex("0x"), HexDecodeError);
}

}  // namespace
}  // namespace mivel
