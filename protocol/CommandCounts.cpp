/*
 * Keeps a tally of commands and frame bytes for each command code, in two process-wide tables
 * (sent and received) of 256 atomics indexed directly by the code byte, so every uint8_t code has
 * a slot and needs no range check.
 */
#include "protocol/CommandCounts.h"

#include <array>
#include <atomic>

namespace mivel::commandCounts {

namespace {

struct Counter {
  std::array<std::atomic<uint64_t>, 256> commands{};
  std::array<std::atomic<uint64_t>, 256> bytes{};

  // Relaxed order is enough because each counter is a tally read on its own; a reader may see a
  // frame's count and its bytes a moment apart.
  void note(uint8_t code, size_t frameBytes) {
    commands[code].fetch_add(1, std::memory_order_relaxed);
    bytes[code].fetch_add(frameBytes, std::memory_order_relaxed);
  }
};

Counter sentCounter;
Counter receivedCounter;

}  // namespace

void noteSent(uint8_t code, size_t frameBytes) {
  sentCounter.note(code, frameBytes);
}

void noteReceived(uint8_t code, size_t frameBytes) {
  receivedCounter.note(code, frameBytes);
}

uint64_t sent(uint8_t code) {
  return sentCounter.commands[code].load(std::memory_order_relaxed);
}

uint64_t sentBytes(uint8_t code) {
  return sentCounter.bytes[code].load(std::memory_order_relaxed);
}

uint64_t received(uint8_t code) {
  return receivedCounter.commands[code].load(std::memory_order_relaxed);
}

uint64_t receivedBytes(uint8_t code) {
  return receivedCounter.bytes[code].load(std::memory_order_relaxed);
}

}  // namespace mivel::commandCounts
