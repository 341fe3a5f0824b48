/*
 * Reads and writes the payload that announces a third node: a fixed 20-byte record (big-endian
 * address, little-endian port, reserved word, reserved flag byte, speed, then three keyword
 * lengths of one byte each) followed by the keyword texts.
 */
#include "protocol/NyAnotherNode.h"

#include "protocol/NyBadCommand.h"
#include "protocol/WireText.h"

namespace mivel {

void NyAnotherNode::parsePayload(ByteView payload) {
  const char* tooSmall = "NyAnotherNode: command is too small";
  // The keyword lengths come from the peer and may claim more than it sent.
  const char* illegal = "NyAnotherNode: illegal length";
  WireReader in(payload);
  // Checks all 20 fixed bytes up front (4+4+4+1+4+3), so a short payload fails before any field is
  // read.
  in.need(kRecordLength, tooSmall);
  const uint32_t address = in.u32be(tooSmall);
  const uint32_t port = in.u32le(tooSmall);
  const uint32_t reservedWord = in.u32le(tooSmall);
  const uint8_t reservedFlag = in.u8(tooSmall);
  const uint32_t speed = in.u32le(tooSmall);
  std::array<uint8_t, 3> lengths;
  for (uint8_t& length : lengths) length = in.u8(tooSmall);
  // Fields are read into locals and a copy of the keywords, and stored only once everything has
  // parsed, so a payload that throws leaves this command as it was.
  WireKeywords keywords = keywords_;
  keywords.read(in, lengths, illegal);
  address_ = address;
  port_ = port;
  reservedWord_ = reservedWord;
  reservedFlag_ = reservedFlag;
  speed_ = speed;
  keywords_ = std::move(keywords);
}

Bytes NyAnotherNode::buildPayload() {
  Bytes payload;
  // The address goes out big-endian and the other fields little-endian, matching parsePayload.
  appendU32be(payload, address_);
  appendU32le(payload, port_);
  appendU32le(payload, reservedWord_);
  appendU8(payload, reservedFlag_);
  appendU32le(payload, speed_);
  keywords_.appendLengths(payload);
  keywords_.appendTexts(payload);
  return payload;
}

}  // namespace mivel
