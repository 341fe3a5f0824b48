#pragma once

#include <cstddef>
#include <string>

namespace mivel {

// How far a node list is fetched from a web address before it is given up.
struct FetchLimits {
  static constexpr int kTimeoutMs = 10000;
  static constexpr size_t kMaxBytes = size_t{1} << 20;
  static constexpr int kMaxRedirects = 3;

  // For the whole fetch, redirects included.
  int timeoutMs = kTimeoutMs;
  size_t maxBytes = kMaxBytes;
  int maxRedirects = kMaxRedirects;
};

// The text of a node list as a user names its source: a file's path, a "file:" URI, or an
// http:// or https:// address (certificates checked against the system's CA store). Blocks on
// the network for up to the time-out: call it on no thread that others wait for, and holding no
// table lock. Each failure is a RequestFailed of one line that starts with the source: kNotFound
// for no such file; kUnavailable for an address that gave no list (an HTTP status, a time-out,
// too many redirects, a refused certificate); kBadArgument for what no node list can be (an
// unknown scheme, a file or answer larger than the cap, a text that is no node list).
std::string fetchNodeListText(const std::string& source, const FetchLimits& limits = {});

// The local path a source names, or an empty text for a web address. Throws like
// fetchNodeListText for a source that is neither.
std::string nodeListFilePath(const std::string& source);

}  // namespace mivel
