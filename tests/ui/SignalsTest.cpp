#include "ui/Signals.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace mivel {
namespace {

// An embedder may hand the console an eventfd in place of a signalfd; a write must still stop it.
TEST(SignalsTest, AnEventDescriptorIsAStopRequestOnlyOnceWritten) {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(takeSignal(fd).has_value());
  const uint64_t one = 1;
  ASSERT_EQ(::write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  EXPECT_EQ(takeSignal(fd), kStopRequest);
  EXPECT_EQ(signalName(kStopRequest), "a stop request");
  EXPECT_FALSE(takeSignal(fd).has_value());
  EXPECT_FALSE(takeSignal(-1).has_value());
  ::close(fd);
}

}  // namespace
}  // namespace mivel
