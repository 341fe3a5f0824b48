#pragma once

#include <QApplication>
#include <exception>

namespace mivel {

// The window's application object. Exceptions must not cross Qt's event loop, so one that
// escapes an event handler is kept here and ends the loop; the user-interface task then
// reports it as the loop's failure.
class Application : public QApplication {
  Q_OBJECT
 public:
  // The exit code of a loop ended by an escaped exception.
  static constexpr int kEscapedException = 0x7E;

  Application(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
  // The exception that ended the loop, once; null when none did.
  std::exception_ptr takeFailure();

 private:
  std::exception_ptr failure_;
};

}  // namespace mivel
