#include <gtest/gtest.h>

// The reference implementation for the comparison below; deprecated, but still shipped.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rc4.h>

#include <random>

#include "protocol/RC4.h"
#include "support/Hex.h"

namespace mivel {
namespace {

using test::hexBytes;
using test::textBytes;

std::vector<uint8_t> crypt(std::vector<uint8_t> key, std::vector<uint8_t> data) {
  RC4 cipher(key);
  cipher.crypt(data);
  return data;
}

TEST(RC4Test, PublishedVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      {"Key", "Plaintext", "BBF316E8D940AF0AD3"},
      {"Wiki", "pedia", "1021BF0420"},
      {"Secret", "Attack at dawn", "45A01F645FC35B383552544B9BF5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(crypt(textBytes(c.key), textBytes(c.plain)), hexBytes(c.cipher));
    // Deciphering is the same operation.
    EXPECT_EQ(crypt(textBytes(c.key), hexBytes(c.cipher)), textBytes(c.plain));
  }
}

TEST(RC4Test, KeyEndsAtItsFirstZeroByte) {
  const std::vector<uint8_t> zeros(16, 0);
  // A leading zero keys with the single byte 0, not with nothing.
  EXPECT_EQ(crypt({0x00, 0x41, 0x42}, zeros), crypt({0x00}, zeros));
  EXPECT_EQ(crypt({0x00}, std::vector<uint8_t>(8, 0)), hexBytes("DE188941A3375D3A"));
  EXPECT_NE(crypt({0x00}, zeros), crypt({}, zeros));
  // No key at all leaves the identity state, whose keystream goes on across calls like any.
  EXPECT_EQ(crypt({}, std::vector<uint8_t>(8, 0)), hexBytes("0205070D0D171F28"));
  RC4 unkeyed;
  std::vector<uint8_t> first(3, 0), second(5, 0);
  unkeyed.crypt(first);
  unkeyed.crypt(second);
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(first, hexBytes("0205070D0D171F28"));
  EXPECT_EQ(crypt({'a', 'b', 0x00, 'c', 'd'}, zeros), crypt({'a', 'b'}, zeros));
  EXPECT_NE(crypt({'a', 'b', 'c', 'd'}, zeros), crypt({'a', 'b'}, zeros));
}

TEST(RC4Test, KeystreamContinuesAcrossCalls) {
  const std::vector<uint8_t> plain = textBytes("ABCDEFGH");
  RC4 split("Key");
  std::vector<uint8_t> first(plain.begin(), plain.begin() + 3);
  std::vector<uint8_t> second(plain.begin() + 3, plain.end());
  split.crypt(first);
  split.crypt(second);
  first.insert(first.end(), second.begin(), second.end());
  EXPECT_EQ(first, crypt(textBytes("Key"), plain));

  // Setting the key again starts the keystream over.
  std::vector<uint8_t> again = plain;
  split.setKey("Key");
  split.crypt(again);
  EXPECT_EQ(again, crypt(textBytes("Key"), plain));
}

TEST(RC4Test, MatchesOpenSslOnRandomKeysAndPieces) {
  std::mt19937 random(20240611);
  auto draw = [&](size_t low, size_t high) {
    return std::uniform_int_distribution<size_t>(low, high)(random);
  };
  for (int round = 0; round < 200; ++round) {
    // Zero bytes would end our key early, which the reference does not do.
    std::vector<uint8_t> key(draw(1, 256));
    for (auto& b : key) b = static_cast<uint8_t>(draw(1, 255));
    std::vector<uint8_t> data(draw(0, 3000));
    for (auto& b : data) b = static_cast<uint8_t>(draw(0, 255));

    RC4_KEY reference;
    RC4_set_key(&reference, static_cast<int>(key.size()), key.data());
    std::vector<uint8_t> expected(data.size());
    ::RC4(&reference, data.size(), data.data(), expected.data());

    // Cut into pieces of every alignment, so that whole words and leftover bytes both carry the
    // keystream on.
    RC4 ours(key);
    std::vector<uint8_t> actual = data;
    for (size_t at = 0; at < actual.size();) {
      size_t n = std::min(actual.size() - at, draw(0, 37));
      ours.crypt(std::span<uint8_t>(actual.data() + at, n));
      at += n;
    }
    ASSERT_EQ(actual, expected) << "round " << round << ", key of " << key.size() << " bytes";
  }
}

}  // namespace
}  // namespace mivel
