/*
 * Checks the web API's input handling and its list answers. JSON bodies are parsed into words,
 * sources, hashes and setting changes, and each refusal carries its reason in the message. Query
 * parameters become a ListWindow, which listJson applies to rows by sorting and cutting them.
 * Given a ListRevisions and a view name, listJson sends only the rows that changed since the
 * client's revision. The HTTP listen setting, the download state names and the on-disk access
 * token are checked here as well.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "platform/Hex.h"
#include "support/TempDir.h"
#include "ui/HttpSetting.h"
#include "web/AccessToken.h"
#include "web/ApiJson.h"
#include "web/ApiLists.h"
#include "web/ApiRequests.h"

namespace mivel {
namespace {

TEST(ApiRequestsTest, MalformedBodiesAreRefusedWithTheirReason) {
  struct Case {
    const char* body;
    const char* reason;
  };
  // Each body must throw BadRequest whose message contains the reason; a lone 0xff byte is not
  // UTF-8 and is refused as not JSON, and blank-only words count as no words.
  const Case cases[] = {
      {"", "not JSON"},
      {"{\"words\": ", "not JSON"},
      {"[\"a\"]", "must be a JSON object"},
      {"{}", "needs \"words\""},
      {"{\"words\": 3}", "must be a text"},
      {"{\"words\": \"  \"}", "no words"},
      {"{\"words\": \"a\\nb\"}", "control characters"},
      {"{\"words\": \"\xff\"}", "not JSON"},  // no UTF-8
  };
  for (const Case& c : cases) {
    try {
      parseWordsRequest(c.body);
      ADD_FAILURE() << c.body;
    } catch (const BadRequest& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
          << c.body << ": " << e.what();
    }
  }
  // Words of 256 characters and a source of 2049 characters are refused, as is a body one byte
  // longer than kMaxRequestBody.
  EXPECT_THROW(parseWordsRequest("{\"words\": \"" + std::string(256, 'a') + "\"}"), BadRequest);
  for (const char* source : {"{}", "{\"source\": \" \"}", "{\"source\": \"a\\u001bb\"}"}) {
    EXPECT_THROW(parseSourceRequest(source), BadRequest) << source;
  }
  EXPECT_THROW(parseSourceRequest("{\"source\": \"" + std::string(2049, 'a') + "\"}"), BadRequest);
  EXPECT_EQ(parseSourceRequest(R"({"source": "https://example.org/nodes.txt"})"),
            "https://example.org/nodes.txt");
  EXPECT_THROW(parseJsonObject(std::string(kMaxRequestBody + 1, ' ')), BadRequest);
}

TEST(ApiRequestsTest, GoodBodiesGiveTheirValues) {
  EXPECT_EQ(parseWordsRequest(R"({"words": "live 音楽", "extra": 1})"), "live 音楽");

  // Mixed-case digits are accepted, a leading % before the digits is dropped, and force is false
  // unless it is given as true.
  const std::string hex = "0123456789abcdef0123456789ABCDEF";
  EXPECT_EQ(parseHashRequest(R"({"hash": ")" + hex + "\"}").hash, fromHex(hex));
  EXPECT_FALSE(parseHashRequest(R"({"hash": ")" + hex + "\"}").force);
  EXPECT_EQ(parseHashRequest(R"({"hash": "%)" + hex + "\"}").hash, fromHex(hex));
  EXPECT_TRUE(parseHashRequest(R"({"hash": ")" + hex + R"(", "force": true})").force);
  EXPECT_FALSE(parseHashRequest(R"({"hash": ")" + hex + R"(", "force": false})").force);
  // The console's words for a malformed hash.
  for (const char* bad : {"0123", "g123456789abcdef0123456789abcdef", ""}) {
    try {
      parseHashRequest(std::string(R"({"hash": ")") + bad + "\"}");
      ADD_FAILURE() << bad;
    } catch (const RequestFailed& e) {
      EXPECT_EQ(e.error(), RequestError::kBadArgument);
      EXPECT_EQ(std::string(e.what()), std::string("malformed hash: ") + bad +
                                           " (give the file's MD5 as 32 hexadecimal digits)");
    }
  }
  // force must be a JSON bool; a number, a text or null is refused.
  for (const char* force : {"1", "\"yes\"", "null"}) {
    EXPECT_THROW(parseHashRequest(R"({"hash": ")" + hex + R"(", "force": )" + force + "}"),
                 BadRequest)
        << force;
  }

  // Each key becomes one change whose words hold a single text or every text of an array, empty
  // ones included; the changes come in name order, so groups precedes speed.
  auto changes = parseSettingsRequest(R"({"speed": "CATV", "groups": ["a", "b c", ""]})");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].name, "groups");
  EXPECT_EQ(changes[0].words, (std::vector<std::string>{"a", "b c", ""}));
  EXPECT_EQ(changes[1].name, "speed");
  EXPECT_EQ(changes[1].words, std::vector<std::string>{"CATV"});
  EXPECT_THROW(parseSettingsRequest("{}"), BadRequest);
  EXPECT_THROW(parseSettingsRequest(R"({"groups": ["a", 2, "c"]})"), BadRequest);
  EXPECT_THROW(parseSettingsRequest(R"({"port": null})"), BadRequest);
}

TEST(ApiJsonTest, DownloadRowsNameTheirStateForScriptsAndForPeople) {
  struct Case {
    DownloadState state;
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {DownloadState::kWaiting, "waiting", "待機"},
      {DownloadState::kDownloading, "downloading", "DL中"},
      {DownloadState::kDecoding, "decoding", "変換中"},
      {DownloadState::kComplete, "complete", "完了"},
      {DownloadState::kFailed, "failed", "検証失敗"},
  };
  // Each download state gives a fixed name for scripts in state and a display text in stateText.
  for (const Case& c : cases) {
    DownloadRow row;
    row.state = c.state;
    const nlohmann::json json = toJson(row);
    EXPECT_EQ(json["state"], c.name);
    EXPECT_EQ(json["stateText"], c.text);
  }
}

// A limit must be a plain decimal number from 0 to 1000, and an offset must be in range. since
// must be 0 or a token from this ListRevisions, made with 0xab. Tokens with that prefix still fail
// here: the number after the dot is missing, negative or overflowing, or the prefix digits are
// upper-case.
TEST(ApiListsTest, BadWindowsAreRefusedWithTheirReason) {
  struct Case {
    std::multimap<std::string, std::string> params;
    const char* reason;
  };
  const Case cases[] = {
      {{{"limit", "1001"}}, "limit must be a number from 0 to 1000"},
      {{{"limit", "-1"}}, "limit must be a number"},
      {{{"limit", ""}}, "limit must be a number"},
      {{{"limit", "+5"}}, "limit must be a number"},
      {{{"limit", "99999999999999999999999"}}, "limit must be a number"},
      {{{"offset", "1e3"}}, "offset must be a number"},
      {{{"offset", "2000000000"}}, "offset must be a number"},
      {{{"order", "up"}}, "order must be asc or desc"},
      {{{"since", "7"}}, "since must be 0 or a revision this server gave"},
      {{{"since", "00000000000000ab."}}, "since must be 0 or a revision"},
      {{{"since", "00000000000000AB.1"}}, "since must be 0 or a revision"},
      {{{"since", "00000000000000ab.-1"}}, "since must be 0 or a revision"},
      {{{"since", "00000000000000ab.99999999999999999999999"}}, "since must be 0 or a revision"},
  };
  ListRevisions revisions(0xab);
  std::vector<CacheRow> none;
  // With no rows to read, these failures come from parsing the window or checking since.
  for (const Case& c : cases) {
    try {
      listJson(none, parseListWindow(c.params), &revisions);
      ADD_FAILURE() << c.reason;
    } catch (const BadRequest& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
  // With no parameters the window holds kDefaultListRows rows from offset 0 and names no sort
  // column.
  const ListWindow window = parseListWindow({});
  EXPECT_EQ(window.limit, kDefaultListRows);
  EXPECT_EQ(window.offset, 0u);
  EXPECT_TRUE(window.sort.empty());
  // The list's own checks, made before any row is read.
  const char* sizeText =
      "sort must name a column of cache (name, size, percent, referredBlocks, hash), not "
      "\"sizeText\"";
  // Given the row type, parseListWindow checks the sort column against that type's columns at
  // once; the untyped form leaves the check to listJson, which gives the same message even with
  // one row.
  try {
    parseListWindow<CacheRow>({{"sort", "sizeText"}});
    ADD_FAILURE();
  } catch (const BadRequest& e) {
    EXPECT_EQ(std::string(e.what()), sizeText);
  }
  try {
    parseListWindow<KeyRow>({{"since", "7"}}, &revisions);
    ADD_FAILURE();
  } catch (const BadRequest& e) {
    EXPECT_NE(std::string(e.what()).find("since must be 0 or a revision"), std::string::npos);
  }
  EXPECT_EQ(parseListWindow<NodeRow>({{"sort", "age"}}).sort, "age");
  std::vector<CacheRow> rows(1);
  try {
    listJson(rows, parseListWindow({{"sort", "sizeText"}}));
    ADD_FAILURE();
  } catch (const BadRequest& e) {
    EXPECT_EQ(std::string(e.what()), sizeText);
  }
}

TEST(ApiListsTest, WindowsCutTheSortedRowsAndTellTheTotal) {
  // Sizes whose texts sort otherwise than their numbers; equal sizes keep the list's order.
  auto rows = [] {
    std::vector<CacheRow> out;
    // Sizes are compared as numbers: 50, 900, 10000, 10000 gives cabd, and descending gives bdac,
    // because equal b and d keep list order either way. desc with no sort column reverses the
    // list. Offset 3 with limit 2 leaves only d, and total counts all four rows.
    for (auto [name, size] : {std::pair("a", 900u), {"b", 10000u}, {"c", 50u}, {"d", 10000u}}) {
      CacheRow& row = out.emplace_back();
      row.name = name;
      row.size = size;
    }
    return out;
  };
  // Joins the names of the answer's cache rows in order, so each case's expected text spells the
  // row order.
  auto names = [](const nlohmann::json& answer) {
    std::string out;
    for (const auto& row : answer["cache"]) out += row["name"].get<std::string>();
    return out;
  };
  struct Case {
    std::multimap<std::string, std::string> params;
    const char* names;
  };
  const Case cases[] = {
      {{}, "abcd"},
      {{{"sort", "size"}}, "cabd"},
      {{{"sort", "size"}, {"order", "desc"}}, "bdac"},
      {{{"order", "desc"}}, "dcba"},
      {{{"sort", "size"}, {"offset", "1"}, {"limit", "2"}}, "ab"},
      {{{"sort", "size"}, {"offset", "3"}, {"limit", "2"}}, "d"},
      {{{"offset", "4"}}, ""},
      {{{"offset", "1000"}}, ""},
      {{{"limit", "0"}}, ""},
      {{{"sort", "name"}, {"order", "desc"}, {"limit", "1000"}}, "dcba"},
  };
  for (const Case& c : cases) {
    auto list = rows();
    const nlohmann::json answer = listJson(list, parseListWindow(c.params));
    EXPECT_EQ(names(answer), c.names) << answer.dump();
    EXPECT_EQ(answer["total"], 4);
  }
  // More rows than one window: the default window holds the first 200.
  std::vector<KeyRow> keys(kDefaultListRows + 5);
  for (size_t i = 0; i < keys.size(); ++i) keys[i].size = static_cast<uint32_t>(i);
  nlohmann::json answer = listJson(keys, parseListWindow({{"sort", "size"}, {"order", "desc"}}));
  EXPECT_EQ(answer["keys"].size(), kDefaultListRows);
  EXPECT_EQ(answer["keys"][0]["size"], kDefaultListRows + 4);
  EXPECT_EQ(answer["total"], kDefaultListRows + 5);
  EXPECT_EQ(answer["count"], kDefaultListRows + 5);
}

TEST(ApiListsTest, AFollowerGetsWholeOnlyTheRowsChangedSinceItsRevision) {
  auto cacheRow = [](const char* hash, uint32_t percent) {
    CacheRow row;
    row.hashText = hash;
    row.name = std::string("file ") + hash;
    row.percent = percent;
    return row;
  };
  // The window as "key" for a whole row, "=key" for one unchanged, which comes as the id a
  // whole row gave before (since the last full answer, which numbers the rows anew).
  std::map<uint64_t, std::string> keys;
  // An unsigned number in place of a row stands for an unchanged row and is looked up among the
  // ids that whole rows gave; a full answer forgets the old ids, and each id must keep naming the
  // same key.
  auto shown = [&keys](const nlohmann::json& answer) {
    if (answer["full"]) keys.clear();
    std::string out;
    for (const auto& row : answer["cache"]) {
      if (row.is_number_unsigned()) {
        const auto known = keys.find(row.get<uint64_t>());
        out += "=" + (known == keys.end() ? std::string("?") : known->second) + " ";
        continue;
      }
      const std::string key = row["key"];
      out += key + " ";
      EXPECT_EQ(row["name"], "file " + key);
      const auto [was, added] = keys.emplace(row["id"].get<uint64_t>(), key);
      EXPECT_EQ(was->second, key) << "one id, one key";
    }
    return out;
  };
  ListRevisions revisions(1);
  // Adds since to the given parameters and lists for the view named words, so each call below
  // continues that one follower's view.
  auto follow = [&](std::vector<CacheRow> rows, const std::string& since,
                    std::multimap<std::string, std::string> params = {}) {
    params.emplace("since", since);
    return listJson(rows, parseListWindow(params), &revisions, "words");
  };
  const std::vector<CacheRow> before{cacheRow("a", 10), cacheRow("b", 20), cacheRow("c", 30)};
  const std::vector<CacheRow> after{cacheRow("a", 10), cacheRow("b", 25), cacheRow("d", 0)};

  // since 0 gives a full answer, with every row whole and a revision token to follow from.
  const nlohmann::json first = follow(before, "0");
  EXPECT_TRUE(first["full"]);
  EXPECT_EQ(shown(first), "a b c ");
  const std::string r1 = first["revision"];
  const nlohmann::json same = follow(before, r1);
  EXPECT_FALSE(same["full"]);
  EXPECT_EQ(same["revision"], r1) << "nothing changed, no new revision";
  EXPECT_EQ(shown(same), "=a =b =c ");

  // b changed, c gone, d added.
  const nlohmann::json changed = follow(after, r1);
  // Against r1, a is unchanged and comes as its id, b changed and d is new so both come whole, and
  // c is simply absent; total counts the three current rows.
  EXPECT_EQ(shown(changed), "=a b d ");
  EXPECT_EQ(changed["total"], 3);
  const std::string r2 = changed["revision"];
  EXPECT_NE(r2, r1);
  EXPECT_EQ(shown(follow(after, r2)), "=a =b =d ");
  // A client that missed a turn gets what changed since its own revision, sorted and cut.
  EXPECT_EQ(shown(follow(after, r1, {{"sort", "percent"}, {"order", "desc"}, {"limit", "2"}})),
            "b =a ");

  struct Full {
    const char* why;
    std::string since;
  };
  // A token from a ListRevisions made with another number, or a revision never issued, gives a
  // full answer rather than a refusal.
  const Full fulls[] = {
      {"another run of the server", ListRevisions(2).token(1)},
      {"a revision the server never gave", revisions.token(99)},
  };
  for (const Full& f : fulls) {
    const nlohmann::json answer = follow(after, f.since);
    EXPECT_TRUE(answer["full"]) << f.why;
    EXPECT_EQ(shown(answer), "a b d ") << f.why;
  }
  // Too far behind: the view was dropped for others and begins again.
  for (size_t i = 0; i < ListRevisions::kMaxViews; ++i) {
    std::vector<CacheRow> other{cacheRow("x", 1)};
    listJson(other, parseListWindow({{"since", "0"}}), &revisions, "other " + std::to_string(i));
  }
  const nlohmann::json behind = follow(after, r2);
  EXPECT_TRUE(behind["full"]);
  EXPECT_EQ(shown(behind), "a b d ");
  EXPECT_EQ(shown(follow(after, behind["revision"])), "=a =b =d ");
}

TEST(HttpSettingTest, TextsGiveTheAddressAndOnlyLoopbackGoesWithoutRemote) {
  struct Case {
    const char* text;
    const char* spelling;  // null: malformed
    bool refused;
  };
  const Case cases[] = {
      {"off", "off", false},
      {"", "off", false},
      {"8080", "127.0.0.1:8080", false},
      {"0", "127.0.0.1:0", false},
      {"127.0.0.2:80", "127.0.0.2:80", false},
      {"0.0.0.0:8080", "0.0.0.0:8080", true},
      {"192.0.2.7:8080 remote", "192.0.2.7:8080 remote", false},
      {"8080 remote", "127.0.0.1:8080 remote", false},
      {"65536", nullptr, true},
      {"host:80", nullptr, true},
      {"8080 public", nullptr, true},
      {"1.2.3.4:", nullptr, true},
  };
  for (const Case& c : cases) {
    auto setting = parseHttpSetting(c.text);
    if (c.spelling == nullptr) {
      EXPECT_FALSE(setting) << c.text;
    } else {
      ASSERT_TRUE(setting) << c.text;
      EXPECT_EQ(setting->text(), c.spelling);
    }
    EXPECT_EQ(httpSettingProblem(c.text).has_value(), c.refused) << c.text;
  }
}

TEST(AccessTokenTest, MadeOnceKeptPrivateAndRemadeWhenDamaged) {
  test::TempDir dir;
  const std::string file = (dir / "http.token").string();
  // The token is 64 characters and is kept in a file with mode 0600; later calls read it back.
  const std::string token = loadOrMakeAccessToken(file);
  EXPECT_EQ(token.size(), 64u);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(loadOrMakeAccessToken(file), token);

  ::chmod(file.c_str(), 0644);
  EXPECT_EQ(loadOrMakeAccessToken(file), token);
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Contents holding no token are moved to .bad, and a new token is written.
  std::ofstream(file) << "short";
  const std::string remade = loadOrMakeAccessToken(file);
  EXPECT_EQ(remade.size(), 64u);
  EXPECT_NE(remade, token);
  std::ifstream aside(file + ".bad");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), "short")
      << "what held no token is kept, not written over";

  // Neither read nor waited for: a pipe, or a link to an endless device, goes aside unread.
  std::filesystem::remove(file);
  // A FIFO or a symlink at the token path is moved aside unread under the next free name, .bad.1
  // and then .bad.2 since .bad is taken, and a regular file takes its place.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(loadOrMakeAccessToken(file).size(), 64u);
  EXPECT_TRUE(std::filesystem::is_fifo(file + ".bad.1"));
  std::filesystem::remove(file);
  std::filesystem::create_symlink("/dev/zero", file);
  EXPECT_EQ(loadOrMakeAccessToken(file).size(), 64u);
  EXPECT_TRUE(std::filesystem::is_symlink(file + ".bad.2"));
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));

  // sameToken is false for a different token or for one of another length.
  EXPECT_TRUE(sameToken(token, token));
  EXPECT_FALSE(sameToken(token, remade));
  EXPECT_FALSE(sameToken(token, token.substr(1)));
}

}  // namespace
}  // namespace mivel
