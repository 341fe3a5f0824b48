#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "protocol/NyCommand.h"

namespace mivel {

// Opens every connection: the protocol version and name, enciphered under the header key
// inside the connection's own cipher.
class NyProtocolHeader : public NyCommand {
 public:
  static constexpr uint32_t kVersion = 12710;
  static constexpr const char* kName = "Savro Ver2.0b1 (mivel)";

  NyProtocolHeader() : NyCommand(CommandCode::ProtocolHeader) {}
  explicit NyProtocolHeader(const NyCommand& raw) : NyProtocolHeader() { decode(raw); }
  // The header this node sends.
  static NyProtocolHeader ours();

  std::string versionText() const { return std::to_string(version_); }
  // Enciphers or deciphers a payload in place, from the start of a fresh keystream.
  static void applyHeaderCipher(std::span<uint8_t> payload);

  uint32_t version() const { return version_; }
  const std::string& name() const { return name_; }
  void setVersion(uint32_t version) { version_ = version; }
  void setName(const std::string& name) { name_ = name; }

  // The name, then the version in parentheses.
  std::string toString() const override;

 protected:
  void parsePayload(ByteView payload) override;
  Bytes buildPayload() override;

 private:
  uint32_t version_ = 0;
  std::string name_;
};

}  // namespace mivel
