/*
 * Parses strict dotted-decimal IPv4 text into a host-order address and formats it back as text.
 * Text that does not parse is reported with its non-printable bytes escaped.
 */
#include "platform/InternetAddress.h"

#include "platform/Hex.h"
#include "platform/SocketException.h"

namespace mivel {

namespace {

// Printable form of an untrusted text for a message.
std::string printable(std::string_view text) {
  std::string out;
  for (const uint8_t c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      // A byte outside printable ASCII appears as \x and its two hex digits, so a control or high
      // byte cannot garble the message.
      out += "\\x" + toHex(std::span(&c, 1));
    }
  }
  return out;
}

}  // namespace

InternetAddress::InternetAddress(std::string_view dotted, uint16_t port) : port_(port) {
  uint32_t address = 0;
  int octets = 0;
  size_t pos = 0;
  bool ok = true;
  while (ok) {
    size_t digits = 0;
    uint32_t value = 0;
    // Reading stops after four digits, and the check below rejects a group of four, so "0001"
    // fails while "010" reads as 10.
    while (pos < dotted.size() && dotted[pos] >= '0' && dotted[pos] <= '9' && digits < 4) {
      value = value * 10 + static_cast<uint32_t>(dotted[pos] - '0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) {
      ok = false;
      break;
    }
    address = (address << 8) | value;
    ++octets;
    if (octets == 4) break;
    if (pos >= dotted.size() || dotted[pos] != '.') {
      ok = false;
      break;
    }
    ++pos;
  }
  // Text after the fourth octet, as in "1.2.3.4.5", leaves pos short of the end and is refused.
  if (!ok || pos != dotted.size()) {
    throw HostResolutionError("cannot resolve host `" + printable(dotted) + "'");
  }
  address_ = address;
}

std::string dottedAddress(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::string InternetAddress::addressText() const {
  return dottedAddress(address_);
}

std::string InternetAddress::toString() const {
  return addressText() + ":" + std::to_string(port_);
}

}  // namespace mivel
