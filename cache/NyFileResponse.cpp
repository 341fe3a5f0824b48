/*
 * Keeps a file response's block number, block hash and data in one buffer laid out as they travel:
 * bytes 0 to 3 hold the block number (little-endian), bytes 4 to 19 the hash, and the data starts
 * at byte 20. dataLength_ says how much of the 65536-byte data part is valid. Parsing copies the
 * payload straight into this buffer, and building sends the task id followed by the used prefix of
 * the buffer.
 */
#include "cache/NyFileResponse.h"

#include <algorithm>

#include "protocol/WireFormatError.h"

namespace mivel {

namespace {

constexpr size_t kHashOffset = 4;
constexpr size_t kDataOffset = 20;

}  // namespace

NyFileResponse::NyFileResponse()
    : NyCommand(CommandCode::FileResponse), area_(kBlockAreaLength, 0) {}

uint32_t NyFileResponse::blockNo() const {
  uint32_t value = 0;
  // Reads bytes 3 down to 0, so 78 56 34 12 gives 0x12345678.
  for (size_t k = 4; k-- > 0;) value = (value << 8) | area_[k];
  return value;
}

NyFileResponse::Hash NyFileResponse::blockHash() const {
  Hash hash;
  std::copy_n(area_.begin() + kHashOffset, hash.size(), hash.begin());
  return hash;
}

ByteView NyFileResponse::data() const {
  return ByteView(area_).subspan(kDataOffset, dataLength_);
}

void NyFileResponse::setBlockNo(uint32_t blockNo) {
  for (size_t k = 0; k < 4; ++k) area_[k] = static_cast<uint8_t>(blockNo >> (8 * k));
}

void NyFileResponse::setBlockHash(ByteView hash) {
  if (hash.size() != sizeof(Hash)) throw WireFormatError("NyResponse: hash is not 16 bytes");
  std::copy(hash.begin(), hash.end(), area_.begin() + kHashOffset);
}

void NyFileResponse::setData(ByteView data) {
  // Longer data is cut without error: 70000 bytes keep 65536.
  const size_t length = std::min(data.size(), kMaxDataLength);
  std::copy_n(data.begin(), length, area_.begin() + kDataOffset);
  dataLength_ = static_cast<uint32_t>(length);
}

void NyFileResponse::parsePayload(ByteView payload) {
  const char* tooSmall = "NyResponse: command is too small";
  WireReader in(payload);
  // The 24 header bytes are the 4-byte task id plus the 20 bytes of block number and hash; the
  // data after them may be empty.
  in.need(kHeaderLength, tooSmall);
  const uint32_t taskId = in.u32le(tooSmall);
  ByteView blockNoAndHash = in.bytes(kDataOffset, tooSmall);
  // A longer block than a block can be keeps only its first 65536 bytes.
  ByteView data = in.rest().first(std::min(in.remaining(), kMaxDataLength));
  // Every field is written only after every read, so a short payload leaves the object as it was.
  taskId_ = taskId;
  std::copy(blockNoAndHash.begin(), blockNoAndHash.end(), area_.begin());
  std::copy(data.begin(), data.end(), area_.begin() + kDataOffset);
  dataLength_ = static_cast<uint32_t>(data.size());
}

Bytes NyFileResponse::buildPayload() {
  Bytes payload;
  payload.reserve(kHeaderLength + dataLength_);
  appendU32le(payload, taskId_);
  // With 100 data bytes this sends the first 120 bytes of the buffer, for a 124-byte payload.
  appendBytes(payload, ByteView(area_).first(kDataOffset + dataLength_));
  return payload;
}

}  // namespace mivel
