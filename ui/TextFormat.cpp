/*
 * Turns counts, sizes, rates and times into the short texts the front ends show, built with
 * std::to_string or snprintf into a fixed local buffer, plus two helpers for words: quoting a word
 * so it reads back whole, and masking control characters.
 */
#include "ui/TextFormat.h"

#include <cstdio>

#include "values/STTList.h"

namespace mivel {

std::string numberWithSeparators(uint64_t number) {
  std::string digits = std::to_string(number);
  std::string text;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit that has a multiple of three digits after it: in "1234567"
    // before positions 1 and 4, giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

std::string byteCountText(uint64_t bytes) { return numberWithSeparators(bytes) + " B"; }

std::string sizeText(uint64_t bytes) {
  double value = static_cast<double>(bytes);
  const char* unit = "B";
  // The thresholds are decimal multiples of 1024, so 1536 gives "1.5KB" and 2048000 gives "2.0MB".
  if (bytes >= 1024000000) {
    value /= 1024000000.0;
    unit = "GB";
  } else if (bytes >= 1024000) {
    value /= 1024000.0;
    unit = "MB";
  } else if (bytes >= 1024) {
    value /= 1024.0;
    unit = "KB";
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.1f%s", value, unit);
  return text;
}

std::string rateText(double bytesPerSecond) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", bytesPerSecond / 1024.0);
  return text;
}

std::string percentText(uint32_t percent) { return std::to_string(percent) + "%"; }

std::string durationText(std::optional<uint64_t> seconds) {
  if (!seconds) return "-";
  char text[64];
  const uint64_t s = *seconds;
  if (s < 60) {
    std::snprintf(text, sizeof text, "%llus", static_cast<unsigned long long>(s));
  } else if (s < 3600) {
    std::snprintf(text, sizeof text, "%llum%02llus", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  } else {
    // Past an hour the seconds are dropped: 3725 gives "1h02m".
    std::snprintf(text, sizeof text, "%lluh%02llum", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60));
  }
  return text;
}

std::string linkAgeText(uint32_t seconds) {
  char text[24];
  std::snprintf(text, sizeof text, "%03u:%02u", seconds / 60, seconds % 60);
  return text;
}

std::string speedText(uint32_t kilobytesPerSecond) {
  char text[32];
  // The whole number is printed as a double only to get two decimals: 120 gives "120.00".
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(kilobytesPerSecond));
  return text;
}

std::string progressText(uint64_t received, uint64_t total) {
  return numberWithSeparators(received) + "/" + numberWithSeparators(total);
}

std::string countText(size_t count, const std::string& one, const std::string& many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string quotedWord(const std::string& word) {
  bool plain = !word.empty() && word[0] != '\'';
  for (char c : word) plain = plain && c != ' ' && c != '\t' && c != '\r' && c != '\n';
  return plain ? word : quotedSTTText(word);
}

std::string printableText(std::string text) {
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are kept, so multi-byte UTF-8 names pass unchanged.
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return text;
}

}  // namespace mivel
