/*
 * Builds the main window from seven tab pages that share one user-interface task and presenter,
 * and keeps the lists fresh without redrawing hidden ones. A timer pass calls beginUpdate, which
 * stops painting three lists, then refreshLists, which refreshes whichever of them is shown and
 * turns painting back on, so the two must come in that order. Share links, typed or dropped, go to
 * downloadLink, which moves to the download page on success.
 */
#include "gui/MivelMainForm.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QTabWidget>

#include "gui/CacheTabPage.h"
#include "gui/DownloadTabPage.h"
#include "gui/MaintenanceTabPage.h"
#include "gui/NodeTabPage.h"
#include "gui/PoemTabPage.h"
#include "gui/SearchTabPage.h"
#include "gui/ShareLinks.h"
#include "gui/SortListView.h"
#include "gui/TaskTabPage.h"
#include "ui/Requests.h"
#include "ui/UserInterfaceTask.h"

namespace mivel {

MivelMainForm::MivelMainForm(UserInterfaceTask& ui, MessagePresenter& presenter, QWidget* parent)
    : QMainWindow(parent), ui_(ui), presenter_(presenter), tabs_(new QTabWidget(this)) {
  setWindowTitle("mivel");
  setAcceptDrops(true);
  resize(900, 560);
  // Pages are made without a parent; addTab reparents each to the tab widget, which then owns and
  // deletes it.
  search_ = new SearchTabPage(ui, presenter);
  task_ = new TaskTabPage(ui, presenter);
  poem_ = new PoemTabPage(ui.environment(), presenter);
  node_ = new NodeTabPage(ui, presenter);
  maintenance_ = new MaintenanceTabPage(ui, presenter);
  download_ = new DownloadTabPage(ui, presenter);
  cache_ = new CacheTabPage(ui, presenter);
  tabs_->addTab(search_, "検索");
  tabs_->addTab(task_, "タスク");
  tabs_->addTab(poem_, "ポエム");
  tabs_->addTab(node_, "ネットワーク");
  tabs_->addTab(maintenance_, "コックピット");
  tabs_->addTab(download_, "ダウンロード");
  tabs_->addTab(cache_, "キャッシュ");
  setCentralWidget(tabs_);
  // A page just brought up shows the tables as they are, not as of the last timer pass.
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
    QWidget* page = tabs_->widget(index);
    // Called on every switch, so the search page learns both when it is shown and when it is left.
    search_->setActive(page == search_);
    if (page == download_) download_->refresh();
    if (page == task_) task_->refresh();
    if (page == node_) node_->refresh();
    if (page == cache_) cache_->refresh();
    if (page == maintenance_) maintenance_->refreshStatus();
  });
}

MivelMainForm::~MivelMainForm() = default;

Environment& MivelMainForm::environment() { return ui_.environment(); }

bool MivelMainForm::downloadLink(const QString& link) {
  Requests requests(ui_);
  if (!mivel::downloadLink(requests, presenter_, link)) return false;
  tabs_->setCurrentWidget(download_);
  return true;
}

void MivelMainForm::bringToFront() {
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void MivelMainForm::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData() && !linksIn(*event->mimeData()).empty()) event->acceptProposedAction();
}

void MivelMainForm::dropEvent(QDropEvent* event) {
  // Accepted whenever the data carried a link, even if every download was refused; downloadLink
  // has already shown each refusal in a box.
  if (event->mimeData() && downloadLinksIn(*event->mimeData())) event->acceptProposedAction();
}

bool MivelMainForm::downloadLinksIn(const QMimeData& data) {
  const std::vector<QString> links = linksIn(data);
  for (const QString& link : links) downloadLink(link);
  return !links.empty();
}

std::vector<SortListView*> MivelMainForm::lists() {
  // The poem and settings pages have no list, so five views are checked and stopped.
  return {&search_->list(), &task_->list(), &node_->list(), &download_->list(), &cache_->list()};
}

bool MivelMainForm::listsBusy() {
  for (SortListView* list : lists()) {
    if (list->loader().busy()) return true;
  }
  return false;
}

void MivelMainForm::stopLists() {
  for (SortListView* list : lists()) list->loader().stop();
}

void MivelMainForm::beginUpdate() {
  download_->list().setUpdatesEnabled(false);
  task_->list().setUpdatesEnabled(false);
  node_->list().setUpdatesEnabled(false);
}

void MivelMainForm::refreshLists() {
  // Hidden pages are left alone: opening one refreshes it.
  QWidget* shown = tabs_->currentWidget();
  if (refreshDownloads && shown == download_) download_->refresh();
  if (refreshTasks && shown == task_) task_->refresh();
  if (refreshNodes && shown == node_) node_->refresh();
  // The settings page's status figures are refreshed on every pass, whether or not its tab is
  // shown.
  maintenance_->refreshStatus();
  // Painting comes back on for all three lists, also those left unrefreshed because hidden, so
  // none stays frozen after beginUpdate.
  download_->list().setUpdatesEnabled(true);
  task_->list().setUpdatesEnabled(true);
  node_->list().setUpdatesEnabled(true);
}

}  // namespace mivel
