#include "network/Cluster.h"

#include <algorithm>

namespace mivel {

namespace {

constexpr uint32_t kMaxSimilarity = 100;
constexpr size_t kShortestScoringWord = 2;

// UTF-8 text as UTF-16 code units; malformed bytes become U+FFFD.
std::u16string toUtf16(const std::string& utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  size_t i = 0;
  const size_t n = utf8.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(utf8[k]); };
  while (i < n) {
    unsigned char lead = byte(i);
    uint32_t code = 0xFFFD;
    size_t extra = 0;
    uint32_t minimum = 0;
    if (lead < 0x80) {
      code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      code = lead & 0x1F;
      extra = 1;
      minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      code = lead & 0x0F;
      extra = 2;
      minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      code = lead & 0x07;
      extra = 3;
      minimum = 0x10000;
    } else {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k <= extra; ++k) {
      if (i + k >= n || (byte(i + k) & 0xC0) != 0x80) break;
      code = (code << 6) | (byte(i + k) & 0x3F);
    }
    if (k <= extra || code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      out.push_back(u'\uFFFD');
      i += k;
      continue;
    }
    i += k;
    if (code >= 0x10000) {
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
  }
  return out;
}

// Whether word occurs in text. An empty word stands for a dropped or unset keyword and
// occurs nowhere, so it never makes another keyword count as a repeat.
bool occursIn(const std::u16string& word, const std::u16string& text) {
  return !word.empty() && text.find(word) != std::u16string::npos;
}

// Keeps word 1; drops word 2 when it repeats word 1, and word 3 when it repeats word 1 or a
// kept word 2.
std::array<std::u16string, 3> reduce(const std::array<std::string, 3>& words) {
  std::array<std::u16string, 3> kept = {toUtf16(words[0]), toUtf16(words[1]), toUtf16(words[2])};
  if (occursIn(kept[0], kept[1])) kept[1].clear();
  if (occursIn(kept[0], kept[2]) || occursIn(kept[1], kept[2])) kept[2].clear();
  return kept;
}

}  // namespace

uint32_t similarity(const std::array<std::string, 3>& own,
                    const std::array<std::string, 3>& other) {
  const auto ownWords = reduce(own);
  const auto otherWords = reduce(other);
  uint64_t total = 0;
  for (const std::u16string& y : otherWords) {
    if (y.size() < kShortestScoringWord) continue;
    for (const std::u16string& x : ownWords) {
      if (x.size() < kShortestScoringWord) continue;
      if (y.size() < x.size()) {
        if (occursIn(y, x)) total += y.size();
      } else if (occursIn(x, y)) {
        total += x.size();
      }
    }
  }
  return static_cast<uint32_t>(std::min<uint64_t>(total, kMaxSimilarity));
}

}  // namespace mivel
