/*
 * Gives the process one scratch folder under the temporary folder, named by its process id, made
 * on the first call to scratchFolder and removed with its contents at exit; scratchFile writes
 * into it, replacing any file of that name.
 */
#include "FuzzTarget.h"

#include <unistd.h>

#include <fstream>
#include <system_error>

namespace mivel::fuzz {

namespace {

struct Scratch {
  Scratch() {
    auto base = std::filesystem::temp_directory_path();
    path = base / ("mivel-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
  }
  ~Scratch() {
    // The error_code form keeps a failed removal from throwing out of a destructor at exit.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

}  // namespace

const std::filesystem::path& scratchFolder() {
  static Scratch scratch;
  return scratch.path;
}

std::string scratchFile(const std::string& name, std::span<const uint8_t> data) {
  std::filesystem::path path = scratchFolder() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return path.string();
}

}  // namespace mivel::fuzz
