/*
 * Turns peer names and local paths into plain, bounded file names, and hashes whole files:
 * plainFileName strips path parts and control bytes, fitFileName shortens at UTF-8 boundaries, and
 * md5OfFile streams a file through MD5. No state is shared.
 */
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
  // Checked after control bytes are dropped, so "..\x01" also gives an empty name.
  if (plain == "." || plain == "..") return {};
  return plain;
}

namespace {

// The longest prefix of the text of at most maxBytes bytes that does not end inside a UTF-8
// sequence.
std::string_view utf8Prefix(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// Extensions longer than this are taken for part of the name.
constexpr size_t kLongestKeptExtension = 16;

}  // namespace

std::string fitFileName(std::string_view name, size_t maxBytes) {
  if (name.size() <= maxBytes) return std::string(name);
  size_t dot = name.find_last_of('.');
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= kLongestKeptExtension &&
      name.size() - dot < maxBytes) {
    std::string_view extension = name.substr(dot);
    return std::string(utf8Prefix(name.substr(0, dot), maxBytes - extension.size())) +
           std::string(extension);
  }
  return std::string(utf8Prefix(name, maxBytes));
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
    // A short last read sets failbit, but gcount still reports its bytes, so they are hashed
    // before the loop stops.
    if (n <= 0) break;
    hasher.update(std::string_view(buffer, static_cast<size_t>(n)));
    total += static_cast<uint64_t>(n);
  }
  if (in.bad()) throw FileError("cannot read " + path);
  if (size != nullptr) *size = total;
  return hasher.finish();
}

}  // namespace mivel
