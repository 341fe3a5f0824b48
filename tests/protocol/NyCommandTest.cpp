/*
 * Tests NyRawCommand, the generic frame reader, together with the commands that carry no payload,
 * the enciphered protocol header, and the process-wide protocol keys the header cipher reads.
 * parse refuses a frame whose declared length runs past the bytes it is given, and ignores bytes
 * beyond that length. The header payload is enciphered with RC4 under the header key, so changing
 * the keys through setProtocolKeys changes its bytes. The keys test restores the defaults before
 * it ends, because other tests build headers from the same global keys.
 */
#include <gtest/gtest.h>

#include "platform/CodePage.h"
#include "protocol/NyCloseCommands.h"
#include "protocol/NyCommand.h"
#include "protocol/NyProtocolHeader.h"
#include "protocol/NyRawCommand.h"
#include "protocol/ProtocolKeyStore.h"
#include "protocol/RC4.h"
#include "support/CommandTesting.h"
#include "support/Hex.h"
#include "values/Configuration.h"

namespace mivel {
namespace {

using test::badCommandMessage;
using test::hexBytes;

TEST(NyCommandTest, FrameHeaders) {
  struct Case {
    const char* frame;
    const char* outcome;  // the message, or "parsed"
    int code;
    const char* payload;
  };
  // A zero length has its own message; a length one byte beyond the data and a length of FFFFFFFF
  // both get the too-small refusal.
  const Case cases[] = {
      {"01000000 1F", "parsed", 31, ""},
      {"02000000 05 AA BB", "parsed", 5, "AA"},  // the trailing byte is not part of the frame
      {"", "NyCommand: command is too small", 0, ""},
      {"01000000", "NyCommand: command is too small", 0, ""},
      {"00000000 1F", "NyCommand: command code is nothing", 0, ""},
      {"03000000 05 AA", "NyCommand: length is too small", 0, ""},
      {"FFFFFFFF 05 AA", "NyCommand: length is too small", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    NyRawCommand raw;
    // badCommandMessage gives the message of the NyBadCommand thrown, or "parsed" when the call
    // returns, which is how the table marks a good frame.
    EXPECT_EQ(badCommandMessage([&] { raw.parse(hexBytes(c.frame)); }), c.outcome);
    if (std::string(c.outcome) != "parsed") continue;
    EXPECT_EQ(raw.code(), c.code);
    EXPECT_EQ(raw.length(), hexBytes(c.payload).size() + 1);
    // The whole frame is the four length bytes plus the length, which already counts the code
    // byte.
    EXPECT_EQ(raw.size(), raw.length() + 4);
    const ByteView payload = raw.payload();
    EXPECT_EQ(Bytes(payload.begin(), payload.end()), hexBytes(c.payload));
  }
}

TEST(NyCommandTest, EveryCutOfAFrameIsRefused) {
  const Bytes frame = hexBytes("04000000 0D 010203");
  // Cuts 0 to 4 miss part of the length or the code; cuts 5 to 7 have the code but fewer payload
  // bytes than the length of 4 announces.
  for (size_t cut = 0; cut < frame.size(); ++cut) {
    SCOPED_TRACE(cut);
    NyRawCommand raw;
    EXPECT_EQ(badCommandMessage([&] { raw.parse(ByteView(frame).first(cut)); }),
              cut < 5 ? "NyCommand: command is too small" : "NyCommand: length is too small");
  }
}

TEST(NyCommandTest, RawCommandKeepsItsFrameUntilCleared) {
  NyRawCommand raw(hexBytes("04000000 0D 010203 FF"));
  EXPECT_EQ(raw.code(), 13);
  EXPECT_EQ(raw.payloadLength(), 3u);
  // toString shows the length field, which counts the code byte, so three payload bytes show as
  // Length(4).
  EXPECT_EQ(raw.toString(), "CommandCode(13) Length(4)\n");
  // Sent on, it is the same frame without the stray byte.
  EXPECT_EQ(raw.toBytes(), hexBytes("04000000 0D 010203"));

  NyRawCommand copy;
  // decode takes the code and payload of an already parsed command; the result encodes to the same
  // frame.
  copy.decode(raw);
  EXPECT_EQ(copy.code(), 13);
  EXPECT_EQ(copy.toBytes(), hexBytes("04000000 0D 010203"));

  // A three-byte buffer cannot hold even the length field, so building a command from it throws.
  raw.clear();
  EXPECT_EQ(raw.payloadLength(), 0u);
  EXPECT_THROW(NyRawCommand(hexBytes("000000")), NyBadCommand);
}

TEST(NyCommandTest, CommandsWithoutPayload) {
  struct Case {
    std::function<Bytes()> build;
    std::function<uint8_t(const NyRawCommand&)> decodeCode;
    uint8_t code;
  };
  // The typed null pointer only selects C. The lambdas build a fresh C to encode, or decode a C
  // from a raw frame.
  auto entry = []<class C>(C*, uint8_t code) {
    return Case{[] { return C().toBytes(); }, [](const NyRawCommand& raw) { return C(raw).code(); },
                code};
  };
  const Case cases[] = {
      entry(static_cast<NyClose*>(nullptr), 31),
      entry(static_cast<NyConnectedLimitation*>(nullptr), 32),
      entry(static_cast<NyWrongListeningPort*>(nullptr), 33),
      entry(static_cast<NyReject*>(nullptr), 34),
      entry(static_cast<NySlowRate*>(nullptr), 35),
      entry(static_cast<NyLiar*>(nullptr), 36),
      entry(static_cast<NyLowVersion*>(nullptr), 97),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.code));
    // Each encodes as length 1 followed by its code, with no payload.
    EXPECT_EQ(c.build(), Bytes({1, 0, 0, 0, c.code}));
    // A payload that arrives anyway is ignored.
    EXPECT_EQ(c.decodeCode(NyRawCommand(Bytes({3, 0, 0, 0, c.code, 0xAA, 0xBB}))), c.code);
  }
}

TEST(NyCommandTest, ProtocolHeaderIsEncipheredUnderTheHeaderKey) {
  NyProtocolHeader ours = NyProtocolHeader::ours();
  const Bytes frame = ours.toBytes();
  // 31 bytes are the five header bytes plus 26 bytes of payload: a four-byte version, then the
  // name as text.
  ASSERT_EQ(frame.size(), 31u);
  EXPECT_EQ(frame, hexBytes("1B000000 00"
                            "591DF9CC3DC9B1EA8DDC9576D18107D226A88D774C3C6687941F"));
  EXPECT_EQ(ours.toString(), "Savro Ver2.0b1 (mivel)(12710)");

  // Deciphering the payload under the key gives the version and the name in clear.
  Bytes payload(frame.begin() + 5, frame.end());
  // RC4 applies the same keystream to encipher and decipher, so crypting the payload again under
  // the key yields the clear text; A6310000 is 12710, little-endian.
  RC4("41526kqe").crypt(payload);
  Bytes expected = hexBytes("A6310000");
  appendBytes(expected, byteView("Savro Ver2.0b1 (mivel)"));
  EXPECT_EQ(payload, expected);

  NyProtocolHeader back(NyRawCommand{frame});
  EXPECT_EQ(back.version(), 12710u);
  EXPECT_EQ(back.versionText(), "12710");
  EXPECT_EQ(back.name(), "Savro Ver2.0b1 (mivel)");

  NyProtocolHeader parsed;
  // Parsing straight from the bytes gives the same header as constructing from a raw command.
  parsed.parse(frame);
  EXPECT_EQ(parsed.name(), "Savro Ver2.0b1 (mivel)");
}

TEST(NyCommandTest, ProtocolHeaderEdges) {
  // Version alone: an empty name.
  Bytes versionOnly = hexBytes("01000000");
  // The reader deciphers the payload, so it must be enciphered before framing; four bytes hold
  // only the version, and the name comes out empty.
  NyProtocolHeader::applyHeaderCipher(versionOnly);
  NyProtocolHeader header(NyRawCommand(test::frameOf(0, versionOnly)));
  EXPECT_EQ(header.version(), 1u);
  EXPECT_EQ(header.name(), "");

  // Zero to three payload bytes cannot hold the version, and each cut is refused.
  for (size_t cut = 0; cut < 4; ++cut) {
    EXPECT_EQ(
        badCommandMessage([&] { NyProtocolHeader(NyRawCommand(test::frameOf(0, Bytes(cut, 0)))); }),
        "Command is too small");
  }

  NyProtocolHeader japanese;
  japanese.setVersion(7);
  japanese.setName("日本語ノード");
  const Bytes frame = japanese.toBytes();
  // 9 is five frame header bytes plus four version bytes; the name adds its CP932 length, not its
  // UTF-8 length.
  EXPECT_EQ(frame.size(), 9 + toMultiByte("日本語ノード").size());
  EXPECT_EQ(NyProtocolHeader(NyRawCommand(frame)).name(), "日本語ノード");
}

TEST(NyCommandTest, HeaderKeyComesFromTheProtocolKeys) {
  const ProtocolKeys defaults = protocolKeys();
  EXPECT_EQ(defaults, Configuration().protocolKeys());
  EXPECT_EQ(defaults.headerKey, "41526kqe");
  const Bytes usual = NyProtocolHeader::ours().toBytes();
  ProtocolKeys other = defaults;
  other.headerKey = "another";
  // The reader in this process deciphers with the same global key, so the name still reads back
  // even though the bytes differ.
  setProtocolKeys(other);
  const Bytes changed = NyProtocolHeader::ours().toBytes();
  EXPECT_EQ(NyProtocolHeader(NyRawCommand(changed)).name(), "Savro Ver2.0b1 (mivel)");
  // Restored at once, since every later header in the process is built from these keys.
  setProtocolKeys(defaults);
  EXPECT_NE(changed, usual);
  EXPECT_EQ(NyProtocolHeader::ours().toBytes(), usual);

  other.nodeAddressKey.clear();
  // A key set with an empty node address key is refused as a whole, and the keys in force stay the
  // defaults.
  EXPECT_THROW(setProtocolKeys(other), Exception);
  EXPECT_EQ(protocolKeys(), defaults);
}

}  // namespace
}  // namespace mivel
