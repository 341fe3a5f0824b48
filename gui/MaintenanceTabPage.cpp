/*
 * Builds the maintenance tab and runs the actions behind its buttons: a basic settings form,
 * panels generated from the shared settings table for the other settings, and a status panel.
 * reset copies the configuration into the form. apply gathers the form into setting changes and
 * applies them on a separate task thread, which posts its outcome back to finishApply. Port
 * mapping and node-list fetching run through QtConcurrent, with a watcher delivering each outcome
 * on the window's thread; each is guarded against overlap by a flag and a disabled button. Status
 * labels are found by their label text, so refreshStatus must use the same strings they were
 * created with.
 */
#include "gui/MaintenanceTabPage.h"

#include <malloc.h>
#include <unistd.h>

#include <QComboBox>
#include <QFileDialog>
#include <QFutureWatcher>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cache/DownloadList.h"
#include "gui/MessagePresenter.h"
#include "gui/NumericTextBox.h"
#include "network/NodeTable.h"
#include "runtime/Environment.h"
#include "runtime/Numbers.h"
#include "runtime/Task.h"
#include "search/KeyTable.h"
#include "ui/NodeList.h"
#include "ui/NodeListSource.h"
#include "ui/PortMappingKeeper.h"
#include "ui/Requests.h"
#include "ui/Rows.h"
#include "ui/SettingsChange.h"
#include "ui/StatusSummary.h"
#include "ui/TextFormat.h"
#include "ui/UserInterfaceTask.h"
#include "values/Configuration.h"

namespace mivel {

namespace {

// The apply runs on a task thread of its own: restarting the network waits on the engine's
// mailboxes and flags, which only a task may do, and the window must not wait meanwhile.
class ApplyTask : public Task {
 public:
  ApplyTask(std::shared_ptr<TaskResource> resource, std::function<void()> body)
      : Task(std::move(resource), kNoBox), body_(std::move(body)) {}
  // Destroying the task waits for its thread, so resetting applyTask_ blocks until the body has
  // returned.
  ~ApplyTask() override { join(); }
  int main() override {
    body_();
    return 0;
  }

