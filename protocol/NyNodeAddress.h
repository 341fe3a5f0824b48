#pragma once

#include <ios>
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

// The addresses of a file of hash-strings, in file order; lines that do not convert are
// skipped. A file that does not exist gives no addresses.
std::vector<InternetAddress> loadNodeAddresses(const std::string& fileName);
// Writes one hash-string per line.
void saveNodeAddresses(const std::vector<InternetAddress>& addresses, const std::string& fileName,
                       std::ios::openmode mode = std::ios::out | std::ios::trunc);

}  // namespace mivel
