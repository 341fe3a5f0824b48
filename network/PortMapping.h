#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace mivel {

// What a request to the local internet gateway (UPnP IGD) came to.
struct PortMappingOutcome {
  enum Result { kNoGateway, kMapped, kRefused, kRemoved };
  Result result = kNoGateway;
  // The gateway's refusal in words, or its external address when mapped (empty when it would
  // not tell).
  std::string detail;
};

// Where the gateway is looked for.
struct GatewayOptions {
  static constexpr int kDiscoveryMs = 2000;
  // The local interface (its IPv4 address or name) the discovery is sent on; empty: the
  // system's choice.
  std::string multicastInterface;
  int discoveryMs = kDiscoveryMs;
};

// Asks the gateway to forward the TCP port to this host (same port outside) for leaseSeconds
// (0: until removed). Blocks for the discovery (about two seconds) and the gateway's answers:
// call it on no thread that others wait for, holding no lock.
PortMappingOutcome mapPortOnGateway(uint16_t port, uint32_t leaseSeconds,
                                    const GatewayOptions& options = {});
// Asks the gateway to drop the forwarding of the TCP port (kRemoved when it did).
PortMappingOutcome unmapPortOnGateway(uint16_t port, const GatewayOptions& options = {});

using PortMapper = std::function<PortMappingOutcome(uint16_t port)>;

// The window's box text of an outcome.
std::string describe(const PortMappingOutcome& outcome, uint16_t port);
// The same on one line, for the console, the API and event lines.
std::string outcomeLine(const PortMappingOutcome& outcome, uint16_t port);

}  // namespace mivel
