#include "protocol/CommandCounts.h"

#include <array>
#include <atomic>

namespace mivel::commandCounts {

namespace {
std::array<std::atomic<uint64_t>, 256> counts{};
}  // namespace

void noteSent(uint8_t code) {
  counts[code].fetch_add(1, std::memory_order_relaxed);
}

uint64_t sent(uint8_t code) {
  return counts[code].load(std::memory_order_relaxed);
}

}  // namespace mivel::commandCounts
