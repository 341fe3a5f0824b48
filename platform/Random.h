#pragma once

#include <cstdint>

namespace mivel {

// The engine's pseudo-random source: uniform 32-bit numbers, one independent generator per
// thread, seeded from the system's entropy. Not for secrets.
uint32_t randomNumber();

}  // namespace mivel
