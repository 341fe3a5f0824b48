// The console, the web API and the window asked the same thing of one engine: each must come to
// the same outcome (what is listed, whether it is refused and why, what the engine is asked),
// each shown its own way.
#include <gtest/gtest.h>

#include <QAction>
#include <QTest>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>

#include "cache/CacheHeaderTable.h"
#include "cache/DownloadItem.h"
#include "cache/DownloadList.h"
#include "console/Commands.h"
#include "gui/CacheTabPage.h"
#include "gui/CommandTextBox.h"
#include "gui/ListViewKeyItem.h"
#include "gui/SearchTabPage.h"
#include "gui/SortListView.h"
#include "gui/WindowFixture.h"
#include "platform/Hex.h"
#include "platform/Md5.h"
#include "search/KeyTable.h"
#include "ui/Requests.h"
#include "web/WebServer.h"

namespace mivel {
namespace {

using nlohmann::json;
using Mails = std::vector<std::pair<uint32_t, std::string>>;

// What one front end made of a request.
struct Outcome {
  bool refused = false;
  std::string message;         // why it was refused
  std::vector<std::string> rows;  // the names listed
  Mails mails;                 // what the control task was asked, with the file's name
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  out << (o.refused ? "refused: " + o.message : "done") << " rows:";
  for (const auto& row : o.rows) out << " " << row;
  out << " mails:";
  for (const auto& [kind, name] : o.mails) out << " " << kind << "/" << name;
  return out;
}

class FrontEndsAgreeTest : public ::testing::Test, public test::WindowFixture {
 protected:
  FrontEndsAgreeTest() : requests(ui), web(announce) {
    registerNodeCommands(console, requests);
    environment.configuration().setHttp("0");
    web.start(ui);
    std::smatch match;
    const std::string said = announce.str();
    if (std::regex_search(said, match, std::regex("#token=([0-9a-f]+)"))) token = match[1];
  }
  ~FrontEndsAgreeTest() override { web.stop(); }

  // A console line: a failed line says why; the rows of a listing are the second column of the
  // lines between its header and its count.
  Outcome onConsole(const std::string& line) {
    std::ostringstream out;
    Outcome outcome;
    outcome.refused = console.execute(line, out) == Console::Result::kFailed;
    std::vector<std::string> lines;
    std::istringstream said(out.str());
    for (std::string text; std::getline(said, text);) lines.push_back(text);
    if (outcome.refused && !lines.empty()) outcome.message = lines.back();
    for (size_t i = 1; !outcome.refused && i + 1 < lines.size(); ++i) {
      const size_t start = lines[i].find('\t') + 1;
      outcome.rows.push_back(lines[i].substr(start, lines[i].find('\t', start) - start));
    }
    outcome.mails = controlMails();
    return outcome;
  }

  // A call of the API, answered on the test's thread as the user-interface task's; the status
  // of a refusal must be the one its kind of failure maps to.
  Outcome onWeb(const std::string& path, const json& body, int refusedStatus) {
    const std::string text = body.dump();
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                "Authorization: Bearer " + token + "\r\n" +
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(text.size()) + "\r\n\r\n" + text;
    auto answered = std::async(std::launch::async, [&] { return web.serveRequest(request); });
    while (answered.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      ui.calls().runPending();
    }
    const std::string answer = answered.get();
    const int status = std::stoi(answer.substr(9, 3));
    const json reply = json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
    Outcome outcome;
    outcome.refused = status != 200;
    if (outcome.refused) {
      EXPECT_EQ(status, refusedStatus) << path << " " << text;
      outcome.message = reply.value("error", "");
    }
    for (const json& key : reply.value("keys", json::array())) outcome.rows.push_back(key["name"]);
    outcome.mails = controlMails();
    return outcome;
  }

  // A window action: a refusal is the text of its box; a question asked is recorded as well.
  Outcome onWindow(const std::function<void()>& act) {
    presenter.shown.clear();
    form->searchPage().list().rows().clear();
    act();
    EXPECT_TRUE(test::settled(form->searchPage().list()));
    Outcome outcome;
    if (!presenter.shown.empty()) {
      outcome.refused = true;
      outcome.message = presenter.shown.back().substr(std::string("Error: ").size());
    }
    SortListView& list = form->searchPage().list();
    for (int i = 0; !outcome.refused && i < list.rowCount(); ++i) {
      outcome.rows.push_back(list.text(i, 0).toStdString());
    }
    outcome.mails = controlMails();
    return outcome;
  }
  void typeSearch(const std::string& words) {
    CommandTextBox& box = form->searchPage().searchBox();
    box.setText(QString::fromStdString(words));
    QTest::keyClick(&box, Qt::Key_Return);
  }
  // The cache page lists what the index holds now, then the action runs on the file's row.
  void onCacheRow(const FileHash& hash, QAction& action) {
    CacheTabPage& page = form->cachePage();
    page.search("");
    ASSERT_TRUE(test::settled(page.list()));
    page.list().selectWhere([&](const ListViewKeyItem& row) {
      return row.text(CacheTabPage::kKey).toStdString() == toHex(hash);
    });
    action.trigger();
  }

