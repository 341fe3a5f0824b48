#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ui/NodeOptions.h"
#include "ui/UserInterfaceTask.h"

class QSocketNotifier;
class QTimer;

namespace mivel {

class MessagePresenter;
class MivelMainForm;

// What the command line asks of the window for one run.
struct WindowOptions {
  NodeOptions node;
  // Words searched as if typed on the search page at start.
  std::string search;
  // A share link downloaded at start, as if dropped on the window.
  std::string link;
  // Once the first timer pass has run, one PNG per tab page goes here and the window closes.
  std::string screenshotFolder;
  // A descriptor that becomes readable when the process is asked to stop (a signalfd).
  int stopSignalFd = -1;
};

// The user-interface task of the window: it builds and starts the engine like every front end,
// then runs Qt's event loop on its thread, which must be the process's main thread.
class GraphicalUserInterfaceTask : public UserInterfaceTask {
 public:
  static constexpr int kTimerPeriodMs = 10000;

  GraphicalUserInterfaceTask(Environment& environment, MessagePresenter& presenter,
                             WindowOptions options = {});
  ~GraphicalUserInterfaceTask() override;

  // Makes the main form and runs the event loop until the form closes.
  int control() override;
  void terminate() override;
  // The 10-second pass over the engine.
  void onTimer();

  MivelMainForm* mainForm() { return form_.get(); }
  MessagePresenter& presenter() { return presenter_; }
  // When the last timer pass ran (seconds), 0 before the first.
  int64_t lastTimerPass() const { return lastPass_; }
  bool windowTimerActive() const;
  // The form without the event loop, for a caller that drives the window itself.
  MivelMainForm& makeMainForm();

 protected:
  void showMessage(const std::string& title, const std::string& text) override;
  void configure(Configuration& configuration) override;
  void startWindowTimer() override;
  void stopWindowTimer() override;
  // A stop signal that came during the start ends it, as in the console.
  bool startInterrupted() override;

 private:
  void takeScreenshots();

  MessagePresenter& presenter_;
  WindowOptions options_;
  std::unique_ptr<QTimer> timer_;
  std::unique_ptr<MivelMainForm> form_;
  std::unique_ptr<QSocketNotifier> stopNotifier_;
  std::unique_ptr<QSocketNotifier> callsNotifier_;
  int64_t lastPass_ = 0;
};

}  // namespace mivel
