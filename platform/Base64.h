#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mivel {

// Standard Base64 ("+", "/", "=" padding).
std::string base64Encode(std::span<const uint8_t> bytes);
// The bytes of a standard Base64 text, or nothing when it is not one.
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text);

}  // namespace mivel
