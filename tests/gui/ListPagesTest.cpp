/*
 * Tests the window's list pages (downloads, cache, tasks and nodes) against the engine tables they
 * show, through the shared window fixture. Each test fills the environment's download list, node
 * table, cache or uploader table, opens a page so it reads them, and then runs a timer pass or
 * triggers a menu action. It then checks the rows, their order, the selection that must survive a
 * refresh, and the mails posted to the control task. A page's read can still be running after the
 * call that starts it, so open() and timerPass() wait until listsBusy() turns false before
 * anything looks at the rows.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QTabWidget>

#include "cache/DownloadItem.h"
#include "cache/DownloadList.h"
#include "cache/Uploader.h"
#include "gui/CacheTabPage.h"
#include "gui/DownloadTabPage.h"
#include "gui/NodeTabPage.h"
#include "gui/SortListView.h"
#include "gui/TaskTabPage.h"
#include "gui/WindowFixture.h"
#include "network/Connection.h"
#include "network/NodeDetails.h"
#include "network/NodeTable.h"
#include "platform/Hex.h"
#include "platform/Md5.h"
#include "runtime/Environment.h"
#include "runtime/WorkerTable.h"

namespace mivel {
namespace {

class ListPagesTest : public ::testing::Test, public test::WindowFixture {
 protected:
  // The item is keyed by md5 of its name, so the test can remove it again with toHex(md5(name)),
  // as it does with b.ogg and a.mp3.
  std::shared_ptr<DownloadItem> listDownload(const std::string& name, uint64_t size) {
    auto item = std::make_shared<DownloadItem>(md5(name), size, name);
    environment.downloadList().addItem(item);
    return item;
  }
  std::shared_ptr<NodeDetails> knownNode(uint16_t port, int64_t score) {
    auto node = std::make_shared<NodeDetails>(InternetAddress(0x0A000001, port));
    node->setScore(score);
    environment.nodeTable().add(node->key(), node);
    return node;
  }
  // Making a page current starts its read at once, without waiting for the timer, so the wait here
  // is all a test needs before it reads the rows.
  void open(QWidget& page) {
    form->tabs().setCurrentWidget(&page);
    ASSERT_TRUE(test::eventuallyInWindow([&] { return !form->listsBusy(); }));
  }
  // The timer pass, then the rows it read.
  void timerPass() {
    form->beginUpdate();
    form->refreshLists();
    ASSERT_TRUE(test::eventuallyInWindow([&] { return !form->listsBusy(); }));
  }
  // Reads one column top to bottom in display order, so comparing it with a list checks the sort
  // order as well as the contents.
  static QStringList column(SortListView& list, int column) {
    QStringList texts;
    for (int row = 0; row < list.rowCount(); ++row) texts << list.text(row, column);
    return texts;
  }
  // First-column texts of the selected rows, used to see that a selection survived a merge.
  static QStringList selected(SortListView& list) {
    QStringList texts;
    for (const ListViewKeyItem& row : list.selectedRows()) texts << row.text(0);
    return texts;
  }
  // Selects the rows whose first column equals the given text; with unique names that is exactly
  // one row.
  void select(SortListView& list, const QString& first) {
    list.selectWhere([&](const ListViewKeyItem& row) { return row.text(0) == first; });
  }
};

TEST_F(ListPagesTest, theTimerRefreshesOnlyTheShownPageAndOpeningOneRefreshesItAtOnce) {
  DownloadTabPage& downloads = form->downloadPage();
  NodeTabPage& nodes = form->nodePage();
  listDownload("waiting.zip", 300);
  knownNode(4001, 10);
  ASSERT_EQ(form->tabs().currentIndex(), 0) << "the search page";

  // The search page (index 0) is current, so this pass starts no loader on the hidden pages, and
  // their lists stay empty.
  form->refreshLists();
  EXPECT_FALSE(downloads.list().loader().busy()) << "a hidden page reads nothing";
  EXPECT_FALSE(nodes.list().loader().busy());
  EXPECT_EQ(downloads.list().rowCount(), 0);

  // Opening the page reads it immediately: waiting.zip shows without any timer pass.
  open(downloads);
  EXPECT_EQ(column(downloads.list(), DownloadTabPage::kName), QStringList{"waiting.zip"});
  // second.zip is added after opening and appears only after the next timer pass; the node page,
  // still hidden, stays at 0 rows.
  listDownload("second.zip", 300);
  timerPass();
  EXPECT_EQ(downloads.list().rowCount(), 2) << "the shown page follows the timer";
  EXPECT_EQ(nodes.list().rowCount(), 0);

  // Opening the node page picks up the node added at the start, which no timer pass had read.
  open(nodes);
  EXPECT_EQ(nodes.list().rowCount(), 1);
}

TEST_F(ListPagesTest, theDownloadPageMergesInPlaceAndItsMenuDecodesAndRemoves) {
  DownloadTabPage& page = form->downloadPage();
  SortListView& list = page.list();
  listDownload("b.ogg", 300);
  auto wanted = listDownload("a.mp3", 100000000);
  listDownload("c.txt", 2000);
  open(page);
  // The size header sorts by the numeric sort role: 300, 2000 and 100000000 bytes put b.ogg, c.txt
  // and a.mp3 in that order.
  list.clickColumn(DownloadTabPage::kSize);
  EXPECT_EQ(column(list, DownloadTabPage::kName), (QStringList{"b.ogg", "c.txt", "a.mp3"}))
      << "sizes sort as numbers";
  EXPECT_EQ(column(list, DownloadTabPage::kProgress), (QStringList{"0/1", "0/1", "0/1,526"}));
  EXPECT_EQ(list.rows().index(2, DownloadTabPage::kProgress).data(ListViewKeyModel::kSortRole),
            QVariant(0.0))
      << "the bar's percentage";
  EXPECT_FALSE(list.grab().isNull()) << "the rows, bars and all, paint";

  // The selection is made before the merge, which then inserts d.bin and removes b.ogg around it;
  // by size d.bin (5000) falls between c.txt (2000) and a.mp3.
  select(list, "a.mp3");
  listDownload("d.bin", 5000);
  environment.downloadList().remove(toHex(md5("b.ogg")));
  timerPass();
  EXPECT_EQ(column(list, DownloadTabPage::kName), (QStringList{"c.txt", "d.bin", "a.mp3"}));
  EXPECT_EQ(selected(list), QStringList{"a.mp3"}) << "the selection outlives the refresh";

  // Both actions act on the selected row and post to the control task in trigger order: decode,
  // then remove.
  page.decodeAction().trigger();
  page.removeAction().trigger();
  std::vector<Mail> mails = takeMails(kControlTaskNumber);
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].kind(), static_cast<uint32_t>(kDecodeNowMail));
  EXPECT_EQ(mails[1].kind(), static_cast<uint32_t>(kRemoveDownloadMail));
  // bodyAs yields a pointer compared with the one listDownload returned, so each mail carries that
  // same DownloadItem object.
  for (const Mail& mail : mails) EXPECT_EQ(mail.bodyAs<DownloadItem>(), wanted);

  // A row gone from the list under the menu is refused in the console's words.
  environment.downloadList().remove(toHex(md5("a.mp3")));
  // The row is still shown because no pass has run, but its item has left the list, so the action
  // shows one error and posts nothing.
  page.removeAction().trigger();
  ASSERT_EQ(presenter.shown.size(), 1u);
  EXPECT_EQ(presenter.shown[0].substr(0, 7), "Error: ");
  EXPECT_TRUE(takeMails(kControlTaskNumber).empty());
}

TEST_F(ListPagesTest, theCachePageAddsADownloadOfAnEntryNoKeyNames) {
  CacheTabPage& page = form->cachePage();
  cacheEntry("half.iso", "some of its blocks", false);
  cacheEntry("whole.txt", "all of it");
  open(page);
  page.list().clickColumn(CacheTabPage::kName);
  EXPECT_EQ(column(page.list(), CacheTabPage::kName), (QStringList{"half.iso", "whole.txt"}));
  select(page.list(), "half.iso");
  // Posts exactly one kAddDownloadMail naming the selected entry, and shows no message.
  page.downloadAction().trigger();
  EXPECT_EQ(controlMails(),
            (std::vector<std::pair<uint32_t, std::string>>{{kAddDownloadMail, "half.iso"}}));
  EXPECT_TRUE(presenter.shown.empty());

  // The search narrows the rows to names containing "whole"; settled() waits for the list to take
  // the result.
  page.search("whole");
  ASSERT_TRUE(test::settled(page.list()));
  EXPECT_EQ(column(page.list(), CacheTabPage::kName), QStringList{"whole.txt"});
}

TEST_F(ListPagesTest, theTaskPageKeepsEachWorkersRowWhenTwoServeTheSameFile) {
  // Each uploader serves the file named by its label under its own id, so two workers can show the
  // same name.
  auto uploader = [&](uint32_t id, const std::string& name) {
    auto worker = std::make_shared<Uploader>(environment, resource,
                                             std::make_shared<UploadFile>(id, md5(name), 100, 0, 1),
                                             std::make_shared<Connection>());
    worker->setLabel(name);
    environment.uploaderTable().add(id, worker);
    return worker;
  };
  uploader(1, "a.ogg");
  uploader(2, "a.ogg");
  auto other = uploader(3, "b.zip");
  TaskTabPage& page = form->taskPage();
  SortListView& list = page.list();
  open(page);
  EXPECT_EQ(column(list, 1), (QStringList{"a.ogg", "a.ogg", "b.zip"}));
  // Two clicks on the name column leave it descending: b.zip, then both a.ogg rows.
  list.clickColumn(1);
  list.clickColumn(1);
  ASSERT_EQ(column(list, 1), (QStringList{"b.zip", "a.ogg", "a.ogg"}));
  list.selectWhere([](const ListViewKeyItem& row) { return row.text(1) == "b.zip"; });

  // Removing worker 1 and renaming worker 3 before one pass shows that rows are matched by worker,
  // not by label: the selection stays on worker 3's row under its new text.
  environment.uploaderTable().remove(1);
  other->setLabel("b (renamed).zip");
  timerPass();
  EXPECT_EQ(column(list, 1), (QStringList{"b (renamed).zip", "a.ogg"}));
  const std::vector<ListViewKeyItem> chosen = list.selectedRows();
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].text(1), "b (renamed).zip") << "the same worker's row, updated in place";
}

TEST_F(ListPagesTest, theNodePageKeysRowsByAddressSortsByNumbersAndTellsTheAddress) {
  NodeTabPage& page = form->nodePage();
  SortListView& list = page.list();
  knownNode(4001, 9);
  auto moving = knownNode(4002, 100);
  knownNode(4003, 10);
  open(page);
  // Before any header click, rows keep the engine's ranking, highest score first.
  EXPECT_EQ(column(list, NodeTabPage::kPriority), (QStringList{"100", "10", "9"}))
      << "the engine's ranking until a header is clicked";
  // One click sorts ascending by number, 9, 10, 100, where text order would put "100" before "9".
  list.clickColumn(NodeTabPage::kPriority);
  EXPECT_EQ(column(list, NodeTabPage::kPriority), (QStringList{"9", "10", "100"}));
  EXPECT_EQ(list.rows().index(0, NodeTabPage::kGroup3).data(Qt::ToolTipRole),
            QVariant("10.0.0.1:4001"));

  // Row keys are the node's address and port, so this selects the node on port 4002.
  list.selectWhere([](const ListViewKeyItem& row) { return row.key() == "10.0.0.1:4002"; });
  // Dropping its score to 5 moves that node to the top after the pass; the selection stays with
  // the node's key, not with its old row number.
  moving->setScore(5);
  timerPass();
  EXPECT_EQ(column(list, NodeTabPage::kPriority), (QStringList{"5", "9", "10"}));
  const std::vector<ListViewKeyItem> chosen = list.selectedRows();
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].text(NodeTabPage::kPriority), "5") << "the node, not the row number";
}

}  // namespace
}  // namespace mivel
