#pragma once

#include <cstdint>
#include <string>

namespace mivel {

// The fixed keys every node of the mesh shares. Not secrets, but peers only understand each
// other when both use the same values, so these defaults are what the wire expects.
struct ProtocolKeys {
  // Enciphers the payload of every protocol header.
  std::string headerKey = "41526kqe";
  // Enciphers node address strings; its first byte is replaced by each address's checksum.
  std::string nodeAddressKey = "ubekrn4gzhyqs";
  // Enciphers block 0 of every cached file.
  std::string blockZeroKey = "quarto";
  // XORed into bytes 1 to 3 of the handshake key material.
  uint8_t handshakeMask = 0x5A;

  bool operator==(const ProtocolKeys&) const = default;
};

}  // namespace mivel
