/*
 * Three big-endian 32-bit fields (limit, reserved and mode), then the words as text; parsing and
 * building use the same order.
 */
#include "ui/UIQSearch.h"

#include "platform/Exception.h"

namespace mivel {

void UIQSearch::parsePayload(ByteView payload) {
  if (payload.size() <= 16) throw Exception("コマンドが不正");
  uibytes::Reader reader(payload);
  uint32_t limit = reader.u32();
  uint32_t reserved = reader.u32();
  uint32_t mode = reader.u32();
  std::string words = reader.text();
  // Assigned only after every read has returned, so a read that throws leaves the fields
  // unchanged.
  limit_ = limit;
  reserved_ = reserved;
  mode_ = mode;
  words_ = std::move(words);
}

Bytes UIQSearch::buildPayload() const {
  Bytes out;
  appendU32be(out, limit_);
  appendU32be(out, reserved_);
  appendU32be(out, mode_);
  uibytes::appendText(out, words_);
  return out;
}

}  // namespace mivel
