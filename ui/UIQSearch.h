#pragma once

#include <cstdint>
#include <string>

#include "search/KeySearch.h"
#include "ui/UICommand.h"

namespace mivel {

// One key-table search: the words, how to read them, and how many keys at most.
class UIQSearch : public UIRequestCommand {
 public:
  // The engine's own numbering of key-table searches.
  enum Mode : uint32_t {
    kHash = kHashSearch,   // the words are an MD5 in hexadecimal
    kWords = kWordSearch,  // names holding every word
    kTrip = kTripSearch,   // keys of that trip
  };

  const std::string& words() const { return words_; }
  uint32_t mode() const { return mode_; }
  uint32_t reserved() const { return reserved_; }
  uint32_t limit() const { return limit_; }
  void setWords(const std::string& words) { words_ = words; }
  void setMode(uint32_t mode) { mode_ = mode; }
  void setReserved(uint32_t reserved) { reserved_ = reserved; }
  void setLimit(uint32_t limit) { limit_ = limit; }

 protected:
  // limit, reserved, mode, words; "コマンドが不正" for 16 bytes or less.
  void parsePayload(ByteView payload) override;
  Bytes buildPayload() const override;

 private:
  uint32_t limit_ = 0;
  uint32_t reserved_ = 0;
  uint32_t mode_ = 0;
  std::string words_;
};

}  // namespace mivel
