#pragma once

#include <array>
#include <cstdint>

#include "protocol/NyCommand.h"

namespace mivel {

// One cache block sent in answer to a file request, exactly as it is stored: enciphered, with
// the MD5 of its plain bytes.
class NyFileResponse : public NyCommand {
 public:
  using Hash = std::array<uint8_t, 16>;
  static constexpr size_t kHeaderLength = 24;
  static constexpr size_t kMaxDataLength = 65536;
  // Block number, block hash and the whole data buffer.
  static constexpr size_t kBlockAreaLength = 4 + 16 + kMaxDataLength;

  NyFileResponse();
  explicit NyFileResponse(const NyCommand& raw) : NyFileResponse() { decode(raw); }

  uint32_t taskId() const { return taskId_; }
  uint32_t blockNo() const;
  Hash blockHash() const;
  // The block's stored bytes.
  ByteView data() const;
  uint32_t dataLength() const { return dataLength_; }
  // Block number (little-endian), block hash and the whole 65536-byte buffer, as one view.
  ByteView blockArea() const { return area_; }

  void setTaskId(uint32_t taskId) { taskId_ = taskId; }
  void setBlockNo(uint32_t blockNo);
  // Exactly 16 bytes; anything else throws WireFormatError.
  void setBlockHash(ByteView hash);
  // Keeps at most 65536 bytes.
  void setData(ByteView data);

 protected:
  void parsePayload(ByteView payload) override;
  Bytes buildPayload() override;

 private:
  uint32_t taskId_ = 0;
  // Block number, block hash and data buffer, laid out as they travel.
  Bytes area_;
  uint32_t dataLength_ = 0;
};

}  // namespace mivel
