#include "gui/MessagePresenter.h"

#include <QMessageBox>

namespace mivel {

void DialogPresenter::show(const std::string& title, const std::string& text, Icon icon) {
  QMessageBox::Icon shown = icon == Icon::kError     ? QMessageBox::Critical
                            : icon == Icon::kWarning ? QMessageBox::Warning
                                                     : QMessageBox::Information;
  QMessageBox box(shown, QString::fromStdString(title), QString::fromStdString(text),
                  QMessageBox::Ok, parent_);
  box.exec();
}

bool DialogPresenter::confirm(const std::string& title, const std::string& text) {
  QMessageBox box(QMessageBox::Warning, QString::fromStdString(title),
                  QString::fromStdString(text), QMessageBox::Ok | QMessageBox::Cancel, parent_);
  return box.exec() == QMessageBox::Ok;
}

}  // namespace mivel
