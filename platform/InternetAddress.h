#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mivel {

// An IPv4 endpoint. The address is held in host order, first octet in the most significant byte.
class InternetAddress {
 public:
  InternetAddress() = default;
  InternetAddress(uint32_t address, uint16_t port) : address_(address), port_(port) {}
  // From dotted-decimal text ("192.0.2.7"); anything else throws HostResolutionError.
  InternetAddress(std::string_view dotted, uint16_t port);

  uint32_t address() const { return address_; }
  uint16_t port() const { return port_; }
  // "a.b.c.d"
  std::string addressText() const;
  // "a.b.c.d:port"
  std::string toString() const;

  bool operator==(const InternetAddress&) const = default;

 private:
  uint32_t address_ = 0;
  uint16_t port_ = 0;
};

// Dotted-decimal text of a host-order IPv4 address.
std::string dottedAddress(uint32_t address);

}  // namespace mivel
