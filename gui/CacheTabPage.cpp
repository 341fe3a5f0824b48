/*
 * Shows the cache index as a searchable list with a right-click menu whose actions act on each
 * selected row's cache entry. search keeps the trimmed words, and refresh has the list's loader
 * run a query with them, turn each CacheRow into a row, then merge the rows into the list. Each
 * menu action runs through attempt so that a failed request goes to the presenter. Deleting first
 * asks for an ordinary purge and forces it only after the user confirms.
 */
#include "gui/CacheTabPage.h"

#include <QAction>
#include <QMenu>
#include <QVBoxLayout>

#include "gui/CommandTextBox.h"
#include "gui/FileRowColumns.h"
#include "gui/MessagePresenter.h"
#include "gui/SearchTabPage.h"
#include "gui/ShareLinks.h"
#include "gui/SortListView.h"
#include "runtime/Environment.h"
#include "ui/TextFormat.h"
#include "ui/UserInterfaceTask.h"

namespace mivel {

namespace {

// The row object: what the menu needs of a cache entry.
class CacheRowObject : public Object {
 public:
  explicit CacheRowObject(CacheRow row) : row(std::move(row)) {}
  CacheRow row;
};

constexpr const char* kOnlyCopyQuestion = "このファイルの唯一のコピーです。削除しますか?";

}  // namespace

CacheTabPage::CacheTabPage(UserInterfaceTask& ui, MessagePresenter& presenter, QWidget* parent)
    : QWidget(parent),
      requests_(ui),
      presenter_(presenter),
      searchBox_(new CommandTextBox),
      list_(new SortListView({"ファイル", "サイズ", "率", "人気度", "タイプ", " "})),
      menu_(new QMenu(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(searchBox_);
  layout->addWidget(list_, 1);
  list_->setColumnWidths({300, 80, 50, 70, 60});
  download_ = menu_->addAction("ダウンロード登録");
  copyLink_ = menu_->addAction("リンクをコピー");
  decode_ = menu_->addAction("キャッシュ強制変換");
  delete_ = menu_->addAction("キャッシュ削除");
  details_ = menu_->addAction("詳細表示");
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(list_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { menu_->popup(list_->viewport()->mapToGlobal(at)); });
  connect(searchBox_, &CommandTextBox::command, this, &CacheTabPage::search);

  // Wraps a member function into a slot that calls it with the hash of each selected row; rows
  // whose object is not a CacheRowObject are skipped.
  auto forSelected = [this](void (CacheTabPage::*action)(const FileHash&)) {
    return [this, action] {
      for (const ListViewKeyItem& row : list_->selectedRows()) {
        if (auto entry = row.objectAs<CacheRowObject>()) (this->*action)(entry->row.hash);
      }
    };
  };
  connect(download_, &QAction::triggered, this, forSelected(&CacheTabPage::download));
  connect(decode_, &QAction::triggered, this, forSelected(&CacheTabPage::decode));
  // Unlike the other actions, the links of all selected rows go to copyLinks in one call.
  connect(copyLink_, &QAction::triggered, this, [this] {
    std::vector<ShareLink> links;
    for (const ListViewKeyItem& row : list_->selectedRows()) {
      if (auto entry = row.objectAs<CacheRowObject>()) {
        links.push_back({entry->row.hash, entry->row.size, entry->row.name});
      }
    }
    copyLinks(links);
  });
  connect(delete_, &QAction::triggered, this, forSelected(&CacheTabPage::deleteEntry));
  connect(details_, &QAction::triggered, this, [this] { showNotImplemented(presenter_); });
  // The entries are read when the page is opened, not before.
  list_->loader().setPresenter(presenter_);
}

void CacheTabPage::download(const FileHash& hash) {
  attempt(presenter_, [&] { requests_.download(hash); });
}

void CacheTabPage::decode(const FileHash& hash) {
  attempt(presenter_, [&] { requests_.decode(hash); });
}

void CacheTabPage::deleteEntry(const FileHash& hash) {
  attempt(presenter_, [&] {
    try {
      requests_.purge(hash, false);
    } catch (const RequestFailed& e) {
      // Only a refused purge leads to the question; any other failure is rethrown for attempt to
      // report.
      if (e.error() != RequestError::kRefused) throw;
      // The forced purge runs only when the user confirms; declining leaves the entry.
      if (presenter_.confirm("WARNING", kOnlyCopyQuestion)) requests_.purge(hash, true);
    }
  });
}

void CacheTabPage::search(const QString& words) {
  words_ = words.trimmed();
  refresh();
}

void CacheTabPage::refresh() {
  list_->loader().loadRows(
      list_->rows(),
      [requests = requests_, words = words_.toStdString()]() mutable {
        std::vector<ListViewKeyItem> rows;
        for (CacheRow& entry : requests.cache(words)) {
          UIFileInformation file;
          file.setName(entry.name);
          // The file information takes a 32-bit size only to feed setFileColumns; the size column
          // gets the full 64-bit size.
          file.setSize(static_cast<uint32_t>(entry.size));
          file.setRefBlock(entry.referredBlocks);
          // The hash is copied into 16 bytes: a longer hash is cut to its first 16, and a shorter
          // one, say 10 bytes, leaves bytes 10 to 15 zero.
          std::array<uint8_t, 16> hash{};
          std::copy_n(entry.hash.begin(), std::min<size_t>(hash.size(), entry.hash.size()),
                      hash.begin());
          file.setHash(hash);
          ListViewKeyItem& row = rows.emplace_back(QString::fromStdString(rowKey(entry)),
                                                   std::make_shared<CacheRowObject>(entry));
          setNameColumn(row, kName, entry.name);
          setSizeColumn(row, kSize, entry.size);
          row.setColumn(kCompletion, QString::fromStdString(percentText(entry.percent)),
                        QVariant::fromValue<uint>(entry.percent));
          // Popularity, type and key land in kPopularity, kType and kKey, which are consecutive
          // columns.
          setFileColumns(row, kPopularity, file);
        }
        return rows;
      },
      [this](ListViewKeyModel::Refresh& rows) { list_->rows().merge(rows); });
}

}  // namespace mivel
