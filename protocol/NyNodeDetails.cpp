/*
 * Reads and writes the NodeDetails payload. It has a 12-byte head: the address big-endian, the
 * port little-endian, the name length and three keyword lengths. The name and the three keyword
 * texts follow.
 */
#include "protocol/NyNodeDetails.h"

#include "protocol/NyBadCommand.h"
#include "protocol/WireFormatError.h"
#include "protocol/WireText.h"

namespace mivel {

void NyNodeDetails::setName(const std::string& name) {
  if (name.size() > kMaxTextLength) {
    throw WireFormatError("NodeDetails: name is longer than 255 bytes");
  }
  name_ = name;
}

void NyNodeDetails::parsePayload(ByteView payload) {
  const char* tooSmall = "NodeDetails: length is too small";
  const char* illegal = "NodeDetails: illegal length";
  WireReader in(payload);
  in.need(12, tooSmall);
  const uint32_t address = in.u32be(tooSmall);
  const uint32_t port = in.u32le(tooSmall);
  const uint8_t nameLength = in.u8(tooSmall);
  std::array<uint8_t, 3> lengths;
  for (uint8_t& length : lengths) length = in.u8(tooSmall);
  // The body must be exactly as long as the four lengths add up to: a name of 5 with keywords of
  // 3, 0 and 2 needs 10 bytes, 22 in all.
  if (in.remaining() != size_t{nameLength} + lengths[0] + lengths[1] + lengths[2]) {
    throw NyBadCommand(illegal);
  }
  ByteView name = in.bytes(nameLength, illegal);
  WireKeywords keywords = keywords_;
  keywords.read(in, lengths, illegal);
  // Members change only after every read has succeeded, so a malformed payload throws and leaves
  // the command unchanged.
  address_ = address;
  port_ = port;
  name_ = std::string(textView(name));
  keywords_ = std::move(keywords);
}

Bytes NyNodeDetails::buildPayload() {
  Bytes payload;
  appendU32be(payload, address_);
  appendU32le(payload, port_);
  appendU8(payload, static_cast<uint8_t>(name_.size()));
  keywords_.appendLengths(payload);
  appendBytes(payload, byteView(name_));
  keywords_.appendTexts(payload);
  return payload;
}

}  // namespace mivel
