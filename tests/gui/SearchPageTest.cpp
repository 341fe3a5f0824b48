/*
 * Tests the search page. Typed words are registered with the query task, and the results come from
 * the key table, leaving out the node's own keys and files already in the download list. Header
 * clicks sort the rows; keys found later join live while keeping sort and selection; the menu
 * posts downloads; and mivel: links are copied, pasted and dropped. type() presses Return in the
 * search box and waits until the list settles, and takeMails drains what was posted to a task.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QMimeData>
#include <QListWidget>
#include <QTest>

#include "cache/DownloadItem.h"
#include "cache/DownloadList.h"
#include "gui/CacheTabPage.h"
#include "gui/CommandTextBox.h"
#include "gui/MivelMainForm.h"
#include "gui/ListViewKeyItem.h"
#include "gui/SearchTabPage.h"
#include "gui/SortListView.h"
#include "platform/Hex.h"
#include "platform/Md5.h"
#include "runtime/Environment.h"
#include "search/KeySearch.h"
#include "search/KeyTable.h"
#include "gui/WindowFixture.h"

namespace mivel {
namespace {

class SearchPageTest : public ::testing::Test, public test::WindowFixture {
 protected:
  // A key of another node unless told otherwise.
  std::shared_ptr<NyKeyInformation> addKey(const std::string& name, uint32_t size,
                                           uint32_t address = 0x0A000001, uint16_t port = 4000) {
    auto key = std::make_shared<NyKeyInformation>();
    key->setHash(md5(name));
    key->setName(name);
    key->setSize(size);
    key->setTimer(1500);
    key->setKey_address(address);
    key->setKey_port(port);
    environment.keyTable().addKeyArray({key});
    return key;
  }

  void type(const QString& text) {
    CommandTextBox& box = form->searchPage().searchBox();
    box.setText(text);
    QTest::keyClick(&box, Qt::Key_Return);
    ASSERT_TRUE(test::settled(form->searchPage().list()));
  }

  QStringList shownNames() {
    QStringList names;
    SortListView& list = form->searchPage().list();
    for (int i = 0; i < list.rowCount(); ++i) names << list.text(i, 0);
    return names;
  }
};

// Typing the same word twice posts only one registration mail.
TEST_F(SearchPageTest, aWordTypedTwiceIsRegisteredWithTheQueryTaskOnce) {
  type("abc");
  type("abc");
  std::vector<Mail> mails = takeMails(kQueryTaskNumber);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].kind(), static_cast<uint32_t>(kAddSearchWordMail));
  auto words = mails[0].bodyAs<SearchWordBox>();
  ASSERT_TRUE(words);
  EXPECT_EQ(words->array(), std::vector<std::string>{"abc"});

  // Withdrawing posts a removal mail and empties the page's word list.
  form->searchPage().withdraw("abc");
  mails = takeMails(kQueryTaskNumber);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].kind(), static_cast<uint32_t>(kRemoveSearchWordMail));
  EXPECT_EQ(form->searchPage().words().count(), 0);
}

TEST_F(SearchPageTest, rowsLeaveOutOwnKeysAndFilesAlreadyDownloading) {
  const Configuration& configuration = environment.configuration();
  EXPECT_EQ(form->searchPage().hitLabel().text(), "hit(0)");
  addKey("song wanted.ogg", 5000);
  // This key's address and port are the node's own, so it is left out of the rows.
  addKey("song mine.ogg", 5000, configuration.ownAddress(), configuration.listeningPort());
  auto listed = addKey("song listed.ogg", 5000);
  // This key's hash is already in the download list, so it is left out too.
  environment.downloadList().addItem(std::make_shared<DownloadItem>(
      std::vector<uint8_t>(listed->hash().begin(), listed->hash().end()), 5000, listed->name()));

  type("song");
  EXPECT_EQ(shownNames(), QStringList{"song wanted.ogg"});
  EXPECT_EQ(form->searchPage().hitLabel().text(), "hit(1)");

  type("nothing-like-it");
  EXPECT_EQ(form->searchPage().list().rowCount(), 0);
  EXPECT_EQ(form->searchPage().hitLabel().text(), "hit(0)");

  // "%" followed by the hash in upper-case hex searches by hash.
  type("%" + QString::fromStdString(toHex(md5("song wanted.ogg"))).toUpper());
  EXPECT_EQ(shownNames(), QStringList{"song wanted.ogg"}) << "a hash search, in either case";
}

TEST_F(SearchPageTest, headerClicksSortAndASecondClickReverses) {
  addKey("b.ogg", 300);
  addKey("a.mp3", 100000);
  addKey("c.txt", 2000);
  // "." matches all three names.
  type(".");
  SortListView& list = form->searchPage().list();
  list.clickColumn(SearchTabPage::kSize);
  EXPECT_EQ(shownNames(), (QStringList{"b.ogg", "c.txt", "a.mp3"})) << "by bytes, not by text";
  list.clickColumn(SearchTabPage::kSize);
  EXPECT_EQ(shownNames(), (QStringList{"a.mp3", "c.txt", "b.ogg"}));
  // The type column orders by extension: mp3, ogg, txt.
  list.clickColumn(SearchTabPage::kType);
  EXPECT_EQ(shownNames(), (QStringList{"a.mp3", "b.ogg", "c.txt"}));
  // 300 bytes are shown as "300.0B".
  EXPECT_EQ(list.text(1, SearchTabPage::kSize), "300.0B");
}

TEST_F(SearchPageTest, keysFoundAfterEnterArriveByThemselvesKeepingSortAndSelection) {
  addKey("song b.ogg", 300);
  auto leaving = addKey("song a.mp3", 100000);
  addKey("song c.txt", 2000);
  type("song");
  SearchTabPage& page = form->searchPage();
  SortListView& list = page.list();
  list.clickColumn(SearchTabPage::kSize);
  ASSERT_EQ(shownNames(), (QStringList{"song b.ogg", "song c.txt", "song a.mp3"}));
  list.selectWhere([](const ListViewKeyItem& row) { return row.text(0) == "song c.txt"; });
  // The current row is row 1, song c.txt, in the size order.
  list.setCurrentIndex(list.rows().index(1, 0));

  // No Enter: one key arrives, one file goes into the download list, and one key is not the
  // search's at all.
  addKey("song d.wav", 1000);
  addKey("other.wav", 1500);
  environment.downloadList().addItem(std::make_shared<DownloadItem>(
      std::vector<uint8_t>(leaving->hash().begin(), leaving->hash().end()), 100000,
      leaving->name()));
  const QStringList expected{"song b.ogg", "song d.wav", "song c.txt"};
  // These changes arrive without Enter, so the test waits until the rows match.
  ASSERT_TRUE(test::eventuallyInWindow([&] { return shownNames() == expected; }))
      << shownNames().join(", ").toStdString();
  EXPECT_EQ(page.hitLabel().text(), "hit(3)");
  const std::vector<ListViewKeyItem> selected = list.selectedRows();
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].text(0), "song c.txt");
  // The current row moved from 1 to 2 along with song c.txt.
  EXPECT_EQ(list.currentIndex().row(), 2) << "the current row moved with its file";
  EXPECT_EQ(list.sortedColumn(), SearchTabPage::kSize);

  // Another search starts from its own rows.
  addKey("tune.ogg", 10);
  // A new search clears the old selection.
  type("tune");
  EXPECT_EQ(shownNames(), QStringList{"tune.ogg"});
  EXPECT_TRUE(list.selectedRows().empty());
}

TEST_F(SearchPageTest, theMenuDownloadsSelectedRowsAndDetailsAreNotThereYet) {
  auto key = addKey("wanted file.zip", 200000);
  addKey("other file.zip", 100);
  type("file");
  SortListView& list = form->searchPage().list();
  list.selectWhere([](const ListViewKeyItem& row) { return row.text(0) == "wanted file.zip"; });
  form->searchPage().downloadAction().trigger();
  std::vector<Mail> mails = takeMails(kControlTaskNumber);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].kind(), static_cast<uint32_t>(kAddDownloadMail));
  // The download mail carries the selected key's hash, size and name.
  auto item = mails[0].bodyAs<DownloadItem>();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->hashText(), toHex(key->hash()));
  EXPECT_EQ(item->size(), 200000u);
  EXPECT_EQ(item->name(), "wanted file.zip");

  // Details shows a not-implemented message instead of acting.
  form->searchPage().detailsAction().trigger();
  EXPECT_EQ(presenter.shown,
            std::vector<std::string>{"NotImplemted: （´・ω・｀）･･未実装のようです"});
}

TEST_F(SearchPageTest, linksAreCopiedFromTheMenuAndAPastedOrDroppedOneIsADownload) {
  auto key = addKey("a & b #1.zip", 300);
  type("zip");
  SortListView& list = form->searchPage().list();
  list.selectWhere([](const ListViewKeyItem&) { return true; });
  form->searchPage().copyLinkAction().trigger();
  // The link carries the hex hash, the size, and the name percent-encoded, with space, & and #
  // escaped.
  const std::string link = "mivel:?h=" + toHex(key->hash()) + "&s=300&n=a%20%26%20b%20%231.zip";
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), link);
  // Drains the registration posted by type("zip"), so the later check sees only what the pasted
  // link causes.
  takeMails(kQueryTaskNumber);

  // Pasted into the search box: a download from the link, no search word.
  type(QString::fromStdString(link));
  std::vector<Mail> mails = takeMails(kControlTaskNumber);
  ASSERT_EQ(mails.size(), 1u);
  auto item = mails[0].bodyAs<DownloadItem>();
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->fromLink());
  EXPECT_EQ(item->name(), "a & b #1.zip");
  EXPECT_TRUE(takeMails(kQueryTaskNumber).empty());
  EXPECT_TRUE(form->searchPage().searchBox().text().isEmpty());

  // Dropped on the window, among other lines; a malformed one is refused in a box.
  const std::string other = "mivel:?h=" + toHex(md5("dropped")) + "&s=7&n=dropped.bin";
  QMimeData data;
  // The text has a plain line, a valid link, and a link whose hash is malformed; only the valid
  // one becomes a download, and the bad one is reported.
  data.setText(QString::fromStdString("see this:\n" + other + "\nmivel:?h=12&s=1\n"));
  EXPECT_TRUE(form->downloadLinksIn(data));
  mails = takeMails(kControlTaskNumber);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].bodyAs<DownloadItem>()->name(), "dropped.bin");
  ASSERT_EQ(presenter.shown.size(), 1u);
  EXPECT_NE(presenter.shown[0].find("Error: malformed hash in the link: h=12"), std::string::npos)
      << presenter.shown[0];
  data.setText("no link here");
  // Returns false when the text holds no link.
  EXPECT_FALSE(form->downloadLinksIn(data));
}

}  // namespace
}  // namespace mivel