 private:
  std::function<void()> body_;
};

// Each label text is also the key of its value label in status_, which setStatus looks up.
const char* const kStatusLabels[] = {"通信速度", "ノード数", "DL予約数", "キー数",
                                     "利用可能", "利用中",   "合計"};

std::vector<std::string> wordsOf(const QString& text) {
  std::vector<std::string> words;
  std::istringstream in(text.toStdString());
  // Splits on whitespace; empty or blank text gives no words.
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Resident memory of the process, in bytes.
uint64_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0;
  uint64_t resident = 0;
  in >> size >> resident;
  // The second statm field is resident pages; an unreadable file leaves it at 0. Example: 2500
  // resident pages of 4096 bytes give 10240000 bytes.
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

std::string SpeedItem::text() const {
  char text[128];
  // A value of 1000 with label x gives "1000 KB/S (x)"; snprintf cuts longer output at 127 bytes.
  std::snprintf(text, sizeof text, "%s KB/S (%s)", std::to_string(value).c_str(), label.c_str());
  return text;
}

MaintenanceTabPage::MaintenanceTabPage(UserInterfaceTask& ui, MessagePresenter& presenter,
                                       QWidget* parent)
    : QWidget(parent), ui_(ui), requests_(ui), presenter_(presenter), portMapper_([&ui](uint16_t) {
        // The port argument is not used; the mapping object decides what to map. openPort copies
        // this callable into worker jobs.
        return ui.portMapping().map();
      }) {
  auto* settings = new QVBoxLayout;
  settings->addWidget(makeSettings());
  if (QWidget* others = makeOtherSettings()) settings->addWidget(others);
  settings->addStretch(1);
  auto* layout = new QHBoxLayout(this);
  layout->addLayout(settings, 1);
  layout->addWidget(makeStatus(), 1, Qt::AlignTop);
  // Both calls return early until the engine is built.
  reset();
  refreshStatus();
}

MaintenanceTabPage::~MaintenanceTabPage() = default;

QLineEdit* MaintenanceTabPage::folderRow(QGridLayout& grid, int row, const QString& label) {
  auto* box = new QLineEdit;
  auto* pick = new QPushButton("..");
  pick->setMaximumWidth(32);
  connect(pick, &QPushButton::clicked, this, [this, box] {
    // The dialog opens at the box's current folder. Cancelling returns an empty string, which
    // leaves the box unchanged.
    const QString chosen = QFileDialog::getExistingDirectory(this, QString(), box->text());
    if (!chosen.isEmpty()) box->setText(chosen);
  });
  grid.addWidget(new QLabel(label), row, 0);
  grid.addWidget(box, row, 1);
  grid.addWidget(pick, row, 2);
  return box;
}

QWidget* MaintenanceTabPage::makeSettings() {
  auto* group = new QGroupBox(kBasicSettings);
  auto* grid = new QGridLayout(group);
  int row = 0;
  port_ = new NumericTextBox;
  openPort_ = new QPushButton("Open(UPnP)");
  grid->addWidget(new QLabel("ポート"), row, 0);
  grid->addWidget(port_, row, 1);
  grid->addWidget(openPort_, row++, 2);
  speed_ = new QComboBox;
  speed_->setEditable(true);
  for (const SpeedPreset& preset : kSpeedPresets) {
    SpeedItem item{{preset.value, preset.label}};
    // Each preset's number rides along as item data, so apply can send the number when the text
    // matches a preset.
    speed_->addItem(QString::fromStdString(item.text()), item.value);
  }
  grid->addWidget(new QLabel("回線速度"), row, 0);
  grid->addWidget(speed_, row++, 1, 1, 2);
  for (int i = 0; i < 3; ++i) {
    groups_[i] = new QLineEdit;
    grid->addWidget(new QLabel(QString("グループ(%1)").arg(i + 1)), row, 0);
    grid->addWidget(groups_[i], row++, 1, 1, 2);
  }
  downFolder_ = folderRow(*grid, row++, "Down DIR");
  upFolder_ = folderRow(*grid, row++, "Up DIR");
  cacheFolder_ = folderRow(*grid, row++, "Cache DIR");
  apply_ = new QPushButton("設定");
  auto* resetButton = new QPushButton("リセット");
  applyState_ = new QLabel;
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(applyState_, 1);
  buttons->addWidget(apply_);
  buttons->addWidget(resetButton);
  grid->addLayout(buttons, row, 0, 1, 3);
  connect(openPort_, &QPushButton::clicked, this, &MaintenanceTabPage::openPort);
  connect(apply_, &QPushButton::clicked, this, &MaintenanceTabPage::apply);
  connect(resetButton, &QPushButton::clicked, this, &MaintenanceTabPage::reset);
  return group;
}

QWidget* MaintenanceTabPage::makeOtherSettings() {
  // Settings beyond the basic ones come from the shared table as they are added there, one
  // panel per group.
  std::map<std::string, QGridLayout*> panels;
  QWidget* holder = nullptr;
  QVBoxLayout* stack = nullptr;
  for (const Setting& setting : settingsTable()) {
    if (setting.group == kBasicSettings) continue;
    if (holder == nullptr) {
      holder = new QWidget;
      stack = new QVBoxLayout(holder);
      stack->setContentsMargins(0, 0, 0, 0);
    }
    // Taking a reference into the map creates one panel per group, on the group's first setting,
    // in table order.
    QGridLayout*& grid = panels[setting.group];
    if (grid == nullptr) {
      auto* group = new QGroupBox(QString::fromStdString(setting.group));
      grid = new QGridLayout(group);
      stack->addWidget(group);
    }
    // Each setting takes the next free row of its group's grid.
    const int row = grid->rowCount();
    auto* box = new QLineEdit;
    grid->addWidget(new QLabel(QString::fromStdString(setting.label)), row, 0);
    grid->addWidget(box, row, 1);
    // others_ is keyed by setting name; reset and apply look the setting back up by that name.
    others_[setting.name] = box;
  }
  // Null when every setting is basic; the constructor then adds no panel.
  return holder;
}

QWidget* MaintenanceTabPage::makeStatus() {
  auto* group = new QGroupBox("ミヴェルステータス");
  auto* grid = new QGridLayout(group);
  int row = 0;
  for (const char* label : kStatusLabels) {
    auto* value = new QLabel;
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(new QLabel(label), row, 0);
    grid->addWidget(value, row++, 1, 1, 2);
    status_[label] = value;
  }
  auto* nodeFile = new QLabel;
  grid->addWidget(new QLabel("初期ノード"), row, 0);
  grid->addWidget(nodeFile, row++, 1, 1, 2);
  // The node file row is keyed under its own label so that refreshStatus can set it.
  status_["初期ノード"] = nodeFile;
  uri_ = new QLineEdit;
  fetch_ = new QPushButton("取得");
  uri_->setPlaceholderText("Noderef.txt, file:, http://, https://");
  grid->addWidget(new QLabel("URI"), row, 0);
  grid->addWidget(uri_, row, 1);
  grid->addWidget(fetch_, row++, 2);
  self_ = new QLineEdit;
  self_->setReadOnly(true);
  grid->addWidget(new QLabel("自局ノード"), row, 0);
  grid->addWidget(self_, row++, 1, 1, 2);
  auto* gc = new QPushButton("GC");
  grid->addWidget(gc, row, 2);
  connect(fetch_, &QPushButton::clicked, this, &MaintenanceTabPage::fetchNodes);
  // Pressing Enter in the box fetches like the button does; the in-flight flag in fetchNodes stops
  // a second fetch.
  connect(uri_, &QLineEdit::returnPressed, this, &MaintenanceTabPage::fetchNodes);
  connect(gc, &QPushButton::clicked, this, &MaintenanceTabPage::collectGarbage);
  return group;
}

void MaintenanceTabPage::reset() {
  if (!ui_.engineBuilt()) return;
  const Configuration& configuration = ui_.configuration();
  port_->setNumber(configuration.listeningPort());
  // Clearing the index and showing the default text makes apply send no speed change unless the
  // user edits the box.
  speed_->setCurrentIndex(-1);
  speed_->setEditText(kDefaultSpeed);
  for (int i = 0; i < 3; ++i) groups_[i]->setText(QString::fromStdString(configuration.keyword(i)));
  downFolder_->setText(QString::fromStdString(configuration.downloadFolder()));
  upFolder_->setText(QString::fromStdString(configuration.uploadFolder()));
  cacheFolder_->setText(QString::fromStdString(configuration.cacheFolder()));
  for (auto& [name, box] : others_) {
    const Setting* setting = findSetting(name);
    std::string text;
    for (const std::string& word : setting->value(configuration)) {
      // Joins the setting's words with single spaces, the form apply splits them back from.
      text += (text.empty() ? "" : " ") + word;
    }
    box->setText(QString::fromStdString(text));
  }
}

QLineEdit* MaintenanceTabPage::settingBox(const std::string& name) {
  auto it = others_.find(name);
  return it == others_.end() ? nullptr : it->second;
}

void MaintenanceTabPage::apply() {
  if (applying()) return;
  std::vector<SettingChange> changes;
  changes.push_back({"port", {port_->text().toStdString()}});
  const QString speed = speed_->currentText().trimmed();
  // Untouched default text sends no speed change at all.
  if (speed != kDefaultSpeed) {
    const int preset = speed_->findText(speed);
    // Text matching a preset sends the preset's number; anything else is sent as typed.
    changes.push_back({"speed", {preset >= 0 ? std::to_string(speed_->itemData(preset).toInt())
                                             : speed.toStdString()}});
  }
  changes.push_back({"groups",
                     {groups_[0]->text().toStdString(), groups_[1]->text().toStdString(),
                      groups_[2]->text().toStdString()}});
  changes.push_back({"down", {downFolder_->text().toStdString()}});
  changes.push_back({"up", {upFolder_->text().toStdString()}});
  changes.push_back({"cache", {cacheFolder_->text().toStdString()}});
  for (const auto& [name, box] : others_) {
    const Setting* setting = findSetting(name);
    // A setting whose words is 0 takes the whole box as one word; otherwise the text is split on
    // whitespace.
    changes.push_back({name, setting->words == 0 ? std::vector<std::string>{box->text().toStdString()}
                                                 : wordsOf(box->text())});
  }
  // Without an engine, the gathered changes are dropped.
  if (!ui_.engineBuilt()) return;
  applyState_->setText("設定中…");
  apply_->setEnabled(false);
  // changes is copied into the task, so the form can be edited while the apply runs. An exception
  // becomes a failed outcome with an Exception and an Error message.
  applyTask_ = std::make_unique<ApplyTask>(ui_.resourcePointer(), [this, changes] {
    ApplyOutcome outcome;
    try {
      outcome = requests_.applySettings(changes);
    } catch (const std::exception& e) {
      outcome.success = false;
      outcome.messages = {{"Exception", describeException(e)}, {"Error", "設定失敗!!"}};
    }
    // Queued with this page as context, so finishApply runs on the page's thread, not on the
    // task's.
    QMetaObject::invokeMethod(this, [this, outcome] { finishApply(outcome); },
                              Qt::QueuedConnection);
  });
  applyTask_->start();
}

void MaintenanceTabPage::waitForApply() {
  if (applyTask_) applyTask_->join();
}

void MaintenanceTabPage::finishApply(const ApplyOutcome& outcome) {
  // Destroying the task joins its thread; the body has already done its work and posted this call.
  applyTask_.reset();
  apply_->setEnabled(true);
  applyState_->clear();
  for (const SettingMessage& message : outcome.messages) {
    // Only these two titles show with the error icon; every other message shows as information.
    const bool failure = message.title == "Error" || message.title == "Exception";
    presenter_.show(message.title, message.text,
                    failure ? MessagePresenter::Icon::kError : MessagePresenter::Icon::kInformation);
  }
  // A successful apply reloads the form from the configuration, showing the values as they were
  // stored.
  if (outcome.success) reset();
  refreshStatus();
}

void MaintenanceTabPage::setStatus(const QString& label, const QString& value) {
  auto it = status_.find(label);
  if (it != status_.end()) it->second->setText(value);
}

QString MaintenanceTabPage::status(const QString& label) const {
  auto it = status_.find(label);
  return it == status_.end() ? QString() : it->second->text();
}

void MaintenanceTabPage::refreshStatus() {
  // Status needs an initialized environment as well as a built engine.
  if (!ui_.engineBuilt() || !ui_.environment().initialized()) return;
  const StatusSummary status = requests_.status();
  setStatus("通信速度", QString::fromStdString(status.speedText()));
  setStatus("ノード数", QString::number(status.nodes));
  setStatus("DL予約数", QString::number(status.downloads));
  setStatus("キー数", QString::number(status.keys));
  auto bytes = [](uint64_t n) { return QString::fromStdString(byteCountText(n)); };
  // Without cache space information, the three cache labels keep their previous text.
  if (status.cacheSpace) {
    setStatus("利用可能", bytes(status.cacheSpace->available));
    setStatus("利用中", bytes(status.cacheSpace->used));
    setStatus("合計", bytes(status.cacheSpace->total));
  }
  setStatus("初期ノード", QString::fromStdString(status.nodeReferenceFile));
  self_->setText(QString::fromStdString(status.selfText()));
  // The box shows the short text, while the tooltip holds the full self node.
  self_->setToolTip(QString::fromStdString(status.self));
}

void MaintenanceTabPage::openPort() {
  if (mappingPort_ || !ui_.engineBuilt()) return;
  // The port comes from the stored configuration, not from the form, so a port typed into the box
  // but not applied is not the one mapped.
  const uint16_t port = ui_.configuration().listeningPort();
  mappingPort_ = true;
  openPort_->setEnabled(false);
  auto* watcher = new QFutureWatcher<PortMappingOutcome>(this);
  connect(watcher, &QFutureWatcher<PortMappingOutcome>::finished, this, [this, watcher, port] {
    const PortMappingOutcome outcome = watcher->result();
    // The watcher is parented to the page and freed after it delivers its one result.
    watcher->deleteLater();
    mappingPort_ = false;
    openPort_->setEnabled(true);
    // Only a mapped outcome shows as information; any other result is a warning.
    presenter_.show("Open(UPnP)", describe(outcome, port),
                    outcome.result == PortMappingOutcome::kMapped
                        ? MessagePresenter::Icon::kInformation
                        : MessagePresenter::Icon::kWarning);
  });
  watcher->setFuture(QtConcurrent::run([mapper = portMapper_, port] {
    try {
      return mapper(port);
    } catch (const std::exception& e) {
      // A throwing mapper becomes a refused outcome carrying the exception text, so the watcher
      // always gets a result.
      return PortMappingOutcome{PortMappingOutcome::kRefused, e.what()};
    }
  }));
}

void MaintenanceTabPage::fetchNodes() {
  if (fetchingNodes_ || !ui_.engineBuilt()) return;
  const std::string source = uri_->text().toStdString();
  fetchingNodes_ = true;
  fetch_->setEnabled(false);
  struct Fetched {
    std::string text;
    std::string failure;
  };
  auto* watcher = new QFutureWatcher<Fetched>(this);
  connect(watcher, &QFutureWatcher<Fetched>::finished, this, [this, watcher, source] {
    const Fetched fetched = watcher->result();
    watcher->deleteLater();
    fetchingNodes_ = false;
    fetch_->setEnabled(true);
    try {
      // A fetch failure is rethrown here so that it reaches the same error message as a failure in
      // addNodeList.
      if (!fetched.failure.empty()) throw Exception(fetched.failure);
      const ImportCount count = requests_.addNodeList(fetched.text, source);
      presenter_.show("取得",
                      QString("%1 ノードを追加しました (既知 %2, 読めない行 %3)")
                          .arg(count.added)
                          .arg(count.known)
                          .arg(count.unreadable)
                          .toStdString(),
                      MessagePresenter::Icon::kInformation);
    } catch (const std::exception& e) {
      presenter_.show("Error", e.what(), MessagePresenter::Icon::kError);
    }
    refreshStatus();
  });
  // A web address may keep the fetch waiting for seconds: never on the window's thread.
  watcher->setFuture(QtConcurrent::run([source, limits = fetchLimits_] {
    try {
      return Fetched{fetchNodeListText(source, limits), ""};
    } catch (const std::exception& e) {
      return Fetched{"", e.what()};
    }
  }));
}

void MaintenanceTabPage::collectGarbage() {
  if (!ui_.engineBuilt()) return;
  const uint64_t before = residentBytes();
  uint32_t keys = 0;
  try {
    // If removing expired keys throws, the error is shown and no trim or report follows.
    keys = ui_.environment().keyTable().removeExpired();
  } catch (const std::exception& e) {
    presenter_.show("Exception", e.what(), MessagePresenter::Icon::kError);
    return;
  }
  ::malloc_trim(0);
  // Measured after malloc_trim has handed free heap back to the system, so the difference reflects
  // both the removal and the trim.
  const uint64_t after = residentBytes();
  // Clamped to 0 when resident memory grew in the meantime, because the subtraction is unsigned.
  const uint64_t freed = before > after ? before - after : 0;
  presenter_.show("GC",
                  "期限切れキー: " + std::to_string(keys) + "個削除\n解放メモリ: " +
                      byteCountText(freed),
                  MessagePresenter::Icon::kInformation);
  refreshStatus();
}

}  // namespace mivel
