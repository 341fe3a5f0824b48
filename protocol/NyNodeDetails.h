#pragma once

#include <array>
#include <string>

#include "protocol/NyCommand.h"
#include "protocol/WireKeywords.h"

namespace mivel {

// How a node describes itself when a link opens: its address, listening port, a name and
// three clustering keywords.
class NyNodeDetails : public NyCommand {
 public:
  using Keywords = WireKeywords::Texts;
  static constexpr size_t kMaxTextLength = 255;

  NyNodeDetails() : NyCommand(CommandCode::NodeDetails) {}
  explicit NyNodeDetails(const NyCommand& raw) : NyNodeDetails() { decode(raw); }

  // IPv4 address in host order, first octet most significant.
  uint32_t address() const { return address_; }
  uint32_t port() const { return port_; }
  // Bytes as they travel; the name is not converted.
  const std::string& name() const { return name_; }
  const std::string& keyword(size_t index) const { return keywords_.text(index); }
  const Keywords& keywords() const { return keywords_.texts(); }
  void setAddress(uint32_t address) { address_ = address; }
  void setPort(uint16_t port) { port_ = port; }
  // Texts longer than 255 bytes on the wire throw WireFormatError; a keyword without a wire
  // form throws CodePageError.
  void setName(const std::string& name);
  void setKeyword(size_t index, const std::string& keyword) { keywords_.set(index, keyword); }
  void setKeywords(const Keywords& keywords) { keywords_.setAll(keywords); }

 protected:
  void parsePayload(ByteView payload) override;
  Bytes buildPayload() override;

 private:
  uint32_t address_ = 0;
  uint32_t port_ = 0;
  std::string name_;
  WireKeywords keywords_{"NodeDetails: keyword"};
};

}  // namespace mivel