  Requests requests;
  Console console;
  std::ostringstream announce;
  WebServer web;
  std::string token;
};

TEST_F(FrontEndsAgreeTest, everyFrontEndComesToTheSameOutcome) {
  ASSERT_FALSE(token.empty()) << announce.str();
  const FileHash shared = cacheEntry("shared.txt", "only here");
  const FileHash fetched = cacheEntry("fetched.txt", "also in down");
  std::ofstream("down/fetched.txt") << "also in down";
  const FileHash listed = cacheEntry("listed.zip", "half of it", false);
  environment.downloadList().addItem(std::make_shared<DownloadItem>(listed, 10, "listed.zip"));
  const std::string found = toHex(othersKey("found.ogg", 7000));
  const FileHash gone = md5("gone from the index");
  auto hex = [](const FileHash& hash) { return toHex(hash); };
  const std::string onlyCopy = "the cache holds the node's only copy of shared.txt (no copy is in "
                               "the download folder); purge " + hex(shared) +
                               " --yes deletes it for good (decode " + hex(shared) +
                               " writes it out first)";
  auto malformed = [](const std::string& words) {
    return "malformed hash: " + words + " (a hash search is % and 32 hexadecimal digits)";
  };
  CacheTabPage& cachePage = form->cachePage();

  struct Case {
    std::string what;
    std::string line;                                   // the console
    std::string path;                                   // the API
    json body;
    int status;                                         // the API's refusal
    std::function<void()> window;                       // none: the window cannot ask it
    Outcome outcome;
    std::optional<bool> answer = std::nullopt;          // the window's question, answered
  };
  const Case cases[] = {
      {"an unknown hash", "decode " + hex(gone), "/api/downloads/decode", {{"hash", hex(gone)}},
       404,
       [&] {
         // A row of an entry that another front end purged meanwhile.
         const FileHash hash = cacheEntry("gone.bin", "gone from the index");
         cachePage.search("");
         ASSERT_TRUE(test::settled(cachePage.list()));
         environment.cacheHeaderTable().remove(hash, 19);
         cachePage.list().selectWhere(
             [](const ListViewKeyItem& row) { return row.text(0) == "gone.bin"; });
         cachePage.decodeAction().trigger();
       },
       {true, "nothing cached for " + hex(gone), {}, {}}},
      {"a malformed hash", "download 0123", "/api/downloads", {{"hash", "0123"}}, 400, nullptr,
       {true, "malformed hash: 0123 (give the file's MD5 as 32 hexadecimal digits)", {}, {}}},
      {"a malformed hash search", "search %zz", "/api/searchwords", {{"words", "%zz"}}, 400,
       [&] { typeSearch("%zz"); }, {true, malformed("%zz"), {}, {}}},
      {"%HASH of 31 digits", "search %" + found.substr(1), "/api/searchwords",
       {{"words", "%" + found.substr(1)}}, 400, [&] { typeSearch("%" + found.substr(1)); },
       {true, malformed("%" + found.substr(1)), {}, {}}},
      {"%HASH of 33 digits", "search %" + found + "0", "/api/searchwords",
       {{"words", "%" + found + "0"}}, 400, [&] { typeSearch("%" + found + "0"); },
       {true, malformed("%" + found + "0"), {}, {}}},
      {"%HASH of 32 digits", "search %" + found, "/api/searchwords", {{"words", "%" + found}},
       200, [&] { typeSearch("%" + found); }, {false, "", {"found.ogg"}, {}}},
      {"a download already listed", "download " + hex(listed), "/api/downloads",
       {{"hash", hex(listed)}}, 409, [&] { onCacheRow(listed, cachePage.downloadAction()); },
       {true, "already in the download list: " + hex(listed), {}, {}}},
      {"a purge of the only copy", "purge " + hex(shared), "/api/downloads/purge",
       {{"hash", hex(shared)}}, 409, [&] { onCacheRow(shared, cachePage.deleteAction()); },
       {true, onlyCopy, {}, {}}, false},
      {"a purge of the only copy, forced", "purge " + hex(shared) + " --yes",
       "/api/downloads/purge", {{"hash", hex(shared)}, {"force", true}}, 0,
       [&] { onCacheRow(shared, cachePage.deleteAction()); },
       {false, "", {}, {{kRemoveDownloadWithDataMail, "shared.txt"}}}, true},
      {"a purge of a file also in the download folder", "purge " + hex(fetched),
       "/api/downloads/purge", {{"hash", hex(fetched)}}, 0,
       [&] { onCacheRow(fetched, cachePage.deleteAction()); },
       {false, "", {}, {{kRemoveDownloadWithDataMail, "fetched.txt"}}}},
  };
  const std::string question = "WARNING: このファイルの唯一のコピーです。削除しますか?";
  for (const Case& c : cases) {
    EXPECT_EQ(onConsole(c.line), c.outcome) << c.what << ": the console";
    EXPECT_EQ(onWeb(c.path, c.body, c.status), c.outcome) << c.what << ": the web API";
    if (c.path == "/api/downloads/purge") {
      EXPECT_EQ(onWeb("/api/cache/delete", c.body, c.status), c.outcome) << c.what << ": the API";
    }
    if (!c.window) continue;
    presenter.asked.clear();
    presenter.answer = c.answer.value_or(true);
    Outcome expected = c.outcome;
    if (c.answer) {
      // The window asks rather than refuses: a "no" leaves the file and says nothing more.
      expected.refused = false;
      expected.message.clear();
    }
    EXPECT_EQ(onWindow(c.window), expected) << c.what << ": the window";
    EXPECT_EQ(presenter.asked, c.answer ? std::vector<std::string>{question}
                                        : std::vector<std::string>{})
        << c.what;
  }
}

}  // namespace
}  // namespace mivel
