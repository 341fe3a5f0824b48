#pragma once

// What every fuzz target shares: the libFuzzer entry point, a reader that takes typed values
// from the front of an input, the check that stops a run on a broken invariant, and a scratch
// folder for the readers that take a file.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace mivel::fuzz {

// A broken invariant is a finding: say which and abort, so that the fuzzer keeps the input.
[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz invariant broken at %s:%d: %s\n", file, line, what);
  std::abort();
}

#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::mivel::fuzz::fail(#condition, __FILE__, __LINE__))

// Takes values from the front of the input; past its end every value is zero or empty, so a
// target never has to ask how much is left.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data, size) {}

  bool empty() const { return position_ >= data_.size(); }
  size_t remaining() const { return data_.size() - position_; }

  uint8_t byte() { return empty() ? 0 : data_[position_++]; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }
  bool flag() { return (byte() & 1) != 0; }
  std::vector<uint8_t> bytes(size_t count) {
    count = std::min(count, remaining());
    std::vector<uint8_t> out(data_.begin() + position_, data_.begin() + position_ + count);
    position_ += count;
    return out;
  }
  // A run of bytes whose length is the next byte.
  std::vector<uint8_t> shortBytes() { return bytes(byte()); }
  std::string text(size_t count) {
    std::vector<uint8_t> b = bytes(count);
    return std::string(b.begin(), b.end());
  }
  std::vector<uint8_t> rest() { return bytes(remaining()); }

 private:
  std::span<const uint8_t> data_;
  size_t position_ = 0;
};

// The writer of the same encoding, for the seed generator: what it appends, Input takes back.
class InputWriter {
 public:
  InputWriter& byte(uint8_t b) {
    out_.push_back(b);
    return *this;
  }
  InputWriter& u16(uint16_t v) { return byte(v & 0xFF).byte(v >> 8); }
  InputWriter& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  InputWriter& bytes(std::span<const uint8_t> b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  InputWriter& text(std::string_view t) {
    return bytes(std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
  }
  // A run no longer than 255 bytes, prefixed with its length.
  InputWriter& shortBytes(std::span<const uint8_t> b) {
    return byte(static_cast<uint8_t>(b.size())).bytes(b.first(std::min<size_t>(b.size(), 255)));
  }
  const std::vector<uint8_t>& data() const { return out_; }

 private:
  std::vector<uint8_t> out_;
};

// A folder of this process's own, removed at exit; readers of files get their input there.
const std::filesystem::path& scratchFolder();
// Writes the bytes to a file of the scratch folder and returns its path.
std::string scratchFile(const std::string& name, std::span<const uint8_t> data);

}  // namespace mivel::fuzz
