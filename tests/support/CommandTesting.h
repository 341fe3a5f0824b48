#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "protocol/NyBadCommand.h"
#include "protocol/NyCommand.h"
#include "protocol/NyRawCommand.h"

namespace mivel::test {

// The message a parse throws, or "parsed" when it does not throw.
inline std::string badCommandMessage(const std::function<void()>& parse) {
  try {
    parse();
  } catch (const NyBadCommand& e) {
    EXPECT_EQ(e.code(), 0);
    return e.message();
  }
  return "parsed";
}

// A whole frame around a payload.
inline Bytes frameOf(uint8_t code, const Bytes& payload) {
  Bytes frame;
  appendU32le(frame, static_cast<uint32_t>(payload.size() + 1));
  appendU8(frame, code);
  appendBytes(frame, payload);
  return frame;
}

// Decodes a payload into a command of class C the way a received frame is: through a raw
// command.
template <class C>
C decodePayload(uint8_t code, const Bytes& payload) {
  NyRawCommand raw(frameOf(code, payload));
  return C(raw);
}

// For every cut of a payload shorter than the whole, the message decoding it throws must be
// the one expected for that many bytes.
template <class C>
void expectCutMessages(uint8_t code, const Bytes& payload,
                       const std::function<std::string(size_t)>& expected) {
  for (size_t cut = 0; cut < payload.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const Bytes part(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(badCommandMessage([&] { decodePayload<C>(code, part); }), expected(cut));
  }
}

}  // namespace mivel::test
