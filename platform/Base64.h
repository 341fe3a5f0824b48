#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace mivel {

// Standard Base64 ("+", "/", "=" padding).
std::string base64Encode(std::span<const uint8_t> bytes);

}  // namespace mivel
