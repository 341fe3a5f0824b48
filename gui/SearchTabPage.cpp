/*
 * Builds the search tab: a command box and a hit count above a splitter that holds the registered
 * words and the result list, with context menus for downloading, copying links, details and
 * withdrawing words. search registers a word through Requests, clears the rows of a different
 * word, records shown_ and query_, reads the keys once and starts the arrivals timer. Each timer
 * tick reads again, but only while the page is active and the list's loader is idle. loadKeys
 * builds rows on a worker and merges them only if the shown word has not changed meanwhile.
 * withdraw unregisters a word and stops the timer when that word is the one shown.
 */
#include "gui/SearchTabPage.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

#include "gui/CommandTextBox.h"
#include "gui/FileRowColumns.h"
#include "gui/ListViewKeyItem.h"
#include "gui/MessagePresenter.h"
#include "gui/ShareLinks.h"
#include "gui/SortListView.h"

namespace mivel {

void showNotImplemented(MessagePresenter& presenter) {
  presenter.show("NotImplemted", "（´・ω・｀）･･未実装のようです",
                 MessagePresenter::Icon::kInformation);
}

SearchTabPage::SearchTabPage(UserInterfaceTask& ui, MessagePresenter& presenter, QWidget* parent)
    : QWidget(parent),
      requests_(ui),
      presenter_(presenter),
      searchBox_(new CommandTextBox),
      hits_(new QLabel("hit(0)")),
      words_(new QListWidget),
      list_(new SortListView({"ファイル", "サイズ", "人気度", "タイプ", " "})),
      menu_(new QMenu(this)),
      wordMenu_(new QMenu(this)),
      arrivals_(new QTimer(this)) {
  auto* top = new QHBoxLayout;
  top->addWidget(searchBox_, 1);
  top->addWidget(hits_);
  words_->setMaximumWidth(140);
  words_->setContextMenuPolicy(Qt::CustomContextMenu);
  auto* split = new QSplitter;
  split->addWidget(words_);
  split->addWidget(list_);
  split->setStretchFactor(1, 1);
  // These are the first sizes of the word list and the result list; the stretch factor gives any
  // later growth to the result list.
  split->setSizes({120, 780});
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(split, 1);
  list_->setColumnWidths({300, 80, 70, 60});

  download_ = menu_->addAction("ダウンロード");
  copyLink_ = menu_->addAction("リンクをコピー");
  details_ = menu_->addAction("詳細表示");
  withdraw_ = wordMenu_->addAction("削除");
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(list_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { menu_->popup(list_->viewport()->mapToGlobal(at)); });
  connect(words_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { wordMenu_->popup(words_->viewport()->mapToGlobal(at)); });
  connect(download_, &QAction::triggered, this, [this] { downloadSelected(); });
  connect(copyLink_, &QAction::triggered, this, [this] {
    std::vector<ShareLink> links;
    for (const ListViewKeyItem& row : list_->selectedRows()) {
      if (auto file = row.objectAs<UIFileInformation>()) {
        // Each link carries the file's hash bytes, its size and its name; rows whose object is not
        // a UIFileInformation are skipped.
        links.push_back({{file->hash().begin(), file->hash().end()}, file->size(), file->name()});
      }
    }
    copyLinks(links);
  });
  connect(details_, &QAction::triggered, this, [this] { showNotImplemented(presenter_); });
  connect(withdraw_, &QAction::triggered, this, [this] {
    for (QListWidgetItem* item : words_->selectedItems()) withdraw(item->text());
  });
  connect(searchBox_, &CommandTextBox::command, this, &SearchTabPage::search);
  list_->loader().setPresenter(presenter_);
  arrivals_->setInterval(kArrivalPeriodMs);
  connect(arrivals_, &QTimer::timeout, this, [this] {
    // A tick that finds the loader busy is skipped rather than parked, so reads never pile up; the
    // next idle tick reads the keys again.
    if (active_ && !list_->loader().busy()) loadKeys();
  });
}

void SearchTabPage::search(const QString& typed) {
  const QString text = typed.trimmed();
  if (text.isEmpty()) return;
  // A pasted link is a download, not words to search for.
  if (looksLikeShareLink(text.toStdString())) {
    if (downloadLink(requests_, presenter_, text)) searchBox_->clear();
    return;
  }
  last_ = text;
  // The box is rewritten only when trimming changed the text, e.g. "  foo " becomes "foo".
  if (searchBox_->text() != typed) searchBox_->setText(text);
  KeyQuery query;
  // A refused word leaves the list, the word list, query_ and the timer as they were.
  if (!attempt(presenter_, [&] { query = requests_.searchWord(text.toStdString()); })) return;
  // A word is listed once, however often it is searched.
  if (words_->findItems(text, Qt::MatchExactly).isEmpty()) words_->addItem(text);
  // Rows of other words do not linger while the new ones are read.
  if (text != shown_) {
    list_->rows().clear();
    hits_->setText("hit(0)");
  }
  shown_ = text;
  query_ = query;
  loadKeys();
  arrivals_->start();
}

void SearchTabPage::loadKeys() {
  if (!query_) return;
  list_->loader().loadRows(
      list_->rows(),
      [requests = requests_, query = *query_]() mutable {
        const UIRSearch found = requests.keys(query);
        std::vector<ListViewKeyItem> rows;
        rows.reserve(found.rows().size());
        for (const auto& file : found.rows()) rows.push_back(makeFileRow(file));
        return rows;
      },
      [this, words = shown_](ListViewKeyModel::Refresh& rows) {
        // Another search was typed meanwhile: its own read follows.
        if (words != shown_) return;
        // The refresh is merged in place, so sort order and selection survive; the count shown is
        // the list's whole row count.
        list_->rows().merge(rows);
        hits_->setText(QString("hit(%1)").arg(list_->rowCount()));
      });
}

void SearchTabPage::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  // A page shown again rereads at once only when its search is still live, that is, when the timer
  // still runs.
  if (active_ && arrivals_->isActive()) loadKeys();
}

void SearchTabPage::searchAgain() {
  if (!last_.isEmpty()) search(last_);
}

void SearchTabPage::withdraw(const QString& word) {
  // An unlisted word is ignored without asking the engine.
  if (words_->findItems(word, Qt::MatchExactly).isEmpty()) return;
  attempt(presenter_, [&] { requests_.unsearch(word.toStdString()); });
  // The word leaves the list whether or not unsearch was refused, since the result of attempt is
  // not checked.
  for (QListWidgetItem* item : words_->findItems(word, Qt::MatchExactly)) delete item;
  // The mesh no longer brings keys for the shown words.
  if (word == shown_) arrivals_->stop();
}

void SearchTabPage::downloadSelected() {
  for (const ListViewKeyItem& row : list_->selectedRows()) {
    auto file = row.objectAs<UIFileInformation>();
    if (!file) continue;
    // Each selected file is requested on its own; a refusal is shown for that file and the loop
    // goes on with the rest.
    const FileHash hash(file->hash().begin(), file->hash().end());
    attempt(presenter_, [&] { requests_.download(hash); });
  }
}

}  // namespace mivel
