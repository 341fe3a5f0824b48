/*
 * Checks that InternetAddress parses only strict dotted text to a host-order number and port,
 * formats it back, and reports bad text as a HostResolutionError with code 0 and printable
 * escapes.
 */
#include <gtest/gtest.h>

#include "platform/InternetAddress.h"
#include "platform/SocketException.h"

namespace mivel {
namespace {

TEST(InternetAddressTest, DottedText) {
  const InternetAddress address("192.0.2.7", 7743);
  EXPECT_EQ(address.address(), 0xC0000207u);
  EXPECT_EQ(address.toString(), "192.0.2.7:7743");
  EXPECT_EQ(InternetAddress(0xC0000207, 7743), address);
  // Leading zeros are accepted within three digits and dropped on output.
  EXPECT_EQ(InternetAddress("010.0.0.255", 0).addressText(), "10.0.0.255");

  // Empty text, wrong part counts, out-of-range parts, stray dots, trailing space, four-digit
  // parts and host names are all rejected.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.0.0.1", "1.2.3.", ".1.2.3", "1..2.3",
                          "1.2.3.4 ", "1.2.3.0004", "a.b.c.d", "localhost"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(InternetAddress(bad, 1), HostResolutionError);
  }
  try {
    InternetAddress(std::string("bad\x01host\xff"), 1);
    FAIL() << "a text with control bytes resolved";
  } catch (const HostResolutionError& e) {
    // Control and high bytes appear as \x escapes, so the message stays printable.
    EXPECT_EQ(e.message(), "cannot resolve host `bad\\x01host\\xff'");
    EXPECT_EQ(e.code(), 0);
  }
}

}  // namespace
}  // namespace mivel
