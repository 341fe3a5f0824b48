#include "protocol/NyNodeAddress.h"

#include <filesystem>
#include <fstream>

#include "platform/Exception.h"
#include "platform/Hex.h"
#include "protocol/ProtocolKeyStore.h"
#include "protocol/RC4.h"
#include "protocol/WireBytes.h"

namespace mivel {

namespace {

constexpr size_t kMinimumLength = 20;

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

}  // namespace

NyNodeAddress::NyNodeAddress() : key_(protocolKeys().nodeAddressKey) {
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
  const uint8_t sum = hexBytes(hash.substr(1, 2))[0];
  Bytes data = hexBytes(hash.substr(3));

  key_[0] = static_cast<char>(sum);
  RC4 cipher(key_);
  cipher.crypt(data);
  if (byteSum(data) != sum) throw Exception("toInternetAddress: sum check error");

  const std::string_view text = textView(data);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) throw Exception("toInternetAddress: no port number");
  const std::string_view host = text.substr(0, colon);
  // Only a dotted address is taken: anything else throws HostResolutionError rather than
  // being looked up as a host name.
  const InternetAddress hostOnly(host, 0);
  return InternetAddress(hostOnly.address(), portNumber(text.substr(colon + 1)));
}

std::vector<InternetAddress> loadNodeAddresses(const std::string& fileName) {
  std::vector<InternetAddress> addresses;
  std::error_code ec;
  if (!std::filesystem::exists(fileName, ec)) return addresses;
  std::ifstream in(fileName, std::ios::in | std::ios::binary);
  if (!in) throw Exception("cannot open " + fileName);
  NyNodeAddress converter;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // written on another system
    try {
      addresses.push_back(converter.toInternetAddress(line));
    } catch (const std::exception&) {
      // A line that is no node address is left out.
    }
  }
  return addresses;
}

void saveNodeAddresses(const std::vector<InternetAddress>& addresses, const std::string& fileName,
                       std::ios::openmode mode) {
  std::ofstream out(fileName, mode | std::ios::out | std::ios::binary);
  if (!out) throw Exception("cannot open " + fileName);
  NyNodeAddress converter;
  for (const InternetAddress& address : addresses) out << converter.encode(address) << '\n';
  out.flush();
  if (!out) throw Exception("cannot write " + fileName);
}

}  // namespace mivel
