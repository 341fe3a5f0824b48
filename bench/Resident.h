#pragma once

#include <fstream>
#include <string>

namespace mivel::bench {

// Resident memory of this process in KiB (VmRSS), 0 when it cannot be read.
inline long residentKib() {
  std::ifstream status("/proc/self/status");
  std::string field;
  long value = 0;
  while (status >> field) {
    if (field == "VmRSS:") {
      status >> value;
      return value;
    }
  }
  return 0;
}

}  // namespace mivel::bench
