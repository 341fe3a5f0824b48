/*
 * Keeps the three keywords in two parallel arrays, the node's UTF-8 texts and their wire forms,
 * changed together. Each setter and read converts into locals first and assigns only once every
 * conversion has succeeded. A refused keyword or a malformed payload therefore leaves both arrays
 * as they were.
 */
#include "protocol/WireKeywords.h"

#include "protocol/WireText.h"

namespace mivel {

void WireKeywords::set(size_t index, const std::string& keyword) {
  std::string wire = toWireText(keyword, kMaxLength, field_);
  // at throws for an index past 2 before either array changes.
  texts_.at(index) = keyword;
  wire_.at(index) = std::move(wire);
}

void WireKeywords::setAll(const Texts& keywords) {
  Texts wire;
  for (size_t k = 0; k < keywords.size(); ++k) wire[k] = toWireText(keywords[k], kMaxLength, field_);
  texts_ = keywords;
  wire_ = std::move(wire);
}

void WireKeywords::read(WireReader& in, const std::array<uint8_t, 3>& lengths,
                        const char* illegal) {
  Texts texts;
  Texts wire;
  for (size_t k = 0; k < texts.size(); ++k) {
    ByteView bytes = in.bytes(lengths[k], illegal);
    texts[k] = fromWireText(bytes);
    // The received bytes are kept as they arrived, so a rebuilt frame carries the peer's bytes
    // unchanged.
    wire[k] = std::string(textView(bytes));
  }
  texts_ = std::move(texts);
  wire_ = std::move(wire);
}

void WireKeywords::appendLengths(Bytes& out) const {
  // The cast cannot cut a length, because every wire form was either limited to 255 bytes or read
  // with a one-byte length.
  for (const std::string& wire : wire_) appendU8(out, static_cast<uint8_t>(wire.size()));
}

void WireKeywords::appendTexts(Bytes& out) const {
  for (const std::string& wire : wire_) appendBytes(out, byteView(wire));
}

}  // namespace mivel
