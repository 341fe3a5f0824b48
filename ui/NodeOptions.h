#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mivel {

// What the command line may change for one run, in every front end.
struct NodeOptions {
  std::optional<uint32_t> address;  // own IPv4 address, host order
  std::optional<uint16_t> port;     // listening port
  std::optional<std::string> http{};  // the web server's address for this run (as the setting)
  bool verbose = false;             // also print the links made and lost
  bool controlSocket = false;       // serve the control socket in the node's folder
  std::optional<uint32_t> bind{};   // the local address to listen on, host order (0: all)
};

}  // namespace mivel
