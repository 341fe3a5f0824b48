#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace mivel {

struct PortMappingOutcome {
  enum Result { kNoGateway, kMapped, kRefused };
  Result result = kNoGateway;
  std::string detail;  // the gateway's answer, or its external address when mapped
};

// Asks the local internet gateway (UPnP) to forward a TCP port to this host. Blocks for the
// discovery (about two seconds) and the gateway's answer: call it off the window's thread.
PortMappingOutcome mapPortOnGateway(uint16_t port);

using PortMapper = std::function<PortMappingOutcome(uint16_t port)>;

// The box text of an outcome.
std::string describe(const PortMappingOutcome& outcome, uint16_t port);

}  // namespace mivel
