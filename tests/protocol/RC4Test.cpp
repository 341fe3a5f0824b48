#include <gtest/gtest.h>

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

}  // namespace
}  // namespace mivel
