#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/Requests.h"
#include "ui/SettingsChange.h"

namespace mivel {

// A request the API refuses as malformed (answered 400 with the message).
class BadRequest : public RequestFailed {
 public:
  explicit BadRequest(std::string message)
      : RequestFailed(RequestError::kBadArgument, std::move(message)) {}
};

// The largest request body the API reads.
inline constexpr size_t kMaxRequestBody = 64 * 1024;

// The bodies of the API's requests, read without a server so that each can be tried on its own.
// Each throws BadRequest (a malformed hash: RequestFailed, as in every front end) with a message
// that says what is wrong.

// A JSON object.
nlohmann::json parseJsonObject(std::string_view body);

// {"words": "WORDS"}: search words, as typed (one line, at most 255 bytes).
std::string parseWordsRequest(std::string_view body);

// {"hash": "32 HEX DIGITS", "force": true}: a leading "%" is allowed; "force" (false unless
// given) deletes the only copy of a file all the same.
struct HashRequest {
  FileHash hash;
  bool force = false;
};
HashRequest parseHashRequest(std::string_view body);

// {"hash": "32 HEX DIGITS"} or {"link": "mivel:?h=HASH&s=SIZE&n=NAME"}: the file to download,
// one or the other.
struct DownloadRequest {
  std::optional<FileHash> hash;
  std::optional<ShareLink> link;
};
DownloadRequest parseDownloadRequest(std::string_view body);

// {"source": "https://example.org/nodes.txt"}: a node list's source as import takes it (one
// line, at most 2048 bytes).
std::string parseSourceRequest(std::string_view body);

// {"port": "3130", "groups": ["a", "b", "c"], ...}: each named setting with its value, a text or
// a list of texts.
std::vector<SettingChange> parseSettingsRequest(std::string_view body);

}  // namespace mivel
