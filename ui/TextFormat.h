#pragma once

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

}  // namespace mivel
