#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace mivel {

// The texts every front end shows numbers in, so that the window and the console agree.

// "1,234,567": a "," between every group of three digits counted from the right.
// Disk sizes pass 4 GiB, so the count is 64 bits wide.
std::string numberWithSeparators(uint64_t number);
// "1,234,567 B": a byte count as the status group shows disk space.
std::string byteCountText(uint64_t bytes);
// "1023.0B", "1.0KB", "1.0MB", "1.0GB": KB are 1024 bytes, MB 1024000, GB 1024000000.
std::string sizeText(uint64_t bytes);
// Kilobytes (1024) per second with two decimals: "12.50".
std::string rateText(double bytesPerSecond);
// "42%".
std::string percentText(uint32_t percent);
// A time left: "45s", "12m05s", "3h07m"; "-" when it is not known.
std::string durationText(std::optional<uint64_t> seconds);
// How long a link is open, in minutes and seconds: "003:07".
std::string linkAgeText(uint32_t seconds);
// A node's line speed (KB/s) with two decimals: "120.00".
std::string speedText(uint32_t kilobytesPerSecond);
// Blocks received of a file's blocks, with separators: "1,024/2,048".
std::string progressText(uint64_t received, uint64_t total);
// "1 key", "3 keys": a count line of a listing.
std::string countText(size_t count, const std::string& one, const std::string& many);

// A word as the console's lines and the settings file read it back: in single quotes when it is
// empty, holds blanks or starts with a quote.
std::string quotedWord(const std::string& word);

// Names and keywords come from other nodes: control characters (tabs, line breaks, terminal
// escapes) would forge rows or reach the user's terminal, so they are shown as "?".
std::string printableText(std::string text);

}  // namespace mivel
