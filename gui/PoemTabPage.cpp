/*
 * Builds the poem page: a title line, a body editor and three buttons wired to publish, random and
 * reset. Publishing asks for confirmation first, then checks the title, encodes the body to CP932
 * and writes it to the configured upload folder; each refusal or failure ends in an error box and
 * leaves the boxes as they were.
 */
#include "gui/PoemTabPage.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/MessagePresenter.h"
#include "gui/Poem.h"
#include "platform/CodePage.h"
#include "runtime/Environment.h"
#include "values/Configuration.h"

namespace mivel {

PoemTabPage::PoemTabPage(Environment& environment, MessagePresenter& presenter, QWidget* parent)
    : QWidget(parent),
      environment_(environment),
      presenter_(presenter),
      title_(new QLineEdit),
      body_(new QPlainTextEdit),
      publish_(new QPushButton("ポエむ")),
      random_(new QPushButton("ランダむ")),
      reset_(new QPushButton("リセッと")) {
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(publish_);
  buttons->addWidget(random_);
  buttons->addWidget(reset_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(title_);
  layout->addWidget(body_, 1);
  layout->addLayout(buttons);
  // The title holds the prefix from the start, so a new page opens as reset would leave it.
  reset();
  connect(publish_, &QPushButton::clicked, this, [this] { publish(); });
  connect(random_, &QPushButton::clicked, this, [this] { random(); });
  connect(reset_, &QPushButton::clicked, this, [this] { reset(); });
}

void PoemTabPage::error(const std::string& text) {
  presenter_.show("Error", text, MessagePresenter::Icon::kError);
}

bool PoemTabPage::publish() {
  if (!presenter_.confirm("WARNING",
                          "このポエムは一度公開する二度と地上から消すことはできません")) {
    return false;
  }
  const std::string title = title_->text().toStdString();
  // The title names a file of the upload folder: it must not reach outside it.
  if (!acceptablePoemTitle(title)) {
    error("タイトルを考えてください");
    return false;
  }
  std::string body;
  try {
    body = toMultiByte(body_->toPlainText().toStdString());
  } catch (const CodePageError&) {
    // Peers read poems as CP932: a character it lacks would arrive damaged.
    error("CP932で書けない文字がポエムに含まれています");
    return false;
  }
  // Checked on the encoded bytes, after the code-page check, so an empty editor is reported as
  // missing text before writePoem is reached.
  if (body.empty()) {
    error("ポエムが足りません");
    return false;
  }
  try {
    writePoem(environment_.configuration().uploadFolder(), title, body);
  } catch (const std::exception& e) {
    error(std::string("エラーでました\n") + e.what());
    return false;
  }
  return true;
}

void PoemTabPage::random() {
  try {
    std::optional<Poem> poem = randomPoem(environment_.configuration().uploadFolder());
    // No poem in the folder leaves both boxes untouched, with no message.
    if (!poem) return;
    const std::string body = fromMultiByte(poem->body);
    // The title box gets the file name with its ".txt", as randomPoem reports it.
    title_->setText(QString::fromStdString(poem->name));
    body_->setPlainText(QString::fromStdString(body));
  } catch (const std::exception& e) {
    error(std::string("エラーでました\n") + e.what());
  }
}

void PoemTabPage::reset() {
  body_->clear();
  title_->setText(QString::fromUtf8(kPoemTitlePrefix));
}

}  // namespace mivel
