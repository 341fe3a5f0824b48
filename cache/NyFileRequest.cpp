/*
 * Reads and writes the 32-byte payload of a block request: task ID, first block and block count as
 * little-endian 32-bit values, the 16-byte hash, then the file size. Parsing and building keep the
 * same order.
 */
#include "cache/NyFileRequest.h"

#include <algorithm>

#include "protocol/WireFormatError.h"

namespace mivel {

void NyFileRequest::setHash(ByteView hash) {
  if (hash.size() != hash_.size()) throw WireFormatError("FileRequest: hash is not 16 bytes");
  std::copy(hash.begin(), hash.end(), hash_.begin());
}

void NyFileRequest::parsePayload(ByteView payload) {
  const char* tooSmall = "FileRequest: command is too small";
  WireReader in(payload);
  // The whole length is checked first, so a short payload throws before any field is overwritten.
  in.need(kPayloadLength, tooSmall);
  taskId_ = in.u32le(tooSmall);
  firstBlock_ = in.u32le(tooSmall);
  blockCount_ = in.u32le(tooSmall);
  ByteView hash = in.bytes(hash_.size(), tooSmall);
  std::copy(hash.begin(), hash.end(), hash_.begin());
  fileSize_ = in.u32le(tooSmall);
}

Bytes NyFileRequest::buildPayload() {
  Bytes payload;
  payload.reserve(kPayloadLength);
  appendU32le(payload, taskId_);
  appendU32le(payload, firstBlock_);
  appendU32le(payload, blockCount_);
  appendBytes(payload, hash_);
  appendU32le(payload, fileSize_);
  return payload;
}

}  // namespace mivel
