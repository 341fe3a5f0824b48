#pragma once

#include <array>
#include <string>

#include "protocol/NyCommand.h"
#include "protocol/WireKeywords.h"

namespace mivel {

// Tells the receiver of a third node: its address, port, speed and clustering keywords.
class NyAnotherNode : public NyCommand {
 public:
  using Keywords = WireKeywords::Texts;
  static constexpr size_t kRecordLength = 20;

  NyAnotherNode() : NyCommand(CommandCode::AnotherNode) {}
  explicit NyAnotherNode(const NyCommand& raw) : NyAnotherNode() { decode(raw); }

  // IPv4 address in host order, first octet most significant.
  uint32_t address() const { return address_; }
  uint32_t port() const { return port_; }
  uint32_t reservedWord() const { return reservedWord_; }
  uint8_t reservedFlag() const { return reservedFlag_; }
  uint32_t speed() const { return speed_; }
  const std::string& keyword(size_t index) const { return keywords_.text(index); }
  const Keywords& keywords() const { return keywords_.texts(); }
  void setAddress(uint32_t address) { address_ = address; }
  void setPort(uint32_t port) { port_ = port; }
  void setReservedWord(uint32_t value) { reservedWord_ = value; }
  void setReservedFlag(uint8_t value) { reservedFlag_ = value; }
  void setSpeed(uint32_t speed) { speed_ = speed; }
  // A keyword longer than 255 bytes on the wire throws WireFormatError; one without a wire
  // form throws CodePageError.
  void setKeyword(size_t index, const std::string& keyword) { keywords_.set(index, keyword); }
  void setKeywords(const Keywords& keywords) { keywords_.setAll(keywords); }

 protected:
  void parsePayload(ByteView payload) override;
  Bytes buildPayload() override;

 private:
  uint32_t address_ = 0;
  uint32_t port_ = 0;
  uint32_t reservedWord_ = 0;
  uint8_t reservedFlag_ = 0;
  uint32_t speed_ = 0;
  WireKeywords keywords_{"NyAnotherNode: keyword"};
};

}  // namespace mivel
