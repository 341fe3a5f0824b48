/*
 * Runs the main window over a real engine on the test's own thread. DrivenWindow queues a script
 * that runs once the event loop has started. The script either drives the search, download, timer
 * and maintenance pages or clears a start flag. After the loop returns, the test checks the task's
 * result and that the engine was shut down. Message boxes are caught by a RecordingPresenter, so
 * their titles and texts can be compared.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QTimer>
#include <functional>

#include "cache/DownloadList.h"
#include "gui/GraphicalUserInterfaceTask.h"
#include "gui/MaintenanceTabPage.h"
#include "gui/MivelMainForm.h"
#include "gui/SearchTabPage.h"
#include "gui/SortListView.h"
#include "gui/WindowFixture.h"
#include "platform/Hex.h"
#include "platform/Md5.h"
#include "runtime/Environment.h"
#include "search/KeyTable.h"
#include "support/InTempFolder.h"
#include "values/Settings.h"

namespace mivel {
namespace {

// A window over a real engine, driven by the test from inside its event loop.
class DrivenWindow : public GraphicalUserInterfaceTask {
 public:
  // The window's node listens on the loopback address at a free port, so tests never contend for a
  // fixed port.
  DrivenWindow(Environment& environment, MessagePresenter& presenter,
               std::function<void(DrivenWindow&)> script)
      : GraphicalUserInterfaceTask(environment, presenter, onLoopback()),
        script_(std::move(script)) {}

  int control() override {
    // A zero-delay single shot fires only once the base control() has entered the event loop, so
    // the script runs with the window live. Exiting with 0 afterwards ends the loop and leaves
    // result() at 0.
    QTimer::singleShot(0, [this] {
      script_(*this);
      if (endLoop) QCoreApplication::exit(0);
    });
    return GraphicalUserInterfaceTask::control();
  }

 private:
  static WindowOptions onLoopback() {
    WindowOptions options;
    options.node.address = test::kLoopback;
    options.node.port = test::freePort();
    return options;
  }
  std::function<void(DrivenWindow&)> script_;

 public:
  // Whether the loop ends once the script has run; a script that ends it itself says no.
  bool endLoop = true;
};

class WindowTaskTest : public ::testing::Test, public test::InTempFolder {
 protected:
  Environment environment;
  test::RecordingPresenter presenter;
};

// One key named wanted.ogg is put in the key table. A search for "wanted" must then show exactly
// that row, and triggering the download must put its hash in the download list.
TEST_F(WindowTaskTest, downloadsFromTheMenuSavesOnTheTimerPassAndAppliesAPresetSpeed) {
  const auto hash = md5("wanted.ogg");
  DrivenWindow ui(environment, presenter, [&](DrivenWindow& self) {
    auto key = std::make_shared<NyKeyInformation>();
    key->setHash(hash);
    key->setName("wanted.ogg");
    key->setSize(300000);
    key->setTimer(1500);
    key->setKey_address(0xC0000207);
    key->setKey_port(4001);
    environment.keyTable().addKeyArray({key});
    SearchTabPage& search = self.mainForm()->searchPage();
    search.search("wanted");
    ASSERT_TRUE(test::settled(search.list()));
    ASSERT_EQ(search.list().rowCount(), 1);
    search.list().selectWhere([](const ListViewKeyItem&) { return true; });
    search.downloadAction().trigger();
    ASSERT_TRUE(test::eventuallyInWindow(
        [&] { return environment.downloadList().find(hash) != nullptr; }))
        << "the control task took the download";

    // Calling onTimer directly runs one timer pass now instead of waiting for the timer. The pass
    // writes the download list file, which is read back here record by record.
    self.onTimer();
    EXPECT_GT(self.lastTimerPass(), 0);
    EXPECT_TRUE(self.windowTimerActive());
    const auto saved = readDownloadRecords(environment.configuration().downloadListFile());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(toHex(saved[0].hash), toHex(hash));

    MaintenanceTabPage& maintenance = self.mainForm()->maintenancePage();
    maintenance.speedBox().setCurrentIndex(maintenance.speedBox().findText("50 KB/S (CATV)"));
    // Applying the speed can take long, hence the 60-second wait. The last check of the script
    // expects the network tasks to be running again afterwards.
    maintenance.apply();
    ASSERT_TRUE(test::eventuallyInWindow([&] { return !maintenance.applying(); },
                                               std::chrono::seconds(60)));
    ASSERT_FALSE(presenter.shown.empty());
    EXPECT_EQ(presenter.shown.back(), "Information: 設定成功");
    EXPECT_EQ(environment.configuration().lineSpeed(), 50);
    // A fresh Configuration loaded from the settings file shows the speed was written to disk, not
    // only kept in memory.
    Configuration reread;
    loadSettings(reread, environment.configuration().settingsFile());
    EXPECT_EQ(reread.lineSpeed(), 50);
    EXPECT_FALSE(self.anyTaskStopped()) << "the network tasks came back";
  });
  // This returns only once the loop has exited. initialized() being false afterwards shows the
  // engine was stopped along with the window.
  ui.runOnCallingThread();
  EXPECT_EQ(ui.result(), 0);
  EXPECT_FALSE(environment.initialized());
}

TEST_F(WindowTaskTest, aTaskGoneMissingEndsTheWindowAfterTheErrorBox) {
  DrivenWindow ui(environment, presenter, [&](DrivenWindow& self) {
    // Clearing the node task's start bit makes the next timer pass find a task missing. That pass
    // shows the error box and ends the loop itself, which is why endLoop is off.
    self.clearFlag(kStartFlag, kNodeStartBit);
    self.endLoop = false;
    self.onTimer();
  });
  ui.runOnCallingThread();
  EXPECT_EQ(presenter.shown,
            std::vector<std::string>{"Error: 誰かタスクがいなくなったようです\n終了します"});
  // kFailure here comes from the window ending on its own, not from the script.
  EXPECT_EQ(ui.result(), kFailure);
  EXPECT_FALSE(environment.initialized()) << "the engine was still stopped in order";
}

}  // namespace
}  // namespace mivel
