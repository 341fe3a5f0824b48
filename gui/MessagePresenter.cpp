/*
 * Turns the presenter's boxes into modal QMessageBox dialogs over the window set by setParent, and
 * runs window requests so that their failures end in a box.
 */
#include "gui/MessagePresenter.h"

#include <QMessageBox>

#include "ui/Requests.h"

namespace mivel {

void DialogPresenter::show(const std::string& title, const std::string& text, Icon icon) {
  // Information is the fallback: any icon other than kError or kWarning shows as information.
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

bool attempt(MessagePresenter& presenter, const std::function<void()>& request) {
  try {
    request();
    return true;
  } catch (const RequestFailed& e) {
    presenter.show("Error", e.what(), MessagePresenter::Icon::kError);
  } catch (const std::exception& e) {
    presenter.show("Exception", e.what(), MessagePresenter::Icon::kError);
  }
  // Only a caught failure gets here; an exception not derived from std::exception passes through
  // attempt uncaught.
  return false;
}

}  // namespace mivel
