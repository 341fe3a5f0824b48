#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/InternetAddress.h"
#include "protocol/NyNodeAddress.h"
#include "support/FreePort.h"

namespace mivel::test {

// Introduces a node to others: its folder's "Noderef.txt" names the loopback nodes of the ports.
inline void writeNodeList(const std::filesystem::path& folder, const std::vector<uint16_t>& ports) {
  std::ofstream list(folder / "Noderef.txt");
  NyNodeAddress converter;
  for (uint16_t port : ports) list << converter.encode(InternetAddress(kLoopback, port)) << "\n";
}

}  // namespace mivel::test
