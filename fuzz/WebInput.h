#pragma once

// The web target's input, shared with the seed generator: a method byte, a token byte (0, 1:
// the node's token; 2: none; 3: the text that follows instead), the request target, up to three
// header lines and the body.

#include <cstdint>
#include <string_view>

namespace mivel::fuzz {

inline constexpr std::string_view kWebMethods[] = {"GET",    "POST",    "HEAD", "PUT",
                                                   "DELETE", "OPTIONS", "PATCH"};

enum WebToken : uint8_t { kRightToken = 0, kNoToken = 2, kTokenText = 3 };

// The web framing target's input: a mode byte (kFramedRequest: the target frames a request
// itself from a framing flag, a body, chunk sizes and trailer lines; anything else: the rest is
// raw bytes of a connection), then the size of the pieces the bytes come in (0: all at once).
inline constexpr uint8_t kFramedRequest = 1;

// The file the web target's node shares, so that the download calls find a cache entry.
inline constexpr std::string_view kWebSharedFile = "shared.txt";
inline constexpr std::string_view kWebSharedText = "a file the web target's node shares\n";

}  // namespace mivel::fuzz
