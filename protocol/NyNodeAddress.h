#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/InternetAddress.h"

namespace mivel {

// Converts a node's address to and from its hash-string: "@", the checksum of the address text
// and the text enciphered under the node-address key, all as hexadecimal digits.
class NyNodeAddress {
 public:
  NyNodeAddress();

  std::string encode(const InternetAddress& address);
  // Every malformed string throws: Exception for a string that is not a node address,
  // HostResolutionError for a host part that is no dotted address.
  InternetAddress toInternetAddress(std::string_view hash);

 private:
  // The node-address key; its first byte is replaced by the checksum of each address.
  std::string key_;
};

// "IP:PORT" as people write it: a dotted IPv4 address and a port from 1 to 65535. Throws
// Exception for anything else.
InternetAddress parseAddressAndPort(std::string_view text);
// A node given either way: a node address string ("@...") or IP:PORT.
InternetAddress parseNodeAddress(std::string_view text);

// The node list file ("Noderef.txt"): one node per line, as a node address string or as
// IP:PORT; lines starting with "#" are comments, blank lines are allowed. At most kMaxLines
// lines are kept (nodes, comments and unreadable lines together), each at most kMaxLineBytes
// long; the others are left out and counted, so that no list grows without bound however it
// was made.
struct NodeListFile {
  static constexpr size_t kMaxLines = 10000;
  static constexpr size_t kMaxLineBytes = 1024;

  struct Entry {
    InternetAddress address;
    std::string line;  // as written
  };
  struct Unreadable {
    size_t number;  // from 1
    std::string line;
  };
  std::vector<std::string> comments;
  std::vector<Entry> entries;
  std::vector<Unreadable> unreadable;
  // Lines not kept: past the first kMaxLines, or too long.
  size_t leftOut = 0;
};

// The node list in the text; the file name only names it in messages.
NodeListFile parseNodeList(std::string_view text);
// The whole file; a file that does not exist is an empty one. Throws StateFileRefused for a file
// that is not a regular one or is bigger than kNodeListLimit, Exception when it cannot be read.
NodeListFile readNodeListFile(const std::string& fileName);
// The addresses of the file, in file order.
std::vector<InternetAddress> loadNodeAddresses(const std::string& fileName);
// Rewrites the file with the given nodes first, as node address strings. The nodes the file
// named before (the seeds a user wrote among them) stay, as they were written, behind the given
// ones as long as there is room within the limit: a rewrite loses none of them until the node
// knows as many others. Comments stay; unreadable lines stay commented out. A rewrite never
// leaves an empty list where there was one, and a file that would not change is not written.
// The file is replaced as a whole (FileError).
void saveNodeAddresses(const std::vector<InternetAddress>& addresses, const std::string& fileName,
                       size_t limit = static_cast<size_t>(-1));

}  // namespace mivel
