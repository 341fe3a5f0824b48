/*
 * Reads a node list's text from a local file, a file: URI or an http(s) address, within caps on
 * size, time and redirects. nodeListFilePath trims the source and decides its kind, turning a
 * file: URI into a path, returning empty text for a web address and refusing other schemes;
 * fetchNodeListText then reads the file or runs fetchWebList, and refuses text holding a NUL byte.
 * fetchWebList follows redirects itself, parsing each address with parseWebAddress and resolving
 * relative ones with redirectTarget, and streams the body against the cap and one deadline. Each
 * failure is a RequestFailed whose message starts with the printable source.
 */
#include "ui/NodeListSource.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>

#include "platform/Clock.h"
#include "platform/StateFile.h"
#include "ui/Requests.h"
#include "ui/TextFormat.h"

namespace mivel {

namespace {

// Only the text is lowercased, so the prefix must be given in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char wanted, char given) {
           return std::tolower(static_cast<unsigned char>(given)) == wanted;
         });
}

bool isWebAddress(std::string_view source) {
  return startsWithNoCase(source, "http://") || startsWithNoCase(source, "https://");
}

RequestFailed failure(RequestError error, const std::string& source, const std::string& why) {
  return RequestFailed(error, printableText(source) + ": " + why);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes %XX escapes: "a%20b" gives "a b"; a '%' without two hex digits after it, as in "50%" or
// "%zz", makes the whole text invalid.
std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// An http:// or https:// address taken apart.
struct WebAddress {
  std::string scheme;     // "http" or "https"
  std::string authority;  // host, with its port when one is given
  std::string target;     // path and query, "/" at least
};

std::optional<WebAddress> parseWebAddress(std::string_view text) {
  WebAddress address;
  // Without "://", colon is npos and the scheme is the whole text, which fails the check below
  // before colon + 3 is used.
  const size_t colon = text.find("://");
  address.scheme = std::string(text.substr(0, colon));
  std::transform(address.scheme.begin(), address.scheme.end(), address.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (address.scheme != "http" && address.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(colon + 3);
  // The fragment is cut off first, as it is not part of what is requested.
  rest = rest.substr(0, rest.find('#'));
  const size_t end = rest.find_first_of("/?");
  address.authority = std::string(rest.substr(0, end));
  address.target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (address.target.front() == '?') address.target.insert(0, "/");
  // User names and passwords in an address are not sent anywhere.
  if (address.authority.empty() || address.authority.find('@') != std::string::npos) {
    return std::nullopt;
  }
  // Any byte at or below space, or DEL, rejects the address, as such bytes cannot stand in a
  // request line.
  for (char c : address.authority) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  }
  for (char c : address.target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  }
  return address;
}

// Where a redirect leads from the address that answered it.
std::string redirectTarget(const WebAddress& from, const std::string& location) {
  if (isWebAddress(location)) return location;
  const std::string origin = from.scheme + "://" + from.authority;
  if (location.rfind("//", 0) == 0) return from.scheme + ":" + location;
  if (!location.empty() && location.front() == '/') return origin + location;
  std::string path = from.target.substr(0, from.target.find('?'));
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

// 1048576 gives "1 MiB", 1000 gives "1000 bytes".
std::string sizeText(size_t bytes) {
  return bytes % (size_t{1} << 20) == 0 ? std::to_string(bytes >> 20) + " MiB"
                                        : std::to_string(bytes) + " bytes";
}

std::string readFileList(const std::string& source, const std::string& path,
                         const FetchLimits& limits) {
  std::error_code ec;
  // A dangling symbolic link passes the first test and fails the second, so it too is reported as
  // no such file.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)) ||
      !std::filesystem::exists(path, ec)) {
    throw failure(RequestError::kNotFound, source, "no such file");
  }
  // Only a regular file's size is known beforehand; pipes and other kinds are left to
  // readStateFile, which gets the same cap.
  if (std::filesystem::is_regular_file(path, ec) &&
      std::filesystem::file_size(path, ec) > limits.maxBytes) {
    throw failure(RequestError::kBadArgument, source,
                  "larger than " + sizeText(limits.maxBytes) + ", not a node list");
  }
  try {
    std::optional<std::string> text = readStateFile(path, limits.maxBytes);
    if (!text) throw failure(RequestError::kNotFound, source, "no such file");
    return std::move(*text);
  } catch (const StateFileRefused& e) {
    throw failure(RequestError::kBadArgument, source, e.why());  // a pipe, a folder
  } catch (const FileError& e) {
    throw failure(RequestError::kNotFound, source, e.what());
  }
}

std::string fetchWebList(const std::string& source, const FetchLimits& limits) {
  // One deadline covers every request of the fetch, redirects included.
  const int64_t deadline = monotonicMs() + limits.timeoutMs;
  const std::string limitText = sizeText(limits.maxBytes);
  // 10000 gives "10 s", 2500 gives "2500 ms".
  const std::string timeoutText = limits.timeoutMs % 1000 == 0
                                      ? std::to_string(limits.timeoutMs / 1000) + " s"
                                      : std::to_string(limits.timeoutMs) + " ms";
  std::string url = source;
  for (int redirects = 0;; ++redirects) {
    const std::optional<WebAddress> address = parseWebAddress(url);
    if (!address) {
      // The first address is the user's own, so a bad one is a bad argument; a bad one later came
      // from a server's redirect, so the source is unavailable.
      throw failure(redirects == 0 ? RequestError::kBadArgument : RequestError::kUnavailable,
                    source, "not a web address: " + printableText(url));
    }
    httplib::Client client(address->scheme + "://" + address->authority);
    if (!client.is_valid()) {
      throw failure(RequestError::kBadArgument, source, "not a web address: " + printableText(url));
    }
    // The time left, at least 1 ms, is split into seconds and microseconds: 2500 ms gives 2 s and
    // 500000 µs.
    const int64_t left = std::max<int64_t>(1, deadline - monotonicMs());
    client.set_connection_timeout(left / 1000, (left % 1000) * 1000);
    client.set_read_timeout(left / 1000, (left % 1000) * 1000);
    client.set_write_timeout(left / 1000, (left % 1000) * 1000);
    // Redirects are followed by this loop instead, so each hop gets a fresh client, the remaining
    // time and the redirect count check.
    client.set_follow_location(false);
    client.set_keep_alive(false);
    client.enable_server_certificate_verification(true);

    int status = 0;
    std::string reason;
    std::string location;
    std::string body;
    bool tooLarge = false;
    bool late = false;
    // Asking for the identity encoding makes the bytes counted against the cap the list's own
    // bytes.
    const httplib::Headers headers{{"Accept", "text/plain"}, {"Accept-Encoding", "identity"}};
    const httplib::Result result = client.Get(
        address->target, headers,
        [&](const httplib::Response& answer) {
          status = answer.status;
          reason = answer.reason;
          if (status >= 300 && status < 400) location = answer.get_header_value("Location");
          if (status != 200) return false;
          const std::string length = answer.get_header_value("Content-Length");
          // More than 19 digits is taken as too large, so stoull is never given a number past 64
          // bits.
          if (!length.empty() && (length.size() > 19 || std::stoull(length) > limits.maxBytes)) {
            tooLarge = true;
            return false;
          }
          return true;
        },
        [&](const char* data, size_t size) {
          // Checked before appending, so body never holds more than maxBytes.
          if (body.size() + size > limits.maxBytes) {
            tooLarge = true;
            return false;
          }
          if (monotonicMs() >= deadline) {
            late = true;
            return false;
          }
          body.append(data, size);
          return true;
        });
    if (tooLarge) {
      throw failure(RequestError::kBadArgument, source,
                    "larger than " + limitText + ", not a node list");
    }
    // A request that failed once the deadline passed is reported as a time-out, not as the
    // library's error.
    if (late || (!result && monotonicMs() >= deadline)) {
      throw failure(RequestError::kUnavailable, source, "no answer within " + timeoutText);
    }
    if (status >= 300 && status < 400 && !location.empty()) {
      // With maxRedirects 3, three redirects are followed and a fourth fails, so at most four
      // requests are made.
      if (redirects == limits.maxRedirects) {
        throw failure(RequestError::kUnavailable, source,
                      "more than " + std::to_string(limits.maxRedirects) + " redirects");
      }
      url = redirectTarget(*address, location);
      continue;
    }
    // Status 0 means no answer was read; that case falls to the library error below.
    if (status != 0 && status != 200) {
      throw failure(RequestError::kUnavailable, source,
                    "HTTP status " + std::to_string(status) +
                        (reason.empty() ? "" : " " + printableText(reason)));
    }
    if (!result) {
      throw failure(RequestError::kUnavailable, source,
                    "cannot fetch: " + httplib::to_string(result.error()));
    }
    return body;
  }
}

}  // namespace

std::string nodeListFilePath(const std::string& given) {
  std::string source = given;
  const size_t start = source.find_first_not_of(" \t");
  if (start == std::string::npos)
    throw RequestFailed(RequestError::kBadArgument, "no node list given");
  source = source.substr(start, source.find_last_not_of(" \t") - start + 1);
  // A web address has no local path; the caller fetches it instead.
  if (isWebAddress(source)) return "";
  if (startsWithNoCase(source, "file:")) {
    std::string_view rest = std::string_view(source).substr(5);
    if (rest.rfind("//", 0) == 0) {
      rest.remove_prefix(2);
      const size_t slash = rest.find('/');
      const std::string_view host = rest.substr(0, slash);
      if (!host.empty() && host != "localhost") {
        throw failure(RequestError::kBadArgument, source, "a file of another host");
      }
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    // Query and fragment go before decoding, so an escaped "%3F" stays in the name as "?".
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::optional<std::string> path = percentDecoded(rest);
    // A path holding an escaped NUL ("%00") is refused, as is an empty one.
    if (!path || path->empty() || path->find('\0') != std::string::npos) {
      throw failure(RequestError::kBadArgument, source, "not a file: URI");
    }
    return *path;
  }
  // Another scheme ("ftp://..."); a single letter before ":" would be a drive of another system.
  const size_t colon = source.find("://");
  if (colon != std::string::npos && colon > 1 &&
      std::isalpha(static_cast<unsigned char>(source[0])) &&
      std::all_of(
          source.begin(), source.begin() + static_cast<std::ptrdiff_t>(colon),
          [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; })) {
    throw failure(RequestError::kBadArgument, source,
                  "only files, file: URIs and http:// or https:// addresses can be read");
  }
  return source;
}

std::string fetchNodeListText(const std::string& source, const FetchLimits& limits) {
  const std::string path = nodeListFilePath(source);
  std::string text;
  if (path.empty()) {
    const size_t start = source.find_first_not_of(" \t");
    // nodeListFilePath gave only empty text for a web address, so the address is trimmed again
    // here; the untrimmed source still names the file in messages.
    const std::string trimmed = source.substr(start, source.find_last_not_of(" \t") - start + 1);
    text = fetchWebList(trimmed, limits);
  } else {
    text = readFileList(source, path, limits);
  }
  // Lists are text: an image or a program is no list, whatever lines it seems to hold.
  if (text.find('\0') != std::string::npos) {
    throw failure(RequestError::kBadArgument, source, "not a node list (binary data)");
  }
  return text;
}

}  // namespace mivel
