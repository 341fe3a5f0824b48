/*
 * Builds and reads the protocol header command. Its payload is a little-endian 32-bit version
 * followed by the name in wire text, and the whole payload is enciphered with RC4 under the header
 * key from the process-wide key store. Each parse or build starts a fresh keystream, so the same
 * call both enciphers and deciphers.
 */
#include "protocol/NyProtocolHeader.h"

#include "protocol/ProtocolKeyStore.h"
#include "protocol/RC4.h"
#include "protocol/WireText.h"

namespace mivel {

NyProtocolHeader NyProtocolHeader::ours() {
  NyProtocolHeader header;
  header.setVersion(kVersion);
  header.setName(kName);
  return header;
}

void NyProtocolHeader::applyHeaderCipher(std::span<uint8_t> payload) {
  RC4 cipher(protocolKeys().headerKey);
  cipher.crypt(payload);
}

void NyProtocolHeader::parsePayload(ByteView payload) {
  const char* tooSmall = "Command is too small";
  // The four-byte check runs on the still-enciphered bytes, so a short payload fails before any
  // deciphering.
  WireReader(payload).need(4, tooSmall);
  Bytes plain(payload.begin(), payload.end());
  applyHeaderCipher(plain);
  WireReader in(plain);
  const uint32_t version = in.u32le(tooSmall);
  std::string name = fromWireText(in.rest());
  // The members change only after both reads succeed, so a malformed payload leaves the previous
  // version and name in place.
  version_ = version;
  name_ = std::move(name);
}

Bytes NyProtocolHeader::buildPayload() {
  Bytes payload;
  appendU32le(payload, version_);
  appendBytes(payload, byteView(toWireText(name_)));
  applyHeaderCipher(payload);
  return payload;
}

std::string NyProtocolHeader::toString() const {
  return name_ + "(" + std::to_string(version_) + ")";
}

}  // namespace mivel
