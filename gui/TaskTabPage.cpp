/*
 * The task tab: one SortListView of type, target, percent and rate. Each refresh reads
 * Requests::tasks on a worker through the list's RowLoader and merges the rows into the list.
 */
#include "gui/TaskTabPage.h"

#include <QVBoxLayout>

#include "gui/FileRowColumns.h"
#include "gui/MessagePresenter.h"
#include "gui/SortListView.h"
#include "ui/TextFormat.h"

namespace mivel {

TaskTabPage::TaskTabPage(UserInterfaceTask& ui, MessagePresenter& presenter, QWidget* parent)
    : QWidget(parent),
      requests_(ui),
      presenter_(presenter),
      list_(new SortListView({"タイプ", "対象", "率(%)", "レート(KB/S)"})) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(list_);
  // Only the first two columns get widths; the rest keep the view's defaults.
  list_->setColumnWidths({100, 360});
  list_->loader().setPresenter(presenter_);
}

void TaskTabPage::refresh() {
  list_->loader().loadRows(
      list_->rows(),
      [requests = requests_]() mutable {
        std::vector<ListViewKeyItem> rows;
        for (const TaskRow& task : requests.tasks()) {
          // A file's uploader and downloader are rows of their own.
          ListViewKeyItem& row = rows.emplace_back(QString::fromStdString(rowKey(task)), nullptr);
          row.setColumn(0, QString::fromStdString(task.type));
          setNameColumn(row, 1, task.target);
          // Percent and rate carry their raw number along with the formatted text.
          row.setColumn(2, QString::fromStdString(percentText(task.percent)),
                        QVariant::fromValue<uint>(task.percent));
          row.setColumn(3, QString::fromStdString(rateText(task.rate)),
                        QVariant::fromValue<uint>(task.rate));
        }
        return rows;
      },
      [this](ListViewKeyModel::Refresh& rows) { list_->rows().merge(rows); });
}

}  // namespace mivel
