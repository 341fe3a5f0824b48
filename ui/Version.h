#pragma once

#include <string>

namespace mivel {

// The project's version, as both executables give it.
extern const char* const kProgramVersion;

// What --version prints: "PROGRAM VERSION" and the protocol's name and version, one line each.
std::string versionText(const std::string& program);
// The same on one line: "mivel-node 1.0.0 (protocol NAME, version 12710)".
std::string versionLine(const std::string& program);

}  // namespace mivel
