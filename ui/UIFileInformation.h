#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/WireBytes.h"
#include "runtime/Object.h"
#include "search/NyKeyInformation.h"

namespace mivel {

// One row of a search result, made from one key.
class UIFileInformation : public Object {
 public:
  static constexpr size_t kTripLength = 10;
  using Trip = std::array<uint8_t, kTripLength>;

  enum Column : uint32_t {
    kByName = 0,
    kBySize = 1,
    kByBlockRate = 2,
    kByExtension = 3,
    kByKey = 4,
  };

  UIFileInformation() = default;
  // The row of a key: size, ref_block, trip, hash, name and the key itself.
  explicit UIFileInformation(std::shared_ptr<NyKeyInformation> key);

  void sortAscending() { descending_ = false; }
  void sortDescending() { descending_ = true; }
  // size, refBlock, the 10 trip bytes, the 16 hash bytes, the name as a text.
  Bytes toBytes() const;

  const std::shared_ptr<NyKeyInformation>& key() const { return key_; }
  void setKey(std::shared_ptr<NyKeyInformation> key) { key_ = std::move(key); }
  void setSize(uint32_t size) { size_ = size; }
  uint32_t size() const { return size_; }
  void setRefBlock(uint32_t refBlock) { refBlock_ = refBlock; }
  // Blocks served per 64 KiB block of the file, scaled by 65536; a file under 64 KiB counts
  // as one block.
  uint32_t blockRate() const;
  uint32_t refBlock() const { return refBlock_; }
  // Copies a trip of at most 10 bytes; a longer one is not copied and the field stays zero.
  void setTrip(const std::string& trip);
  // The trip field up to its first zero byte.
  std::string trip() const;
  const NyKeyInformation::Hash& hash() const { return hash_; }
  void setHash(const NyKeyInformation::Hash& hash) { hash_ = hash; }
  void setName(const std::string& name) { name_ = name; }
  const std::string& name() const { return name_; }
  // The text after the name's last dot; empty without a dot, or when a colon or backslash
  // follows the last dot.
  std::string extension() const;
  void setSortColumn(uint32_t column) { sortColumn_ = column; }
  uint32_t sortColumn() const { return sortColumn_; }
  bool descending() const { return descending_; }
  void dispose();

  // Orders by this row's sort column and direction: negative, zero or positive. Any object
  // that is not a row compares as equal.
  int compare(const Object& other) const;

 private:
  uint32_t size_ = 0;
  uint32_t refBlock_ = 0;
  Trip trip_{};
  NyKeyInformation::Hash hash_{};
  std::string name_;
  std::shared_ptr<NyKeyInformation> key_;
  uint32_t sortColumn_ = kByName;
  bool descending_ = false;
};

}  // namespace mivel
