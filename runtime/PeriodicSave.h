#pragma once

#include <functional>
#include <string>

namespace mivel {

// A file the node writes again and again (on a timer, and at the end). A write that fails does
// not stop what runs it: the next period tries again. The user is told once, by an event line
// naming the file and the reason, when the writes begin to fail, and once more when one works
// again; the failures between are silent. Used from one thread.
class PeriodicSave {
 public:
  // what: the file as the user knows it ("download list"); period: how often it is tried, as
  // said in the line ("every 10 s").
  PeriodicSave(std::string what, std::string period)
      : what_(std::move(what)), period_(std::move(period)) {}

  // Runs the save; true when it worked. Never throws.
  bool run(const std::function<void()>& save);
  // The save at the end, which no period follows: its failure is told in any case.
  bool runLast(const std::function<void()>& save);
  bool failing() const { return failing_; }

 private:
  std::string what_;
  std::string period_;
  bool failing_ = false;
};

// What a save threw, as text; empty when it worked.
std::string failureOf(const std::function<void()>& save);

}  // namespace mivel
