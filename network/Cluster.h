#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace mivel {

// Keyword similarity between two nodes: how much of one side's clustering keywords the other
// side's contain. 0 (nothing in common) to 100.
uint32_t similarity(const std::array<std::string, 3>& own, const std::array<std::string, 3>& other);

}  // namespace mivel
