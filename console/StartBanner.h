#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace mivel {

class Environment;

// Whether no node outside this host can reach the address (127.0.0.0/8).
bool isLoopbackAddress(uint32_t address);

// The lines the headless node prints once its engine runs: program and protocol, its folder,
// where it listens and the node address string others use to reach it, a warning when that
// address is a loopback one, how many nodes it knows (how to join when none), and on a terminal
// where the commands are.
std::vector<std::string> startBanner(Environment& environment, const std::string& program,
                                     const std::filesystem::path& folder, bool terminal);

}  // namespace mivel
