#include "gui/GraphicalUserInterfaceTask.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>
#include <QTabWidget>
#include <QTimer>
#include <exception>

#include "gui/Application.h"
#include "gui/MaintenanceTabPage.h"
#include "gui/MessagePresenter.h"
#include "gui/MivelMainForm.h"
#include "gui/SearchTabPage.h"
#include "platform/Clock.h"
#include "runtime/Environment.h"
#include "ui/NodeFolder.h"
#include "values/Configuration.h"

namespace mivel {

GraphicalUserInterfaceTask::GraphicalUserInterfaceTask(Environment& environment,
                                                       MessagePresenter& presenter,
                                                       WindowOptions options)
    : UserInterfaceTask(environment), presenter_(presenter), options_(std::move(options)) {
  // Watched from the first moment, so that a stop signal also closes a box the start shows
  // (a folder in use, a port taken) instead of waiting for a click that may never come.
  if (options_.stopSignalFd >= 0) {
    stopNotifier_ =
        std::make_unique<QSocketNotifier>(options_.stopSignalFd, QSocketNotifier::Read);
    QObject::connect(stopNotifier_.get(), &QSocketNotifier::activated, [this] {
      signalfd_siginfo info;
      if (::read(options_.stopSignalFd, &info, sizeof info) <= 0) return;
      log("stop signal " + std::to_string(info.ssi_signo));
      // Leaves every loop, a message box's too.
      QCoreApplication::exit(0);
    });
  }
}

GraphicalUserInterfaceTask::~GraphicalUserInterfaceTask() = default;

void GraphicalUserInterfaceTask::showMessage(const std::string& title, const std::string& text) {
  log(title + ": " + text);
  presenter_.show(title, text, MessagePresenter::Icon::kError);
}

void GraphicalUserInterfaceTask::configure(Configuration& configuration) {
  if (options_.node.address) configuration.setOwnAddress(*options_.node.address);
  if (options_.node.bind) configuration.setBindAddress(*options_.node.bind);
  if (options_.node.port) configuration.setListeningPort(*options_.node.port);
  if (options_.node.http) configuration.setHttp(*options_.node.http);
}

void GraphicalUserInterfaceTask::startWindowTimer() {
  if (!timer_) {
    timer_ = std::make_unique<QTimer>();
    timer_->setInterval(kTimerPeriodMs);
    QObject::connect(timer_.get(), &QTimer::timeout, [this] { onTimer(); });
  }
  timer_->start();
}

void GraphicalUserInterfaceTask::stopWindowTimer() {
  if (timer_) timer_->stop();
}

bool GraphicalUserInterfaceTask::windowTimerActive() const { return timer_ && timer_->isActive(); }

MivelMainForm& GraphicalUserInterfaceTask::makeMainForm() {
  if (!form_) form_ = std::make_unique<MivelMainForm>(*this, presenter_);
  return *form_;
}

void GraphicalUserInterfaceTask::onTimer() {
  if (timer_) timer_->stop();
  if (form_) form_->beginUpdate();
  // An apply restarting the network tasks clears their bits until they are back.
  const bool applying = form_ && form_->maintenancePage().applying();
  const bool stopped = !applying && anyTaskStopped();
  if (stopped) {
    showMessage("Error", "誰かタスクがいなくなったようです\n終了します");
    // Ends the loop; shut-down still saves what it can and stops the tasks in order.
    QCoreApplication::exit(kFailure);
  } else {
    // Not a message box every pass: a failing save is told once, as an event line.
    saveDownloadListOnTimer();
  }
  if (timer_) timer_->start();
  try {
    if (form_) form_->refreshLists();
  } catch (const std::exception& e) {
    showMessage("Exception", e.what());
  }
  const bool first = lastPass_ == 0;
  lastPass_ = nowSeconds();
  if (first && !stopped && !options_.screenshotFolder.empty()) {
    QTimer::singleShot(0, [this] { takeScreenshots(); });
  }
}

void GraphicalUserInterfaceTask::takeScreenshots() {
  if (!form_) return;
  static const char* const kNames[] = {"search", "task", "poem", "node", "maintenance",
                                       "download", "cache"};
  const QDir folder(QString::fromStdString(options_.screenshotFolder));
  folder.mkpath(".");
  // Keys keep arriving after the search was typed: show what is known now.
  form_->searchPage().searchAgain();
  QTabWidget& tabs = form_->tabs();
  bool written = true;
  for (int i = 0; i < tabs.count() && i < static_cast<int>(std::size(kNames)); ++i) {
    tabs.setCurrentIndex(i);
    // The page's rows are read off this thread: the picture waits for them.
    QCoreApplication::processEvents();
    while (form_->listsBusy()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const QString file = folder.filePath(QString("%1.png").arg(kNames[i]));
    if (!form_->grab().save(file, "PNG")) {
      log("cannot write " + file.toStdString());
      written = false;
    }
  }
  tabs.setCurrentIndex(0);
  QCoreApplication::exit(written ? 0 : kFailure);
}

void GraphicalUserInterfaceTask::terminate() {
  if (form_) {
    form_->maintenancePage().waitForApply();
    // A list's worker reads the tables the engine is about to close.
    form_->stopLists();
  }
  UserInterfaceTask::terminate();
}

bool GraphicalUserInterfaceTask::startInterrupted() {
  return stopSignalWaiting(options_.stopSignalFd);
}

int GraphicalUserInterfaceTask::control() {
  MivelMainForm& form = makeMainForm();
  if (auto* dialogs = dynamic_cast<DialogPresenter*>(&presenter_)) dialogs->setParent(&form);
  // Requests of the web server that must run on this thread.
  callsNotifier_ = std::make_unique<QSocketNotifier>(calls().descriptor(), QSocketNotifier::Read);
  QObject::connect(callsNotifier_.get(), &QSocketNotifier::activated,
                   [this] { calls().runPending(); });
  if (!options_.search.empty()) form.searchPage().search(QString::fromStdString(options_.search));
  form.show();
  if (!options_.link.empty()) form.downloadLink(QString::fromStdString(options_.link));
  const int code = QCoreApplication::exec();
  callsNotifier_.reset();
  if (auto* app = qobject_cast<Application*>(QCoreApplication::instance())) {
    if (std::exception_ptr failure = app->takeFailure()) std::rethrow_exception(failure);
  }
  return code == 0 ? kTerminate : kFailure;
}

}  // namespace mivel
