/*
 * Reads and writes the ConnectionType payload: four bytes, which are the link type and then the
 * three flags. A received link type above 2 throws NyBadCommand, while setLinkType throws
 * WireFormatError for the same value.
 */
#include "protocol/NyConnectionType.h"

#include "protocol/NyBadCommand.h"
#include "protocol/WireFormatError.h"

namespace mivel {

void NyConnectionType::setLinkType(uint8_t type) {
  if (type > kLinkType2) {
    throw WireFormatError("ConnectionType: unknown LinkType `" + std::to_string(type) + "'");
  }
  linkType_ = type;
}

void NyConnectionType::parsePayload(ByteView payload) {
  const char* tooSmall = "ConnectionType: length is too small";
  WireReader in(payload);
  in.need(4, tooSmall);
  const uint8_t type = in.u8(tooSmall);
  if (type > kLinkType2) {
    throw NyBadCommand("ConnectionType: unknown LinkType `" + std::to_string(type) + "'");
  }
  linkType_ = type;
  // Any nonzero byte reads as a set flag; buildPayload writes it back as 1.
  rejectFlag_ = in.u8(tooSmall) != 0;
  probeFlag_ = in.u8(tooSmall) != 0;
  flagThree_ = in.u8(tooSmall) != 0;
}

Bytes NyConnectionType::buildPayload() {
  return {linkType_, static_cast<uint8_t>(rejectFlag_), static_cast<uint8_t>(probeFlag_),
          static_cast<uint8_t>(flagThree_)};
}

}  // namespace mivel
