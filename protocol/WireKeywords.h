#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "protocol/WireBytes.h"

namespace mivel {

// The three clustering keywords that link commands carry, kept beside their wire forms so that
// a frame can always be built once the keywords were accepted.
class WireKeywords {
 public:
  using Texts = std::array<std::string, 3>;
  static constexpr size_t kMaxLength = 255;

  // field names the keywords in the messages of refused texts.
  explicit WireKeywords(const char* field) : field_(field) {}

  const Texts& texts() const { return texts_; }
  const std::string& text(size_t index) const { return texts_.at(index); }
  // A keyword longer than 255 bytes on the wire throws WireFormatError; one without a wire
  // form throws CodePageError. Nothing changes when one is refused.
  void set(size_t index, const std::string& keyword);
  void setAll(const Texts& keywords);
  // Reads keywords of the given byte lengths from a peer's payload; `illegal` is the message
  // when they run past it. Nothing changes when reading fails.
  void read(WireReader& in, const std::array<uint8_t, 3>& lengths, const char* illegal);
  // The three length bytes, then (separately) the keyword bytes, as the commands lay them out.
  void appendLengths(Bytes& out) const;
  void appendTexts(Bytes& out) const;

 private:
  const char* field_;
  Texts texts_;
  Texts wire_;
};

}  // namespace mivel
