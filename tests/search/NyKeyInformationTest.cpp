/*
 * Checks NyKeyInformation's wire record: encoding with toBytes, decoding with parse from a byte
 * view, sizes, limits on field lengths, and the messages parse raises on bad input. A record is a
 * 59-byte fixed part plus the name and the BBS trip; kFullRecord holds one complete record and
 * fullKey builds the same values as an object. Parse errors are caught as NyBadCommand and
 * compared by message, so each test pins which part of a record the reader was in when it failed.
 */
#include <gtest/gtest.h>

#include "platform/CodePage.h"
#include "protocol/NyBadCommand.h"
#include "protocol/WireFormatError.h"
#include "search/NyKeyInformation.h"
#include "support/Hex.h"

namespace mivel {
namespace {

using test::hexBytes;

// 10.0.0.1:6881, BBS 192.168.0.2:7743, 200000 bytes, hash 00..0F, name "abc",
// trip "tripABCDEFG" (11 bytes), BBS trip AA BB, timer 300, ref 7, mtime 1600000000.
const char kFullRecord[] =
    "0A000001 E11A C0A80002 3F1E 400D0300 000102030405060708090A0B0C0D0E0F"
    "03 2601 8F7B1E"
    "7472697041424344454647 02 AABB"
    "2C01 0700 0000 00105E5F 01 05";

NyKeyInformation fullKey() {
  NyKeyInformation key;
  key.setKey_address(0x0A000001);
  key.setKey_port(6881);
  key.setBbs_address(0xC0A80002);
  key.setBbs_port(7743);
  key.setSize(200000);
  key.setHash(hexBytes("000102030405060708090A0B0C0D0E0F"));
  key.setName("abc");
  key.setTrip("tripABCDEFG");
  key.setBbs_trip(hexBytes("AABB"));
  key.setTimer(300);
  key.setRef_block(7);
  key.setMtime(1600000000);
  key.setIgnore(1);
  key.setKey_version(5);
  return key;
}

// Decodes one record and expects parse to have advanced the view past every byte.
NyKeyInformation parseWhole(const Bytes& record) {
  NyKeyInformation key;
  ByteView data(record);
  key.parse(data);
  EXPECT_TRUE(data.empty());
  return key;
}

// Returns the NyBadCommand message, whose code must be 0, or "parsed" when parse succeeded.
std::string parseFailure(const Bytes& record) {
  NyKeyInformation key;
  ByteView data(record);
  try {
    key.parse(data);
  } catch (const NyBadCommand& e) {
    EXPECT_EQ(e.code(), 0);
    return e.message();
  }
  return "parsed";
}

// With no name and no BBS trip only the fixed part is written, all zero, and it parses back to an
// equal key.
TEST(NyKeyInformationTest, EmptyKeyIsFiftyNineZeroBytes) {
  NyKeyInformation key;
  const Bytes record = key.toBytes();
  EXPECT_EQ(record, Bytes(59, 0));
  EXPECT_EQ(key.byteLength(), 59u);
  EXPECT_EQ(parseWhole(record), key);
}

// 64 bytes is the 59-byte fixed part plus the 3-byte name and the 2-byte BBS trip.
TEST(NyKeyInformationTest, FullRecordMatchesItsBytes) {
  const NyKeyInformation key = fullKey();
  EXPECT_EQ(key.mbs_length(), 3u);
  EXPECT_EQ(key.toBytes(), hexBytes(kFullRecord));
  EXPECT_EQ(key.byteLength(), 64u);

  const NyKeyInformation back = parseWhole(hexBytes(kFullRecord));
  EXPECT_EQ(back, key);
  EXPECT_EQ(back.keyEndpoint(), InternetAddress(0x0A000001, 6881));
  EXPECT_EQ(back.trip(), "tripABCDEFG");  // the full field, no terminator
}

// Bytes 56 and 57 are read past without effect, and toBytes writes them as in kFullRecord, so the
// key keeps nothing of them.
TEST(NyKeyInformationTest, ReservedFooterBytesAreIgnoredOnInput) {
  Bytes record = hexBytes(kFullRecord);
  record[56] = 0x12;
  record[57] = 0x34;
  const NyKeyInformation key = parseWhole(record);
  EXPECT_EQ(key, fullKey());
  EXPECT_EQ(key.toBytes(), hexBytes(kFullRecord));
}

// With an empty name, bytes 35 to 45 are the 11-byte trip field; "ab" fills two and zeros the
// rest, and parse reads up to the first zero.
TEST(NyKeyInformationTest, ShortTripIsZeroPaddedAndReadUpToItsZero) {
  NyKeyInformation key;
  key.setTrip("ab");
  const Bytes record = key.toBytes();
  EXPECT_EQ(Bytes(record.begin() + 35, record.begin() + 46), hexBytes("6162 000000000000000000"));
  EXPECT_EQ(parseWhole(record).trip(), "ab");
}

// Length and checksum cover the name's CP932 bytes, not its UTF-8 ones: byte 32 holds the length
// and bytes 33 and 34 the low 16 bits of the byte sum, low byte first; the record adds 2 for
// fullKey's BBS trip.
TEST(NyKeyInformationTest, JapaneseNameTravelsInCp932) {
  NyKeyInformation key = fullKey();
  const std::string name = "日本語のファイル名.txt";
  key.setName(name);
  const std::string wire = toMultiByte(name);
  EXPECT_EQ(key.mbs_length(), wire.size());
  const Bytes record = key.toBytes();
  EXPECT_EQ(record.size(), 59 + wire.size() + 2);
  EXPECT_EQ(record[32], wire.size());
  uint32_t sum = 0;
  for (unsigned char c : wire) sum += c;
  EXPECT_EQ(record[33] | (record[34] << 8), static_cast<int>(sum & 0xFFFF));
  EXPECT_EQ(parseWhole(record).name(), name);
}

// parse consumes exactly one record from the view and leaves the rest for the next call.
TEST(NyKeyInformationTest, RecordsBackToBackAreReadOneAtATime) {
  NyKeyInformation second;
  second.setName("second");
  Bytes both = hexBytes(kFullRecord);
  const Bytes tail = second.toBytes();
  both.insert(both.end(), tail.begin(), tail.end());

  ByteView data(both);
  NyKeyInformation key;
  key.parse(data);
  EXPECT_EQ(key, fullKey());
  ASSERT_EQ(data.size(), tail.size());
  key.parse(data);
  EXPECT_EQ(key.name(), "second");
  EXPECT_TRUE(data.empty());
}

// For this record a cut below 35 falls in the header, 35 to 37 in the name, 38 to 49 in the body,
// 50 and 51 in the BBS trip and later in the footer, each region with its own message.
TEST(NyKeyInformationTest, EveryCutYieldsTheMessageOfItsRegion) {
  const Bytes record = hexBytes(kFullRecord);  // name 3 bytes, BBS trip 2 bytes
  for (size_t cut = 0; cut < record.size(); ++cut) {
    SCOPED_TRACE(cut);
    const char* expected = cut < 35   ? "Query: キーヘッダ"
                           : cut < 38 ? "Query: ファイル名長"
                           : cut < 50 ? "NyKeyInfo: キーボディ"
                           : cut < 52 ? "NyKeyInfo: BBSトリップ認証情報"
                                      : "NyKeyInfo: キーフッタ";
    EXPECT_EQ(parseFailure(Bytes(record.begin(), record.begin() + cut)), expected);
  }
}

// Flipping any one of the three name bytes breaks the checksum, and parse reports the name as not
// decodable.
TEST(NyKeyInformationTest, AlteredNameFailsItsChecksum) {
  for (size_t at = 35; at < 38; ++at) {
    Bytes record = hexBytes(kFullRecord);
    record[at] ^= 0x01;
    EXPECT_EQ(parseFailure(record), "NyKeyInfo: ファイル名復号不可能");
  }
}

TEST(NyKeyInformationTest, NameThatIsNotCp932IsRefusedAsBadCommand) {
  // The plain name 80 80 is no CP932 text. Its checksum 0x0100 keys the cipher with the byte
  // 00, whose keystream starts DE 18.
  Bytes record(59, 0);
  record[32] = 2;
  record[33] = 0x00;
  record[34] = 0x01;
  record.insert(record.begin() + 35, {0x80 ^ 0xDE, 0x80 ^ 0x18});
  EXPECT_THROW(parseWhole(record), NyBadCommand);
}

// Limits count wire bytes: name 255 CP932 bytes, trip 11, BBS trip 255, and a 15-byte hash is
// refused. 127 kanji are 254 bytes and pass. A refused name leaves the previous one, and a
// character with no CP932 form throws CodePageError.
TEST(NyKeyInformationTest, ValuesThatDoNotFitAreRefused) {
  NyKeyInformation key = fullKey();
  EXPECT_NO_THROW(key.setName(std::string(255, 'n')));
  EXPECT_THROW(key.setName(std::string(256, 'n')), WireFormatError);
  // 128 two-byte characters are 256 bytes on the wire, though fewer characters than 255.
  std::string kanji;
  for (int k = 0; k < 127; ++k) kanji += "漢";
  EXPECT_NO_THROW(key.setName(kanji));
  EXPECT_THROW(key.setName(kanji + "漢"), WireFormatError);
  EXPECT_EQ(key.name(), kanji);  // the refused name left the key as it was
  EXPECT_THROW(key.setName("\xF0\x9F\x98\x80"), CodePageError);  // no CP932 form

  EXPECT_NO_THROW(key.setTrip(std::string(11, 't')));
  EXPECT_THROW(key.setTrip(std::string(12, 't')), WireFormatError);
  EXPECT_NO_THROW(key.setBbs_trip(Bytes(255, 1)));
  EXPECT_THROW(key.setBbs_trip(Bytes(256, 1)), WireFormatError);
  EXPECT_THROW(key.setHash(Bytes(15, 1)), WireFormatError);

  // With both variable fields at their limits the record is 59 + 255 + 255 = 569 bytes and still
  // parses back.
  key.setBbs_trip(Bytes(255, 1));
  key.setName(std::string(255, 'n'));
  EXPECT_EQ(key.toBytes().size(), 59u + 255 + 255);
  EXPECT_EQ(parseWhole(key.toBytes()), key);
}

// decrementTimer returns true when it took one off and false at 0, where the timer stays 0 instead
// of wrapping. toString prints the ignore byte in hex ("ab") and hash and BBS trip as decimal
// lists. dispose empties name, trips and hash, bringing the length back to the 59-byte fixed part.
TEST(NyKeyInformationTest, TimerAndDisposeAndText) {
  NyKeyInformation key = fullKey();
  key.setTimer(1);
  EXPECT_TRUE(key.decrementTimer());
  EXPECT_EQ(key.timer(), 0);
  EXPECT_FALSE(key.decrementTimer());
  EXPECT_EQ(key.timer(), 0);

  key.setIgnore(0xAB);
  EXPECT_EQ(key.toString(),
            "KEY ADDRESS:\t10.0.0.1:6881 BBS_ADDRESS: 192.168.0.2:7743\n"
            "FILE SIZE:   \t200000\n"
            "HASH: \t\t\t[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]\n"
            "FILE NAME: \tabc\n"
            "TRIP: \t\t\ttripABCDEFG\n"
            "BBS TRIP: \t\t[170, 187]\n"
            "TIMER: \t\t0\n"
            "REF BLOCK: \t7\n"
            "MTIME: \t\t1600000000\n"
            "IGNORE: \t\tab\n"
            "VERSION: \t\t5\n");

  key.dispose();
  EXPECT_EQ(key.name(), "");
  EXPECT_EQ(key.trip(), "");
  EXPECT_TRUE(key.bbs_trip().empty());
  EXPECT_EQ(key.hash(), NyKeyInformation::Hash{});
  EXPECT_EQ(key.byteLength(), 59u);
}

}  // namespace
}  // namespace mivel
