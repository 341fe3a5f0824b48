#include "ui/UserInterfaceTask.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>

#include "cache/DownloadList.h"
#include "cache/IndexRecovery.h"
#include "control/ControlTask.h"
#include "control/LinkTask.h"
#include "control/TimerTask.h"
#include "network/ConnectionTask.h"
#include "network/NodeTask.h"
#include "platform/Clock.h"
#include "platform/FileLock.h"
#include "platform/Socket.h"
#include "platform/StateFile.h"
#include "protocol/ProtocolKeyStore.h"
#include "runtime/Environment.h"
#include "runtime/EventLines.h"
#include "search/KeySearch.h"
#include "search/KeyTask.h"
#include "search/QueryTask.h"
#include "ui/EngineTables.h"
#include "ui/PortMappingKeeper.h"
#include "ui/SearchResults.h"
#include "values/Configuration.h"
#include "values/Settings.h"

namespace mivel {

namespace {
// Mailboxes 0 to 20 and the workers' box.
constexpr uint32_t kLastTaskBox = 20;
// How often a start in progress looks whether the user asked to stop.
constexpr int64_t kStartSliceMs = 100;

// The text a failure is shown with: a task's start failure says why on a line of its own.
std::string failureText(const std::exception& e) {
  if (const auto* start = dynamic_cast<const TaskStartFailure*>(&e)) {
    return start->cause().empty() ? start->message() : start->message() + "\n" + start->cause();
  }
  return e.what();
}
}  // namespace

UserInterfaceTask::UserInterfaceTask(Environment& environment)
    : TaskBase(environment, nullptr, kUserInterfaceTaskNumber),
      portMapping_(std::make_unique<PortMappingKeeper>()) {}

UserInterfaceTask::~UserInterfaceTask() {
  // Reached with the engine running only when this task's thread ended without its shut-down.
  if (!engineBuilt()) return;
  try {
    stopServices();
    stopTasks();
  } catch (...) {
  }
}

void UserInterfaceTask::buildEngine() {
  auto configuration = std::make_shared<Configuration>();
  setResource(std::make_shared<TaskResource>());
  std::exception_ptr settingsFailure;
  try {
    loadSettingsFile(*configuration);
  } catch (...) {
    settingsFailure = std::current_exception();
  }
  // Options of this run override the file and are not written to it.
  configure(*configuration);
  setProtocolKeys(configuration->protocolKeys());
  if (configuration->ownAddress() == 0) {
    // Peers are told this address; without one they still see the address of the socket.
    try {
      configuration->setOwnAddress(firstHostAddress());
    } catch (const SocketException& e) {
      log("例外: " + describeException(e));
    }
  }
  for (uint32_t box = 0; box <= kLastTaskBox; ++box) resource().mails().registerBox(box);
  resource().mails().registerBox(kNoBox);
  resource().events().create(kStartFlag);
  resource().events().create(kLinkFlag);
  for (uint32_t lock = 0; lock < kLockCount; ++lock) resource().locks().create(lock);
  // A damaged index would fail every task that reads it: it goes aside before it is opened.
  std::optional<IndexRepair> repair = setAsideDamagedIndex(configuration->indexDatabasePath());
  if (repair) {
    log(repair->damageText());
    showMessage("Exception", repair->damageText());
  }
  buildEngineTables(environment(), resource().locks(), configuration);
  if (repair) {
    rebuildIndex(environment().cacheHeaderTable(), configuration->cacheFolder(), *repair);
    log(repair->recoveryText());
    showMessage("Exception", repair->recoveryText());
  }
  if (settingsFailure) std::rethrow_exception(settingsFailure);
}

void UserInterfaceTask::loadSettingsFile(Configuration& configuration) {
  const std::string& file = configuration.settingsFile();
  std::error_code ec;
  std::string damage;
  if (std::filesystem::exists(std::filesystem::symlink_status(file, ec))) {
    std::vector<std::string> problems;
    try {
      problems = loadSettings(configuration, file, &std::cout);
    } catch (const Exception& e) {
      damage = whyUnreadable(e);
    }
    if (damage.empty()) {
      if (problems.empty()) return;
      // Bad values are told one by one and the file stays: the user mends it.
      std::string text;
      for (const std::string& problem : problems) text += (text.empty() ? "" : "\n") + problem;
      throw Exception(text);
    }
  }
  std::string text;
  if (!damage.empty()) {
    text = setAsideAndTell(file, damage) + "; the initial settings are used";
    if (std::filesystem::exists(std::filesystem::symlink_status(file, ec))) {
      log(text);
      throw Exception(text);
    }
    text += " and written to " + file;
  } else {
    text = "no " + file + ": initial settings written";
  }
  // As on a first run: the initial values stand, written down so that there is a file to edit.
  log(text);
  saveSettings(configuration, file);
  if (!damage.empty()) throw Exception(text);
}

std::vector<UserInterfaceTask::EngineTask> UserInterfaceTask::makeEngineTasks() {
  Environment& env = environment();
  auto res = resourcePointer();
  // Made in this order (constructors post their timer registrations to the timer task),
  // started in the order returned.
  auto node = std::make_unique<NodeTask>(env, res);
  auto key = std::make_unique<KeyTask>(env, res);
  auto query = std::make_unique<QueryTask>(env, res);
  auto control = std::make_unique<ControlTask>(env, res);
  auto timer = std::make_unique<TimerTask>(env, res);
  auto link = std::make_unique<LinkTask>(env, res);
  auto connection = std::make_unique<ConnectionTask>(env, res);

  std::vector<EngineTask> tasks;
  tasks.push_back({std::move(timer), kTimerStartBit, "--Timerタスクの起動に失敗"});
  tasks.push_back({std::move(key), kKeyStartBit, "--Keyタスクの起動に失敗"});
  tasks.push_back({std::move(query), kQueryStartBit, "--Queryタスクの起動に失敗"});
  tasks.push_back({std::move(control), kControlStartBit, "--Controlタスクの起動に失敗"});
  tasks.push_back({std::move(connection), kConnectionStartBit, "--Connectionタスクの起動に失敗"});
  tasks.push_back({std::move(link), kLinkStartBit, "--Linkタスクの起動に失敗"});
  tasks.push_back({std::move(node), kNodeStartBit, "--Nodeタスクの起動に失敗"});
  return tasks;
}

bool UserInterfaceTask::startTasks() {
  tasks_ = makeEngineTasks();
  // Each task clears its bit once its initialize has returned; one that does not within the
  // time-out stops the start, and the tasks after it are not started.
  for (EngineTask& entry : tasks_) {
    setFlag(kStartFlag, entry.bit);
    entry.task->start();
    waitForStart(entry);
  }
  setFlag(kStartFlag, 0xFFFFFFFF);
  return true;
}

void UserInterfaceTask::waitForStart(const EngineTask& entry) {
  const int64_t deadline = monotonicMs() + startTimeoutMs_;
  for (;;) {
    const int64_t left = std::max<int64_t>(0, deadline - monotonicMs());
    if (waitNoneFor(kStartFlag, entry.bit, static_cast<uint32_t>(std::min(left, kStartSliceMs)))) {
      break;
    }
    if (startInterrupted()) throw StartInterrupted();
    if (left == 0) {
      throw TaskStartFailure(entry.failure,
                             "no answer within " + std::to_string(startTimeoutMs_ / 1000) + " s");
    }
  }
  // The bit is clear also when initialize failed; the task left its reason before clearing it.
  const std::string& cause = entry.task->startFailure();
  if (!cause.empty()) throw TaskStartFailure(entry.failure, cause);
}

void UserInterfaceTask::lockFolder() {
  if (folderLock_) return;
  try {
    folderLock_ = std::make_unique<FileLock>(kLockFileName);
  } catch (const FileLockHeld& e) {
    std::error_code ec;
    std::string text = "another node runs in " + std::filesystem::current_path(ec).string();
    if (!e.holder().empty()) text += " (process " + e.holder() + ")";
    text += ": one folder serves one node at a time";
    showMessage("Error", text);
    throw Error(text);
  } catch (const FileError& e) {
    showMessage("Error", e.what());
    throw Error(e.what());
  }
}

void UserInterfaceTask::stopTasks() {
  // Stop mails go out in this order; joins follow the same order.
  static const uint32_t kStopOrder[] = {kNodeTaskNumber,  kLinkTaskNumber, kConnectionTaskNumber,
                                        kTimerTaskNumber, kKeyTaskNumber,  kQueryTaskNumber,
                                        kControlTaskNumber};
  if (!engineBuilt()) return;
  for (uint32_t box : kStopOrder) request(box, Mail(kTerminateMail));
  setFlag(kStartFlag, 0xFFFFFFFF);
  for (uint32_t box : kStopOrder) {
    for (EngineTask& entry : tasks_) {
      if (entry.task->box() == box) entry.task->join();
    }
  }
  tasks_.clear();
  resource().mails().reset();
  closeEngineTables(environment());
  setResource(nullptr);
}

bool UserInterfaceTask::anyTaskStopped() {
  for (int i = 0; i < 32; ++i) {
    if (waitNoneFor(kStartFlag, 1u << i, 0)) return true;
  }
  return false;
}

bool UserInterfaceTask::restartNetwork() {
  clearFlag(kStartFlag, kNodeStartBit);
  request(kNodeTaskNumber, Mail(kRestartMail));
  Mail reply = receiveReply();
  if (reply.argument() != 1) {
    setFlag(kStartFlag, kNodeStartBit);
    return false;
  }
  clearFlag(kStartFlag, kConnectionStartBit);
  request(kConnectionTaskNumber, Mail(kRestartMail));
  waitAll(kStartFlag, kConnectionStartBit);
  waitAll(kStartFlag, kNodeStartBit);
  return true;
}

void UserInterfaceTask::addSearchWord(const std::string& word) {
  addSearchWords({word});
}

void UserInterfaceTask::addSearchWords(const std::vector<std::string>& words) {
  if (words.empty()) return;
  request(kQueryTaskNumber, Mail(kAddSearchWordMail, std::make_shared<SearchWordBox>(words)));
  std::set<std::string> known;
  for (const SearchWord& w : searchWords_) known.insert(w.word);
  for (const std::string& word : words) {
    if (known.insert(word).second) searchWords_.push_back({word});
  }
}

void UserInterfaceTask::removeSearchWord(const std::string& word) {
  request(kQueryTaskNumber, Mail(kRemoveSearchWordMail,
                                 std::make_shared<SearchWordBox>(std::vector<std::string>{word})));
  std::erase_if(searchWords_, [&word](const SearchWord& w) { return w.word == word; });
}

void UserInterfaceTask::makeLinkTo(std::shared_ptr<NodeDetails> node) {
  request(kLinkTaskNumber, LinkTask::askedByUser(std::move(node)));
}

std::vector<std::string> UserInterfaceTask::searchWords() const {
  std::vector<std::string> words;
  for (const SearchWord& w : searchWords_) words.push_back(w.word);
  return words;
}

bool UserInterfaceTask::searching(const std::string& word) const {
  return std::any_of(searchWords_.begin(), searchWords_.end(),
                     [&word](const SearchWord& w) { return w.word == word; });
}

void UserInterfaceTask::reportSearchHits() {
  if (!engineBuilt() || !environment().initialized()) return;
  for (SearchWord& w : searchWords_) {
    if (w.found) continue;
    size_t keys = frontEndKeys(w.word).rows().size();
    if (keys == 0) continue;
    w.found = true;
    postEvent("found " + std::to_string(keys) + (keys == 1 ? " key" : " keys") + " for '" +
              w.word + "'");
  }
}

UIRSearch UserInterfaceTask::frontEndKeys(const std::string& words, uint32_t mode) {
  // The key table reads "%" and a hash in hexadecimal as a hash lookup itself.
  UIQSearch request;
  request.setLimit(0xFFFFFFFF);
  request.setMode(mode);
  request.setWords(words);
  // Files already in the download list are not offered again.
  return searchForFrontEnd(environment(), request);
}

void UserInterfaceTask::initialize() {
  // Before anything is read or written: another node's files are not this one's to touch.
  lockFolder();
  openFrontEnd();
  // Each step on its own: a first run without a settings file still loads its download list.
  // The engine is complete even when the settings could not be read; the user is told.
  auto step = [this](auto body) {
    try {
      body();
    } catch (const StartInterrupted&) {
      throw;
    } catch (const std::exception& e) {
      showMessage("Exception", failureText(e));
    }
  };
  step([this] { buildEngine(); });
  step([this] { loadDownloadList(); });
  step([this] { startWindowTimer(); });
  bool started = false;
  step([&] { started = startTasks(); });
  if (!started) throw Error("タスクの起動に失敗:再チャレンジ求む");
  // Sources of unfinished downloads are looked for again.
  if (environment().hasDownloadList()) {
    std::vector<std::string> words;
    for (const auto& item : environment().downloadList().values()) {
      words.push_back("%" + item->hashText());
    }
    addSearchWords(words);
  }
  calls_.open();
  // Maps on its own thread: a slow or missing gateway does not hold the start.
  portMapping_->start(*this);
  for (auto& service : services_) {
    try {
      service->start(*this);
    } catch (const std::exception& e) {
      // Said where the user looks, not only in the log: the node stops here.
      showMessage("Error", e.what());
      throw;
    }
  }
}

void UserInterfaceTask::attach(std::unique_ptr<FrontEndService> service) {
  services_.push_back(std::move(service));
}

void UserInterfaceTask::stopServices() {
  // Callers waiting on this thread are let go first: a service's stop waits for them.
  calls_.close();
  for (auto& service : services_) {
    try {
      service->stop();
    } catch (const std::exception& e) {
      log(std::string("stop 例外: ") + describeException(e));
    }
  }
  try {
    portMapping_->stop();
  } catch (const std::exception& e) {
    log(std::string("stop 例外: ") + describeException(e));
  }
}

void UserInterfaceTask::tell(const std::string& title, const std::string& text) noexcept {
  try {
    showMessage(title, text);
  } catch (...) {
  }
}

void UserInterfaceTask::terminate() {
  stopServices();
  try {
    stopWindowTimer();
    if (engineBuilt() && environment().hasDownloadList()) saveDownloadList();
  } catch (const std::exception& e) {
    tell("Exception", e.what());
  }
  stopTasks();
}

int UserInterfaceTask::main() {
  try {
    initialize();
  } catch (const std::exception& e) {
    log(std::string("initialize 例外: ") + describeException(e));
    // Tasks that did start must not outlive the front end.
    try {
      stopServices();
      stopTasks();
    } catch (...) {
    }
    return kFailure;
  }
  for (;;) {
    int result = kFailure;
    try {
      result = control();
    } catch (const std::exception& e) {
      log(std::string("control 例外: ") + describeException(e));
      tell("Fatal Error", e.what());
    } catch (...) {
      log("control 例外: unknown");
      tell("Fatal Error", "unknown failure");
    }
    terminate();
    if (result == kTerminate) {
      log("Terminate");
      return 0;
    }
    if (result == kContinue) {
      log("Continue");
      try {
        initialize();
      } catch (const std::exception& e) {
        log(std::string("initialize 例外: ") + describeException(e));
        return kFailure;
      }
      continue;
    }
    return result;
  }
}

}  // namespace mivel
