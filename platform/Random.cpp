#include "platform/Random.h"

#include <random>

namespace mivel {

// Each thread seeds its own generator once, from one random_device value.
uint32_t randomNumber() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<uint32_t>(generator());
}

}  // namespace mivel
