#pragma once

#include <string>
#include <string_view>

namespace mivel {

// The secret every API call carries: 64 hexadecimal digits from the system's random source,
// made at the first start and kept in a file of the node's folder that only its owner may read.
// Returns the file's token, making the file when it is missing or does not hold one; throws
// FileError when it can neither read nor make it.
std::string loadOrMakeAccessToken(const std::string& fileName);

// Compares in time independent of where the texts differ, so that answers reveal nothing of it.
bool sameToken(std::string_view expected, std::string_view given);

}  // namespace mivel
