#pragma once

#include <QWidget>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "network/PortMapping.h"
#include "ui/NodeListSource.h"
#include "ui/Requests.h"

class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace mivel {

class MessagePresenter;
class NumericTextBox;
class Task;
class UserInterfaceTask;
struct ApplyOutcome;

// A line speed the combo box offers: its value in KB/s and its name.
struct IntItem {
  int32_t value;
  std::string label;
};
struct SpeedItem : IntItem {
  // "%s KB/S (%s)": value, name.
  std::string text() const;
};

// "コックピット": the settings and the node's status.
class MaintenanceTabPage : public QWidget {
  Q_OBJECT
 public:
  // The speed box's text while no speed is chosen: the speed in force stays.
  static constexpr const char* kDefaultSpeed = "DEFAULT";

  MaintenanceTabPage(UserInterfaceTask& ui, MessagePresenter& presenter, QWidget* parent = nullptr);
  ~MaintenanceTabPage() override;

  // "設定": checks and applies the settings as shown, off the window's thread (the network
  // tasks may restart); the outcome's boxes come once it is done.
  void apply();
  // Whether an apply is under way: the network tasks may be down meanwhile.
  bool applying() const { return applyTask_ != nullptr; }
  // Waits for an apply under way to end (shut-down must not pull the engine from under it).
  void waitForApply();
  // "リセット": shows the settings in force.
  void reset();
  void refreshStatus();
  // "Open(UPnP)", "取得" and "GC".
  void openPort();
  void fetchNodes();
  void collectGarbage();

  // "取得" fetches the list off the window's thread; the nodes join once it is read.
  bool fetchingNodes() const { return fetchingNodes_; }
  void setFetchLimits(const FetchLimits& limits) { fetchLimits_ = limits; }

  // Replaces the gateway request (tests).
  void setPortMapper(PortMapper mapper) { portMapper_ = std::move(mapper); }
  bool mappingPort() const { return mappingPort_; }

  NumericTextBox& portBox() { return *port_; }
  QComboBox& speedBox() { return *speed_; }
  QLineEdit& groupBox(int index) { return *groups_[index]; }
  QLineEdit& downFolderBox() { return *downFolder_; }
  QLineEdit& upFolderBox() { return *upFolder_; }
  QLineEdit& cacheFolderBox() { return *cacheFolder_; }
  QLineEdit& uriBox() { return *uri_; }
  QLineEdit& selfBox() { return *self_; }
  QLabel& applyState() { return *applyState_; }
  // A status figure by its label ("ノード数", "キー数", ...).
  QString status(const QString& label) const;
  // The box of a setting shown from the shared table, by name.
  QLineEdit* settingBox(const std::string& name);

 private:
  QWidget* makeSettings();
  QWidget* makeOtherSettings();
  QWidget* makeStatus();
  QLineEdit* folderRow(QGridLayout& grid, int row, const QString& label);
  void finishApply(const ApplyOutcome& outcome);
  void setStatus(const QString& label, const QString& value);

  UserInterfaceTask& ui_;
  Requests requests_;
  MessagePresenter& presenter_;
  NumericTextBox* port_;
  QPushButton* openPort_;
  QComboBox* speed_;
  QLineEdit* groups_[3];
  QLineEdit* downFolder_;
  QLineEdit* upFolder_;
  QLineEdit* cacheFolder_;
  QPushButton* apply_;
  QLabel* applyState_;
  std::map<std::string, QLineEdit*> others_;
  std::map<QString, QLabel*> status_;
  QLineEdit* uri_;
  QLineEdit* self_;
  std::unique_ptr<Task> applyTask_;
  // The node's own keeper maps the port, and keeps it mapped for the run.
  PortMapper portMapper_;
  bool mappingPort_ = false;
  QPushButton* fetch_ = nullptr;
  FetchLimits fetchLimits_;
  bool fetchingNodes_ = false;
};

}  // namespace mivel
