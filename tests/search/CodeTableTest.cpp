// Every command code a node may receive has its class, which builds a frame with that code and
// reads it back to the same frame.

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "cache/NyFileRequest.h"
#include "cache/NyFileResponse.h"
#include "protocol/NyAnotherNode.h"
#include "protocol/NyBBSPort.h"
#include "protocol/NyBadCommand.h"
#include "protocol/NyCloseCommands.h"
#include "protocol/NyConnectionType.h"
#include "protocol/NyNodeDetails.h"
#include "protocol/NyProtocolHeader.h"
#include "protocol/NyRawCommand.h"
#include "protocol/NySpeed.h"
#include "search/NyConditionalDiffusionRequest.h"
#include "search/NyDiffusionRequest.h"
#include "search/NyQuery.h"

namespace mivel {
namespace {

// Pairs a command code with two builders: one fills a fresh command and serializes it, the other
// parses a raw frame into the class and serializes the result again.
struct Entry {
  uint8_t code;
  std::function<Bytes()> build;
  std::function<Bytes(const NyRawCommand&)> rebuild;
};

template <class C>
Entry entry(
    uint8_t code, std::function<void(C&)> fill = [](C&) {}) {
  return Entry{code,
               [fill] {
                 C command;
                 fill(command);
                 return command.toBytes();
               },
               [](const NyRawCommand& raw) { return C(raw).toBytes(); }};
}

std::vector<Entry> allEntries() {
  return {
      entry<NyProtocolHeader>(0, [](auto& c) { c = NyProtocolHeader::ours(); }),
      entry<NySpeed>(1, [](auto& c) { c.setSpeed(120); }),
      entry<NyConnectionType>(2, [](auto& c) { c.setLinkType(1); }),
      entry<NyNodeDetails>(3,
                           [](auto& c) {
                             c.setKeywords({"合法", "b", "c"});
                           }),
      entry<NyAnotherNode>(4, [](auto& c) { c.setKeyword(1, "音楽"); }),
      entry<NyBBSPort>(5, [](auto& c) { c.setPort(1); }),
      entry<NyDiffusionRequest>(10),
      entry<NyFileRequest>(11, [](auto& c) { c.setBlockCount(3); }),
      entry<NyConditionalDiffusionRequest>(12, [](auto& c) { c.setKeyword("abc"); }),
      entry<NyQuery>(13, [](auto& c) { c.addKey(NyKeyInformation()); }),
      entry<NyFileResponse>(21, [](auto& c) { c.setData(Bytes(10, 7)); }),
      entry<NyClose>(31),
      entry<NyConnectedLimitation>(32),
      entry<NyWrongListeningPort>(33),
      entry<NyReject>(34),
      entry<NySlowRate>(35),
      entry<NyLiar>(36),
      entry<NyLowVersion>(97),
  };
}

TEST(CodeTableTest, EveryCodeBuildsAndParses) {
  for (const Entry& e : allEntries()) {
    SCOPED_TRACE(int(e.code));
    const Bytes frame = e.build();
    // A frame is a 4-byte length followed by the code byte at index 4, so it has at least 5 bytes.
    ASSERT_GE(frame.size(), 5u);
    EXPECT_EQ(frame[4], e.code);
    const NyRawCommand raw(frame);
    EXPECT_EQ(raw.code(), e.code);
    EXPECT_EQ(raw.size(), frame.size());
    // Parsing and serializing again must give the built frame byte for byte.
    EXPECT_EQ(e.rebuild(raw), frame);
  }
}

// Whatever a peer sends, reading it either succeeds or throws NyBadCommand, and what was read
// can be sent on.
TEST(CodeTableTest, HostileFramesOnlyRaiseBadCommand) {
  // A fixed seed makes every run try the same frames, so a failure repeats.
  std::mt19937 random(12710);
  auto randomByte = [&] { return static_cast<uint8_t>(random() & 0xFF); };
  for (const Entry& e : allEntries()) {
    SCOPED_TRACE(int(e.code));
    const Bytes valid = e.build();
    for (int round = 0; round < 3000; ++round) {
      // Only the payload after the 5-byte header is changed; the header is rebuilt below, so the
      // length field always matches.
      Bytes payload(valid.begin() + 5, valid.end());
      // round % 3 cycles through the three kinds of change, 1000 rounds each.
      switch (round % 3) {
        case 0:  // noise
          payload.resize(random() % 400);
          for (uint8_t& b : payload) b = randomByte();
          break;
        case 1:  // a few bytes changed
          for (int k = 0; k < 3 && !payload.empty(); ++k) {
            payload[random() % payload.size()] = randomByte();
          }
          break;
        default:  // cut or lengthened
          // The new size is below payload size + 40; added bytes all take one random value, drawn
          // once per resize.
          payload.resize(random() % (payload.size() + 40), randomByte());
          break;
      }
      Bytes frame;
      // The length counts the code byte but not itself: a 10-byte payload gives 11 and a 15-byte
      // frame.
      appendU32le(frame, static_cast<uint32_t>(payload.size() + 1));
      appendU8(frame, e.code);
      appendBytes(frame, payload);
      // Any exception other than NyBadCommand leaves the try and fails the test.
      try {
        const Bytes again = e.rebuild(NyRawCommand(frame));
        EXPECT_EQ(again[4], e.code);
      } catch (const NyBadCommand&) {
      }
    }
  }
}

}  // namespace
}  // namespace mivel
