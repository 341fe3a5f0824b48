/*
 * Checks the two-way conversion between internet addresses and "@"-prefixed hash strings, and the
 * node list files built on it. hashOf builds a hash independently of NyNodeAddress, so that tests
 * can compare against it and can encipher texts that name no valid node. Encoding is expected to
 * be repeatable and case-insensitive when decoded, and each malformed hash is expected to fail
 * with its exact message. Random input may only raise Exception, and the cipher key comes from the
 * protocol keys. Node list files are checked for how they are read, rewritten, limited and
 * bounded, for being left untouched when nothing changes, and for being refused when they are not
 * regular files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/SocketException.h"
#include "platform/StateFile.h"
#include "protocol/NyNodeAddress.h"
#include "protocol/ProtocolKeyStore.h"
#include "protocol/RC4.h"
#include "protocol/WireBytes.h"
#include "support/TempDir.h"

namespace mivel {
namespace {

// The hash-string of an arbitrary text, built the long way so that malformed address texts
// can be made.
std::string hashOf(const std::string& text) {
  // The checksum is the byte sum of the text modulo 256, wrapping in the uint8_t; for example "AB"
  // gives 65 + 66 = 131, written as "83".
  uint8_t sum = 0;
  for (unsigned char c : text) sum = static_cast<uint8_t>(sum + c);
  std::string key = "ubekrn4gzhyqs";
  // The checksum replaces the key's first character, so texts with different sums get different
  // keystreams; a sum of 0 puts a zero byte first, which a later test covers.
  key[0] = static_cast<char>(sum);
  Bytes data(text.begin(), text.end());
  // crypt enciphers the bytes in place.
  RC4(key).crypt(data);
  char digits[3];
  // digits has room for two hex characters plus the terminator; the hash is "@", then the two
  // checksum digits, then two lowercase digits per text byte.
  std::snprintf(digits, sizeof digits, "%02x", sum);
  std::string hash = std::string("@") + digits;
  for (uint8_t b : data) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    hash += digits;
  }
  return hash;
}

// Returns the message of whatever toInternetAddress throws, or "converted" if it succeeds, so a
// table of cases can compare messages directly.
std::string failure(const std::string& hash) {
  try {
    NyNodeAddress().toInternetAddress(hash);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "converted";
}

// The addresses include the lowest and highest address and port, so both ends of the encoding are
// covered.
TEST(NyNodeAddressTest, RoundTrips) {
  const InternetAddress addresses[] = {
      InternetAddress("192.0.2.7", 7743),
      InternetAddress("0.0.0.0", 0),
      InternetAddress("255.255.255.255", 65535),
      InternetAddress("10.0.0.1", 3129),
  };
  NyNodeAddress converter;
  for (const InternetAddress& address : addresses) {
    SCOPED_TRACE(address.toString());
    const std::string hash = converter.encode(address);
    EXPECT_EQ(hash, hashOf(address.toString()));
    // A second encode on the same converter must give the same hash, which would fail if a
    // keystream carried over from the first call.
    EXPECT_EQ(converter.encode(address), hash);
    EXPECT_EQ(converter.toInternetAddress(hash), address);
    // Only the hex letters change case; decoding must accept A-F as well as a-f.
    std::string upper = hash;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(converter.toInternetAddress(upper), address);
  }
}

// The address is chosen so that its text's byte sum is a multiple of 256; the ASSERT guards that
// choice, making the checksum 0.
TEST(NyNodeAddressTest, ChecksumOfZeroKeysWithTheByteZero) {
  const InternetAddress address("192.0.2.18", 7743);
  unsigned sum = 0;
  for (unsigned char c : address.toString()) sum += c;
  ASSERT_EQ(sum % 256, 0u);
  const std::string hash = NyNodeAddress().encode(address);
  EXPECT_EQ(hash.substr(0, 3), "@00");
  EXPECT_EQ(hash, hashOf(address.toString()));
  EXPECT_EQ(NyNodeAddress().toInternetAddress(hash), address);
}

TEST(NyNodeAddressTest, Rejections) {
  const std::string good = NyNodeAddress().encode(InternetAddress("192.0.2.7", 7743));
  std::string flipped = good;
  // Index 5 lies in the enciphered part, after "@" and the two checksum digits; changing it
  // changes a deciphered byte, so the recomputed sum no longer matches.
  flipped[5] = flipped[5] == '0' ? '1' : '0';
  std::string notHex = good;
  notHex[7] = 'g';

  struct Case {
    std::string hash;
    std::string message;
  };
  // Some cases are malformed hashes, and the rest are well-formed hashes of bad texts.
  // "192.0..2:77431" has both a bad host and a bad port, yet the host error is expected, so the
  // host is checked before the port range.
  const Case cases[] = {
      {"@" + std::string(18, '0'), "Specified hash-string is too small"},
      {"#" + std::string(39, '0'), "Specified hash-string is not hash-string of NodeAddress"},
      {flipped, "toInternetAddress: sum check error"},
      {notHex, "Specified hash-string has a character that is not a hexadecimal digit"},
      {good + "0", "Specified hash-string has an odd number of hexadecimal digits"},
      {hashOf("192.0.2.7 7743 x"), "toInternetAddress: no port number"},
      {hashOf("192.0.2.7:65536"), "toInternetAddress: illegal port number"},
      {hashOf("192.0.2.7:77x3"), "toInternetAddress: illegal port number"},
      {hashOf("192.0.2.7:"), "toInternetAddress: illegal port number"},
      {hashOf("example.org:7743"), "cannot resolve host `example.org'"},
      {hashOf("192.0.2.777:7743"), "cannot resolve host `192.0.2.777'"},
      {hashOf("192.0..2:77431"), "cannot resolve host `192.0..2'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    EXPECT_EQ(failure(c.hash), c.message);
  }
  // The same order is checked by exception type: the host fails before the oversized port is
  // looked at.
  EXPECT_THROW(NyNodeAddress().toInternetAddress(hashOf("host:1234567")), HostResolutionError);
}

// A fixed seed makes any failing round reproducible. Any throw not derived from Exception escapes
// the empty catch and fails the test.
TEST(NyNodeAddressTest, ArbitraryStringsOnlyRaiseExceptions) {
  std::mt19937 random(3129);
  auto pick = [&](std::string_view alphabet, size_t length) {
    std::string text(length, ' ');
    for (char& c : text) c = alphabet[random() % alphabet.size()];
    return text;
  };
  NyNodeAddress converter;
  for (int round = 0; round < 20000; ++round) {
    // Noise, and well-formed strings around address texts that may be anything.
    const std::string hash = round % 2 ? "@" + pick("0123456789abcdefABCDEF:g \xff", random() % 48)
                                       : hashOf(pick("0123456789.:x", 1 + random() % 24));
    // Odd rounds are noise after "@": upper and lower hex, ':', 'g', space and byte 0xff, of
    // length 0 to 47. Even rounds are valid hashes of random digit, dot, colon and 'x' texts.
    try {
      converter.toInternetAddress(hash);
    } catch (const Exception&) {
    }
  }
}

TEST(NyNodeAddressTest, KeyComesFromTheProtocolKeys) {
  const InternetAddress address("192.0.2.7", 7743);
  const std::string usual = NyNodeAddress().encode(address);
  ProtocolKeys keys = protocolKeys();
  const ProtocolKeys defaults = keys;
  keys.nodeAddressKey = "Xanother-key!";
  // Only nodeAddressKey changes; the other protocol keys stay as they were.
  setProtocolKeys(keys);
  const std::string other = NyNodeAddress().encode(address);
  EXPECT_EQ(NyNodeAddress().toInternetAddress(other), address);
  // The usual keys are put back before the remaining checks, so later tests encode with the usual
  // key.
  setProtocolKeys(defaults);
  EXPECT_NE(other, usual);
  EXPECT_EQ(other.substr(0, 3), usual.substr(0, 3));  // the checksum does not depend on the key
}

TEST(NyNodeAddressTest, NodeListFile) {
  test::TempDir dir;
  const std::string file = (dir / "Noderef.txt").string();
  // A file that does not exist yet loads as an empty list.
  EXPECT_TRUE(loadNodeAddresses(file).empty());

  const std::vector<InternetAddress> addresses = {InternetAddress("192.0.2.7", 7743),
                                                  InternetAddress("198.51.100.1", 3129),
                                                  InternetAddress("203.0.113.9", 1)};
  saveNodeAddresses(addresses, file);
  EXPECT_EQ(loadNodeAddresses(file), addresses);

  // Node address strings and IP:PORT lines are read, "#" lines are comments; lines ended the
  // other system's way are read; what names no node is set apart with its line number.
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "# seeds\n"
        << "junk\n"
        << NyNodeAddress().encode(addresses[1]) << "\r\n\n"
        << hashOf("nonsense:1") << "\n"
        << "  192.0.2.7:7743 \n"
        << "192.0.2.7:0\n"
        << "192.0.2.7:65536\n"
        << "example.org:80";
  }
  NodeListFile read = readNodeListFile(file);
  EXPECT_EQ(loadNodeAddresses(file), (std::vector<InternetAddress>{addresses[1], addresses[0]}));
  // The stored line has the surrounding spaces trimmed.
  EXPECT_EQ(read.entries[1].line, "192.0.2.7:7743");
  EXPECT_EQ(read.comments, std::vector<std::string>{"# seeds"});
  std::vector<size_t> bad;
  for (const auto& line : read.unreadable) bad.push_back(line.number);
  EXPECT_EQ(bad, (std::vector<size_t>{2, 5, 7, 8, 9}));

  // A rewrite puts the given nodes first and keeps what the file named, as it was written.
  saveNodeAddresses({addresses[2], addresses[0]}, file);
  // The given nodes come first. addresses[0] is already among them, so it is not repeated, and
  // addresses[1] is kept from the file.
  EXPECT_EQ(loadNodeAddresses(file),
            (std::vector<InternetAddress>{addresses[2], addresses[0], addresses[1]}));
  read = readNodeListFile(file);
  EXPECT_EQ(read.entries[1].line, "192.0.2.7:7743");
  EXPECT_TRUE(read.unreadable.empty()) << "unreadable lines stay, commented out";
  // This is "# seeds" plus the five unreadable lines, each written back as a "# unreadable: "
  // comment.
  EXPECT_EQ(read.comments.size(), 6u);
  EXPECT_EQ(read.comments[1], "# unreadable: junk");

  // With a limit of 2, the given node and the first node kept from the file fill the list, and
  // addresses[0] is dropped.
  saveNodeAddresses({addresses[1]}, file, 2);
  EXPECT_EQ(loadNodeAddresses(file), (std::vector<InternetAddress>{addresses[1], addresses[2]}))
      << "within the limit the given nodes come first";
  // The parent directory "missing" does not exist, so the save fails with an Exception.
  EXPECT_THROW(saveNodeAddresses(addresses, (dir / "missing" / "x.txt").string()), Exception);
}

TEST(NyNodeAddressTest, NodesAreGivenAsAddressStringsOrAsIpAndPort) {
  EXPECT_EQ(parseNodeAddress("192.0.2.7:7743"), InternetAddress("192.0.2.7", 7743));
  EXPECT_EQ(parseNodeAddress(NyNodeAddress().encode(InternetAddress("192.0.2.7", 7743))),
            InternetAddress("192.0.2.7", 7743));
  // The rejected inputs are: no port, an empty port, port 0, port 65536, a three-part address, a
  // host name, a missing host, trailing text, two ports, and a hash too short to hold anything.
  for (const char* bad : {"", "192.0.2.7", "192.0.2.7:", "192.0.2.7:0", "192.0.2.7:65536",
                          "192.0.2:80", "host:80", ":80", "192.0.2.7:80x", "192.0.2.7:80:81", "@00"}) {
    EXPECT_THROW(parseNodeAddress(bad), Exception) << bad;
  }
}

TEST(NyNodeAddressTest, ANodeListKeepsAFixedNumberOfShortLines) {
  // Nodes, comments and unreadable lines share the room; blank lines take none.
  std::string text = "# seeds\n" + std::string(3000, 'x') + "\n\n";
  // Even i gives an address with the distinct port i + 1, and odd i gives unreadable text. With "#
  // seeds" and the 3000-byte line, that makes kMaxLines + 7 non-blank lines. The long line is left
  // out, and 6 more past the room are also left out, giving 7.
  for (size_t i = 0; i < NodeListFile::kMaxLines + 5; ++i) {
    text += i % 2 == 0 ? "192.0.2." + std::to_string(i % 200 + 1) + ":" + std::to_string(i + 1)
                       : "not a node " + std::to_string(i);
    text += "\n";
  }
  NodeListFile list = parseNodeList(text);
  EXPECT_EQ(list.comments.size() + list.entries.size() + list.unreadable.size(),
            NodeListFile::kMaxLines);
  EXPECT_EQ(list.leftOut, 7u) << "the long line and the 6 lines past the room";
  EXPECT_EQ(list.comments, std::vector<std::string>{"# seeds"});
  EXPECT_EQ(list.unreadable.front().number, 5u);

  // The longest line kept still fits once written back as a comment.
  const std::string longest(NodeListFile::kMaxLineBytes - 14, 'y');
  list = parseNodeList(longest + "\n" + longest + "z\n");
  ASSERT_EQ(list.unreadable.size(), 1u);
  EXPECT_EQ(list.leftOut, 1u);
  test::TempDir dir;
  const std::string file = (dir / "Noderef.txt").string();
  // The temporary stream is closed at the end of the statement, before the save reads the file.
  std::ofstream(file) << longest << "\n";
  saveNodeAddresses({InternetAddress("192.0.2.7", 7743)}, file);
  list = readNodeListFile(file);
  EXPECT_EQ(list.leftOut, 0u);
  EXPECT_EQ(list.comments, std::vector<std::string>{"# unreadable: " + longest});
}

TEST(NyNodeAddressTest, AnUnchangedNodeListIsNotWrittenAgain) {
  test::TempDir dir;
  const std::string file = (dir / "Noderef.txt").string();
  const std::vector<InternetAddress> nodes = {InternetAddress("192.0.2.7", 7743)};
  saveNodeAddresses(nodes, file);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  saveNodeAddresses(nodes, file);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // An unchanged list keeps its inode. A changed list gets a new one, so it is written as a new
  // file put in place of the old.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the list was replaced though nothing changed";
  saveNodeAddresses({InternetAddress("192.0.2.8", 7743)}, file);
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);

  // A list that is no file is replaced by what the node knows, and never read.
  std::filesystem::remove(file);
  // The FIFO stands where the list should be. Reading is refused with StateFileRefused instead of
  // opening it.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_THROW(readNodeListFile(file), StateFileRefused);
  // Saving puts a regular file holding the known nodes in the FIFO's place.
  saveNodeAddresses(nodes, file);
  EXPECT_EQ(loadNodeAddresses(file), nodes);
}

}  // namespace
}  // namespace mivel
