#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Exception.h"

namespace mivel {

// A file as a text anyone can paste: "mivel:?h=HASH&s=SIZE&n=NAME". The hash is the file's MD5
// in hexadecimal, the size its bytes in decimal, the name percent-encoded UTF-8. The name may be
// left out (the first key found names the file then); other fields are ignored, so that later
// forms can add some.
struct ShareLink {
  std::vector<uint8_t> hash;  // 16 bytes
  uint64_t size = 0;
  std::string name;  // UTF-8; empty when the link names none
};

// A text that is not a share link; the message says what is wrong with it.
class ShareLinkError : public Exception {
 public:
  using Exception::Exception;
};

inline constexpr std::string_view kShareLinkScheme = "mivel:";

// Whether the text (blanks around it aside) starts as a share link does, well formed or not:
// a front end that takes either a link or something else tells them apart by it.
bool looksLikeShareLink(std::string_view text);
// The link's text; every byte of the name but letters, digits and "-._~" is written %XX.
std::string formatShareLink(const ShareLink& link);
// Reads a link, blanks around it aside. Throws ShareLinkError for another scheme, a missing or
// malformed hash, a missing size or one that is not a number, a name that is not UTF-8 or holds
// control characters, a bad %-escape, or a field given twice.
ShareLink parseShareLink(std::string_view text);

}  // namespace mivel
