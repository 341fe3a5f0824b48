#pragma once

#include <QWidget>
#include <memory>
#include <string>

#include "ui/Requests.h"

class QAction;
class QLabel;
class QListWidget;
class QMenu;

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

  SearchTabPage(UserInterfaceTask& ui, MessagePresenter& presenter, QWidget* parent = nullptr);

  // Registers the text as a search word (once) and shows the keys it finds now. "%" and 32
  // hexadecimal digits is a search by hash; anything else after "%" is refused.
  void search(const QString& text);
  // The last search again, with the keys that arrived since.
  void searchAgain();
  // Stops searching the mesh for a registered word.
  void withdraw(const QString& word);

  SortListView& list() { return *list_; }
  CommandTextBox& searchBox() { return *searchBox_; }
  QLabel& hitLabel() { return *hits_; }
  QListWidget& words() { return *words_; }
  QAction& downloadAction() { return *download_; }
  QAction& detailsAction() { return *details_; }
  QAction& withdrawAction() { return *withdraw_; }

 private:
  void downloadSelected();

  Requests requests_;
  MessagePresenter& presenter_;
  CommandTextBox* searchBox_;
  QLabel* hits_;
  QListWidget* words_;
  SortListView* list_;
  QMenu* menu_;
  QMenu* wordMenu_;
  QAction* download_;
  QAction* details_;
  QAction* withdraw_;
  QString last_;
};

// "詳細表示" is not there yet; every page says so the same way.
void showNotImplemented(MessagePresenter& presenter);

}  // namespace mivel
