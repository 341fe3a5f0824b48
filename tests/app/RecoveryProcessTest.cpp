#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/Eventually.h"
#include "support/MeshNode.h"
#include "support/TempDir.h"

namespace mivel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::hashOf;
using test::Node;
using test::NodeProcess;
using test::rowOf;
using test::ScriptedNode;

bool inListFile(const fs::path& folder, const std::string& hash) {
  return NodeProcess::readText(folder / "download.stt").find(hash) != std::string::npos;
}

// The state `downloads` shows for the download (its last column), or empty.
std::string stateIn(const std::string& downloads, const std::string& hash) {
  std::vector<std::string> row = rowOf(downloads, hash);
  return row.empty() ? "" : row.back();
}

TEST(RecoveryProcessTest, aDownloadAddedJustBeforeAKillIsThereAfterTheRestart) {
  test::TempDir dir;
  const auto content = test::randomBytes(200000, 21);
  const std::string hash = hashOf(content);
  // Its only holder never sends a block: the download stays unfinished.
  ScriptedNode holder;
  holder.offer(content, "wanted.bin", holder.port());
  Node b(dir.path(), "b", test::freePort(), {holder.port()});
  ASSERT_TRUE(b.findKey(hash)) << b.process().output();
  b.process().send("download " + hash);
  // The event line follows the save; the listing may show the item a moment before it.
  ASSERT_TRUE(b.printed("download added: wanted.bin", 20s)) << b.process().output();
  b.kill();
  EXPECT_TRUE(inListFile(b.folder(), hash));

  b.start();
  const std::vector<std::string> row = rowOf(b.ask("downloads", "download", "downloads"), hash);
  ASSERT_GT(row.size(), 1u);
  EXPECT_EQ(row[1], "wanted.bin");
  b.process().send("remove " + hash);
  // As for the addition, the event line follows the save.
  EXPECT_TRUE(b.printed("download removed: wanted.bin (" + hash + ")", 20s))
      << b.process().output();
  EXPECT_EQ(rowOf(b.ask("downloads", "download", "downloads"), hash).size(), 0u);
  b.kill();
  EXPECT_FALSE(inListFile(b.folder(), hash)) << "a removal is saved as soon";
}

TEST(RecoveryProcessTest, aDecodeCutShortIsDoneAgainAtTheNextStart) {
  test::TempDir dir;
  const auto content = test::randomBytes(150000, 22);
  const std::string hash = hashOf(content);
  const std::string name = "song.ogg";
  Node b(dir.path(), "b", test::freePort());
  b.share(name, content);
  ASSERT_TRUE(b.encoded(1));
  b.stop();

  // The node went down with the download complete and its file not yet written: it is listed,
  // and only the working file is in the download folder.
  {
    std::ofstream list(b.folder() / "download.stt", std::ios::binary);
    list << "Download Items:\r\n\tItem:\r\n\t\thash = " << hash
         << "\r\n\t\tsize = " << content.size() << "\r\n\t\tname = " << name << "\r\n";
  }
  const fs::path down = b.folder() / "down";
  test::writeFile((down / (name + ".swp")).string(), test::randomBytes(1000, 23));
  // And this time the file cannot be put in place (under its name, nor its hashed one).
  const fs::path blockers[] = {down / name, down / ("song_" + hash + ".ogg")};
  for (const fs::path& blocker : blockers) fs::create_directories(blocker / "x");
  const auto saved = fs::last_write_time(b.folder() / "download.stt");

  b.start();
  EXPECT_TRUE(b.waitFor(
      "downloads", "download", "downloads",
      [&](const std::string& out) { return stateIn(out, hash) == "変換中"; }, 30s))
      << b.ask("downloads", "download", "downloads");
  // Crashed after the list was saved again.
  ASSERT_TRUE(test::eventually(
      [&] { return fs::last_write_time(b.folder() / "download.stt") != saved; }, 30s, 200ms));
  b.kill();
  EXPECT_TRUE(inListFile(b.folder(), hash)) << "not complete while its file is not in place";

  for (const fs::path& blocker : blockers) fs::remove_all(blocker);
  b.start();
  EXPECT_TRUE(b.downloaded(name, content, 60s));
  EXPECT_TRUE(b.waitFor(
      "downloads", "download", "downloads",
      [&](const std::string& out) { return stateIn(out, hash) == "完了"; }, 30s));
  // The list is saved just after the state shows; a kill leaves only what was saved.
  EXPECT_TRUE(test::eventually([&] { return !inListFile(b.folder(), hash); }, 10s, 100ms))
      << "done with once the file is in place";
  b.kill();
  EXPECT_FALSE(inListFile(b.folder(), hash));
  EXPECT_FALSE(fs::exists(down / (name + ".swp")));
}

TEST(RecoveryProcessTest, aDamagedCacheIndexIsSetAsideAndTheSharedFilesComeBack) {
  test::TempDir dir;
  const auto first = test::randomBytes(200000, 24);
  const auto second = test::randomBytes(65536, 25);
  Node b(dir.path(), "b", test::freePort());
  b.share("first.bin", first);
  b.share("second.bin", second);
  ASSERT_TRUE(b.encoded(2));
  b.stop();

  const auto garbage = test::randomBytes(5000, 26);
  test::writeFile((b.folder() / "cache" / "index.db").string(), garbage);
  b.start();
  EXPECT_TRUE(b.printed(" recovered", 30s));
  const std::string out = b.process().output();
  EXPECT_NE(out.find("cache index cache/index.db is damaged (file is not a database): set aside "
                     "as cache/index.db.bad"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("2 cached files recovered"), std::string::npos) << out;
  EXPECT_EQ(test::readFile((b.folder() / "cache" / "index.db.bad").string()), garbage);
  const std::string recovered = out.substr(std::min(out.size(), out.find("2 cached files recovered")));
  EXPECT_NE(recovered.find("first.bin"), std::string::npos) << out;
  EXPECT_NE(recovered.find("second.bin"), std::string::npos) << out;
  const std::string cache = b.ask("cache", "entry", "entries");
  for (const auto& [content, name] :
       {std::pair{&first, "first.bin"}, std::pair{&second, "second.bin"}}) {
    const std::vector<std::string> entry = rowOf(cache, hashOf(*content));
    ASSERT_GT(entry.size(), 3u) << cache;
    EXPECT_EQ(entry[1], name) << "named by its block database, the index being unreadable";
    EXPECT_EQ(entry[3], "100%") << cache;
  }
  b.stop();
}

}  // namespace
}  // namespace mivel
