/*
 * Converts a key to and from its record: a 35-byte header (endpoints, size, hash, name length and
 * checksum), the enciphered name, the 11-byte trip field with the BBS trip's length byte, the BBS
 * trip, and a 12-byte footer, 59 fixed bytes in all. The name travels enciphered with RC4,
 * together with the 16-bit byte sum of its plaintext, so parse can decipher it and check the
 * result. Addresses are big-endian, every other number little-endian. setName and setBbs_trip keep
 * both texts within 255 bytes, so their one-byte length fields hold them.
 */
#include "search/NyKeyInformation.h"

#include <algorithm>
#include <cstdio>

#include "protocol/NyBadCommand.h"
#include "protocol/RC4.h"
#include "protocol/WireFormatError.h"
#include "protocol/WireText.h"

namespace mivel {

namespace {

const char kHeaderMessage[] = "Query: キーヘッダ";
const char kNameMessage[] = "Query: ファイル名長";
const char kNameCipherMessage[] = "NyKeyInfo: ファイル名復号不可能";
const char kBodyMessage[] = "NyKeyInfo: キーボディ";
const char kBbsTripMessage[] = "NyKeyInfo: BBSトリップ認証情報";
const char kFooterMessage[] = "NyKeyInfo: キーフッタ";

// The plaintext bytes summed and kept to 16 bits: "ab" gives 97 + 98 = 195.
uint16_t nameChecksum(ByteView plain) {
  uint32_t sum = 0;
  for (uint8_t b : plain) sum += b;
  return static_cast<uint16_t>(sum);
}

// The name cipher is keyed by the low byte of the name's own checksum.
void applyNameCipher(std::span<uint8_t> name, uint16_t checksum) {
  // RC4 is symmetric, so parse deciphers with this same call.
  const uint8_t key = static_cast<uint8_t>(checksum);
  RC4 cipher(ByteView(&key, 1));
  cipher.crypt(name);
}

// Decimal bytes for toString: {1, 255} gives "[1, 255]".
std::string byteList(ByteView bytes) {
  std::string out = "[";
  for (size_t k = 0; k < bytes.size(); ++k) {
    if (k) out += ", ";
    out += std::to_string(bytes[k]);
  }
  return out + "]";
}

}  // namespace

Bytes NyKeyInformation::toBytes() const {
  Bytes out;
  out.reserve(byteLength());
  appendU32be(out, key_address_);
  appendU16le(out, key_port_);
  appendU32be(out, bbs_address_);
  appendU16le(out, bbs_port_);
  appendU32le(out, size_);
  appendBytes(out, hash_);

  // The checksum is taken over the plaintext copy before that copy is enciphered in place;
  // wireName_ itself stays plain.
  Bytes name(wireName_.begin(), wireName_.end());
  const uint16_t checksum = nameChecksum(name);
  applyNameCipher(name, checksum);
  appendU8(out, static_cast<uint8_t>(name.size()));
  appendU16le(out, checksum);
  appendBytes(out, name);

  // Always fills the 11-byte trip field; parse cuts it at its first zero byte.
  appendPadded(out, byteView(trip_), kTripLength);
  appendU8(out, static_cast<uint8_t>(bbs_trip_.size()));
  appendBytes(out, bbs_trip_);

  appendU16le(out, timer_);
  appendU16le(out, ref_block_);
  appendU16le(out, 0);  // reserved
  // The signed mtime travels as its 32-bit pattern and parse casts it back, so -1 comes back as
  // -1.
  appendU32le(out, static_cast<uint32_t>(mtime_));
  appendU8(out, ignore_);
  appendU8(out, key_version_);
  return out;
}

void NyKeyInformation::parse(ByteView& data) {
  WireReader in(data);

  // 35 covers every header field through the checksum: 4 + 2 + 4 + 2 + 4 + 16 + 1 + 2.
  in.need(35, kHeaderMessage);
  const uint32_t keyAddress = in.u32be(kHeaderMessage);
  const uint16_t keyPort = in.u16le(kHeaderMessage);
  const uint32_t bbsAddress = in.u32be(kHeaderMessage);
  const uint16_t bbsPort = in.u16le(kHeaderMessage);
  const uint32_t size = in.u32le(kHeaderMessage);
  ByteView hash = in.bytes(16, kHeaderMessage);
  const uint8_t nameLength = in.u8(kHeaderMessage);
  const uint16_t checksum = in.u16le(kHeaderMessage);

  ByteView cipheredName = in.bytes(nameLength, kNameMessage);
  Bytes plainName(cipheredName.begin(), cipheredName.end());
  // Deciphers with the checksum read from the wire; a plaintext whose byte sum does not match that
  // checksum is refused.
  applyNameCipher(plainName, checksum);
  if (nameChecksum(plainName) != checksum) throw NyBadCommand(kNameCipherMessage);
  std::string name = fromWireText(plainName);

  // 12 covers the trip field and the BBS trip's length byte; the BBS trip gets its own check
  // because its length is known only now.
  in.need(12, kBodyMessage);
  ByteView trip = untilZero(in.bytes(kTripLength, kBodyMessage));
  const uint8_t bbsTripLength = in.u8(kBodyMessage);

  ByteView bbsTrip = in.bytes(bbsTripLength, kBbsTripMessage);

  // Timer, ref block, two reserved bytes, mtime, ignore and version: 2 + 2 + 2 + 4 + 1 + 1.
  in.need(12, kFooterMessage);
  const uint16_t timer = in.u16le(kFooterMessage);
  const uint16_t refBlock = in.u16le(kFooterMessage);
  in.skip(2, kFooterMessage);  // reserved
  const uint32_t mtime = in.u32le(kFooterMessage);
  const uint8_t ignore = in.u8(kFooterMessage);
  const uint8_t keyVersion = in.u8(kFooterMessage);

  // Nothing is stored until the whole record has been read, so a failed parse leaves the key
  // as it was.
  mbs_length_ = nameLength;
  key_address_ = keyAddress;
  key_port_ = keyPort;
  bbs_address_ = bbsAddress;
  bbs_port_ = bbsPort;
  size_ = size;
  std::copy(hash.begin(), hash.end(), hash_.begin());
  name_ = std::move(name);
  // The deciphered bytes are kept as they came, so toBytes sends the name bytes it received,
  // whatever fromWireText made of them.
  wireName_.assign(plainName.begin(), plainName.end());
  trip_.assign(trip.begin(), trip.end());
  bbs_trip_.assign(bbsTrip.begin(), bbsTrip.end());
  timer_ = timer;
  ref_block_ = refBlock;
  mtime_ = static_cast<int32_t>(mtime);
  ignore_ = ignore;
  key_version_ = keyVersion;

  // data moves only here, so a throwing parse leaves the caller's view at the start of the record.
  data = in.rest();
}

uint32_t NyKeyInformation::byteLength() const {
  // A name of "ab" and no BBS trip give 59 + 2 + 0 = 61.
  return static_cast<uint32_t>(kFixedLength + wireName_.size() + bbs_trip_.size());
}

void NyKeyInformation::setHash(ByteView hash) {
  if (hash.size() != hash_.size()) {
    throw WireFormatError("NyKeyInfo: hash is not 16 bytes");
  }
  std::copy(hash.begin(), hash.end(), hash_.begin());
}

void NyKeyInformation::setName(const std::string& name) {
  // Conversion comes first: when it throws, name_, wireName_ and mbs_length_ keep their values.
  std::string wire = toWireText(name, kMaxNameLength, "NyKeyInfo: file name");
  name_ = name;
  wireName_ = std::move(wire);
  mbs_length_ = static_cast<uint32_t>(wireName_.size());
}

void NyKeyInformation::setTrip(const std::string& trip) {
  if (trip.size() > kTripLength) {
    throw WireFormatError("NyKeyInfo: trip is longer than 11 bytes");
  }
  trip_ = trip;
}

void NyKeyInformation::setBbs_trip(ByteView bbsTrip) {
  if (bbsTrip.size() > kMaxBbsTripLength) {
    throw WireFormatError("NyKeyInfo: BBS trip is longer than 255 bytes");
  }
  bbs_trip_.assign(bbsTrip.begin(), bbsTrip.end());
}

bool NyKeyInformation::decrementTimer() {
  // Stops at zero instead of wrapping round to 65535.
  if (timer_ == 0) return false;
  --timer_;
  return true;
}

void NyKeyInformation::dispose() {
  // Addresses, size, timer and the other numbers stay as they were.
  hash_.fill(0);
  name_.clear();
  wireName_.clear();
  trip_.clear();
  bbs_trip_.clear();
}

std::string NyKeyInformation::toString() const {
  const std::string keyEnd = InternetAddress(key_address_, key_port_).toString();
  const std::string bbsEnd = InternetAddress(bbs_address_, bbs_port_).toString();
  const std::string hash = byteList(hash_);
  const std::string bbsTrip = byteList(bbs_trip_);
  const std::string mtime = std::to_string(mtime_);
  const std::string size = std::to_string(size_);
  const char* format =
      "KEY ADDRESS:\t%s BBS_ADDRESS: %s\nFILE SIZE:   \t%s\nHASH: \t\t\t%s\nFILE NAME: \t%s\n"
      "TRIP: \t\t\t%s\nBBS TRIP: \t\t%s\nTIMER: \t\t%d\nREF BLOCK: \t%d\nMTIME: \t\t%s\n"
      "IGNORE: \t\t%x\nVERSION: \t\t%x\n";
  auto print = [&](char* buffer, size_t capacity) {
    return std::snprintf(buffer, capacity, format, keyEnd.c_str(), bbsEnd.c_str(), size.c_str(),
                         hash.c_str(), name_.c_str(), trip_.c_str(), bbsTrip.c_str(),
                         static_cast<int>(timer_), static_cast<int>(ref_block_), mtime.c_str(),
                         static_cast<unsigned>(ignore_), static_cast<unsigned>(key_version_));
  };
  // The first call only measures; the buffer gets one more byte for snprintf's terminating zero,
  // which the resize then drops.
  const int needed = print(nullptr, 0);
  std::string out(static_cast<size_t>(needed) + 1, '\0');
  print(out.data(), out.size());
  out.resize(static_cast<size_t>(needed));
  return out;
}

bool NyKeyInformation::operator==(const NyKeyInformation& other) const {
  // wireName_ is left out: keys with equal name_ compare equal whatever their wire bytes.
  return mbs_length_ == other.mbs_length_ && key_address_ == other.key_address_ &&
         key_port_ == other.key_port_ && bbs_address_ == other.bbs_address_ &&
         bbs_port_ == other.bbs_port_ && size_ == other.size_ && hash_ == other.hash_ &&
         name_ == other.name_ && trip_ == other.trip_ && bbs_trip_ == other.bbs_trip_ &&
         timer_ == other.timer_ && ref_block_ == other.ref_block_ && mtime_ == other.mtime_ &&
         ignore_ == other.ignore_ && key_version_ == other.key_version_;
}

}  // namespace mivel
