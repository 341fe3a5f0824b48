#pragma once

#include <cstdint>

namespace mivel::commandCounts {

// Commands this process has sent on any link since it started, by command code: what the
// node's own choices cost the mesh, read by the console and the benchmarks.
void noteSent(uint8_t code);
uint64_t sent(uint8_t code);

}  // namespace mivel::commandCounts
