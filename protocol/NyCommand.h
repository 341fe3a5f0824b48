#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/WireBytes.h"
#include "runtime/Object.h"

namespace mivel {

// A command code, as the first byte after the frame's length field.
enum class CommandCode : uint8_t {
  ProtocolHeader = 0,
  Speed = 1,
  ConnectionType = 2,
  NodeDetails = 3,
  AnotherNode = 4,
  BBSPort = 5,
  DiffusionRequest = 10,
  FileRequest = 11,
  ConditionalDiffusionRequest = 12,
  Query = 13,
  FileResponse = 21,
  Close = 31,
  ConnectedLimitation = 32,
  WrongListeningPort = 33,
  Reject = 34,
  SlowRate = 35,
  Liar = 36,
  LowVersion = 97,
};

// Frame: a 32-bit little-endian length (code byte plus payload, never 0), the code, the
// payload. Every wire command derives from this class.
class NyCommand : public Object {
 public:
  // Longest length field a peer accepts; a longer one means the two cipher streams disagree.
  static constexpr uint32_t kMaxFrameLength = 589824;
  static constexpr size_t kHeaderSize = 5;

  // Fills this command from a received command (normally a NyRawCommand): takes its header,
  // then reads its payload. A malformed payload throws NyBadCommand.
  virtual void decode(const NyCommand& raw);
  // Fills this command from a whole frame in memory. Bytes after the frame are ignored.
  virtual void parse(ByteView frame);
  // Checks the frame, sets length and code, and returns the payload as a view into frame.
  ByteView parseHeader(ByteView frame);
  // Takes length and code from another command; its payload is read by decode.
  void copyHeader(const NyCommand& other);
  // A new frame for this command, built from its fields.
  virtual Bytes toBytes();

  uint32_t length() const { return length_; }
  size_t payloadLength() const { return payloadView().size(); }
  uint8_t code() const { return code_; }
  void setCode(uint8_t code) { code_ = code; }
  // Size of the frame on the wire.
  uint32_t size() const { return length_ + 4; }
  virtual void dump() {}
  // Releases the received frame and forgets the payload.
  virtual void clear();
  // The payload this command holds: the one being built, or the received one.
  virtual ByteView payloadView() const { return payload_; }

  std::string toString() const override;

 protected:
  NyCommand() = default;
  // A command class with its own code writes that code whatever it was decoded from.
  explicit NyCommand(CommandCode code)
      : code_(static_cast<uint8_t>(code)), ownCode_(static_cast<uint8_t>(code)) {}

  // Reads the class's fields from a payload; throws NyBadCommand on a malformed one. Classes
  // without payload ignore whatever arrives.
  virtual void parsePayload(ByteView payload);
  // The payload built from the class's fields.
  virtual Bytes buildPayload();

  uint32_t length_ = 0;
  uint8_t code_ = 0;
  Bytes payload_;
  Bytes raw_;

 private:
  std::optional<uint8_t> ownCode_;
};

}  // namespace mivel
