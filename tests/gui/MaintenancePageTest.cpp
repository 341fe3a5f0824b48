/*
 * Tests the maintenance page: applying settings, opening the listening port through a replaceable
 * port mapper, fetching node lists, collecting expired keys, and the status table. apply(),
 * openPort() and fetchNodes() return while their work goes on; applying(), mappingPort() and
 * fetchingNodes() stay true until it ends. Each test waits on that flag with eventuallyInWindow
 * before it checks presenter.shown, which records each message shown, in order.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QUrl>
#include <fstream>

#include "gui/MaintenanceTabPage.h"
#include "gui/WindowFixture.h"
#include "network/NodeTable.h"
#include "platform/Md5.h"
#include "protocol/NyNodeAddress.h"
#include "search/KeyTable.h"
#include "support/LoopbackHttpServer.h"

namespace mivel {
namespace {

class MaintenancePageTest : public ::testing::Test, public test::WindowFixture {
 protected:
  MaintenanceTabPage& page() { return form->maintenancePage(); }
};

// An upload folder that does not exist makes apply fail with two messages, and leaves the
// configuration and the settings file as they were.
TEST_F(MaintenancePageTest, aMissingUploadFolderFailsTheApplyAndChangesNothing) {
  const std::string before = environment.configuration().uploadFolder();
  page().upFolderBox().setText("no such folder");
  page().apply();
  // The pending label is set before the apply work finishes, and cleared again once it fails.
  EXPECT_EQ(page().applyState().text(), "設定中…");
  ASSERT_TRUE(test::eventuallyInWindow([&] { return !page().applying(); }));
  EXPECT_EQ(presenter.shown,
            (std::vector<std::string>{"Error: Uploadフォルダが不正です\n", "Error: 設定失敗!!"}));
  EXPECT_EQ(environment.configuration().uploadFolder(), before);
  EXPECT_FALSE(std::filesystem::exists(environment.configuration().settingsFile()));
  EXPECT_TRUE(page().applyState().text().isEmpty());
}

TEST_F(MaintenancePageTest, openingThePortTellsEachOutcomeWithoutHoldingTheWindow) {
  const uint16_t port = environment.configuration().listeningPort();
  const std::string number = std::to_string(port);
  struct Case {
    PortMappingOutcome outcome;
    std::string shown;
  };
  // Each case pairs a mapper outcome with the one line expected; the mapped case includes the
  // external address and the listening port.
  const Case cases[] = {
      {{PortMappingOutcome::kNoGateway, ""}, "Open(UPnP): UPnPルータが見つかりません"},
      {{PortMappingOutcome::kMapped, "198.51.100.4"},
       "Open(UPnP): ポート" + number + "を開きました (198.51.100.4:" + number + ")"},
      {{PortMappingOutcome::kRefused, "ConflictInMappingEntry"},
       "Open(UPnP): ルータがポート" + number + "を開けませんでした\nConflictInMappingEntry"},
  };
  for (const Case& c : cases) {
    presenter.shown.clear();
    std::atomic<bool> release{false};
    std::atomic<uint16_t> asked{0};
    // The mapper blocks until release is set, so the test can observe openPort() returning while
    // the mapping still runs; asked records the port it was given.
    page().setPortMapper([&](uint16_t p) {
      asked = p;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return c.outcome;
    });
    page().openPort();
    EXPECT_TRUE(page().mappingPort()) << "the gateway is asked off the window's thread";
    // Handling pending events while the mapper is blocked shows that no message is shown before
    // the outcome exists.
    QCoreApplication::processEvents();
    EXPECT_TRUE(presenter.shown.empty());
    release = true;
    ASSERT_TRUE(test::eventuallyInWindow([&] { return !page().mappingPort(); }));
    // The mapper was asked for the configured listening port.
    EXPECT_EQ(asked, port);
    EXPECT_EQ(presenter.shown, std::vector<std::string>{c.shown});
  }
}

TEST_F(MaintenancePageTest, fetchAddsTheNodesOfAListOnceOffTheWindowsThread) {
  NyNodeAddress converter;
  const Configuration& configuration = environment.configuration();
  const auto list = dir / "nodes.txt";
  {
    std::ofstream out(list);
    // The file holds one node, one unparsable line, and the node's own address, which the first
    // fetch counts as known rather than adding.
    out << converter.encode(InternetAddress(0xC0000207, 4001)) << "\n"
        << "not a node\n"
        << converter.encode(InternetAddress(configuration.ownAddress(),
                                            configuration.listeningPort()))
        << "\n";
  }
  test::LoopbackHttpServer web;
  // This route never answers, so fetching it must end with the timeout error.
  web.server.Get("/held", [&](const httplib::Request&, httplib::Response&) { web.hold(); });
  web.start();
  const QString uri = QUrl::fromLocalFile(QString::fromStdString(list.string())).toString();
  const std::string held = web.url("/held");
  struct Case {
    QString typed;
    std::string shown;
  };
  // Cases run in order: the second reads the same file by plain path, and by then its node is
  // already known, so nothing is added.
  const Case cases[] = {
      {uri, "取得: 1 ノードを追加しました (既知 1, 読めない行 1)"},
      {QString::fromStdString(list.string()),
       "取得: 0 ノードを追加しました (既知 2, 読めない行 1)"},
      {"ftp://127.0.0.1/nodes.txt",
       "Error: ftp://127.0.0.1/nodes.txt: only files, file: URIs and http:// or https:// "
       "addresses can be read"},
      {"missing.txt", "Error: missing.txt: no such file"},
      {QString::fromStdString(held), "Error: " + held + ": no answer within 200 ms"},
  };
  FetchLimits limits;
  // A 200 ms limit lets the held request fail quickly; the same figure appears in its expected
  // message.
  limits.timeoutMs = 200;
  page().setFetchLimits(limits);
  for (const Case& c : cases) {
    presenter.shown.clear();
    page().uriBox().setText(c.typed);
    page().fetchNodes();
    ASSERT_TRUE(test::eventuallyInWindow([&] { return !page().fetchingNodes(); }));
    EXPECT_EQ(presenter.shown, std::vector<std::string>{c.shown}) << c.typed.toStdString();
  }
  // After all cases, only the one node from the file was added, and the status table agrees.
  EXPECT_EQ(environment.nodeTable().count(), 1u);
  EXPECT_EQ(page().status("ノード数"), "1");
}

TEST_F(MaintenancePageTest, gcDropsExpiredKeysAndSaysSo) {
  // A key with timer 0 counts as expired; one with 900 is kept.
  for (auto [name, timer] : {std::pair{"expired", 0}, std::pair{"alive", 900}}) {
    auto key = std::make_shared<NyKeyInformation>();
    key->setHash(md5(name));
    key->setName(name);
    key->setTimer(static_cast<uint16_t>(timer));
    environment.keyTable().addKeyArray({key});
  }
  page().collectGarbage();
  ASSERT_EQ(presenter.shown.size(), 1u);
  // rfind(..., 0) == 0 checks only the prefix, since the freed-memory figure that follows varies.
  EXPECT_EQ(presenter.shown[0].rfind("GC: 期限切れキー: 1個削除\n解放メモリ: ", 0), 0u)
      << presenter.shown[0];
  EXPECT_EQ(environment.keyTable().length(), 1u);
  EXPECT_EQ(page().status("キー数"), "1");
}

TEST_F(MaintenancePageTest, statusShowsTheEngineAndALoopbackNodeIsLocal) {
  // With an idle engine: no downloads queued, zero speed, a byte total, and the configured initial
  // node file.
  page().refreshStatus();
  EXPECT_EQ(page().status("DL予約数"), "0");
  EXPECT_EQ(page().status("通信速度"), "0.00 KB/S");
  EXPECT_TRUE(page().status("合計").endsWith(" B"));
  EXPECT_EQ(page().status("初期ノード"),
            QString::fromStdString(environment.configuration().nodeReferenceFile()));
  EXPECT_EQ(page().selfBox().text(), "ER: ローカルアドレス");
  EXPECT_EQ(page().speedBox().currentText(), "DEFAULT");
  // The speed box starts on DEFAULT; its fourth entry is the 50 KB/S preset.
  EXPECT_EQ(page().speedBox().itemText(3), "50 KB/S (CATV)");
}

}  // namespace
}  // namespace mivel
