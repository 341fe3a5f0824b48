#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Exception.h"
#include "runtime/EventLines.h"
#include "runtime/PeriodicSave.h"
#include "support/InTempFolder.h"

namespace mivel {
namespace {

// Runs the saves in order (true: it works, false: it throws) and returns what was told.
std::vector<std::string> toldFor(const std::vector<bool>& outcomes, bool lastAtStop) {
  auto lines = eventLines().subscribe();
  PeriodicSave save("download list", "every 10 s");
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const bool works = outcomes[i];
    auto body = [&] {
      if (!works) throw Exception("cannot open download.stt.tmp: Too many open files");
    };
    const bool last = lastAtStop && i + 1 == outcomes.size();
    EXPECT_EQ(last ? save.runLast(body) : save.run(body), works) << "save " << i;
    EXPECT_EQ(save.failing(), !works);
  }
  std::vector<std::string> told;
  for (const EventLine& line : lines->take()) told.push_back(line.text);
  return told;
}

// The lines also go to task.log, kept out of the build folder.
class PeriodicSaveTest : public ::testing::Test, public test::InTempFolder {};

TEST_F(PeriodicSaveTest, aFailingSaveIsToldOnceWhenItBeginsAndOnceWhenItWorksAgain) {
  const std::string failed =
      "download list not saved: cannot open download.stt.tmp: Too many open files; tried again "
      "every 10 s";
  const std::string atStop =
      "download list not saved at stop: cannot open download.stt.tmp: Too many open files";
  const std::string again = "download list saved again";
  struct Case {
    std::vector<bool> outcomes;
    bool lastAtStop;
    std::vector<std::string> told;
  };
  const Case cases[] = {
      {{true, true}, false, {}},
      {{false, false, false, true, true}, false, {failed, again}},
      {{false, true, false, false, true}, false, {failed, again, failed, again}},
      // The last save has no period after it: its failure is told even when already told.
      {{false, false}, true, {failed, atStop}},
      {{true, false}, true, {atStop}},
      {{false, true}, true, {failed, again}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.outcomes) + (c.lastAtStop ? " at stop" : ""));
    EXPECT_EQ(toldFor(c.outcomes, c.lastAtStop), c.told);
  }
}

}  // namespace
}  // namespace mivel
