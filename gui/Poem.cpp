/*
 * Writes and picks poem files in a folder: a title check keeps names inside it, writePoem stages
 * the body in a hidden scratch folder and links it into place, and randomPoem lists matching
 * regular files and reads one whole.
 */
#include "gui/Poem.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <vector>

#include "platform/FileError.h"
#include "platform/FileSync.h"
#include "platform/Random.h"

namespace mivel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSuffix = ".txt";

std::string failure(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

bool acceptablePoemTitle(const std::string& title) {
  if (title.empty() || title == "." || title == "..") return false;
  for (unsigned char c : title) {
    // Bytes are unsigned, so UTF-8 bytes of 0x80 and up pass, while "a/b" or a tab is refused.
    if (c == '/' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

void writePoem(const std::string& folder, const std::string& title, const std::string& body) {
  if (!acceptablePoemTitle(title)) throw FileError("not a file name: " + title);
  const std::string target = folder + "/" + title + kSuffix;
  // The encoder takes every file of the folder as it finds it, but leaves folders alone: the
  // poem is written in a folder of its own and then linked into place whole.
  std::string scratch = folder + "/.poem-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> pattern(scratch.begin(), scratch.end());
  pattern.push_back('\0');
  if (::mkdtemp(pattern.data()) == nullptr) throw FileError(failure("cannot write in", folder));
  scratch = pattern.data();
  const std::string draft = scratch + "/poem";
  // Runs on both paths: after a successful link the target keeps the data under its own name, so
  // dropping the draft's name and the scratch folder loses nothing.
  auto cleanUp = [&] {
    ::unlink(draft.c_str());
    ::rmdir(scratch.c_str());
  };
  try {
    {
      std::ofstream out(draft, std::ios::binary | std::ios::trunc);
      out.write(body.data(), static_cast<std::streamsize>(body.size()));
      out.close();
      if (!out) throw FileError("cannot write " + draft);
    }
    // The data is flushed before the name appears, so the target is not linked ahead of its body.
    syncFile(draft);
    // link, unlike rename, refuses to replace a file of the same name.
    if (::link(draft.c_str(), target.c_str()) != 0) {
      throw FileError(failure("cannot create", target));
    }
    syncParentFolder(target);
  } catch (...) {
    cleanUp();
    throw;
  }
  cleanUp();
}

std::optional<Poem> randomPoem(const std::string& folder) {
  static const std::regex kPoemName("【合法】.*\\.txt$");
  std::vector<fs::path> poems;
  std::error_code ec;
  // An unreadable folder sets ec and yields no entries, so it ends in nothing rather than an
  // exception.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::error_code typeError;
    if (!entry.is_regular_file(typeError)) continue;
    const std::string name = entry.path().filename().string();
    // regex_search finds the prefix anywhere in the name, not only at its start.
    if (std::regex_search(name, kPoemName)) poems.push_back(entry.path());
  }
  if (poems.empty()) return std::nullopt;
  const fs::path& chosen = poems[randomNumber() % poems.size()];
  std::ifstream in(chosen, std::ios::binary);
  if (!in) throw FileError("cannot open " + chosen.string());
  Poem poem;
  poem.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  poem.name = chosen.filename().string();
  return poem;
}

}  // namespace mivel
