/*
 * Thin wrappers over std::chrono and the C time functions: sleeping, wall-clock seconds, monotonic
 * counters and the local timestamp used in log lines.
 */
#include "platform/Clock.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace mivel {

void sleepMs(uint32_t milliseconds) {
  // A zero sleep only hands the rest of the time slice to other threads.
  if (milliseconds == 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }
}

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t monotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t monotonicUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string logTimestamp(std::time_t when) {
  static const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
  static const char* const kMonths[] = {"January", "February", "March",     "April",
                                        "May",     "June",     "July",      "August",
                                        "September", "October", "November", "December"};
  std::tm local{};
  // localtime_r fills local rather than a shared static buffer; tm_gmtoff is the zone's offset in
  // seconds east of UTC.
  localtime_r(&when, &local);
  // The offset is printed as a sign plus hours and minutes: -12600 seconds gives -210 minutes,
  // printed as "GMT-0330".
  long offsetMinutes = local.tm_gmtoff / 60;
  char sign = offsetMinutes < 0 ? '-' : '+';
  offsetMinutes = std::labs(offsetMinutes);
  char text[80];
  // %.3s cuts the English names to three letters, so the locale never changes them; tm_year counts
  // from 1900.
  std::snprintf(text, sizeof text, "%.3s %.3s %02d %02d:%02d:%02d GMT%c%02ld%02ld %d",
                kDays[local.tm_wday], kMonths[local.tm_mon], local.tm_mday, local.tm_hour,
                local.tm_min, local.tm_sec, sign, offsetMinutes / 60, offsetMinutes % 60,
                local.tm_year + 1900);
  return text;
}

}  // namespace mivel
