/*
 * Checks the wire layout of NyFileRequest and NyFileResponse: building a frame, decoding its
 * payload under command code 11 or 21, the messages given for cut-short payloads, and the cap of
 * one 65536-byte block on response data.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "cache/NyFileRequest.h"
#include "cache/NyFileResponse.h"
#include "protocol/WireFormatError.h"
#include "support/CommandTesting.h"
#include "support/Hex.h"

namespace mivel {
namespace {

using test::badCommandMessage;
using test::decodePayload;
using test::expectCutMessages;
using test::hexBytes;

const char kDigest[] = "000102030405060708090A0B0C0D0E0F";

TEST(FileCommandsTest, RequestFrame) {
  NyFileRequest request;
  request.setTaskId(7);
  request.setFirstBlock(3);
  request.setBlockCount(3);
  request.setHash(hexBytes(kDigest));
  request.setFileSize(200000);
  const Bytes frame = request.toBytes();
  // 5 header bytes come ahead of a 32-byte payload made of three 4-byte fields, the 16-byte hash
  // and a 4-byte file size.
  ASSERT_EQ(frame.size(), 37u);
  EXPECT_EQ(frame, hexBytes("21000000 0B 07000000 03000000 03000000"
                            "000102030405060708090A0B0C0D0E0F 400D0300"));

  // The payload starts after the 5 header bytes.
  Bytes payload(frame.begin() + 5, frame.end());
  payload.resize(40, 0xEE);  // bytes after the 32 are ignored
  const NyFileRequest back = decodePayload<NyFileRequest>(11, payload);
  EXPECT_EQ(back.taskId(), 7u);
  EXPECT_EQ(back.firstBlock(), 3u);
  EXPECT_EQ(back.blockCount(), 3u);
  const NyFileRequest::Hash hash = back.hash();
  EXPECT_EQ(Bytes(hash.begin(), hash.end()), hexBytes(kDigest));
  EXPECT_EQ(back.fileSize(), 200000u);

  expectCutMessages<NyFileRequest>(11, Bytes(frame.begin() + 5, frame.end()),
                                   [](size_t) { return "FileRequest: command is too small"; });
  // A hash must be exactly 16 bytes long.
  EXPECT_THROW(request.setHash(Bytes(17, 0)), WireFormatError);
}

TEST(FileCommandsTest, ResponseFrame) {
  NyFileResponse response;
  response.setTaskId(7);
  response.setBlockNo(5);
  response.setBlockHash(hexBytes(kDigest));
  response.setData(hexBytes("AB"));
  const Bytes frame = response.toBytes();
  // 5 header bytes, 24 bytes of task id, block number and hash, and 1 byte of data.
  ASSERT_EQ(frame.size(), 30u);
  EXPECT_EQ(frame, hexBytes("1A000000 15 07000000 05000000 000102030405060708090A0B0C0D0E0F AB"));

  const NyFileResponse back(NyRawCommand{frame});
  EXPECT_EQ(back.taskId(), 7u);
  EXPECT_EQ(back.blockNo(), 5u);
  const NyFileResponse::Hash hash = back.blockHash();
  EXPECT_EQ(Bytes(hash.begin(), hash.end()), hexBytes(kDigest));
  EXPECT_EQ(Bytes(back.data().begin(), back.data().end()), hexBytes("AB"));
  // blockArea spans 65556 bytes (4 + 16 + 65536) whatever the data length, and starts at the block
  // number.
  EXPECT_EQ(back.blockArea().size(), 65556u);
  EXPECT_EQ(Bytes(back.blockArea().begin(), back.blockArea().begin() + 4), hexBytes("05000000"));

  const Bytes header(frame.begin() + 5, frame.begin() + 29);
  // A payload of only the 24 fixed bytes decodes to zero bytes of data.
  EXPECT_EQ(decodePayload<NyFileResponse>(21, header).dataLength(), 0u);
  expectCutMessages<NyFileResponse>(21, header,
                                    [](size_t) { return "NyResponse: command is too small"; });
}

TEST(FileCommandsTest, ResponseDataIsAtMostOneBlock) {
  Bytes payload(24 + 65536 + 3, 9);
  std::fill(payload.begin(), payload.begin() + 24, 1);
  const NyFileResponse back = decodePayload<NyFileResponse>(21, payload);
  // Of 65539 data bytes received, only 65536 are kept.
  EXPECT_EQ(back.dataLength(), 65536u);

  NyFileResponse response;
  // setData truncates as well: 70000 bytes give 65536, and a later 10-byte set shrinks the frame
  // again.
  response.setData(Bytes(70000, 2));
  EXPECT_EQ(response.dataLength(), 65536u);
  EXPECT_EQ(response.toBytes().size(), 5u + 24 + 65536);
  response.setData(Bytes(10, 3));
  EXPECT_EQ(response.toBytes().size(), 5u + 24 + 10);
}

}  // namespace
}  // namespace mivel
