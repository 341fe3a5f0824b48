/*
 * Holds one search-result row copied from a key, with the key kept for ordering. toBytes lays the
 * row out for the front end. compare orders two rows by the column and direction set on the row it
 * is called on; the constructor leaves those at name, ascending.
 */
#include "ui/UIFileInformation.h"

#include <algorithm>
#include <cstring>

#include "ui/UICommand.h"

namespace mivel {

namespace {

template <class T>
int order(const T& a, const T& b) {
  if (a < b) return -1;
  if (b < a) return 1;
  return 0;
}

// Keys order by hash, then holder: a fixed order for rows of the same file from two nodes.
int orderKeys(const NyKeyInformation* a, const NyKeyInformation* b) {
  // A missing key sorts before a present one because false orders below true; two missing keys are
  // equal.
  if (a == nullptr || b == nullptr) return order(a != nullptr, b != nullptr);
  if (int c = order(a->hash(), b->hash())) return c;
  if (int c = order(a->key_address(), b->key_address())) return c;
  return order(a->key_port(), b->key_port());
}

}  // namespace

UIFileInformation::UIFileInformation(std::shared_ptr<NyKeyInformation> key) {
  size_ = key->size();
  refBlock_ = key->ref_block();
  setTrip(key->trip());
  hash_ = key->hash();
  name_ = key->name();
  key_ = std::move(key);
}

Bytes UIFileInformation::toBytes() const {
  Bytes out;
  appendU32be(out, size_);
  appendU32be(out, refBlock_);
  appendBytes(out, trip_);
  appendBytes(out, hash_);
  uibytes::appendText(out, name_);
  return out;
}

uint32_t UIFileInformation::blockRate() const {
  const uint64_t blocks64k = std::max<uint64_t>(size_, 65536);
  // 64-bit arithmetic: the scaled count overflows 32 bits for any served file.
  const uint64_t rate = (uint64_t{refBlock_} << 32) / blocks64k;
  return static_cast<uint32_t>(std::min<uint64_t>(rate, UINT32_MAX));
}

void UIFileInformation::setTrip(const std::string& trip) {
  // A trip over 10 bytes leaves the field as it was.
  if (trip.size() > kTripLength) return;
  trip_.fill(0);
  std::memcpy(trip_.data(), trip.data(), trip.size());
}

std::string UIFileInformation::trip() const {
  ByteView field(trip_.data(), trip_.size());
  return std::string(textView(untilZero(field)));
}

std::string UIFileInformation::extension() const {
  size_t dot = name_.rfind('.');
  if (dot == std::string::npos) return {};
  // "x.tar.gz" gives "gz", while "C:\dir.v2\file" gives nothing, since a backslash follows its
  // last dot.
  if (name_.find_first_of(":\\", dot + 1) != std::string::npos) return {};
  return name_.substr(dot + 1);
}

void UIFileInformation::dispose() {
  // size, refBlock, the sort column and the direction are left as they were.
  name_.clear();
  hash_.fill(0);
  trip_.fill(0);
  key_.reset();
}

int UIFileInformation::compare(const Object& other) const {
  const auto* row = dynamic_cast<const UIFileInformation*>(&other);
  if (row == nullptr) return 0;
  int c = 0;
  switch (sortColumn_) {
    case kByName:
      c = order(name_, row->name_);
      break;
    case kBySize:
      c = order(size_, row->size_);
      break;
    case kByBlockRate:
      c = order(blockRate(), row->blockRate());
      break;
    case kByExtension:
      c = order(extension(), row->extension());
      break;
    case kByKey:
      c = orderKeys(key_.get(), row->key_.get());
      break;
    default:
      break;
  }
  return descending_ ? -c : c;
}

}  // namespace mivel
