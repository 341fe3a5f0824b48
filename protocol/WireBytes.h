#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace mivel {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView byteView(std::string_view text) {
  return ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

inline std::string_view textView(ByteView bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Reads fields from the front of bytes received from a peer. Every read is bounds-checked:
// a field that runs past the end throws NyBadCommand with the message of the record's region.
class WireReader {
 public:
  explicit WireReader(ByteView data) : data_(data) {}

  size_t remaining() const { return data_.size() - position_; }
  // Throws NyBadCommand(message) unless at least count bytes are left.
  void need(size_t count, const char* message) const;

  uint8_t u8(const char* message);
  uint16_t u16le(const char* message);
  uint32_t u32le(const char* message);
  // An IPv4 address in network order, returned in host order.
  uint32_t u32be(const char* message);
  ByteView bytes(size_t count, const char* message);
  void skip(size_t count, const char* message) { bytes(count, message); }
  // What is left, without consuming it.
  ByteView rest() const { return data_.subspan(position_); }

 private:
  ByteView data_;
  size_t position_ = 0;
};

void appendU8(Bytes& out, uint8_t value);
void appendU16le(Bytes& out, uint16_t value);
void appendU32le(Bytes& out, uint32_t value);
// A host-order IPv4 address written in network order.
void appendU32be(Bytes& out, uint32_t value);
void appendBytes(Bytes& out, ByteView bytes);
// The bytes of text in a field of exactly width bytes, the rest zero. The caller has checked
// that it fits.
void appendPadded(Bytes& out, ByteView bytes, size_t width);

// The bytes of a fixed field up to its first zero byte.
ByteView untilZero(ByteView field);

}  // namespace mivel
