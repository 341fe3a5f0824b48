// Node address strings, one as a user pastes it or a file of them ("Noderef.txt"). A string is
// either refused with an exception or names an address whose own string reads back to it; a
// file yields the addresses of its good lines, and saving them gives a file that reads back the
// same nodes.

#include <algorithm>

#include "FuzzTarget.h"
#include "protocol/NyNodeAddress.h"

using namespace mivel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const bool asFile = input.flag();
  const std::string text = input.text(input.remaining());
  NyNodeAddress converter;
  if (!asFile) {
    InternetAddress address;
    try {
      address = converter.toInternetAddress(text);
    } catch (const std::exception&) {
      return 0;
    }
    FUZZ_CHECK(converter.toInternetAddress(converter.encode(address)) == address);
    return 0;
  }
  const std::string file = fuzz::scratchFile(
      "Noderef.txt", std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  const std::vector<InternetAddress> addresses = loadNodeAddresses(file);
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  FUZZ_CHECK(addresses.size() <= lines);
  // Saved, a node named twice is named once, where it came first.
  std::vector<InternetAddress> distinct;
  for (const InternetAddress& address : addresses) {
    if (std::find(distinct.begin(), distinct.end(), address) == distinct.end()) {
      distinct.push_back(address);
    }
  }
  saveNodeAddresses(addresses, file);
  FUZZ_CHECK(loadNodeAddresses(file) == distinct);
  return 0;
}
