#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/InternetAddress.h"
#include "protocol/WireBytes.h"
#include "runtime/Object.h"

namespace mivel {

// A key: "the node at this address holds the file with this MD5, size and name". Owns the
// key's record form, which only travels inside queries and has no length prefix of its own.
class NyKeyInformation : public Object {
 public:
  using Hash = std::array<uint8_t, 16>;
  // Record length without the name and the BBS trip.
  static constexpr size_t kFixedLength = 59;
  static constexpr size_t kMaxNameLength = 255;
  static constexpr size_t kTripLength = 11;
  static constexpr size_t kMaxBbsTripLength = 255;
  // A node gives its own keys 1500 to 1799 ticks of life; no key is kept longer than that,
  // whatever a peer's key says.
  static constexpr uint16_t kOwnLife = 1500;
  static constexpr uint16_t kOwnLifeSpread = 300;
  static constexpr uint16_t kLongestLife = kOwnLife + kOwnLifeSpread;

  NyKeyInformation() = default;

  // The record, 59 bytes plus the name and the BBS trip.
  Bytes toBytes() const;
  // Reads one record from the front of data and advances data past it. A short or
  // inconsistent record throws NyBadCommand with the message of the region it failed in.
  void parse(ByteView& data);
  // Length of the record toBytes gives.
  uint32_t byteLength() const;

  uint32_t mbs_length() const { return mbs_length_; }
  uint32_t key_address() const { return key_address_; }
  uint16_t key_port() const { return key_port_; }
  InternetAddress keyEndpoint() const { return InternetAddress(key_address_, key_port_); }
  uint32_t bbs_address() const { return bbs_address_; }
  uint16_t bbs_port() const { return bbs_port_; }
  uint32_t size() const { return size_; }
  const Hash& hash() const { return hash_; }
  const std::string& name() const { return name_; }
  const std::string& trip() const { return trip_; }
  const Bytes& bbs_trip() const { return bbs_trip_; }
  uint16_t timer() const { return timer_; }
  uint16_t ref_block() const { return ref_block_; }
  int32_t mtime() const { return mtime_; }
  uint8_t ignore() const { return ignore_; }
  uint8_t key_version() const { return key_version_; }

  void setMbs_length(uint32_t length) { mbs_length_ = length; }
  void setKey_address(uint32_t address) { key_address_ = address; }
  void setKey_port(uint16_t port) { key_port_ = port; }
  void setBbs_address(uint32_t address) { bbs_address_ = address; }
  void setBbs_port(uint16_t port) { bbs_port_ = port; }
  void setSize(uint32_t size) { size_ = size; }
  // Exactly 16 bytes; anything else throws WireFormatError.
  void setHash(ByteView hash);
  // Also sets mbs_length. A name without a wire form throws CodePageError; one longer than
  // 255 bytes in its wire form throws WireFormatError. Either way the key keeps its old name.
  void setName(const std::string& name);
  // A trip longer than 11 bytes throws WireFormatError.
  void setTrip(const std::string& trip);
  // More than 255 bytes throws WireFormatError.
  void setBbs_trip(ByteView bbsTrip);
  void setTimer(uint16_t timer) { timer_ = timer; }
  void setRef_block(uint16_t refBlock) { ref_block_ = refBlock; }
  void setMtime(int32_t mtime) { mtime_ = mtime; }
  void setIgnore(uint8_t ignore) { ignore_ = ignore; }
  void setKey_version(uint8_t version) { key_version_ = version; }

  // False when the timer has run out; otherwise counts it down by one.
  bool decrementTimer();
  // Empties the hash, name, trip and BBS trip.
  void dispose();

  std::string toString() const override;

  bool operator==(const NyKeyInformation& other) const;

 private:
  uint32_t mbs_length_ = 0;
  uint32_t key_address_ = 0;
  uint16_t key_port_ = 0;
  uint32_t bbs_address_ = 0;
  uint16_t bbs_port_ = 0;
  uint32_t size_ = 0;
  Hash hash_{};
  std::string name_;
  // The name as it travels, before enciphering; kept beside name_ so encoding cannot fail.
  std::string wireName_;
  std::string trip_;
  Bytes bbs_trip_;
  uint16_t timer_ = 0;
  uint16_t ref_block_ = 0;
  int32_t mtime_ = 0;
  uint8_t ignore_ = 0;
  uint8_t key_version_ = 0;
};

}  // namespace mivel
