#include "protocol/NyAnotherNode.h"

#include "protocol/NyBadCommand.h"
#include "protocol/WireText.h"

namespace mivel {

void NyAnotherNode::setKeyword(size_t index, const std::string& keyword) {
  std::string wire = toWireText(keyword, kMaxKeywordLength, "NyAnotherNode: keyword");
  keywords_.at(index) = keyword;
  wireKeywords_.at(index) = std::move(wire);
}

void NyAnotherNode::setKeywords(const Keywords& keywords) {
  Keywords wire;
  for (size_t k = 0; k < keywords.size(); ++k) {
    wire[k] = toWireText(keywords[k], kMaxKeywordLength, "NyAnotherNode: keyword");
  }
  keywords_ = keywords;
  wireKeywords_ = std::move(wire);
}

void NyAnotherNode::parsePayload(ByteView payload) {
  const char* tooSmall = "NyAnotherNode: command is too small";
  // The keyword lengths come from the peer and may claim more than it sent.
  const char* illegal = "NyAnotherNode: illegal length";
  WireReader in(payload);
  in.need(kRecordLength, tooSmall);
  const uint32_t address = in.u32be(tooSmall);
  const uint32_t port = in.u32le(tooSmall);
  const uint32_t reservedWord = in.u32le(tooSmall);
  const uint8_t reservedFlag = in.u8(tooSmall);
  const uint32_t speed = in.u32le(tooSmall);
  std::array<uint8_t, 3> lengths;
  for (uint8_t& length : lengths) length = in.u8(tooSmall);
  Keywords keywords;
  Keywords wire;
  for (size_t k = 0; k < keywords.size(); ++k) {
    ByteView bytes = in.bytes(lengths[k], illegal);
    keywords[k] = fromWireText(bytes);
    wire[k] = std::string(textView(bytes));
  }
  address_ = address;
  port_ = port;
  reservedWord_ = reservedWord;
  reservedFlag_ = reservedFlag;
  speed_ = speed;
  keywords_ = std::move(keywords);
  wireKeywords_ = std::move(wire);
}

Bytes NyAnotherNode::buildPayload() {
  Bytes payload;
  appendU32be(payload, address_);
  appendU32le(payload, port_);
  appendU32le(payload, reservedWord_);
  appendU8(payload, reservedFlag_);
  appendU32le(payload, speed_);
  for (const std::string& wire : wireKeywords_)
    appendU8(payload, static_cast<uint8_t>(wire.size()));
  for (const std::string& wire : wireKeywords_) appendBytes(payload, byteView(wire));
  return payload;
}

}  // namespace mivel
