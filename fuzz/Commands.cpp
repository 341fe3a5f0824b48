/*
 * Builds, once and by code, the table of command classes a node reads, and looks entries up in it.
 * Each entry pairs two closures: reencode reads a received frame into the class and serializes it
 * again, while samples default-constructs one command per fill, applies the fill and serializes
 * the result. commandClass finds an entry by linear search, sampleFrames concatenates every
 * entry's samples, and frameOf assembles a raw frame from a code and a payload.
 */
#include "Commands.h"

#include "cache/NyFileRequest.h"
#include "cache/NyFileResponse.h"
#include "protocol/NyAnotherNode.h"
#include "protocol/NyBBSPort.h"
#include "protocol/NyCloseCommands.h"
#include "protocol/NyConnectionType.h"
#include "protocol/NyNodeDetails.h"
#include "protocol/NyProtocolHeader.h"
#include "protocol/NySpeed.h"
#include "search/NyConditionalDiffusionRequest.h"
#include "search/NyDiffusionRequest.h"
#include "search/NyQuery.h"

namespace mivel::fuzz {

namespace {

// The default fills of {{}} is one empty function, so a class given no fills still yields one
// frame, from a default-constructed command. The `if (fill)` check skips that empty entry. The
// fills are captured by value, so the samples closure keeps them after classOf returns.
template <class C>
CommandClass classOf(uint8_t code, std::vector<std::function<void(C&)>> fills = {{}}) {
  return CommandClass{code, [](const NyRawCommand& raw) { return C(raw).toBytes(); },
                      [fills] {
                        std::vector<Bytes> frames;
                        for (const auto& fill : fills) {
                          C command;
                          if (fill) fill(command);
                          frames.push_back(command.toBytes());
                        }
                        return frames;
                      }};
}

// The seed varies every field that depends on it. For seed 2 the key gets port 3131, size 450000,
// sixteen hash bytes of 2, an empty trip (even seed) and two 0xAB bbs_trip bytes (2 % 3). Seed 0
// leaves bbs_trip empty, so the samples cover both empty and filled optional fields.
NyKeyInformation sampleKey(const std::string& name, uint8_t seed) {
  NyKeyInformation key;
  key.setKey_address(0x7F000001);
  key.setKey_port(static_cast<uint16_t>(3129 + seed));
  key.setSize(150000u * (seed + 1));
  key.setHash(Bytes(16, seed));
  key.setName(name);
  key.setTrip(seed % 2 ? "trip" : "");
  key.setBbs_trip(Bytes(seed % 3, 0xAB));
  key.setTimer(1500);
  key.setKey_version(5);
  return key;
}

}  // namespace

const std::vector<CommandClass>& commandClasses() {
  // A function-local static is initialised once, on first use, and C++ makes that initialisation
  // thread-safe. The pointers commandClass returns therefore stay valid for the life of the
  // program.
  static const std::vector<CommandClass> classes = {
      classOf<NyProtocolHeader>(0, {[](auto& c) { c = NyProtocolHeader::ours(); }}),
      classOf<NySpeed>(1, {[](auto& c) { c.setSpeed(120); }}),
      classOf<NyConnectionType>(2, {[](auto& c) { c.setLinkType(0); },
                                    [](auto& c) {
                                      c.setLinkType(1);
                                      c.setProbeFlag(true);
                                    }}),
      classOf<NyNodeDetails>(3, {[](auto& c) {
                               c.setAddress(0x7F000001);
                               c.setPort(3129);
                               c.setKeywords({"【もせ】音楽情報交換スレ【アルバム】", "自主制作映画 ", "合法"});
                             }}),
      classOf<NyAnotherNode>(4, {[](auto& c) {
                               c.setAddress(0xC0000207);
                               c.setPort(7743);
                               c.setSpeed(120);
                               c.setKeyword(0, "合法");
                               c.setKeyword(2, "mp3");
                             }}),
      classOf<NyBBSPort>(5, {[](auto& c) { c.setPort(80); }}),
      classOf<NyDiffusionRequest>(10),
      classOf<NyFileRequest>(11, {[](auto& c) {
                               c.setTaskId(7);
                               c.setFirstBlock(3);
                               c.setBlockCount(3);
                               c.setHash(Bytes(16, 0x5A));
                               c.setFileSize(200000);
                             }}),
      classOf<NyConditionalDiffusionRequest>(12, {[](auto& c) {
                                               c.setKeyword("concert");
                                               c.setQueryId(42);
                                             }}),
      classOf<NyQuery>(13, {[](auto& c) { c.setKeyword("mp3"); },
                            [](auto& c) {
                              c.setQr(1);
                              c.setDownstream(true);
                              c.setQueryId(9);
                              c.setKeyword("live concert");
                              c.setTrip("abcdefgh");
                              c.addViaNode(ViaNode(0x7F000001, 4001));
                              c.addViaNode(ViaNode(0xC0A80002, 7743));
                              c.addKey(sampleKey("live concert.ogg", 1));
                              c.addKey(sampleKey("音楽.mp3", 2));
                            },
                            [](auto& c) {
                              c.setDiffusion(true);
                              c.setKeyword("%0101010101010101");
                              c.addKey(sampleKey("", 0));
                            }}),
      classOf<NyFileResponse>(21, {[](auto& c) {
                                c.setTaskId(7);
                                c.setBlockNo(3);
                                c.setBlockHash(Bytes(16, 0x11));
                                c.setData(Bytes(40, 0x22));
                              }}),
      classOf<NyClose>(31),
      classOf<NyConnectedLimitation>(32),
      classOf<NyWrongListeningPort>(33),
      classOf<NyReject>(34),
      classOf<NySlowRate>(35),
      classOf<NyLiar>(36),
      classOf<NyLowVersion>(97),
  };
  return classes;
}

// The scan returns the first entry whose code matches. Codes missing from the table, such as 6 or
// 22, give null, and callers treat null as a code no class reads.
const CommandClass* commandClass(uint8_t code) {
  for (const CommandClass& c : commandClasses()) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

std::vector<Bytes> sampleFrames() {
  std::vector<Bytes> frames;
  for (const CommandClass& c : commandClasses()) {
    // Range-for keeps the vector returned by samples() alive for the whole loop, so moving its
    // frames out is sound. The vector is built afresh on each call.
    for (Bytes& frame : c.samples()) frames.push_back(std::move(frame));
  }
  return frames;
}

Bytes frameOf(uint8_t code, ByteView payload) {
  Bytes frame;
  // The length field counts the code byte as well as the payload. A 3-byte payload gives length 4
  // and an 8-byte frame, with the code at offset 4.
  appendU32le(frame, static_cast<uint32_t>(payload.size() + 1));
  appendU8(frame, code);
  appendBytes(frame, payload);
  return frame;
}

}  // namespace mivel::fuzz
