#pragma once

#include <optional>
#include <string>

#include "platform/Exception.h"

namespace mivel {

// A poem is a short text shared as "TITLE.txt" in the upload folder, written in CP932 so that
// the peers that read it see what was typed.

// The title starts with this; "リセッと" puts it back.
inline constexpr const char* kPoemTitlePrefix = "【合法】【ポエム】 ";

// A title that cannot name a file of the upload folder itself: empty, ".", "..", or holding a
// "/" or a control character.
bool acceptablePoemTitle(const std::string& title);

// Writes the CP932 body as TITLE.txt into the folder. The file appears whole or not at all, and
// never replaces a file already there. Throws FileError naming what failed.
void writePoem(const std::string& folder, const std::string& title, const std::string& body);

struct Poem {
  std::string name;  // the file's name, ".txt" and all, as "ランダむ" shows it for a title
  std::string body;  // as it was written (CP932)
};
// One of the folder's poems ("【合法】...txt"), picked at random; nothing when there is none.
std::optional<Poem> randomPoem(const std::string& folder);

}  // namespace mivel
