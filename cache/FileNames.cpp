#include "cache/FileNames.h"

#include <fstream>

#include "platform/FileError.h"
#include "platform/Md5.h"

namespace mivel {

std::string plainFileName(std::string_view name) {
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name = name.substr(cut + 1);
  std::string plain;
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) continue;
    plain.push_back(c);
  }
  if (plain == "." || plain == "..") return {};
  return plain;
}

std::string baseName(std::string_view path) {
  size_t cut = path.find_last_of('/');
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::vector<uint8_t> md5OfFile(const std::string& path, uint64_t* size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError("cannot open " + path);
  Md5Hasher hasher;
  char buffer[4096];
  uint64_t total = 0;
  while (in) {
    in.read(buffer, sizeof buffer);
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    hasher.update(std::string_view(buffer, static_cast<size_t>(n)));
    total += static_cast<uint64_t>(n);
  }
  if (in.bad()) throw FileError("cannot read " + path);
  if (size != nullptr) *size = total;
  return hasher.finish();
}

}  // namespace mivel
