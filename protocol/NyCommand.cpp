/*
 * Implements the frame layer that every command shares. Parsing checks a frame's header and hands
 * the payload to the subclass's parsePayload. toBytes asks buildPayload for the payload and puts
 * the 4-byte length and the code byte in front of it. After decode or parse, clear drops the
 * buffered bytes, so a decoded command keeps only its fields.
 */
#include "protocol/NyCommand.h"

#include "protocol/NyBadCommand.h"

namespace mivel {

void NyCommand::decode(const NyCommand& raw) {
  copyHeader(raw);
  parsePayload(raw.payloadView());
  clear();
}

void NyCommand::parse(ByteView frame) {
  parsePayload(parseHeader(frame));
  clear();
}

ByteView NyCommand::parseHeader(ByteView frame) {
  if (frame.size() < kHeaderSize) throw NyBadCommand("NyCommand: command is too small");
  WireReader in(frame);
  const uint32_t length = in.u32le("NyCommand: command is too small");
  if (length == 0) throw NyBadCommand("NyCommand: command code is nothing");
  const uint8_t code = in.u8("NyCommand: command is too small");
  // Compared without adding, so a length near 2^32 cannot wrap.
  if (length - 1 > in.remaining()) throw NyBadCommand("NyCommand: length is too small");
  length_ = length;
  code_ = code;
  // Exactly length - 1 bytes are taken; whatever follows belongs to a later frame and is ignored.
  return in.rest().first(length - 1);
}

void NyCommand::copyHeader(const NyCommand& other) {
  length_ = other.length_;
  code_ = other.code_;
}

Bytes NyCommand::toBytes() {
  // A class with its own code always writes that code, even when it was decoded from a frame that
  // carried another one.
  if (ownCode_) code_ = *ownCode_;
  payload_ = buildPayload();
  Bytes frame;
  frame.reserve(payload_.size() + kHeaderSize);
  // The length counts the code byte as well: a 4-byte payload gives length 5 and a 9-byte frame.
  length_ = static_cast<uint32_t>(payload_.size() + 1);
  appendU32le(frame, length_);
  appendU8(frame, code_);
  appendBytes(frame, payload_);
  payload_ = Bytes();
  return frame;
}

void NyCommand::clear() {
  raw_ = Bytes();
  payload_ = Bytes();
}

void NyCommand::parsePayload(ByteView) {}

Bytes NyCommand::buildPayload() {
  // The base class writes back whatever payload_ holds, which is empty once clear has run.
  return Bytes(payload_.begin(), payload_.end());
}

std::string NyCommand::toString() const {
  return "CommandCode(" + std::to_string(code_) + ") Length(" + std::to_string(length_) + ")\n";
}

}  // namespace mivel
