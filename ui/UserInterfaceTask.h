#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Exception.h"
#include "runtime/CallQueue.h"
#include "runtime/PeriodicSave.h"
#include "runtime/TaskBase.h"
#include "ui/UIQSearch.h"
#include "ui/UIRSearch.h"

namespace mivel {

class Configuration;
class DownloadItem;
class NodeDetails;
class PortMappingKeeper;
class UserInterfaceTask;

// Something a front end runs beside the engine (the web server).
class FrontEndService {
 public:
  virtual ~FrontEndService() = default;
  // Once the engine tasks run, on the user-interface task's thread; throws when it cannot.
  virtual void start(UserInterfaceTask& ui) = 0;
  // Before the engine tasks stop; does nothing when not started.
  virtual void stop() = 0;
};

class FileLock;

// An engine task that did not start: the message the user is shown, and why in plain words.
class TaskStartFailure : public Exception {
 public:
  TaskStartFailure(std::string message, std::string cause)
      : Exception(std::move(message)), cause_(std::move(cause)) {}
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

// A stop request that came while the engine was starting.
class StartInterrupted : public Error {
 public:
  StartInterrupted() : Error("start-up interrupted") {}
};

// The first task of the process and the bridge between the front end and the engine: it
// builds the engine, starts and stops the engine tasks, watches them, and sends the front
// end's requests into the engine by mail. Front ends (the console, a window) derive from it
// and run their own loop in control().
class UserInterfaceTask : public TaskBase {
 public:
  explicit UserInterfaceTask(Environment& environment);
  // Stops the engine tasks if they still run: a task object must never be destroyed under its
  // running thread.
  ~UserInterfaceTask() override;

  // The file in the node's folder that one node at a time holds locked.
  static constexpr const char* kLockFileName = "mivel.lock";

  // Start-up and shut-down.
  void buildEngine();
  bool startTasks();
  void stopTasks();
  bool anyTaskStopped();
  bool restartNetwork();

  // The download list file ("download.stt"): read at start-up, written every 10 seconds and at
  // shut-down. Items already finished are not written.
  void loadDownloadList();
  // Throws when the file cannot be written.
  void saveDownloadList();
  // The front end's 10-second save: never throws; a failure is told once (an event line) until
  // a save works again, and the next pass tries again.
  void saveDownloadListOnTimer();

  // Download-list requests to the control task.
  void addDownload(std::shared_ptr<DownloadItem> item);
  void decodeNow(std::shared_ptr<DownloadItem> item);
  void removeDownload(std::shared_ptr<DownloadItem> item);
  void removeDownloadWithData(std::shared_ptr<DownloadItem> item);

  void initialize() override;
  void terminate() override;
  uint32_t startBit() const override { return kUserInterfaceStartBit; }
  // The front end's own loop: no start gate, failures logged to "task.log".
  int main() override;

  // Requests to the engine, posted and not awaited.
  void addSearchWord(const std::string& word);
  // Many words in one request, so that the query task takes them at once.
  void addSearchWords(const std::vector<std::string>& words);
  void removeSearchWord(const std::string& word);
  // Wakes the link task for a node the user asked for, which it calls even while it rests.
  void makeLinkTo(std::shared_ptr<NodeDetails> node);
  // The words searched for now, in the order they were added.
  std::vector<std::string> searchWords() const;
  bool searching(const std::string& word) const;
  // Tells (as an event line) of every search word whose first keys have turned up since the
  // last call; front ends call it every second or so.
  void reportSearchHits();
  // The keys matching the words (mode: UIQSearch's) as a front end shows them: without this
  // node's own keys and those of files already in the download list.
  UIRSearch frontEndKeys(const std::string& words, uint32_t mode = UIQSearch::kWords);

  // Started at the end of start-up (a failure fails the start), stopped first at shut-down.
  void attach(std::unique_ptr<FrontEndService> service);
  // Work that other threads (the web server's) hand to this task's thread, where requests that
  // mail with the task's identity or wait for its replies must run; the front end's loop runs
  // it whenever its descriptor polls readable.
  CallQueue& calls() { return calls_; }

  bool engineBuilt() const { return resourcePointer() != nullptr; }
  // The node's port mapping on the gateway (UPnP): started with the services, stopped with them.
  PortMappingKeeper& portMapping() { return *portMapping_; }
  // How long a starting task may take to initialize (30 seconds).
  void setStartTimeout(uint32_t milliseconds) { startTimeoutMs_ = milliseconds; }

 protected:
  // One engine task, with its start bit and the text of its start failure.
  struct EngineTask {
    std::unique_ptr<TaskBase> task;
    uint32_t bit;
    std::string failure;
  };
  // Makes the engine tasks (constructors run in the order they must) and returns them in the
  // order they are started.
  virtual std::vector<EngineTask> makeEngineTasks();

  // Shows a failure to the user ("Exception", "Error", "Fatal Error").
  virtual void showMessage(const std::string& title, const std::string& text) = 0;
  // Whether the user asked to stop while the engine starts; looked at while waiting for a task.
  virtual bool startInterrupted() { return false; }
  // Opens what the front end serves beside the engine (the control socket), once the folder is
  // this node's and before the engine is built; a failure ends the start.
  virtual void openFrontEnd() {}
  // Applies run-time overrides (command-line options) after the settings file was read.
  virtual void configure(Configuration&) {}
  // The front end's periodic timer (every 10 seconds).
  virtual void startWindowTimer() {}
  virtual void stopWindowTimer() {}

 private:
  void stopServices();
  // Reads the settings file into the configuration. A missing file is written with the values
  // in force; one that cannot be read, or is no settings file at all, is set aside first. Throws
  // Exception with what the user should be told (bad values, a file set aside).
  void loadSettingsFile(Configuration& configuration);
  // showMessage for the paths that stop the node: a failure to tell must not keep the engine
  // from stopping.
  void tell(const std::string& title, const std::string& text) noexcept;
  // Takes the node folder's lock for the life of this task; a node already running in the folder
  // refuses this one (Error, after the user was told).
  void lockFolder();
  // Waits until the task has initialized; throws TaskStartFailure when it failed or took too long,
  // StartInterrupted when the user asked to stop meanwhile.
  void waitForStart(const EngineTask& entry);

  std::vector<EngineTask> tasks_;
  std::vector<std::unique_ptr<FrontEndService>> services_;
  std::unique_ptr<PortMappingKeeper> portMapping_;
  CallQueue calls_;
  uint32_t startTimeoutMs_ = 30000;
  std::unique_ptr<FileLock> folderLock_;
  struct SearchWord {
    std::string word;
    bool found = false;  // its first keys were told of
  };
  std::vector<SearchWord> searchWords_;
  PeriodicSave downloadListSave_{"download list", "every 10 s"};
};

}  // namespace mivel
