#pragma once

#include <array>
#include <cstdint>

#include "protocol/NyCommand.h"

namespace mivel {

// Asks a node that holds a file for a run of consecutive blocks of it.
class NyFileRequest : public NyCommand {
 public:
  using Hash = std::array<uint8_t, 16>;
  static constexpr size_t kPayloadLength = 32;

  NyFileRequest() : NyCommand(CommandCode::FileRequest) {}
  explicit NyFileRequest(const NyCommand& raw) : NyFileRequest() { decode(raw); }

  // Chosen by the requesting downloader; every response echoes it.
  uint32_t taskId() const { return taskId_; }
  uint32_t firstBlock() const { return firstBlock_; }
  uint32_t blockCount() const { return blockCount_; }
  // MD5 of the whole file.
  Hash hash() const { return hash_; }
  // Low 32 bits of the file size.
  uint32_t fileSize() const { return fileSize_; }
  void setTaskId(uint32_t taskId) { taskId_ = taskId; }
  void setFirstBlock(uint32_t block) { firstBlock_ = block; }
  void setBlockCount(uint32_t count) { blockCount_ = count; }
  // Exactly 16 bytes; anything else throws WireFormatError.
  void setHash(ByteView hash);
  void setFileSize(uint32_t size) { fileSize_ = size; }

 protected:
  void parsePayload(ByteView payload) override;
  Bytes buildPayload() override;

 private:
  uint32_t taskId_ = 0;
  uint32_t firstBlock_ = 0;
  uint32_t blockCount_ = 0;
  Hash hash_{};
  uint32_t fileSize_ = 0;
};

}  // namespace mivel
