/*
 * Keeps one whole frame, the header followed by the payload, as owned bytes, and serves the
 * payload as a view into them. A frame comes either from received bytes, which parseHeader checks
 * and locates, or from another command, whose header and payload are copied into a freshly built
 * frame.
 */
#include "protocol/NyRawCommand.h"

namespace mivel {

NyRawCommand::NyRawCommand(Bytes frame) {
  const ByteView payload = parseHeader(frame);
  // Drops any bytes received after this frame's payload.
  frame.resize(kHeaderSize + payload.size());
  raw_ = std::move(frame);
}

void NyRawCommand::decode(const NyCommand& other) {
  if (&other == this) return;
  copyHeader(other);
  const ByteView payload = other.payloadView();
  // The length field counts the code byte as well as the payload, so a 10-byte payload gives 11.
  length_ = static_cast<uint32_t>(payload.size() + 1);
  Bytes frame;
  frame.reserve(kHeaderSize + payload.size());
  appendU32le(frame, length_);
  appendU8(frame, code_);
  appendBytes(frame, payload);
  raw_ = std::move(frame);
}

void NyRawCommand::parse(ByteView frame) {
  const ByteView payload = parseHeader(frame);
  raw_.assign(frame.begin(),
              frame.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + payload.size()));
}

ByteView NyRawCommand::payloadView() const {
  // A frame no longer than the header, or a default-constructed command with no frame, has an
  // empty payload.
  if (raw_.size() <= kHeaderSize) return {};
  return ByteView(raw_).subspan(kHeaderSize);
}

Bytes NyRawCommand::buildPayload() {
  const ByteView payload = payloadView();
  return Bytes(payload.begin(), payload.end());
}

}  // namespace mivel
