/*
 * Keeps the 276-byte payload in one array exactly as it travels, so parsing and building are plain
 * copies, and each setter and getter works on one slice of it: the keyword at 0 (255 bytes), the
 * second text at 255 (16 bytes), byte 271 reserved and untouched by any setter, and the query
 * identifier at 272 (4 bytes).
 */
#include "search/NyConditionalDiffusionRequest.h"

#include <algorithm>

#include "protocol/NyBadCommand.h"
#include "protocol/WireText.h"

namespace mivel {

namespace {

constexpr size_t kSecondTextOffset = 255;
constexpr size_t kQueryIdOffset = 272;

}  // namespace

// Converts before touching the array, so a throwing conversion leaves the field as it was;
// zero-filling first makes a shorter text end at a zero byte, where the getters stop.
void NyConditionalDiffusionRequest::setField(size_t offset, size_t width, const std::string& text,
                                             const char* what) {
  const std::string wire = toWireText(text, width, what);
  auto field = conditions_.begin() + static_cast<std::ptrdiff_t>(offset);
  std::fill(field, field + static_cast<std::ptrdiff_t>(width), uint8_t{0});
  std::copy(wire.begin(), wire.end(), field);
}

void NyConditionalDiffusionRequest::setKeyword(const std::string& keyword) {
  setField(0, kKeywordLength, keyword, "NyConditianlDiffusionRequest: keyword");
}

void NyConditionalDiffusionRequest::setSecondText(const std::string& text) {
  setField(kSecondTextOffset, kSecondTextLength, text, "NyConditianlDiffusionRequest: second text");
}

// Little-endian: 0x01020304 is stored as 04 03 02 01, and queryId rebuilds it by reading bytes 275
// down to 272.
void NyConditionalDiffusionRequest::setQueryId(uint32_t queryId) {
  for (size_t k = 0; k < 4; ++k) {
    conditions_[kQueryIdOffset + k] = static_cast<uint8_t>(queryId >> (8 * k));
  }
}

std::string NyConditionalDiffusionRequest::keyword() const {
  return fromWireText(untilZero(ByteView(conditions_).first(kKeywordLength)));
}

std::string NyConditionalDiffusionRequest::secondText() const {
  return std::string(
      textView(untilZero(ByteView(conditions_).subspan(kSecondTextOffset, kSecondTextLength))));
}

uint32_t NyConditionalDiffusionRequest::queryId() const {
  uint32_t value = 0;
  for (size_t k = 4; k-- > 0;) value = (value << 8) | conditions_[kQueryIdOffset + k];
  return value;
}

void NyConditionalDiffusionRequest::parsePayload(ByteView payload) {
  if (payload.size() != kPayloadLength) {
    throw NyBadCommand("NyConditianlDiffusionRequest: command is too small");
  }
  std::copy(payload.begin(), payload.end(), conditions_.begin());
}

Bytes NyConditionalDiffusionRequest::buildPayload() {
  return Bytes(conditions_.begin(), conditions_.end());
}

}  // namespace mivel
