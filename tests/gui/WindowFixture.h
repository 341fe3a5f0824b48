#pragma once

#include <QCoreApplication>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gui/GraphicalUserInterfaceTask.h"
#include "gui/MessagePresenter.h"
#include "gui/MivelMainForm.h"
#include "gui/SortListView.h"
#include "ui/IdleEngine.h"

namespace mivel::test {

// Boxes recorded as "title: text", confirmations answered as told.
class RecordingPresenter : public MessagePresenter {
 public:
  void show(const std::string& title, const std::string& text, Icon) override {
    shown.push_back(title + ": " + text);
  }
  bool confirm(const std::string& title, const std::string& text) override {
    asked.push_back(title + ": " + text);
    return answer;
  }
  std::vector<std::string> shown;
  std::vector<std::string> asked;
  bool answer = true;
};

// Waits for a condition while the window's events go on being handled.
template <class Condition>
bool eventuallyInWindow(Condition condition,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits until the list has taken the rows asked of it (they are read off the window's thread).
inline bool settled(SortListView& list) {
  return eventuallyInWindow([&list] { return !list.loader().busy(); });
}

// The window over an engine's tables, with no engine task running: requests stay in their
// mailboxes for the test to read.
class WindowFixture : public IdleEngine {
 public:
  WindowFixture() : ui(environment, presenter) {
    ui.setResource(resource);
    form = &ui.makeMainForm();
  }

  RecordingPresenter presenter;
  GraphicalUserInterfaceTask ui;
  MivelMainForm* form;
};

}  // namespace mivel::test
