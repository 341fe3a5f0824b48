/*
 * Tests the text helpers that show numbers, sizes, rates, durations, counts, progress, link ages
 * and printable text.
 */
#include <gtest/gtest.h>

#include "ui/TextFormat.h"

namespace mivel {
namespace {

TEST(TextFormatTest, numbersGetASeparatorEveryThreeDigitsFromTheRight) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0"},         {999, "999"},           {1000, "1,000"},
      {123456, "123,456"}, {1234567, "1,234,567"}, {4294967295u, "4,294,967,295"},
      {4294967296u, "4,294,967,296"}, {2000398934016u, "2,000,398,934,016"}};
  // Values past 32 bits are included: 2000398934016 gives "2,000,398,934,016".
  for (const auto& [number, text] : cases) EXPECT_EQ(numberWithSeparators(number), text);
}

// Sizes below 1024 bytes stay in bytes. With one rounded decimal, 1023999 bytes show as
// "1000.0KB", while 1024000 already shows "1.0MB". GB is the largest unit, so larger sizes just
// grow in GB.
TEST(TextFormatTest, sizesChangeUnitAtTheirBoundaries) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0.0B"},
      {1023, "1023.0B"},
      {1024, "1.0KB"},
      {1023999, "1000.0KB"},
      {1024000, "1.0MB"},
      {1048576, "1.0MB"},
      {1023999999, "1000.0MB"},
      {1024000000, "1.0GB"},
      {5000000000000ull, "4882.8GB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(sizeText(bytes), text) << bytes;
}

// A rate of 1536 shows as 1.50. Durations switch to minutes at 60 seconds and to hours at 3600,
// and in the hours form the seconds are dropped: 93625 seconds shows as "26h07m".
TEST(TextFormatTest, ratesPercentsAndTimesLeft) {
  EXPECT_EQ(rateText(0), "0.00");
  EXPECT_EQ(rateText(1536), "1.50");
  EXPECT_EQ(percentText(42), "42%");
  EXPECT_EQ(durationText(std::nullopt), "-");
  EXPECT_EQ(durationText(59), "59s");
  EXPECT_EQ(durationText(60), "1m00s");
  EXPECT_EQ(durationText(3599), "59m59s");
  EXPECT_EQ(durationText(3600 * 26 + 7 * 60 + 5), "26h07m");
}

TEST(TextFormatTest, countsProgressSpeedsAndLinkAges) {
  EXPECT_EQ(countText(0, "key", "keys"), "0 keys");
  EXPECT_EQ(countText(1, "entry", "entries"), "1 entry");
  EXPECT_EQ(countText(2, "entry", "entries"), "2 entries");
  EXPECT_EQ(progressText(4, 4), "4/4");
  EXPECT_EQ(progressText(1024, 2048), "1,024/2,048");
  EXPECT_EQ(progressText(0, 65536), "0/65,536");
  EXPECT_EQ(speedText(0), "0.00");
  EXPECT_EQ(speedText(1000), "1000.00");
  EXPECT_EQ(linkAgeText(0), "000:00");
  EXPECT_EQ(linkAgeText(187), "003:07");
  EXPECT_EQ(linkAgeText(60000), "1000:00");
  // Tab, escape and DEL each become "?", while the printable "[2J" after the escape stays.
  EXPECT_EQ(printableText("a\tb\x1b[2Jc\x7f"), "a?b?[2Jc?");
}

}  // namespace
}  // namespace mivel
