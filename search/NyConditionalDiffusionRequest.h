#pragma once

#include <array>
#include <string>

#include "protocol/NyCommand.h"

namespace mivel {

// "Send me keys whose names match this keyword." The payload is held as it travels: the
// keyword field, a second text field, a reserved byte and the query identifier.
class NyConditionalDiffusionRequest : public NyCommand {
 public:
  static constexpr size_t kPayloadLength = 276;
  static constexpr size_t kKeywordLength = 255;
  static constexpr size_t kSecondTextLength = 16;

  NyConditionalDiffusionRequest() : NyCommand(CommandCode::ConditionalDiffusionRequest) {}
  explicit NyConditionalDiffusionRequest(const NyCommand& raw) : NyConditionalDiffusionRequest() {
    decode(raw);
  }

  // A text longer than its field on the wire throws WireFormatError; one without a wire form
  // throws CodePageError. Either way the field is left as it was.
  void setKeyword(const std::string& keyword);
  void setSecondText(const std::string& text);
  void setQueryId(uint32_t queryId);

  // The keyword field up to its first zero byte. Bytes that are no text throw NyBadCommand.
  std::string keyword() const;
  // The second field up to its first zero byte, as it travels.
  std::string secondText() const;
  uint32_t queryId() const;

 protected:
  void parsePayload(ByteView payload) override;
  Bytes buildPayload() override;

 private:
  void setField(size_t offset, size_t width, const std::string& text, const char* what);

  std::array<uint8_t, kPayloadLength> conditions_{};
};

}  // namespace mivel
