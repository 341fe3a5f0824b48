/*
 * Encodes and decodes the front end's framed messages. Reader walks a payload with a moving
 * position and hands out views into it. parse checks a request's header and lets the subclass read
 * the payload; toBytes on a request or a response asks buildPayload for the payload and puts its
 * length in front.
 */
#include "ui/UICommand.h"

#include "platform/Exception.h"

namespace mivel {

namespace uibytes {

void appendText(Bytes& out, std::string_view text) {
  appendU32be(out, static_cast<uint32_t>(text.size()));
  appendBytes(out, byteView(text));
}

uint32_t Reader::u32() {
  ByteView b = bytes(4);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

std::string Reader::text() {
  // This is checked before u32 so that a short length field throws the length message rather than
  // the size one.
  if (remaining() < 4) throw Exception("バイト長が長すぎ");
  uint32_t length = u32();
  if (length > remaining()) throw Exception("バイト長が長すぎ");
  return std::string(textView(bytes(length)));
}

ByteView Reader::bytes(size_t count) {
  if (count > remaining()) throw Exception("データサイズ小さすぎ");
  // A view into the caller's bytes, not a copy: it lives only as long as they do.
  ByteView result = data_.subspan(position_, count);
  position_ += count;
  return result;
}

}  // namespace uibytes

void UIRequestCommand::parse(ByteView bytes) {
  if (bytes.size() < 8) throw Exception("データサイズ小さすぎ");
  uibytes::Reader reader(bytes);
  uint32_t id = reader.u32();
  uint32_t length = reader.u32();
  ByteView payload = reader.bytes(reader.remaining());
  if (length != payload.size()) throw Exception("データサイズが不正");
  // The subclass reads first; if it throws, id, length and payload keep their old values.
  parsePayload(payload);
  id_ = id;
  length_ = length;
  payload_.assign(payload.begin(), payload.end());
}

void UIRequestCommand::copyFrom(const UIRequestCommand& request) {
  id_ = request.id_;
  length_ = request.length_;
  payload_ = request.payload_;
}

void UIRequestCommand::setPayload(Bytes payload) {
  payload_ = std::move(payload);
  length_ = static_cast<uint32_t>(payload_.size());
}

Bytes UIRequestCommand::toBytes() const {
  Bytes payload = buildPayload();
  Bytes out;
  appendU32be(out, id_);
  appendU32be(out, static_cast<uint32_t>(payload.size()));
  appendBytes(out, payload);
  return out;
}

Bytes UIResponseCommand::frame(const Bytes& payload) const {
  Bytes out;
  appendU32be(out, id_);
  appendU32be(out, code_);
  appendU32be(out, static_cast<uint32_t>(payload.size()));
  appendBytes(out, payload);
  return out;
}

}  // namespace mivel
