#pragma once

// Every command class a node reads, by code: how to read a received frame into it and send it
// on, and a few valid frames of it that seed the fuzzers.

#include <cstdint>
#include <functional>
#include <vector>

#include "protocol/NyRawCommand.h"

namespace mivel::fuzz {

struct CommandClass {
  uint8_t code;
  // Reads the frame into the class of its code and builds the frame it would send.
  std::function<Bytes(const NyRawCommand&)> reencode;
  // Valid frames of the class.
  std::function<std::vector<Bytes>()> samples;
};

const std::vector<CommandClass>& commandClasses();
// The class of a code, or null for a code no class reads.
const CommandClass* commandClass(uint8_t code);
// Valid frames of every class, one after another.
std::vector<Bytes> sampleFrames();
// A frame of the code with the payload, as a peer would send it.
Bytes frameOf(uint8_t code, ByteView payload);

}  // namespace mivel::fuzz
