#pragma once

#include <QWidget>

#include "ui/Requests.h"

class QAction;
class QMenu;

namespace mivel {

class CommandTextBox;
class MessagePresenter;
class SortListView;
class UserInterfaceTask;

// "キャッシュ": the cache index, searchable by words like the search page.
class CacheTabPage : public QWidget {
  Q_OBJECT
 public:
  enum Column { kName, kSize, kCompletion, kPopularity, kType, kKey, kColumnCount };

  CacheTabPage(UserInterfaceTask& ui, MessagePresenter& presenter, QWidget* parent = nullptr);

  // The entries whose names hold the words ("-word" excludes); every entry for none. They are
  // read off the window's thread.
  void search(const QString& words);
  // The last words again, as the page is opened.
  void refresh();
  // "キャッシュ削除": the node's only copy of a file goes only once the user says so.
  void deleteEntry(const FileHash& hash);

  SortListView& list() { return *list_; }
  CommandTextBox& searchBox() { return *searchBox_; }
  QAction& downloadAction() { return *download_; }
  QAction& copyLinkAction() { return *copyLink_; }
  QAction& decodeAction() { return *decode_; }
  QAction& deleteAction() { return *delete_; }
  QAction& detailsAction() { return *details_; }

 private:
  void download(const FileHash& hash);
  void decode(const FileHash& hash);

  Requests requests_;
  MessagePresenter& presenter_;
  CommandTextBox* searchBox_;
  SortListView* list_;
  QMenu* menu_;
  QAction* download_;
  QAction* copyLink_;
  QAction* decode_;
  QAction* delete_;
  QAction* details_;
  QString words_;
};

}  // namespace mivel
