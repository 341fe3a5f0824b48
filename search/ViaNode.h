#pragma once

#include <cstdint>
#include <string>

#include "runtime/Object.h"

namespace mivel {

// A node a query has passed through.
class ViaNode : public Object {
 public:
  ViaNode() = default;
  // address in host order, first octet most significant.
  ViaNode(uint32_t address, uint16_t port) : address_(address), port_(port) {}

  uint32_t address() const { return address_; }
  uint16_t port() const { return port_; }
  // "a.b.c.d:port"
  std::string toString() const override;

  bool operator==(const ViaNode& other) const {
    return address_ == other.address_ && port_ == other.port_;
  }

 private:
  uint32_t address_ = 0;
  uint16_t port_ = 0;
};

}  // namespace mivel
