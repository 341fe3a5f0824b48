/*
 * Turns node addresses into hash-strings and back, and reads and rewrites the node list file.
 * encode and toInternetAddress share one RC4 key whose first byte is set to the checksum of each
 * address text, so the checksum both keys the cipher and checks the deciphered text. parseNodeList
 * sorts the file text into entries, comments and unreadable lines within the NodeListFile bounds.
 * saveNodeAddresses parses the old file the same way, places it behind the given addresses, and
 * writes only changed text.
 */
#include "protocol/NyNodeAddress.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "platform/Exception.h"
#include "platform/FileSync.h"
#include "platform/Hex.h"
#include "platform/StateFile.h"
#include "protocol/ProtocolKeyStore.h"
#include "protocol/RC4.h"
#include "protocol/WireBytes.h"

namespace mivel {

namespace {

constexpr size_t kMinimumLength = 20;
// What an unreadable line of the node list is written back behind, as a comment.
constexpr std::string_view kUnreadableMark = "# unreadable: ";

uint8_t byteSum(ByteView bytes) {
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  return sum;
}

// The bytes of hexadecimal digits, with messages that name the hash-string.
Bytes hexBytes(std::string_view digits) {
  if (digits.size() % 2 != 0) {
    throw Exception("Specified hash-string has an odd number of hexadecimal digits");
  }
  try {
    return fromHex(digits);
  } catch (const HexDecodeError&) {
    throw Exception("Specified hash-string has a character that is not a hexadecimal digit");
  }
}

uint16_t portNumber(std::string_view text) {
  uint32_t port = 0;
  // One to five digits are allowed; the check below then rejects 65536 to 99999, while 0 passes
  // here and is left to the callers.
  bool ok = !text.empty() && text.size() <= 5;
  for (char c : text) {
    if (!ok || c < '0' || c > '9') {
      ok = false;
      break;
    }
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!ok || port > 65535) throw Exception("toInternetAddress: illegal port number");
  return static_cast<uint16_t>(port);
}

// The text a node address string hides, and what people write: "IP:PORT".
InternetAddress addressAndPort(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) throw Exception("toInternetAddress: no port number");
  // Only a dotted address is taken: anything else throws HostResolutionError rather than
  // being looked up as a host name.
  const InternetAddress hostOnly(text.substr(0, colon), 0);
  return InternetAddress(hostOnly.address(), portNumber(text.substr(colon + 1)));
}

}  // namespace

NyNodeAddress::NyNodeAddress() : key_(protocolKeys().nodeAddressKey) {
  // An empty key gets one byte, so key_[0] can always be overwritten with the checksum.
  if (key_.empty()) key_.resize(1);
}

std::string NyNodeAddress::encode(const InternetAddress& address) {
  const std::string text = address.toString();
  const uint8_t sum = byteSum(byteView(text));
  key_[0] = static_cast<char>(sum);
  RC4 cipher(key_);
  Bytes data(text.begin(), text.end());
  cipher.crypt(data);
  return "@" + toHex(std::span(&sum, 1)) + toHex(data);
}

InternetAddress NyNodeAddress::toInternetAddress(std::string_view hash) {
  if (hash.size() < kMinimumLength) throw Exception("Specified hash-string is too small");
  if (hash[0] != '@') throw Exception("Specified hash-string is not hash-string of NodeAddress");
  // The checksum comes first and is not enciphered, because it is needed to form the key that
  // deciphers the rest.
  const uint8_t sum = hexBytes(hash.substr(1, 2))[0];
  Bytes data = hexBytes(hash.substr(3));

  key_[0] = static_cast<char>(sum);
  RC4 cipher(key_);
  cipher.crypt(data);
  // The deciphered text must add up to the same checksum that keyed the cipher.
  if (byteSum(data) != sum) throw Exception("toInternetAddress: sum check error");

  return addressAndPort(textView(data));
}

InternetAddress parseAddressAndPort(std::string_view text) {
  try {
    const InternetAddress address = addressAndPort(text);
    // Port 0 and any Exception from the parse both end in the one message naming the whole text.
    if (address.port() != 0) return address;
  } catch (const Exception&) {
  }
  throw Exception("not IP:PORT: " + std::string(text));
}

InternetAddress parseNodeAddress(std::string_view text) {
  if (!text.empty() && text[0] == '@') return NyNodeAddress().toInternetAddress(text);
  return parseAddressAndPort(text);
}

