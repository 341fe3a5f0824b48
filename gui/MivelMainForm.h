#pragma once

#include <QMainWindow>
#include <QString>

class QMimeData;
#include <vector>

namespace mivel {

class CacheTabPage;
class DownloadTabPage;
class Environment;
class MaintenanceTabPage;
class MessagePresenter;
class NodeTabPage;
class PoemTabPage;
class SearchTabPage;
class SortListView;
class TaskTabPage;
class UserInterfaceTask;

// The node's window: one tab page each for search, tasks, poems, the network, the settings,
// downloads and the cache. Pages read the engine's tables and post requests through the
// user-interface task; none of them waits on the engine.
class MivelMainForm : public QMainWindow {
  Q_OBJECT
 public:
  MivelMainForm(UserInterfaceTask& ui, MessagePresenter& presenter, QWidget* parent = nullptr);
  ~MivelMainForm() override;

  QTabWidget& tabs() { return *tabs_; }
  SearchTabPage& searchPage() { return *search_; }
  TaskTabPage& taskPage() { return *task_; }
  PoemTabPage& poemPage() { return *poem_; }
  NodeTabPage& nodePage() { return *node_; }
  MaintenanceTabPage& maintenancePage() { return *maintenance_; }
  DownloadTabPage& downloadPage() { return *download_; }
  CacheTabPage& cachePage() { return *cache_; }

  UserInterfaceTask& ui() { return ui_; }
  Environment& environment();

  // Which of the lists the window timer refreshes, when shown.
  bool refreshDownloads = true;
  bool refreshTasks = true;
  bool refreshNodes = true;

  // A list's rows are being read or wait to be.
  bool listsBusy();
  // The lists read no more (the engine stops).
  void stopLists();

  // Adds the download a share link names and shows the download page; a refusal is shown in a
  // box. False when nothing was added.
  bool downloadLink(const QString& link);
  // What a drop does: every share link the data carries is downloaded. False when it carries none.
  bool downloadLinksIn(const QMimeData& data);
  // Shows the window above the others (a second start of it asks so).
  void bringToFront();

  // The timer pass: painting of the refreshed lists waits until refreshLists.
  void beginUpdate();
  void refreshLists();

 protected:
  // Share links dropped on the window are downloaded.
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  std::vector<SortListView*> lists();

  UserInterfaceTask& ui_;
  MessagePresenter& presenter_;
  QTabWidget* tabs_;
  SearchTabPage* search_;
  TaskTabPage* task_;
  PoemTabPage* poem_;
  NodeTabPage* node_;
  MaintenanceTabPage* maintenance_;
  DownloadTabPage* download_;
  CacheTabPage* cache_;
};

}  // namespace mivel
