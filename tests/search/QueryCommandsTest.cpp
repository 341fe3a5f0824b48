/*
 * Pins the wire layout of the three search commands: queries with their flags, keyword, trip,
 * via-node list and key list, the bare diffusion request, and the fixed-size conditional diffusion
 * request. Each test encodes with toBytes, strips the frame header with payloadOf, and decodes the
 * payload through decodePayload under a command code, so both directions are checked. Decode
 * failures are compared by the exact message of the region where the bytes ran out or went wrong.
 * Setters are checked to refuse values that their wire counters or fields cannot hold, leaving the
 * old value in place.
 */
#include <gtest/gtest.h>

#include "platform/CodePage.h"
#include "protocol/WireFormatError.h"
#include "search/NyConditionalDiffusionRequest.h"
#include "search/NyDiffusionRequest.h"
#include "search/NyQuery.h"
#include "support/CommandTesting.h"
#include "support/Hex.h"

namespace mivel {
namespace {

using test::badCommandMessage;
using test::decodePayload;
using test::expectCutMessages;
using test::hexBytes;

// A query decoder accepts code 13; code 12 belongs to the conditional diffusion request, and a
// query decoder refuses it.
constexpr uint8_t kQuery = 13;
constexpr uint8_t kConditional = 12;

NyKeyInformation sampleKey(const std::string& name) {
  NyKeyInformation key;
  key.setKey_address(0x0A000001);
  key.setKey_port(6881);
  key.setSize(1234);
  key.setHash(hexBytes("00112233445566778899AABBCCDDEEFF"));
  key.setName(name);
  key.setTrip("trip");
  key.setBbs_trip(hexBytes("AABB"));
  key.setTimer(30);
  key.setKey_version(5);
  return key;
}

// A frame starts with a four-byte length and then the one-byte code (the diffusion request below
// is 01000000 0A), so the payload begins at byte 5.
Bytes payloadOf(const Bytes& frame) {
  return Bytes(frame.begin() + 5, frame.end());
}

// Twenty-three bytes is the smallest query: four flag bytes, a four-byte query id, a keyword
// length byte, eleven trip bytes, a via count byte and a two-byte key count, matching the cut
// offsets 9, 11, 22, 23, 35 and 37 used further down.
TEST(QueryCommandsTest, EmptyQueryIsTwentyThreeBytes) {
  NyQuery query;
  const Bytes frame = query.toBytes();
  EXPECT_EQ(frame, test::frameOf(kQuery, Bytes(23, 0)));
  const NyQuery back = decodePayload<NyQuery>(kQuery, Bytes(23, 0));
  EXPECT_EQ(back.keyword(), "");
  EXPECT_TRUE(back.viaNodes().empty());
  EXPECT_TRUE(back.keys().empty());
  // With 22 bytes the decode runs out inside the key count, so it fails with that field's message.
  EXPECT_EQ(badCommandMessage([] { decodePayload<NyQuery>(kQuery, Bytes(22, 0)); }),
            "Query: キー情報リスト個数");
}

TEST(QueryCommandsTest, QueryFieldsOnTheWire) {
  NyQuery query;
  query.setQr(1);
  query.setDownstream(true);
  query.setQueryId(0x1234);
  query.setKeyword("kw");
  query.setTrip("ABCDEFGHIJK");
  query.addViaNode(ViaNode(0xC0A80002, 7743));
  const Bytes payload = payloadOf(query.toBytes());
  // Multi-byte numbers are little-endian: the id 0x1234 goes out as 34 12 00 00, and port 7743
  // goes out as 3F 1E.
  EXPECT_EQ(payload, hexBytes("01000100 34120000 02 6B77 4142434445464748494A4B 01"
                              "C0A800023F1E 0000"));

  const NyQuery back = decodePayload<NyQuery>(kQuery, payload);
  EXPECT_EQ(back.qr(), 1);
  EXPECT_FALSE(back.diffusion());
  EXPECT_TRUE(back.downstream());
  EXPECT_EQ(back.queryId(), 0x1234u);
  EXPECT_EQ(back.keyword(), "kw");
  // Eleven bytes are written, eight read.
  EXPECT_EQ(back.trip(), "ABCDEFGH");
  EXPECT_EQ(back.viaNodes(), std::vector<ViaNode>{ViaNode(0xC0A80002, 7743)});
  EXPECT_EQ(back.viaNodes()[0].toString(), "192.168.0.2:7743");

  // Flag bytes read as true from any non-zero value and are written back as 1.
  Bytes flags = payload;
  // Byte 1 is the diffusion flag and byte 3 is the BBS flag, as the two checks below show.
  flags[1] = 7;
  flags[3] = 0x80;
  NyQuery echoed = decodePayload<NyQuery>(kQuery, flags);
  EXPECT_TRUE(echoed.diffusion());
  EXPECT_TRUE(echoed.bbs());
  const Bytes written = payloadOf(echoed.toBytes());
  EXPECT_EQ(Bytes(written.begin(), written.begin() + 4), hexBytes("01010101"));

  Bytes qr = payload;
  // Only 0 and 1 are valid in the Q/R byte.
  qr[0] = 2;
  EXPECT_EQ(badCommandMessage([&] { decodePayload<NyQuery>(kQuery, qr); }), "Query: Q/R範囲外");
  EXPECT_EQ(badCommandMessage([&] { decodePayload<NyQuery>(kConditional, payload); }),
            "Query: クエリでない");
  EXPECT_THROW(query.setQr(2), WireFormatError);
}

TEST(QueryCommandsTest, QueryWithKeysRoundTrips) {
  NyQuery query;
  query.setQueryId(NyQuery::nextQueryId());
  query.setKeyword("日本語");
  query.addViaNode(ViaNode(0x01020304, 1));
  query.addViaNode(ViaNode(0x05060708, 65535));
  query.setKeys({sampleKey("one.mp3"), sampleKey("二つ目.txt")});
  Bytes payload = payloadOf(query.toBytes());
  // The expected size is the 23 fixed bytes, plus the keyword in its multibyte form, plus 12 bytes
  // for two six-byte via nodes, plus each key's own byteLength.
  EXPECT_EQ(payload.size(), 23 + toMultiByte("日本語").size() + 12 + query.keys()[0].byteLength() +
                                query.keys()[1].byteLength());

  payload.push_back(0xEE);  // left over after the last key: ignored
  const NyQuery back = decodePayload<NyQuery>(kQuery, payload);
  EXPECT_EQ(back.keyword(), "日本語");
  EXPECT_EQ(back.viaNodes(), query.viaNodes());
  EXPECT_EQ(back.keys(), query.keys());
  EXPECT_EQ(back.queryId(), query.queryId());
}

TEST(QueryCommandsTest, OneBadKeyDropsTheWholeQuery) {
  NyQuery query;
  query.setKeys({sampleKey("good"), sampleKey("bad")});
  Bytes payload = payloadOf(query.toBytes());
  // With no keyword and no via nodes the first key starts at offset 23, and a key's name starts 35
  // bytes into the key, so this offset is the first name byte of the second key.
  const size_t secondName = 23 + query.keys()[0].byteLength() + 35;
  // One flipped bit makes that name undecodable, and the whole query fails with the key's message
  // rather than losing only that key.
  payload[secondName] ^= 0x01;
  EXPECT_EQ(badCommandMessage([&] { decodePayload<NyQuery>(kQuery, payload); }),
            "NyKeyInfo: ファイル名復号不可能");

  // A key count above the keys present fails at the missing key.
  Bytes counted = payloadOf(query.toBytes());
  // When keyword and via list are empty, byte 21 is the low byte of the key count; three is one
  // more than the keys present.
  counted[21] = 3;
  EXPECT_EQ(badCommandMessage([&] { decodePayload<NyQuery>(kQuery, counted); }),
            "Query: キーヘッダ");
}

TEST(QueryCommandsTest, EveryCutOfAQueryYieldsTheMessageOfItsRegion) {
  NyQuery query;
  query.setKeyword("kw");
  query.setTrip("abc");
  query.addViaNode(ViaNode(0x01020304, 1));
  query.addViaNode(ViaNode(0x05060708, 2));
  query.addKey(sampleKey("abc"));  // 64 bytes: name 3, BBS trip 2
  const Bytes payload = payloadOf(query.toBytes());
  ASSERT_EQ(payload.size(), 37u + 64);
  // expectCutMessages decodes every prefix of the payload, and the lambda maps a cut length to its
  // expected message. Inside the key there are 35 header bytes, then the 3-byte name up to 38,
  // then 12 body bytes up to 50, then the 2-byte BBS trip up to 52, then the footer up to 64.
  expectCutMessages<NyQuery>(kQuery, payload, [](size_t cut) -> std::string {
    if (cut < 9) return "Query: データ不足";
    if (cut < 11) return "Query: キーワード長異常";
    if (cut < 22) return "Query: トリップ異常";
    if (cut < 23) return "Query: 経由ノード情報リスト数";
    if (cut < 35) return "Query: 経由ノード異常";
    if (cut < 37) return "Query: キー情報リスト個数";
    const size_t inKey = cut - 37;
    if (inKey < 35) return "Query: キーヘッダ";
    if (inKey < 38) return "Query: ファイル名長";
    if (inKey < 50) return "NyKeyInfo: キーボディ";
    if (inKey < 52) return "NyKeyInfo: BBSトリップ認証情報";
    return "NyKeyInfo: キーフッタ";
  });
}

TEST(QueryCommandsTest, ListsBeyondTheirCountersAreRefused) {
  NyQuery query;
  std::vector<ViaNode> vias;
  // 255 via nodes fill the one-byte via counter.
  for (uint32_t k = 0; k < 255; ++k) vias.emplace_back(k, static_cast<uint16_t>(k));
  query.setViaNodes(vias);
  EXPECT_THROW(query.addViaNode(ViaNode(1, 1)), WireFormatError);
  vias.emplace_back(1, 1);
  // A refused setViaNodes leaves the previous 255 nodes in place.
  EXPECT_THROW(query.setViaNodes(vias), WireFormatError);
  EXPECT_EQ(query.viaNodes().size(), 255u);
  const NyQuery back = decodePayload<NyQuery>(kQuery, payloadOf(query.toBytes()));
  EXPECT_EQ(back.viaNodes(), query.viaNodes());

  // 65535 keys fill the two-byte key counter; adding or setting one more key throws and leaves the
  // list as it was.
  query.setKeys(std::vector<NyKeyInformation>(65535));
  EXPECT_THROW(query.addKey(NyKeyInformation()), WireFormatError);
  EXPECT_THROW(query.setKeys(std::vector<NyKeyInformation>(65536)), WireFormatError);
  EXPECT_EQ(query.keys().size(), 65535u);

  // The keyword holds at most 255 bytes and the trip at most 11.
  EXPECT_NO_THROW(query.setKeyword(std::string(255, 'k')));
  EXPECT_THROW(query.setKeyword(std::string(256, 'k')), WireFormatError);
  EXPECT_NO_THROW(query.setTrip(std::string(11, 't')));
  EXPECT_THROW(query.setTrip(std::string(12, 't')), WireFormatError);
}

TEST(QueryCommandsTest, QueryIdsAndTexts) {
  const uint32_t first = NyQuery::nextQueryId();
  // nextQueryId hands out consecutive values from call to call.
  EXPECT_EQ(NyQuery::nextQueryId(), first + 1);

  NyQuery query;
  query.setQueryId(static_cast<uint16_t>(70000));  // the setter keeps 16 bits
  // 70000 - 65536 = 4464, the number both texts below show as QUERY ID.
  EXPECT_EQ(query.queryId(), 70000u - 65536u);
  query.setKeyword("kw");
  query.addViaNode(ViaNode(0xC0A80002, 7743));
  EXPECT_EQ(query.toString(),
            "QR: 0, DIFFUSION: false, DOWNSTREAM: false, BBS: false\n"
            "QUERY ID: 4464, KEYWORD: kw\nTRIP: \nViaNode.length: 1, Key.length: 0\n"
            "\t- 192.168.0.2:7743\n");
  query.addKey(sampleKey("x"));
  // describe ends each length with a newline and runs the via node straight into the key's text,
  // whereas toString puts each via node on its own tabbed line.
  EXPECT_NE(query.describe().find("ViaNode.length: 1\n, Key.length: 1\n192.168.0.2:7743KEY"),
            std::string::npos);
  EXPECT_EQ(query.describe(),
            "QR: 0, DIFFUSION: false, DOWNSTREAM: false, BBS: false\n"
            "QUERY ID: 4464, KEYWORD: kw\nTRIP: \nViaNode.length: 1\n, Key.length: 1\n"
            "192.168.0.2:7743" +
                query.keys()[0].toString());
  // dump empties the keys, the via nodes and the keyword.
  query.dump();
  EXPECT_TRUE(query.keys().empty());
  EXPECT_TRUE(query.viaNodes().empty());
  EXPECT_EQ(query.keyword(), "");
}

TEST(QueryCommandsTest, DiffusionRequestIsItsCodeAlone) {
  EXPECT_EQ(NyDiffusionRequest().toBytes(), hexBytes("01000000 0A"));
  // The decoder keeps only the code; the payload bytes are ignored.
  EXPECT_EQ(decodePayload<NyDiffusionRequest>(10, hexBytes("AABB")).code(), 10);
}

TEST(QueryCommandsTest, ConditionalDiffusionRequest) {
  NyConditionalDiffusionRequest request;
  request.setKeyword("abc");
  request.setSecondText("xy");
  request.setQueryId(0x01020304);
  const Bytes frame = request.toBytes();
  // The conditional request payload is 276 bytes whatever the lengths of its texts.
  ASSERT_EQ(frame.size(), 5u + 276);
  // The expected bytes show the layout: the keyword in a zero-padded 255-byte field at 0, the
  // second text from 255, and the query id little-endian in bytes 272 to 275.
  Bytes expected(276, 0);
  expected[0] = 0x61;
  expected[1] = 0x62;
  expected[2] = 0x63;
  expected[255] = 'x';
  expected[256] = 'y';
  expected[272] = 0x04;
  expected[273] = 0x03;
  expected[274] = 0x02;
  expected[275] = 0x01;
  EXPECT_EQ(payloadOf(frame), expected);

  const NyConditionalDiffusionRequest back =
      decodePayload<NyConditionalDiffusionRequest>(kConditional, expected);
  EXPECT_EQ(back.keyword(), "abc");
  EXPECT_EQ(back.secondText(), "xy");
  EXPECT_EQ(back.queryId(), 0x01020304u);

  // Any length other than 276, shorter or longer, is refused with the same message.
  for (size_t length : {0, 275, 277}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(badCommandMessage([&] {
                decodePayload<NyConditionalDiffusionRequest>(kConditional, Bytes(length, 0));
              }),
              "NyConditianlDiffusionRequest: command is too small");
  }

  // A keyword that fills its field has no zero after it.
  request.setKeyword(std::string(255, 'k'));
  EXPECT_EQ(request.keyword(), std::string(255, 'k'));
  EXPECT_EQ(request.secondText(), "xy");
  EXPECT_THROW(request.setKeyword(std::string(256, 'k')), WireFormatError);
  // The second text takes at most 16 bytes; both refused setters leave the earlier values
  // untouched.
  EXPECT_THROW(request.setSecondText(std::string(17, 's')), WireFormatError);
  EXPECT_EQ(request.keyword(), std::string(255, 'k'));
  request.setKeyword("音楽");
  // Rebuilding from the raw frame checks that a multibyte keyword survives the round trip.
  EXPECT_EQ(NyConditionalDiffusionRequest(NyRawCommand(request.toBytes())).keyword(), "音楽");
  request.setKeyword("");
  const Bytes cleared = payloadOf(request.toBytes());
  // An empty keyword zeroes the whole field, so no byte of the earlier 255-character keyword
  // remains.
  EXPECT_EQ(Bytes(cleared.begin(), cleared.begin() + 255), Bytes(255, 0));
}

}  // namespace
}  // namespace mivel
