#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace mivel {

// Sleeps the calling thread; 0 yields the processor.
void sleepMs(uint32_t milliseconds);

// Whole seconds since 1 January 1970.
int64_t nowSeconds();

// Monotonic milliseconds, for measuring intervals only.
int64_t monotonicMs();
// The same in microseconds.
int64_t monotonicUs();

// Local date and time as the log lines show it:
// "Sat Dec 12 21:43:22 GMT+0900 2026" (English names, whatever the locale).
std::string logTimestamp(std::time_t when);

}  // namespace mivel
