/*
 * Checks the encoding and decoding of the link commands Speed, ConnectionType, NodeDetails,
 * AnotherNode and BBSPort against fixed byte frames. A frame is a four-byte little-endian length,
 * a code byte, then the payload. Each test builds a command through its setters and compares
 * toBytes with the expected frame. It then decodes a payload back through decodePayload or a
 * NyRawCommand. Finally it runs expectCutMessages over the truncations of the payload, checking
 * the error message each cut gives. Setters that take text refuse 256 bytes with WireFormatError.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "platform/CodePage.h"
#include "protocol/NyAnotherNode.h"
#include "protocol/NyBBSPort.h"
#include "protocol/NyConnectionType.h"
#include "protocol/NyNodeDetails.h"
#include "protocol/NySpeed.h"
#include "protocol/WireFormatError.h"
#include "support/CommandTesting.h"
#include "support/Hex.h"

namespace mivel {
namespace {

using test::badCommandMessage;
using test::decodePayload;
using test::expectCutMessages;
using test::hexBytes;

// Reinterprets the float's bits as a 32-bit integer and appends it little-endian, the form the
// Speed payload uses for its value.
Bytes floatBytes(float value) {
  Bytes out;
  appendU32le(out, std::bit_cast<uint32_t>(value));
  return out;
}

TEST(LinkCommandsTest, Speed) {
  NySpeed speed;
  speed.setSpeed(120);
  // A length of 5 covers the code byte plus the four payload bytes.
  EXPECT_EQ(speed.toBytes(), hexBytes("05000000 01 0000F042"));
  EXPECT_EQ(decodePayload<NySpeed>(1, hexBytes("0000F042")).speed(), 120u);

  struct Case {
    float wire;
    uint32_t read;
  };
  // Reading clamps the float into the uint32_t range. Fractions are cut off, so 99.9 reads as 99.
  // Negatives and NaN read as 0, and anything past the top, infinity included, reads as the
  // maximum.
  const Case cases[] = {
      {99.9f, 99},
      {0.5f, 0},
      {-5.0f, 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {1e20f, std::numeric_limits<uint32_t>::max()},
      {std::numeric_limits<float>::infinity(), std::numeric_limits<uint32_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(decodePayload<NySpeed>(1, floatBytes(c.wire)).speed(), c.read);
  }
  expectCutMessages<NySpeed>(1, hexBytes("0000F042"),
                             [](size_t) { return "Speed: length is too small"; });
}

TEST(LinkCommandsTest, ConnectionType) {
  // The payload is the link type, then one byte each for the reject, probe and third flags; only
  // the probe byte is set here, to 7.
  const NyConnectionType probe = decodePayload<NyConnectionType>(2, hexBytes("01000700"));
  EXPECT_TRUE(probe.isType1());
  EXPECT_FALSE(probe.rejectFlag());
  EXPECT_TRUE(probe.probeFlag());
  EXPECT_FALSE(probe.notProbeFlag());
  EXPECT_TRUE(probe.notFlagThree());

  // Type 3 is refused both when read and when set; types 0, 1 and 2 are taken in this test.
  EXPECT_EQ(badCommandMessage([] { decodePayload<NyConnectionType>(2, hexBytes("03000000")); }),
            "ConnectionType: unknown LinkType `3'");
  expectCutMessages<NyConnectionType>(2, hexBytes("01000700"),
                                      [](size_t) { return "ConnectionType: length is too small"; });

  NyConnectionType built;
  built.setLinkType(2);
  built.setRejectFlag(true);
  built.setFlagThree(true);
  EXPECT_EQ(built.toBytes(), hexBytes("05000000 02 02010001"));
  EXPECT_THROW(built.setLinkType(3), WireFormatError);
  // Flags read from any non-zero byte are written back as 1.
  NyConnectionType echoed = decodePayload<NyConnectionType>(2, hexBytes("00FF80 02"));
  EXPECT_EQ(echoed.toBytes(), hexBytes("05000000 02 00010101"));
}

TEST(LinkCommandsTest, NodeDetails) {
  const NyNodeDetails empty =
      decodePayload<NyNodeDetails>(3, hexBytes("C0000207 390C0000 00000000"));
  EXPECT_EQ(empty.address(), 0xC0000207u);
  EXPECT_EQ(empty.port(), 3129u);
  EXPECT_EQ(empty.name(), "");
  EXPECT_EQ(empty.keyword(2), "");

  EXPECT_EQ(badCommandMessage([] {
              // The lengths must add up to exactly the bytes that follow. Here a keyword announces
              // three bytes but only two come, and below all lengths are zero yet one byte
              // follows; both give the same refusal.
              decodePayload<NyNodeDetails>(3, hexBytes("C0000207 390C0000 00030000 6162"));
            }),
            "NodeDetails: illegal length");
  EXPECT_EQ(badCommandMessage(
                [] { decodePayload<NyNodeDetails>(3, hexBytes("C0000207 390C0000 00000000 61")); }),
            "NodeDetails: illegal length");

  NyNodeDetails details;
  details.setAddress(0xC0000207);
  details.setPort(3129);
  details.setName("me");
  // Keywords travel in the multi-byte code page, so the two-character keyword takes four bytes and
  // gets a length of 4. The empty keyword adds a zero length and no bytes. In all, the length of
  // 21 is the code byte, twelve bytes of address, port and lengths, and eight bytes of text.
  details.setKeywords({"合法", "ab", ""});
  const Bytes frame = details.toBytes();
  EXPECT_EQ(frame, hexBytes("15000000 03 C0000207 390C0000 02040200 6D65 8D879640 6162"));
  NyNodeDetails back(NyRawCommand{frame});
  EXPECT_EQ(back.name(), "me");
  EXPECT_EQ(back.keywords(), details.keywords());

  // Every cut: short of the header, then short of what the lengths announce.
  const Bytes payload(frame.begin() + 5, frame.end());
  // Cuts below twelve bytes lose part of the address, the port or the lengths; from twelve on,
  // only the announced text falls short.
  expectCutMessages<NyNodeDetails>(3, payload, [](size_t cut) {
    return cut < 12 ? "NodeDetails: length is too small" : "NodeDetails: illegal length";
  });

  // 255 bytes still fit a one-byte length and 256 do not; the failed setters leave keyword 0 as it
  // was, as the last check shows.
  EXPECT_NO_THROW(details.setKeyword(0, std::string(255, 'k')));
  EXPECT_THROW(details.setKeyword(0, std::string(256, 'k')), WireFormatError);
  EXPECT_THROW(details.setName(std::string(256, 'n')), WireFormatError);
  EXPECT_EQ(details.keyword(0), std::string(255, 'k'));
}

TEST(LinkCommandsTest, AnotherNode) {
  // Address and port (E11A0000 is 6881), five zero bytes, the speed 120 as a little-endian
  // integer, then the three keyword lengths at offsets 17 to 19.
  const Bytes bare = hexBytes("0A000001 E11A0000 00000000 00 78000000 000000");
  const NyAnotherNode node = decodePayload<NyAnotherNode>(4, bare);
  EXPECT_EQ(node.address(), 0x0A000001u);
  EXPECT_EQ(node.port(), 6881u);
  EXPECT_EQ(node.speed(), 120u);
  EXPECT_EQ(node.keywords(), NyAnotherNode::Keywords());

  NyAnotherNode built;
  built.setAddress(0x0A000001);
  built.setPort(6881);
  built.setSpeed(120);
  built.setKeyword(0, "音楽");
  built.setKeyword(2, "x");
  const Bytes frame = built.toBytes();
  // A length of 26 is the code byte, the twenty fixed bytes and five bytes of text; the keyword
  // left unset gets length 0.
  EXPECT_EQ(frame, hexBytes("1A000000 04 0A000001 E11A0000 00000000 00 78000000 040001"
                            "89B9 8A79 78"));
  NyAnotherNode back(NyRawCommand{frame});
  EXPECT_EQ(back.keywords(), built.keywords());

  // Lengths that run past the payload, in each of the three places.
  for (const char* lengths : {"010000", "000100", "000001", "FFFFFF"}) {
    SCOPED_TRACE(lengths);
    Bytes payload = bare;
    const Bytes l = hexBytes(lengths);
    std::copy(l.begin(), l.end(), payload.begin() + 17);
    EXPECT_EQ(badCommandMessage([&] { decodePayload<NyAnotherNode>(4, payload); }),
              "NyAnotherNode: illegal length");
  }
  const Bytes payload(frame.begin() + 5, frame.end());
  expectCutMessages<NyAnotherNode>(4, payload, [](size_t cut) {
    // Cuts inside the twenty fixed bytes fail as too small; later cuts fall short of the announced
    // keyword lengths.
    return cut < 20 ? "NyAnotherNode: command is too small" : "NyAnotherNode: illegal length";
  });
  EXPECT_THROW(built.setKeyword(1, std::string(256, 'k')), WireFormatError);
}

TEST(LinkCommandsTest, BBSPort) {
  NyBBSPort port;
  port.setPort(46490);
  const Bytes frame = port.toBytes();
  // 46490 is 0xB59A, written little-endian after length 5 and code 5.
  EXPECT_EQ(frame, hexBytes("05000000 05 9AB50000"));
  EXPECT_EQ(NyBBSPort(NyRawCommand{frame}).port(), 46490u);
  expectCutMessages<NyBBSPort>(5, hexBytes("9AB50000"),
                               [](size_t) { return "NyBBSPort: command is too small"; });
}

}  // namespace
}  // namespace mivel
