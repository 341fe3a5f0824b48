#pragma once

#include <filesystem>

#include "runtime/Log.h"
#include "support/TempDir.h"

namespace mivel::test {

// Runs a test in a fresh temporary folder, logs included: the engine keeps its files in the
// working folder, as a node does in its own.
class InTempFolder {
 public:
  InTempFolder() : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir.path());
    logs::setDirectory(dir.path());
  }
  ~InTempFolder() {
    logs::setDirectory({});
    std::filesystem::current_path(previous_);
  }
  InTempFolder(const InTempFolder&) = delete;
  InTempFolder& operator=(const InTempFolder&) = delete;

  TempDir dir;

 private:
  std::filesystem::path previous_;
};

}  // namespace mivel::test
