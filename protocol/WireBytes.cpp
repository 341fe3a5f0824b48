/*
 * Reads bounds-checked fields from received bytes and appends fields to payloads being built. The
 * reader only advances a position over a view it does not own, so the viewed bytes must outlive
 * it. The append functions only grow the given vector.
 */
#include "protocol/WireBytes.h"

#include <algorithm>

#include "protocol/NyBadCommand.h"

namespace mivel {

void WireReader::need(size_t count, const char* message) const {
  if (remaining() < count) throw NyBadCommand(message);
}

uint8_t WireReader::u8(const char* message) {
  need(1, message);
  return data_[position_++];
}

uint16_t WireReader::u16le(const char* message) {
  need(2, message);
  // Little-endian: bytes 0x34 0x12 give 0x1234.
  uint16_t value = static_cast<uint16_t>(data_[position_] | (data_[position_ + 1] << 8));
  position_ += 2;
  return value;
}

uint32_t WireReader::u32le(const char* message) {
  need(4, message);
  uint32_t value = 0;
  // Assembles from the last byte down, so bytes 01 02 03 04 give 0x04030201.
  for (int k = 3; k >= 0; --k) value = (value << 8) | data_[position_ + static_cast<size_t>(k)];
  position_ += 4;
  return value;
}

uint32_t WireReader::u32be(const char* message) {
  need(4, message);
  uint32_t value = 0;
  // Bytes 192 168 0 1 give 0xC0A80001, first octet most significant.
  for (size_t k = 0; k < 4; ++k) value = (value << 8) | data_[position_ + k];
  position_ += 4;
  return value;
}

ByteView WireReader::bytes(size_t count, const char* message) {
  need(count, message);
  // The view points into the reader's data rather than copying it.
  ByteView view = data_.subspan(position_, count);
  position_ += count;
  return view;
}

void appendU8(Bytes& out, uint8_t value) {
  out.push_back(value);
}

void appendU16le(Bytes& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void appendU32le(Bytes& out, uint32_t value) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(value >> (8 * k)));
}

void appendU32be(Bytes& out, uint32_t value) {
  for (int k = 3; k >= 0; --k) out.push_back(static_cast<uint8_t>(value >> (8 * k)));
}

void appendBytes(Bytes& out, ByteView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void appendPadded(Bytes& out, ByteView bytes, size_t width) {
  // A text longer than the width is cut to it, and a 3-byte text in a width of 8 gets 5 zero bytes
  // after it.
  size_t used = std::min(bytes.size(), width);
  out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(used));
  out.insert(out.end(), width - used, uint8_t{0});
}

ByteView untilZero(ByteView field) {
  auto zero = std::find(field.begin(), field.end(), uint8_t{0});
  // A field with no zero byte is returned whole.
  return field.first(static_cast<size_t>(zero - field.begin()));
}

}  // namespace mivel
