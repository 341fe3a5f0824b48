#pragma once

#include <cstdint>
#include <string>

#include "protocol/WireBytes.h"
#include "runtime/Object.h"

namespace mivel {

// Byte forms of the front end's requests and responses: every integer an unsigned 32-bit
// big-endian number (appendU32be), every text or byte string its 32-bit length and then its
// bytes.
namespace uibytes {

void appendText(Bytes& out, std::string_view text);

// Reads fields from the front of a payload; running past its end throws Exception.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}
  size_t remaining() const { return data_.size() - position_; }
  uint32_t u32();
  // "バイト長が長すぎ" when the length runs past the end.
  std::string text();
  ByteView bytes(size_t count);

 private:
  ByteView data_;
  size_t position_ = 0;
};

}  // namespace uibytes

// A request from the front end: an id the requester chooses (echoed in the response), the
// payload's length and the payload.
class UIRequestCommand : public Object {
 public:
  // "データサイズ小さすぎ" below 8 bytes, "データサイズが不正" when the length field does not
  // match the payload; then the subclass reads its payload.
  void parse(ByteView bytes);
  void copyFrom(const UIRequestCommand& request);
  uint32_t id() const { return id_; }
  uint32_t length() const { return length_; }
  const Bytes& payload() const { return payload_; }
  void setId(uint32_t id) { id_ = id; }

  // id, length, payload.
  Bytes toBytes() const;

 protected:
  virtual void parsePayload(ByteView) {}
  // The payload as the fields now stand.
  virtual Bytes buildPayload() const { return payload_; }
  void setPayload(Bytes payload);

 private:
  uint32_t id_ = 0;
  uint32_t length_ = 0;
  Bytes payload_;
};

// An answer to a request: the request's id, a code (0 unless set) and a payload.
class UIResponseCommand : public Object {
 public:
  // id, code, the payload's length, the payload.
  Bytes toBytes() const { return frame(buildPayload()); }
  void setId(uint32_t id) { id_ = id; }
  void setCode(uint32_t code) { code_ = code; }
  void setPayload(Bytes payload) { payload_ = std::move(payload); }
  uint32_t id() const { return id_; }
  uint32_t code() const { return code_; }
  const Bytes& payload() const { return payload_; }

 protected:
  virtual Bytes buildPayload() const { return payload_; }
  Bytes frame(const Bytes& payload) const;

 private:
  uint32_t id_ = 0;
  uint32_t code_ = 0;
  Bytes payload_;
};

}  // namespace mivel
