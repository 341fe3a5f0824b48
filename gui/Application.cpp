/*
 * Catches any exception escaping Qt's event dispatch, keeps it and ends the loop with
 * kEscapedException; takeFailure hands it back once.
 */
#include "gui/Application.h"

#include "gui/Fonts.h"

namespace mivel {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
  installFontSubstitutions();
}

bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    // A later escape never replaces the first exception kept.
    if (!failure_) failure_ = std::current_exception();
    exit(kEscapedException);
    return false;
  }
}

std::exception_ptr Application::takeFailure() {
  std::exception_ptr failure = failure_;
  failure_ = nullptr;
  return failure;
}

}  // namespace mivel
