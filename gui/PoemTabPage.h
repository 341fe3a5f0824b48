#pragma once

#include <QWidget>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace mivel {

class Environment;
class MessagePresenter;

// "ポエム": publishes a short text as a file of the upload folder, which the encoder then
// shares like any other.
class PoemTabPage : public QWidget {
  Q_OBJECT
 public:
  PoemTabPage(Environment& environment, MessagePresenter& presenter, QWidget* parent = nullptr);

  // "ポエむ": true when the poem was written.
  bool publish();
  // "ランダむ": shows one of the upload folder's poems.
  void random();
  // "リセッと"
  void reset();

  QLineEdit& titleBox() { return *title_; }
  QPlainTextEdit& bodyBox() { return *body_; }
  QPushButton& publishButton() { return *publish_; }
  QPushButton& randomButton() { return *random_; }
  QPushButton& resetButton() { return *reset_; }

 private:
  void error(const std::string& text);

  Environment& environment_;
  MessagePresenter& presenter_;
  QLineEdit* title_;
  QPlainTextEdit* body_;
  QPushButton* publish_;
  QPushButton* random_;
  QPushButton* reset_;
};

}  // namespace mivel
