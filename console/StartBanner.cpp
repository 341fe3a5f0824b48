/*
 * Builds the start lines of a node without a window: version, folder, the listening address with
 * the node's own address string, a warning for a loopback own address, the count of known nodes
 * with a hint when there are none, and on a terminal a pointer to help. It reads the configuration
 * and node table from the Environment.
 */
#include "console/StartBanner.h"

#include "network/NodeTable.h"
#include "platform/InternetAddress.h"
#include "runtime/Environment.h"
#include "ui/NodeList.h"
#include "ui/Version.h"
#include "values/Configuration.h"

namespace mivel {

// Tests the address's top byte, as the shift reads it. Example: 0x7F000001 >> 24 is 127, so it is
// loopback; 0x0A000001 >> 24 is 10, so it is not.
bool isLoopbackAddress(uint32_t address) { return (address >> 24) == 127; }

std::vector<std::string> startBanner(Environment& environment, const std::string& program,
                                     const std::filesystem::path& folder, bool terminal) {
  const Configuration& configuration = environment.configuration();
  // Both addresses use the same listening port: one is the bound address, the other the address
  // the node gives out.
  const InternetAddress listening(configuration.bindAddress(), configuration.listeningPort());
  const InternetAddress own(configuration.ownAddress(), configuration.listeningPort());
  std::vector<std::string> lines = {
      versionLine(program),
      "folder: " + folder.string(),
      "listening on " + listening.toString() + "; this node: " + ownAddressString(environment) +
          " (" + own.toString() + ")",
  };
  if (isLoopbackAddress(own.address())) {
    lines.push_back("warning: " + own.addressText() +
                    " is a loopback address: no other host can reach this node (give --address "
                    "with an address they can reach)");
  }
  const size_t known = environment.nodeTable().count();
  // With no known nodes, the line explains how to join instead of printing a count of 0.
  if (known == 0) {
    lines.push_back(
        "known nodes: none; join the mesh with connect IP:PORT, or IP:PORT lines in Noderef.txt");
  } else {
    lines.push_back("known nodes: " + std::to_string(known));
  }
  // The help hint is added only on a terminal.
  if (terminal) lines.push_back("type help for the commands, quit to stop");
  return lines;
}

}  // namespace mivel
