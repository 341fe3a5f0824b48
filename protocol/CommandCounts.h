#pragma once

#include <cstddef>
#include <cstdint>

namespace mivel::commandCounts {

// Commands this process has sent and received on any link since it started, by command code,
// with their frame bytes: what the node's own choices cost the mesh, read by the console and
// the benchmarks.
void noteSent(uint8_t code, size_t frameBytes);
void noteReceived(uint8_t code, size_t frameBytes);
uint64_t sent(uint8_t code);
uint64_t sentBytes(uint8_t code);
uint64_t received(uint8_t code);
uint64_t receivedBytes(uint8_t code);

}  // namespace mivel::commandCounts
