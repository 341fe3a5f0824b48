#pragma once

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gui/GraphicalUserInterfaceTask.h"
#include "gui/MessagePresenter.h"
#include "gui/MivelMainForm.h"
#include "runtime/Numbers.h"
#include "runtime/TaskResource.h"
#include "support/FreePort.h"
#include "support/TaskHarness.h"
#include "ui/BuiltEnvironment.h"
#include "values/Configuration.h"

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

// The window over an engine's tables, with no engine task running: requests stay in their
// mailboxes for the test to read.
class WindowFixture : public BuiltEnvironment {
 public:
  WindowFixture() : resource(std::make_shared<TaskResource>()), ui(environment, presenter) {
    for (uint32_t box = 0; box <= 20; ++box) resource->mails().registerBox(box);
    resource->mails().registerBox(kNoBox);
    ui.setResource(resource);
    Configuration& configuration = environment.configuration();
    configuration.setOwnAddress(kLoopback);
    configuration.setListeningPort(freePort());
    for (const std::string& folder : {configuration.uploadFolder(), configuration.downloadFolder(),
                                      configuration.cacheFolder()}) {
      std::filesystem::create_directories(folder);
    }
    form = &ui.makeMainForm();
  }

  // The mails waiting in a box, taken out.
  std::vector<Mail> takeMails(uint32_t box) {
    std::vector<Mail> mails;
    runAsTask(resource, [&] {
      while (resource->mails().length(box) > 0) mails.push_back(resource->mails().receive(box));
      return 0;
    });
    return mails;
  }

  std::shared_ptr<TaskResource> resource;
  RecordingPresenter presenter;
  GraphicalUserInterfaceTask ui;
  MivelMainForm* form;
};

}  // namespace mivel::test