NodeListFile parseNodeList(std::string_view text) {
  NodeListFile file;
  size_t kept = 0;
  // number counts every line, blank ones too, so an Unreadable's number is its line in the file.
  for (size_t number = 1; !text.empty(); ++number) {
    const size_t cut = text.find('\n');
    std::string_view line = text.substr(0, cut);
    text.remove_prefix(cut == std::string_view::npos ? text.size() : cut + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // written on another system
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    // The length is taken before trimming, so blanks around the text count toward kMaxLineBytes.
    // Once kMaxLines lines are kept, every further non-blank line only raises leftOut.
    if (kept == NodeListFile::kMaxLines || line.size() > NodeListFile::kMaxLineBytes) {
      ++file.leftOut;
      continue;
    }
    const size_t end = line.find_last_not_of(" \t");
    const std::string_view content = line.substr(start, end - start + 1);
    if (content[0] == '#') {
      // A comment keeps its blanks as written; an entry keeps only the trimmed content.
      file.comments.emplace_back(line);
    } else {
      try {
        file.entries.push_back({parseNodeAddress(content), std::string(content)});
      } catch (const std::exception&) {
        // Kept only when it still fits once written back behind its mark.
        if (line.size() + kUnreadableMark.size() > NodeListFile::kMaxLineBytes) {
          ++file.leftOut;
          continue;
        }
        file.unreadable.push_back({number, std::string(line)});
      }
    }
    ++kept;
  }
  return file;
}

NodeListFile readNodeListFile(const std::string& fileName) {
  std::optional<std::string> text = readStateFile(fileName, kNodeListLimit);
  return text ? parseNodeList(*text) : NodeListFile();
}

std::vector<InternetAddress> loadNodeAddresses(const std::string& fileName) {
  std::vector<InternetAddress> addresses;
  for (const NodeListFile::Entry& entry : readNodeListFile(fileName).entries) {
    addresses.push_back(entry.address);
  }
  return addresses;
}

void saveNodeAddresses(const std::vector<InternetAddress>& addresses, const std::string& fileName,
                       size_t limit) {
  std::optional<std::string> previous;
  try {
    previous = readStateFile(fileName, kNodeListLimit);
  } catch (const FileError&) {
    // An unreadable list is replaced by what the node knows.
  }
  const NodeListFile before = previous ? parseNodeList(*previous) : NodeListFile();
  std::vector<std::string> lines;
  std::vector<InternetAddress> written;
  // Skips an address that is already written, and skips everything once limit lines are written;
  // the first line given for an address wins.
  auto add = [&](const InternetAddress& address, std::string line) {
    if (written.size() >= limit ||
        std::find(written.begin(), written.end(), address) != written.end()) {
      return;
    }
    written.push_back(address);
    lines.push_back(std::move(line));
  };
  NyNodeAddress converter;
  for (const InternetAddress& address : addresses) {
    // A node the file names already keeps the line its user wrote.
    auto same = std::find_if(before.entries.begin(), before.entries.end(),
                             [&address](const auto& entry) { return entry.address == address; });
    add(address, same != before.entries.end() ? same->line : converter.encode(address));
  }
  // The old file's nodes come after the given ones. With limit 2, given A, B and C, and a file
  // naming D, the file ends with A and B, and D is dropped.
  for (const NodeListFile::Entry& entry : before.entries) add(entry.address, entry.line);
  // Only a limit of 0 leaves written empty here; an old list that had nodes is then kept untouched
  // rather than emptied.
  if (written.empty() && !before.entries.empty()) return;

  std::string text;
  // Comments are written first and unreadable lines next, whatever their place in the old file.
  for (const std::string& comment : before.comments) text += comment + '\n';
  for (const NodeListFile::Unreadable& bad : before.unreadable) {
    text += std::string(kUnreadableMark) + bad.line + '\n';
  }
  for (const std::string& line : lines) text += line + '\n';
  // Saved every minute: the disk is spared a list that has not changed.
  if (previous && *previous == text) return;
  replaceFile(fileName, [&](const std::string& working) {
    // errno is cleared so that a failure which sets none is reported without a stale error text.
    errno = 0;
    std::ofstream out(working, std::ios::out | std::ios::trunc | std::ios::binary);
    // Named after the list, which is what the user knows of.
    if (!out) {
      const int error = errno;
      throw Exception("cannot open " + fileName +
                      (error != 0 ? std::string(": ") + std::strerror(error) : ""));
    }
    out << text;
    out.flush();
    if (!out) throw Exception("cannot write " + fileName);
  });
}

}  // namespace mivel
