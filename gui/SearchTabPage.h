#pragma once

#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include "ui/Requests.h"

class QAction;
class QLabel;
class QListWidget;
class QMenu;
class QTimer;

namespace mivel {

class CommandTextBox;
class MessagePresenter;
class SortListView;
class UserInterfaceTask;

// "検索": words typed here are searched on the mesh from now on and in the key table at once.
class SearchTabPage : public QWidget {
  Q_OBJECT
 public:
  enum Column { kName, kSize, kPopularity, kType, kKey, kColumnCount };
  // While words are searched, keys that arrived are merged in this often.
  static constexpr int kArrivalPeriodMs = 2000;

  SearchTabPage(UserInterfaceTask& ui, MessagePresenter& presenter, QWidget* parent = nullptr);

  // Registers the text as a search word (once) and lists the keys it finds, then those that
  // arrive while the page is shown. "%" and 32 hexadecimal digits is a search by hash; anything
  // else after "%" is refused. The keys are read off the window's thread. A share link is added
  // as a download instead.
  void search(const QString& text);
  // The last search again, with the keys that arrived since.
  void searchAgain();
  // Stops searching the mesh for a registered word.
  void withdraw(const QString& word);
  // A page that is not shown reads no keys; shown again, it reads them at once.
  void setActive(bool active);

  SortListView& list() { return *list_; }
  CommandTextBox& searchBox() { return *searchBox_; }
  QLabel& hitLabel() { return *hits_; }
  QListWidget& words() { return *words_; }
  QAction& downloadAction() { return *download_; }
  QAction& detailsAction() { return *details_; }
  QAction& copyLinkAction() { return *copyLink_; }
  QAction& withdrawAction() { return *withdraw_; }

 private:
  void downloadSelected();
  // Reads the shown search's keys on a worker thread and merges them into the list.
  void loadKeys();

  Requests requests_;
  MessagePresenter& presenter_;
  CommandTextBox* searchBox_;
  QLabel* hits_;
  QListWidget* words_;
  SortListView* list_;
  QMenu* menu_;
  QMenu* wordMenu_;
  QAction* download_;
  QAction* copyLink_;
  QAction* details_;
  QAction* withdraw_;
  QTimer* arrivals_;
  QString last_;
  // The search the list shows, and its query.
  QString shown_;
  std::optional<KeyQuery> query_;
  bool active_ = true;
};

// "詳細表示" is not there yet; every page says so the same way.
void showNotImplemented(MessagePresenter& presenter);

}  // namespace mivel
