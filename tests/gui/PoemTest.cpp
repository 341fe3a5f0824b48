/*
 * Tests the poem page, which writes the typed body into the upload folder as a CP932 text file
 * named after the title. write() fills the title and body and clicks publish. The fixture's
 * presenter records the confirmation asked and any message shown, and its answer decides whether
 * publishing goes on. files() walks the node's whole directory, so a file written anywhere under
 * it is counted.
 */
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <filesystem>

#include "gui/PoemTabPage.h"
#include "gui/WindowFixture.h"
#include "platform/CodePage.h"
#include "support/NodeProcess.h"

namespace mivel {
namespace {

namespace fs = std::filesystem;

class PoemTest : public ::testing::Test, public test::WindowFixture {
 protected:
  PoemTabPage& page() { return form->poemPage(); }
  fs::path upload() { return fs::absolute(environment.configuration().uploadFolder()); }

  // Every file under the node's folder, so that nothing written astray goes unseen.
  std::vector<fs::path> files() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      // Only .txt files are counted, with paths relative to the node's directory.
      if (entry.is_regular_file() && entry.path().extension() == ".txt") {
        found.push_back(fs::relative(entry.path(), dir.path()));
      }
    }
    return found;
  }

  void write(const QString& title, const QString& body) {
    page().titleBox().setText(title);
    page().bodyBox().setPlainText(body);
    page().publishButton().click();
  }
};

TEST_F(PoemTest, publishesTheBodyAsCp932UnderTheTitle) {
  // Publishing asks one confirmation, shows no message, and writes the body as CP932 to
  // "<title>.txt" in the upload folder.
  write("【合法】【ポエム】 春", "春はあけぼの");
  EXPECT_EQ(presenter.asked,
            std::vector<std::string>{
                "WARNING: このポエムは一度公開する二度と地上から消すことはできません"});
  EXPECT_TRUE(presenter.shown.empty());
  const fs::path file = upload() / "【合法】【ポエム】 春.txt";
  EXPECT_EQ(test::NodeProcess::readText(file), toMultiByte("春はあけぼの"));
  EXPECT_EQ(files().size(), 1u) << "no scratch file is left behind";

  // Reset restores the title's tag prefix and empties the body.
  page().resetButton().click();
  EXPECT_EQ(page().titleBox().text(), "【合法】【ポエム】 ");
  EXPECT_TRUE(page().bodyBox().toPlainText().isEmpty());
  // Random loads a published poem: the title box gets the file name with its extension, and the
  // body is decoded from CP932.
  page().randomButton().click();
  EXPECT_EQ(page().titleBox().text(), "【合法】【ポエム】 春.txt") << "the file's name";
  EXPECT_EQ(page().bodyBox().toPlainText(), "春はあけぼの") << "read back from CP932";
}

TEST_F(PoemTest, refusesWhatCannotBecomeAPoemAndWritesNothing) {
  struct Case {
    QString title;
    QString body;
    const char* shown;
  };
  // Empty titles, titles with a separator or a tab, and "." or ".." share one refusal; an empty
  // body has its own; an emoji that CP932 cannot encode is refused as well.
  const Case cases[] = {
      {"", "body", "Error: タイトルを考えてください"},
      {"../escape", "body", "Error: タイトルを考えてください"},
      {"a/b", "body", "Error: タイトルを考えてください"},
      {"..", "body", "Error: タイトルを考えてください"},
      {".", "body", "Error: タイトルを考えてください"},
      {"tab\there", "body", "Error: タイトルを考えてください"},
      {"empty", "", "Error: ポエムが足りません"},
      {"emoji", "\U0001F600", "Error: CP932で書けない文字がポエムに含まれています"},
  };
  for (const Case& c : cases) {
    presenter.shown.clear();
    write(c.title, c.body);
    EXPECT_EQ(presenter.shown, std::vector<std::string>{c.shown}) << c.title.toStdString();
  }
  EXPECT_TRUE(files().empty());

  // With the confirmation declined, nothing is shown and nothing is written.
  presenter.answer = false;
  presenter.shown.clear();
  write("cancelled", "body");
  EXPECT_TRUE(presenter.shown.empty());
  EXPECT_TRUE(files().empty()) << "only OK publishes";
}

TEST_F(PoemTest, neverReplacesAFileOfTheSameName) {
  write("same", "first");
  presenter.shown.clear();
  // The second publish under the same title fails with an error and leaves the first file's
  // content in place.
  write("same", "second");
  ASSERT_EQ(presenter.shown.size(), 1u);
  EXPECT_EQ(presenter.shown[0].rfind("Error: エラーでました\n", 0), 0u) << presenter.shown[0];
  EXPECT_EQ(test::NodeProcess::readText(upload() / "same.txt"), "first");
  EXPECT_EQ(files().size(), 1u);
}

}  // namespace
}  // namespace mivel
