/*
 * Runs whole nodes and drives them over their web API, as a user's browser would. `WebNode` starts
 * a node with a web port and gives a client, the token, and post/get helpers that parse JSON.
 * `NodeProcess` runs the node binary directly for starts meant to fail. After each refused call,
 * the tests read the node's state back to show that nothing changed. Two- and three-node tests
 * link nodes through their ports and wait with `eventually` for searches, downloads, cache writes
 * and node lists to settle.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>

#include "cache/BlockStore.h"
#include "platform/Hex.h"
#include "platform/Md5.h"
#include "protocol/NyConnection.h"
#include "protocol/NyNodeAddress.h"
#include "support/CacheFixture.h"
#include "support/Eventually.h"
#include "support/FreePort.h"
#include "support/NodeListFile.h"
#include "support/NodeProcess.h"
#include "support/TempDir.h"
#include "web/WebNode.h"

namespace mivel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test::NodeProcess;
using test::WebNode;

// Calls without the right token and calls with malformed bodies are refused with their status.
// Reading the lists and settings back afterwards shows that none of them took effect.
TEST(WebApiTest, CallsWithoutTheTokenOrWithBadBodiesAreRefusedAndChangeNothing) {
  test::TempDir dir;
  WebNode node(dir.path(), "a", test::freePort());

  // No token, a wrong one, a token given another way: 401, and the word is not searched.
  const std::string body = R"({"words": "secret"})";
  // Three ways to get authentication wrong: no header, a bearer token of 64 zeros, and the real
  // token sent without the `Bearer` scheme.
  const httplib::Headers wrong[] = {
      {},
      {{"Authorization", "Bearer " + std::string(64, '0')}},
      {{"Authorization", node.token()}},
  };
  // Each header set must be refused with 401 on a POST and on a GET alike, and the POST's refusal
  // carries a non-empty JSON error.
  for (const auto& headers : wrong) {
    auto res = node.client().Post("/api/searchwords", headers, body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_FALSE(json::parse(res->body)["error"].get<std::string>().empty());
    res = node.client().Get("/api/status", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
  }
  // The list of search words is still empty, so the refused POSTs added nothing.
  EXPECT_EQ(node.getJson("/api/searchwords")["words"], json::array());

  struct Case {
    const char* path;
    std::string body;
    int status;
  };
  // Malformed JSON or wrong types give 400, and a well-formed 32-hex hash the node does not know
  // gives 404. A download folder given as an absolute path or as one reaching upward gives 403,
  // and a body of 100000 characters gives 413.
  const Case cases[] = {
      {"/api/searchwords", "{\"words\": ", 400},
      {"/api/searchwords", "[1, 2]", 400},
      {"/api/downloads", R"({"hash": "xyz"})", 400},
      {"/api/downloads", R"({"hash": "0123456789abcdef0123456789abcdef"})", 404},
      {"/api/downloads", R"({"link": "mivel:?h=0123&s=1"})", 400},
      {"/api/downloads", R"({"link": "mivel:?h=0123456789abcdef0123456789abcdef&s=x"})", 400},
      {"/api/downloads", R"({"link": 5})", 400},
      {"/api/downloads/remove", R"({"hash": "0123456789abcdef0123456789abcdef"})", 404},
      {"/api/downloads/decode", R"({"hash": "0123456789abcdef0123456789abcdef"})", 404},
      {"/api/settings", R"({"port": "0"})", 400},
      {"/api/settings", R"({"down": "/tmp"})", 403},
      {"/api/settings", R"({"down": "../.."})", 403},
      {"/api/searchwords", R"({"words": ")" + std::string(100000, 'a') + "\"}", 413},
  };
  for (const Case& c : cases) {
    auto res = node.post(c.path, c.body);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path << " " << c.body.substr(0, 60) << ": " << res->body;
    // Every refusal, whatever its status, has a JSON body with an `error` member.
    EXPECT_TRUE(json::parse(res->body).contains("error")) << res->body;
  }
  EXPECT_EQ(node.getJson("/api/searchwords")["words"], json::array());
  EXPECT_EQ(node.getJson("/api/downloads")["total"], 0);
  EXPECT_EQ(node.get("/api/link?hash=0123456789abcdef0123456789abcdef")->status, 404);
  EXPECT_EQ(node.get("/api/link?hash=0123")->status, 400);
  // The refused settings left the port unchanged and the download folder at `down`.
  EXPECT_NE(node.setting("port"), json::array({"0"}));
  EXPECT_EQ(node.setting("down"), json::array({"down"}));

  // The page is served without the token, and holds no secret.
  auto page = node.client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The page is served without authentication, so the token must not appear in it.
  EXPECT_EQ(page->body.find(node.token()), std::string::npos);
  EXPECT_NE(page->get_header_value("Content-Security-Policy"), "");
  // A path that climbs out of the served folder does not reach the settings file.
  EXPECT_EQ(node.client().Get("/../mivel.stt")->status, 404);
  node.stop();
}

// A web port already held by another listener makes the node exit with status 1 and print the
// address and the system's reason.
TEST(WebApiTest, AnAddressTheServerCannotUseEndsTheStartAndSaysWhy) {
  test::TempDir dir;
  const uint16_t taken = test::freePort();
  NyConnection squatter;
  squatter.listen(taken, 4);
  NodeProcess busy(MIVEL_NODE_BINARY, dir.path() / "a",
                   {"--address", "127.0.0.1", "--port", std::to_string(test::freePort()), "--http",
                    std::to_string(taken)});
  EXPECT_EQ(busy.waitExit(60s), 1);
  EXPECT_NE(busy.output().find("Error: the web server cannot listen on 127.0.0.1:" +
                               std::to_string(taken) + ": Address already in use"),
            std::string::npos)
      << busy.output();

  // A settings file edited by hand gets no further than the option would.
  fs::create_directories(dir.path() / "b");
  // A settings file that sets the web server to listen on all interfaces must stop the start just
  // as the command-line option does. Only the part of the message naming the address is checked.
  std::ofstream(dir.path() / "b" / "mivel.stt")
      << "mivel:\n\tbasic config:\n\t\thttp = 0.0.0.0:8080\n";
  NodeProcess open(MIVEL_NODE_BINARY, dir.path() / "b",
                   {"--address", "127.0.0.1", "--port", std::to_string(test::freePort())});
  EXPECT_EQ(open.waitExit(60s), 1);
  EXPECT_NE(open.output().find("0.0.0.0:8080 remote"), std::string::npos) << open.output();
}

// Each list endpoint answers, window parameters are checked, and settings are applied only when
// every value is valid.
TEST(WebApiTest, EveryListAnswersAndSettingsChangeWithTheWindowsChecks) {
  test::TempDir dir;
  WebNode node(dir.path(), "a", test::freePort());

  json status = node.getJson("/api/status");
  EXPECT_TRUE(status.contains("nodes") && status.contains("keys"));
  // The window's texts: nothing moves yet, and a loopback address reaches no other host.
  EXPECT_EQ(status["rateText"], "0.00 KB/S");
  EXPECT_EQ(status["selfText"], "ER: ローカルアドレス");
  EXPECT_TRUE(status["cacheSpace"]["totalText"].get<std::string>().ends_with(" B"));
  EXPECT_TRUE(node.getJson("/api/nodes")["nodes"].is_array());
  EXPECT_TRUE(node.getJson("/api/downloads")["downloads"].is_array());
  EXPECT_EQ(node.getJson("/api/cache?words=x")["total"], 0);
  EXPECT_TRUE(node.getJson("/api/tasks")["tasks"].is_array());
  EXPECT_EQ(node.getJson("/api/upnp")["text"], "off");
  EXPECT_EQ(node.getJson("/api/keys?words=nothing")["count"], 0);
  // Hash mode with words that are not a hash is refused.
  EXPECT_EQ(node.get("/api/keys?words=abc&mode=hash")->status, 400);
  // Windows and revisions over HTTP: a bad value is refused, a follower's revision is taken.
  for (const char* bad : {"/api/cache?limit=5000", "/api/nodes?sort=colour", "/api/tasks?since=abc",
                          "/api/downloads?offset=-1", "/api/keys?words=x&order=up"}) {
    auto res = node.get(bad);
    ASSERT_TRUE(res) << bad;
    EXPECT_EQ(res->status, 400) << bad;
    EXPECT_TRUE(json::parse(res->body).contains("error")) << bad;
  }
  // `since=0` gives a full answer carrying a revision. Asking again with that revision gives a
  // partial answer, as a follower would receive.
  const json followed = node.getJson("/api/downloads?since=0");
  EXPECT_EQ(followed["full"], true);
  EXPECT_EQ(node.getJson("/api/downloads?since=" + followed["revision"].get<std::string>())["full"],
            false);

  // Words with non-ASCII characters go in and come out unchanged, and removing them leaves the
  // list empty.
  json added = node.postJson("/api/searchwords", {{"words", "live 音楽"}});
  EXPECT_EQ(added["words"], json::array({"live 音楽"}));
  EXPECT_TRUE(added["keys"].is_array());
  EXPECT_EQ(node.postJson("/api/searchwords/remove", {{"words", "live 音楽"}})["words"],
            json::array());

  // A refused value changes nothing; a good one is in force and in the settings file.
  auto refused = node.post("/api/settings", R"({"speed": "fast", "port": "4000"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(json::parse(refused->body)["messages"].back()["text"], "設定失敗!!");
  json applied = node.postJson("/api/settings", {{"speed", "CATV"}, {"down", "down"}});
  EXPECT_EQ(applied["success"], true);
  EXPECT_EQ(applied["messages"].back()["text"], "設定成功");
  // The speed name given is stored as its number, both in force and in the settings file.
  EXPECT_EQ(node.setting("speed"), json::array({"50"}));
  EXPECT_NE(node.setting("port"), json::array({"4000"}));
  EXPECT_NE(NodeProcess::readText(node.folder() / "mivel.stt").find("speed = 50"),
            std::string::npos);

  // The event stream opens with the latest lines.
  std::string events;
  // The receiver returns false once a blank line ends the first event, which stops reading a
  // stream that would otherwise stay open.
  node.client().Get("/api/events", node.auth(), [&](const char* data, size_t length) {
    events.append(data, length);
    return events.find("\n\n") == std::string::npos;
  });
  EXPECT_NE(events.find("data: {"), std::string::npos) << events;
  EXPECT_NE(events.find("web server"), std::string::npos) << events;
  node.stop();
}

// Node a shares a file, and node b finds it by a word of its name, downloads it, removes it and
// purges it. Node a then writes its own cached copy out.
TEST(WebApiTest, AFileSharedByOneNodeIsFoundAndDownloadedThroughTheApiOfAnother) {
  test::TempDir dir;
  auto ports = test::freePorts(2);
  // 200000 pseudo-random bytes from seed 7, so every run shares the same content and hash.
  const auto content = test::randomBytes(200000, 7);
  const std::string hash = toHex(md5(content));
  const std::string name = "live concert ライブ.ogg";

  WebNode b(dir.path(), "b", ports[1]);
  WebNode a(dir.path(), "a", ports[0], {ports[1]});
  test::writeFile((a.folder() / "up" / name).string(), content);
  // Sharing is asynchronous: wait until a's cache lists the file once and complete.
  ASSERT_TRUE(test::eventually(
      [&] {
        json rows = a.getJson("/api/cache")["cache"];
        return rows.size() == 1 && rows[0]["complete"] == true;
      },
      60s, 200ms));
  // Blanks are no words: the whole cache, as without the parameter, not a failed statement.
  EXPECT_EQ(a.getJson("/api/cache?words=%20%20")["total"], 1);
  EXPECT_TRUE(a.getJson("/api/cache?words=nothing")["cache"].empty());
  // The row's link is the one the link call gives, and names the file whole.
  const json link = a.getJson("/api/link?hash=" + hash)["link"];
  EXPECT_EQ(a.getJson("/api/cache")["cache"][0]["link"], link);
  // The link carries the hash, the size in bytes and the file name, percent-encoded.
  EXPECT_EQ(link,
            "mivel:?h=" + hash + "&s=200000&n=live%20concert%20%E3%83%A9%E3%82%A4%E3%83%96.ogg");
  // A node announces its files when it starts.
  a.stop();
  a.start();

  b.postJson("/api/searchwords", {{"words", "concert"}});
  json keys;
  ASSERT_TRUE(test::eventually(
      [&] {
        keys = b.getJson("/api/keys?words=concert");
        return keys["count"] == 1;
      },
      60s, 300ms))
      << b.process().output();
  EXPECT_EQ(keys["keys"][0]["hash"], hash);
  EXPECT_EQ(keys["keys"][0]["name"], name);
  // `%25` decodes to a percent sign, so the words are a percent sign followed by the hash, looked
  // up in hash mode.
  EXPECT_EQ(b.getJson("/api/keys?mode=hash&words=%25" + hash)["count"], 1);

  b.postJson("/api/downloads", {{"hash", hash}});
  // Adding a hash that is already in the download list is refused with 409.
  EXPECT_EQ(b.post("/api/downloads", json{{"hash", hash}}.dump())->status, 409);
  ASSERT_TRUE(test::eventually(
      [&] {
        const fs::path file = b.folder() / "down" / name;
        return fs::exists(file) && test::readFile(file.string()) == content;
      },
      60s, 200ms))
      << b.process().output();
  json downloads = b.getJson("/api/downloads")["downloads"];
  ASSERT_EQ(downloads.size(), 1u);
  // The progress text shows every part received.
  EXPECT_EQ(downloads[0]["progressText"], "4/4");
  // Keys of files in the download list are no longer offered.
  EXPECT_EQ(b.getJson("/api/keys?words=concert")["count"], 0);

  b.postJson("/api/downloads/remove", {{"hash", hash}});
  EXPECT_TRUE(test::eventually([&] { return b.getJson("/api/downloads")["total"] == 0; }, 10s, 100ms));
  // The purge empties the cache only after the removal has taken effect, hence the wait before it.
  b.postJson("/api/downloads/purge", {{"hash", hash}});
  EXPECT_TRUE(test::eventually([&] { return b.getJson("/api/cache")["total"] == 0; }, 10s, 100ms));

  // The sharing node writes its cached copy out on request.
  a.postJson("/api/downloads/decode", {{"hash", hash}});
  EXPECT_TRUE(test::eventually(
      [&] {
        const fs::path file = a.folder() / "down" / name;
        return fs::exists(file) && test::readFile(file.string()) == content;
      },
      30s, 200ms))
      << a.process().output();
  b.stop();
  a.stop();
}

// When the cache holds a shared file's only copy, a purge or delete is refused until forced, and
// the blocks stay on disk.
TEST(WebApiTest, APurgeKeepsTheOnlyCopyOfASharedFileUntilForced) {
  test::TempDir dir;
  WebNode node(dir.path(), "a", test::freePort());
  const auto content = test::randomBytes(150000, 11);
  const std::string hash = toHex(md5(content));
  test::writeFile((node.folder() / "up" / "only copy.bin").string(), content);
  ASSERT_TRUE(test::eventually(
      [&] {
        json rows = node.getJson("/api/cache")["cache"];
        return rows.size() == 1 && rows[0]["complete"] == true;
      },
      60s, 200ms));
  const fs::path blocks = node.folder() / cacheFilePath("cache", md5(content));
  ASSERT_TRUE(fs::exists(blocks));

  // Both routes refuse with 409 and the same message, naming the console commands that would force
  // the purge or write the file out first.
  for (const char* path : {"/api/downloads/purge", "/api/cache/delete"}) {
    auto refused = node.post(path, json{{"hash", hash}}.dump());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409) << path;
    EXPECT_EQ(json::parse(refused->body)["error"],
              "the cache holds the node's only copy of only copy.bin (no copy is in the download "
              "folder); purge " + hash + " --yes deletes it for good (decode " + hash +
                  " writes it out first)");
  }
  // `force` must be the boolean true; the string "yes" is a bad body and is refused with 400.
  EXPECT_EQ(node.post("/api/downloads/purge", json{{"hash", hash}, {"force", "yes"}}.dump())->status,
            400);
  EXPECT_TRUE(fs::exists(blocks)) << "refused, the blocks stay";
  EXPECT_EQ(node.getJson("/api/cache")["total"], 1);

  node.postJson("/api/downloads/purge", {{"hash", hash}, {"force", true}});
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(blocks); }, 10s, 100ms));
  EXPECT_EQ(node.getJson("/api/cache")["total"], 0);
  node.stop();
}

// A node list served by a over HTTP or exported to a file is imported by c, which counts new,
// known and unreadable entries.
TEST(WebApiTest, ANodeListExportedOrServedByOneNodeIsImportedByAnother) {
  test::TempDir dir;
  const uint16_t portB = test::freePort();
  WebNode b(dir.path(), "b", portB);
  // A knows B from its Noderef.txt and links to it; C knows nobody.
  WebNode a(dir.path(), "a", test::freePort(), {portB});
  WebNode c(dir.path(), "c", test::freePort());
  // The encoded address of b, the one line a's list should hold once a links to b.
  const std::string nodeB = NyNodeAddress().encode(InternetAddress(test::kLoopback, portB));
  const std::string served = "http://127.0.0.1:" + std::to_string(a.webPort()) + "/nodes.txt";

  httplib::Client anyone("127.0.0.1", a.webPort());
  EXPECT_EQ(anyone.Get("/nodes.txt")->status, 404) << "not shared unless the user says so";
  // While a does not share its list, an import from a's URL fails with 502, and the error repeats
  // the remote status.
  auto refused = c.post("/api/nodes/import", json{{"source", served}}.dump());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 502);
  EXPECT_EQ(json::parse(refused->body)["error"], served + ": HTTP status 404 Not Found");

  // Sharing is turned on, then the test waits until a has linked to b and serves a non-empty list.
  a.postJson("/api/settings", {{"share_nodes", "on"}});
  std::string list;
  ASSERT_TRUE(test::eventually(
      [&] {
        auto res = anyone.Get("/nodes.txt");
        list = res && res->status == 200 ? res->body : "";
        return !list.empty();
      },
      60s, 200ms))
      << "A links to B";
  EXPECT_EQ(list, nodeB + "\n");

  // Exported to a file, the same list; imported by C from the file and from the web.
  std::string answer;
  // The console export writes the same list to a file in a's folder, and its reply counts one
  // node.
  ASSERT_TRUE(a.process().ask(
      "export nodes.txt",
      [](const std::string& out) { return out.find("wrote ") != std::string::npos; }, 10s,
      &answer));
  EXPECT_EQ(answer, "wrote 1 node to nodes.txt\n");
  EXPECT_EQ(NodeProcess::readText(a.folder() / "nodes.txt"), list);
  fs::copy_file(a.folder() / "nodes.txt", c.folder() / "from-a.txt");
  // The first import adds b as new; importing the same list again, from the web, finds b already
  // known.
  EXPECT_EQ(c.postJson("/api/nodes/import", {{"source", "from-a.txt"}}),
            (json{{"new", 1}, {"known", 0}, {"unreadable", 0}}));
  EXPECT_EQ(c.postJson("/api/nodes/import", {{"source", served}}),
            (json{{"new", 0}, {"known", 1}, {"unreadable", 0}}));
  ASSERT_TRUE(c.process().ask(
      "import " + (a.folder() / "nodes.txt").string(),
      [](const std::string& out) { return out.find("imported ") != std::string::npos; }, 10s,
      &answer));
  EXPECT_EQ(answer,
            "imported " + (a.folder() / "nodes.txt").string() + ": 0 new, 1 known, 0 unreadable\n");
  // From the web, files outside the node's folder stay unread.
  auto outside = c.post("/api/nodes/import",
                        json{{"source", "file://" + (a.folder() / "nodes.txt").string()}}.dump());
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->status, 403);
  c.stop();
  a.stop();
  b.stop();
}

}  // namespace
}  // namespace mivel
