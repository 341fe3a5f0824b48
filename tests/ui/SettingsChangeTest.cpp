/*
 * Tests applySettings and reloadSettings, which check named setting values against a
 * Configuration, apply those that act at once, write the settings file and call a restart callback
 * when a network setting changes. The fixture works in a temporary folder that holds "elsewhere"
 * and "up", counts restarts through a callback whose result each test chooses, and reads values
 * back through findSetting. Messages come back as title and text pairs that end in a success or
 * failure pair. Tests also load the saved file into a fresh Configuration to see what the next
 * start would use.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "support/InTempFolder.h"
#include "ui/SettingsChange.h"
#include "values/Configuration.h"
#include "values/Settings.h"

namespace mivel {

// Lets gtest print a SettingMessage as {title, text} when an expectation fails.
void PrintTo(const SettingMessage& message, std::ostream* out) {
  *out << "{" << message.title << ", " << message.text << "}";
}

namespace {

class SettingsChangeTest : public ::testing::Test, public test::InTempFolder {
 protected:
  // Later cases name these folders; "up" is also the default upload folder, so it has to exist
  // before an apply can succeed.
  SettingsChangeTest() {
    std::filesystem::create_directory("elsewhere");
    std::filesystem::create_directory("up");
  }

  // Each call to the callback counts one restart and returns restartWorks, so passing false makes
  // every restart fail.
  ApplyOutcome apply(const std::vector<SettingChange>& changes, bool restartWorks = true) {
    return applySettings(configuration, changes, "mivel.stt", [this, restartWorks] {
      ++restarts;
      return restartWorks;
    });
  }
  // Wrapping each word in brackets keeps empty words visible: {"a", "", "b"} reads as "[a][][b]".
  std::string valueOf(const char* name) {
    std::string text;
    for (const std::string& word : findSetting(name)->value(configuration)) text += "[" + word + "]";
    return text;
  }

  Configuration configuration;
  int restarts = 0;
};

// Accepted cases must restart exactly once and end with the success pair; refused cases must not
// restart, must open with an Error message and must end with the failure pair.
TEST_F(SettingsChangeTest, valuesAreCheckedAsTheMaintenancePageChecksThem) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    const char* after;  // the value in force afterwards; null when refused
  };
  // Port accepts 1 to 65535 only; speed takes a number or a line name, so "CATV" gives 50; groups
  // needs three words with no line break; bind needs a dotted numeric address with every part in
  // range.
  const Case cases[] = {
      {"port", {"1"}, "[1]"},
      {"port", {"65535"}, "[65535]"},
      {"port", {"0"}, nullptr},
      {"port", {"65536"}, nullptr},
      {"port", {"70000"}, nullptr},
      {"port", {"-1"}, nullptr},
      {"port", {"80a"}, nullptr},
      {"port", {}, nullptr},
      {"speed", {"500"}, "[500]"},
      {"speed", {"CATV"}, "[50]"},
      {"speed", {"phs", "128kbps"}, "[15]"},
      {"speed", {"T3,", "FTTH", "10M"}, "[1000]"},
      {"speed", {"fast"}, nullptr},
      {"speed", {"0"}, nullptr},
      {"groups", {"a", "", "合法"}, "[a][][合法]"},
      {"groups", {"a", "b"}, nullptr},
      {"groups", {"a", "b\nc", "d"}, nullptr},
      {"bind", {"127.0.0.1"}, "[127.0.0.1]"},
      {"bind", {"node.example"}, nullptr},
      {"bind", {"192.0.2.256"}, nullptr},
      {"nonsense", {"1"}, nullptr},
  };
  for (const Case& c : cases) {
    // Resetting both makes every case start from defaults, so one case cannot carry into the next.
    configuration = Configuration();
    restarts = 0;
    ApplyOutcome outcome = apply({{c.name, c.words}});
    EXPECT_EQ(outcome.success, c.after != nullptr) << c.name << " " << c.words.size();
    ASSERT_FALSE(outcome.messages.empty());
    if (c.after) {
      EXPECT_EQ(valueOf(c.name), c.after) << c.name;
      EXPECT_EQ(restarts, 1) << "port, speed and keywords restart the network";
      EXPECT_EQ(outcome.messages.back(), (SettingMessage{"Information", "設定成功"}));
    } else {
      EXPECT_EQ(restarts, 0);
      EXPECT_EQ(outcome.messages.front().title, "Error") << c.name;
      EXPECT_EQ(outcome.messages.back(), (SettingMessage{"Error", "設定失敗!!"}));
    }
  }
}

// A bare port is saved as the loopback address with that port; any other address is accepted only
// with the word "remote". The running configuration never changes, and "off" removes the line from
// the file.
TEST_F(SettingsChangeTest, theWebServersAddressIsSavedForTheNextStartAndLoopbackUnlessRemote) {
  EXPECT_FALSE(apply({{"http", {"0.0.0.0:8080"}}}).success);
  EXPECT_FALSE(apply({{"http", {"8080", "public"}}}).success);
  // Refused values write no file at all.
  EXPECT_FALSE(std::filesystem::exists("mivel.stt"));

  ApplyOutcome outcome = apply({{"http", {"8080"}}});
  EXPECT_TRUE(outcome.success);
  EXPECT_EQ(outcome.messages.front().text, "the web server's new address takes effect after a restart");
  EXPECT_EQ(configuration.http(), "") << "the running server keeps its address";
  Configuration saved;
  loadSettings(saved, "mivel.stt");
  EXPECT_EQ(saved.http(), "127.0.0.1:8080");

  // The "remote" word is kept after the address in the saved value.
  EXPECT_TRUE(apply({{"http", {"0.0.0.0:8080", "remote"}}}).success);
  loadSettings(saved, "mivel.stt");
  EXPECT_EQ(saved.http(), "0.0.0.0:8080 remote");
  // Off, the file holds no http line, as files from before the web server did.
  EXPECT_TRUE(apply({{"http", {"off"}}}).success);
  std::ifstream file("mivel.stt");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("http"), std::string::npos);
  Configuration fresh;
  loadSettings(fresh, "mivel.stt");
  EXPECT_EQ(fresh.http(), "");
}

// Only "on" and "off" are accepted; both take effect in the running configuration at once, and
// "off" leaves the key out of the file.
TEST_F(SettingsChangeTest, switchesActAtOnceAndAreSavedOnlyWhenOn) {
  EXPECT_FALSE(apply({{"share_nodes", {"yes"}}}).success);
  EXPECT_TRUE(apply({{"share_nodes", {"on"}}, {"upnp", {"on"}}}).success);
  EXPECT_TRUE(configuration.shareNodes());
  EXPECT_TRUE(configuration.upnp());
  Configuration saved;
  loadSettings(saved, "mivel.stt");
  EXPECT_TRUE(saved.shareNodes());
  EXPECT_TRUE(saved.upnp());
  EXPECT_TRUE(apply({{"share_nodes", {"off"}}, {"upnp", {"off"}}}).success);
  EXPECT_FALSE(configuration.shareNodes() || configuration.upnp());
  std::ifstream file("mivel.stt");
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("ShareNodes"), std::string::npos);
  EXPECT_EQ(text.find("UPnP"), std::string::npos);
}

// The valid port in the same request is not applied either: the listening port stays at its
// default 3129, no file is written and nothing restarts.
TEST_F(SettingsChangeTest, aMissingUploadFolderRefusesTheWholeApply) {
  ApplyOutcome outcome = apply({{"port", {"4000"}}, {"up", {"no such folder"}}});
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.messages, (std::vector<SettingMessage>{{"Error", "Uploadフォルダが不正です\n"},
                                                           {"Error", "設定失敗!!"}}));
  EXPECT_EQ(configuration.listeningPort(), 3129) << "nothing changes on a bad value";
  EXPECT_EQ(configuration.uploadFolder(), "up");
  EXPECT_FALSE(std::filesystem::exists("mivel.stt"));
  EXPECT_EQ(restarts, 0);
}

// Folder changes go only to the file, while the running configuration keeps its defaults, and no
// restart happens.
TEST_F(SettingsChangeTest, changedFoldersAreSavedForTheNextStart) {
  ApplyOutcome outcome =
      apply({{"down", {"elsewhere"}}, {"cache", {"elsewhere"}}, {"up", {"up"}}});
  EXPECT_TRUE(outcome.success);
  EXPECT_EQ(outcome.messages,
            (std::vector<SettingMessage>{
                {"フォルダが変更されました", "変更フォルダは再起動後に有効になります\n"},
                {"Information", "設定成功"}}))
      << "the note comes once, however many folders changed";
  EXPECT_EQ(configuration.downloadFolder(), "down") << "the running engine keeps its folders";
  EXPECT_EQ(restarts, 0);

  Configuration saved;
  loadSettings(saved, "mivel.stt");
  EXPECT_EQ(saved.downloadFolder(), "elsewhere");
  EXPECT_EQ(saved.cacheFolder(), "elsewhere");

  // A later change keeps the folders waiting in the file.
  ASSERT_TRUE(apply({{"speed", {"CATV"}}}).success);
  Configuration again;
  loadSettings(again, "mivel.stt");
  EXPECT_EQ(again.downloadFolder(), "elsewhere");
  // The speed from the later change is saved next to the folders that are still waiting.
  EXPECT_EQ(again.lineSpeed(), 50);
}

// Values 0 and 17 and a word that is not a number are refused, and the default of 1 stays. A good
// value takes effect at once, is saved, and needs no restart.
TEST_F(SettingsChangeTest, queryLinksActAtOnceAndAreKeptInTheFile) {
  for (const char* refused : {"0", "17", "two"}) {
    EXPECT_FALSE(apply({{"querylinks", {refused}}}).success) << refused;
  }
  EXPECT_EQ(configuration.queryLinks(), 1);
  EXPECT_TRUE(apply({{"querylinks", {"2"}}}).success);
  EXPECT_EQ(configuration.queryLinks(), 2);
  EXPECT_EQ(restarts, 0) << "read by every beat";
  Configuration saved;
  loadSettings(saved, "mivel.stt");
  EXPECT_EQ(saved.queryLinks(), 2);
}

// After the failed restart on 4000, the old port 3129 is put back and the network restarts on it,
// which makes two restarts. Nothing is saved and the only message is the failure pair.
TEST_F(SettingsChangeTest, aFailedNetworkRestartGoesBackToTheValuesThatWorked) {
  ApplyOutcome outcome = apply({{"port", {"4000"}}}, false);
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.messages, (std::vector<SettingMessage>{{"Error", "設定失敗!!"}}));
  EXPECT_EQ(configuration.listeningPort(), 3129);
  EXPECT_EQ(restarts, 2) << "the listener restarts once more on the old port";
  EXPECT_FALSE(std::filesystem::exists("mivel.stt"));

  restarts = 0;
  EXPECT_TRUE(apply({{"port", {"4000"}}}).success);
  EXPECT_EQ(configuration.listeningPort(), 4000);
  EXPECT_TRUE(apply({{"port", {"4000"}}}).success);
  // Applying the same port twice restarts only for the first apply.
  EXPECT_EQ(restarts, 1) << "an unchanged value needs no restart";
}

TEST_F(SettingsChangeTest, readingTheFileAgainAppliesWhatChangedThereAndLeavesTheFileAsItIs) {
  // Here the restart callback always succeeds; "fixed" names settings given on the command line,
  // which the file does not override for this run.
  auto reload = [this](const std::set<std::string>& fixed) {
    return reloadSettings(configuration, "mivel.stt", [this] { return ++restarts, true; }, fixed);
  };
  configuration.setListeningPort(4000);  // given on the command line for this run
  Configuration file;
  // Only these three values differ from the defaults, so the file's port is the default 3129.
  file.setLineSpeed(50);
  file.setDownloadFolder("elsewhere");
  file.setUploadRateCap(300);
  saveSettings(file, "mivel.stt");
  const auto written = std::filesystem::last_write_time("mivel.stt");

  ApplyOutcome outcome = reload({"port"});
  EXPECT_TRUE(outcome.success);
  // The first message lists each changed value with its old value. Folder changes are held for the
  // next start, as with applySettings.
  EXPECT_EQ(outcome.messages,
            (std::vector<SettingMessage>{
                {"Information",
                 "mivel.stt read again: speed 50 (was 120), down elsewhere (was down), upcap 300 "
                 "(was -1)"},
                {"フォルダが変更されました", "変更フォルダは再起動後に有効になります\n"},
                {"Information", "設定成功"}}));
  EXPECT_EQ(configuration.lineSpeed(), 50);
  EXPECT_EQ(configuration.uploadRateCap(), 300);
  EXPECT_EQ(configuration.listeningPort(), 4000) << "the command line's port holds for this run";
  EXPECT_EQ(configuration.downloadFolder(), "down") << "folders wait for the next start";
  EXPECT_EQ(restarts, 1);
  // The file is only read, never rewritten, so its write time stays the same.
  EXPECT_EQ(std::filesystem::last_write_time("mivel.stt"), written);

  // Without the command line's word the file's port applies; then nothing is left to change.
  restarts = 0;
  // With nothing fixed, the file's port 3129 replaces 4000; that is the one restart counted below.
  EXPECT_TRUE(reload({}).success);
  EXPECT_EQ(configuration.listeningPort(), 3129);
  // Matching the running download folder to the file's leaves no difference, so the next reload
  // reports nothing changed and does not restart.
  configuration.setDownloadFolder("elsewhere");
  outcome = reload({});
  EXPECT_EQ(outcome.messages,
            (std::vector<SettingMessage>{{"Information", "mivel.stt read again: nothing changed"}}));
  EXPECT_EQ(restarts, 1) << "only the port's change restarted the network";

  // A bad value is named and the rest applies; a file that cannot be read changes nothing.
  std::ofstream("mivel.stt") << "mivel:\r\n\tport = 3129\r\n\tspeed = fast\r\n\tQueryLinks = 3\r\n";
  outcome = reload({});
  EXPECT_EQ(configuration.queryLinks(), 3);
  EXPECT_EQ(configuration.lineSpeed(), 50);
  EXPECT_NE(std::find(outcome.messages.begin(), outcome.messages.end(),
                      SettingMessage{"Information",
                                     "mivel.stt:3: speed = fast: not a speed in KB/s from 1 to "
                                     "65535; 50 stays"}),
            outcome.messages.end());
  // A directory in place of the file cannot be read, so the reload fails with a single Error
  // message and applies nothing.
  std::filesystem::remove("mivel.stt");
  std::filesystem::create_directory("mivel.stt");
  outcome = reload({});
  EXPECT_FALSE(outcome.success);
  ASSERT_EQ(outcome.messages.size(), 1u);
  EXPECT_EQ(outcome.messages[0].title, "Error");
  EXPECT_EQ(outcome.messages[0].text.rfind("mivel.stt not read again: ", 0), 0u)
      << outcome.messages[0].text;
}

// Pacing values take effect at once without a restart, are saved, and read back from the file
// equal to the running value; -99 marks a refused case.
TEST_F(SettingsChangeTest, pacingIsCheckedSavedAndInForceAtOnce) {
  struct Case {
    const char* name;
    const char* word;
    int32_t after;  // what the file and the running node hold afterwards; -99: refused
  };
  const Case cases[] = {
      {"upcap", "-1", -1},       {"upcap", "0", 0},        {"upcap", "2500", 2500},
      {"upcap", "-2", -99},      {"upcap", "1.5", -99},    {"downcap", "8388608", 8388608},
      {"downcap", "8388609", -99}, {"downcap", "fast", -99}, {"pace", "0", 0},
      {"pace", "250", 250},      {"pace", "-1", -99},      {"pace", "99999999999", -99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.word);
    configuration = Configuration();
    restarts = 0;
    // The file is removed before each case so a refused case can check that it wrote no file.
    std::filesystem::remove("mivel.stt");
    ApplyOutcome outcome = apply({{c.name, {c.word}}});
    EXPECT_EQ(outcome.success, c.after != -99);
    EXPECT_EQ(restarts, 0) << "the workers read the pacing at every block";
    if (c.after == -99) {
      EXPECT_EQ(outcome.messages.front().title, "Error");
      EXPECT_FALSE(std::filesystem::exists("mivel.stt"));
      continue;
    }
    EXPECT_EQ(valueOf(c.name), "[" + std::to_string(c.after) + "]");
    Configuration saved;
    loadSettings(saved, "mivel.stt");
    // Comparing through findSetting checks the file and the running node alike, whichever of the
    // three names the case uses.
    EXPECT_EQ(findSetting(c.name)->value(saved), findSetting(c.name)->value(configuration));
  }
}

}  // namespace
}  // namespace mivel
