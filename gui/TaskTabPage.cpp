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
  list_->setColumnWidths({100, 360});
}

void TaskTabPage::refresh() {
  std::vector<TaskRow> tasks;
  if (!attempt(presenter_, [&] { tasks = requests_.tasks(); })) return;
  list_->clear();
  for (const TaskRow& task : tasks) {
    auto* row = new ListViewKeyItem(nullptr);
    row->setColumn(0, QString::fromStdString(task.type));
    setNameColumn(*row, 1, task.target);
    row->setColumn(2, QString::fromStdString(percentText(task.percent)),
                   QVariant::fromValue<uint>(task.percent));
    row->setColumn(3, QString::fromStdString(rateText(task.rate)),
                   QVariant::fromValue<uint>(task.rate));
    list_->addTopLevelItem(row);
  }
  list_->resort();
}

}  // namespace mivel
