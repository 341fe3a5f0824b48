#include <gtest/gtest.h>
#include <signal.h>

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
using test::ScriptedNode;

TEST(ShareProcessTest, FilesSharedByOneNodeArriveWholeAtAnother) {
  test::TempDir dir;
  auto ports = test::freePorts(2);
  const std::vector<uint8_t> empty;
  const auto small = test::randomBytes(65537, 1);
  const auto big = test::randomBytes(3 * 1024 * 1024, 2);
  const std::string japanese = "日本語の名前のファイル.bin";

  // A links to B: B's searches then go down to A, which answers them from its own keys.
  Node b(dir.path(), "b", ports[1]);
  Node a(dir.path(), "a", ports[0], {ports[1]});
  a.share("empty.txt", empty);
  a.share("small.bin", small);
  a.share(japanese, big);
  ASSERT_TRUE(a.encoded(3));
  EXPECT_NE(a.process().output().find(" shared small.bin (" + hashOf(small) + ")\n"),
            std::string::npos)
      << "a file shared is told of";
  // Each file is a key of A as soon as it is encoded, long before A's first minute is up.
  EXPECT_TRUE(a.waitFor(
      "status", "\n", [](const std::string& out) { return out.find("\tkeys: 3\t") != std::string::npos; },
      20s))
      << a.ask("status", "\n");

  for (const auto* content : {&empty, &small, &big}) b.search(hashOf(*content));
  for (const auto* content : {&empty, &small, &big}) {
    ASSERT_TRUE(b.findKey(hashOf(*content))) << b.process().output();
    b.process().send("download " + hashOf(*content));
  }
  EXPECT_TRUE(b.downloaded("empty.txt", empty, 60s));
  EXPECT_TRUE(b.downloaded("small.bin", small, 60s));
  EXPECT_TRUE(b.downloaded(japanese, big, 60s));
  // A download is told of as it is added, complete and decoded, with where the file is.
  for (const std::string& line :
       {" download added: small.bin (" + hashOf(small) + ")\n",
        " download complete: small.bin (" + hashOf(small) + ")\n",
        std::string(" decoded small.bin to down/small.bin\n")}) {
    EXPECT_TRUE(b.printed(line, 10s)) << line << " not in: " << b.process().output();
  }
  b.stop();
  a.stop();
}

TEST(ShareProcessTest, AFileHeldByTwoNodesComesFromBoth) {
  test::TempDir dir;
  auto ports = test::freePorts(3);
  const auto big = test::randomBytes(3 * 1024 * 1024, 3);
  const std::string hash = hashOf(big);
  Node a(dir.path(), "a", ports[0]);
  Node c(dir.path(), "c", ports[2]);
  a.share("shared.bin", big);
  c.share("shared.bin", big);
  ASSERT_TRUE(a.encoded(1));
  ASSERT_TRUE(c.encoded(1));

  // B's only link goes to a node whose answers name both holders at once, so that B knows the
  // two sources before it asks for a block (a key table keeps one holder per file, and which one
  // a real neighbour would name is a matter of chance).
  ScriptedNode index;
  index.offer(big, "shared.bin", ports[0]);
  index.offer(big, "shared.bin", ports[2]);
  fs::create_directories(dir / "b");
  {
    std::ofstream list(dir / "b" / "download.stt", std::ios::binary);
    list << "Download Items:\r\n\tItem:\r\n\t\thash = " << hash << "\r\n\t\tsize = " << big.size()
         << "\r\n\t\tname = shared.bin\r\n";
  }
  Node b(dir.path(), "b", ports[1], {index.port()});
  EXPECT_TRUE(b.downloaded("shared.bin", big, 90s)) << b.process().output();
  const long fromA = a.referred(hash), fromC = c.referred(hash);
  EXPECT_GT(fromA, 0) << "blocks served by A";
  EXPECT_GT(fromC, 0) << "blocks served by C";
  EXPECT_EQ(fromA + fromC, 48) << "each block from one of them";
  b.stop();
  a.stop();
  c.stop();
}

TEST(ShareProcessTest, ADownloadStoppedHalfWayResumesWithoutFetchingABlockTwice) {
  test::TempDir dir;
  auto ports = test::freePorts(2);
  // Two runs of blocks: the first stored whole, the second cut short by the stop.
  const auto big = test::randomBytes(8 * 1024 * 1024, 4);
  const std::string hash = hashOf(big);
  const long blocks = static_cast<long>(big.size() / 65536);
  // B knows A too: A forgets B if it tries to link while B is down, and B must find A again.
  Node b(dir.path(), "b", ports[1], {ports[0]});
  auto capDownloads = [&b](const std::string& kilobytesPerSecond) {
    const std::string answer = b.ask("set downcap " + kilobytesPerSecond, "設定");
    EXPECT_NE(answer.find("設定成功"), std::string::npos) << answer;
  };
  // 20 blocks a second, so that the first run is seen stored while the second is under way.
  capDownloads("1280");
  Node a(dir.path(), "a", ports[0], {ports[1]});
  a.share("large.bin", big);
  ASSERT_TRUE(a.encoded(1));
  a.stop();
  a.start();

  ASSERT_TRUE(b.findKey(hash));
  b.process().send("download " + hash);
  // Stopped once some blocks, but not all, are in.
  long stoppedAt = 0;
  ASSERT_TRUE(b.waitFor(
      "downloads", "download", "downloads",
      [&](const std::string& out) {
        const std::vector<std::string> row = test::rowOf(out, hash);
        // hash, name, size, done, then the blocks received and the file's
        stoppedAt = row.size() > 4 ? std::stol(row[4]) : 0;
        return stoppedAt > 0 && stoppedAt < blocks;
      },
      60s));
  // The downloader goes on while the node winds down: at a block a second its run stays short.
  capDownloads("64");
  b.stop(SIGTERM);
  EXPECT_NE(NodeProcess::readText(b.folder() / "download.stt").find(hash), std::string::npos);
  EXPECT_FALSE(fs::exists(b.folder() / "down" / "large.bin"));

  b.start();
  const std::vector<std::string> resumed =
      test::rowOf(b.ask("downloads", "download", "downloads"), hash);
  ASSERT_GT(resumed.size(), 4u);
  EXPECT_GE(std::stol(resumed[4]), stoppedAt) << "the blocks already in are kept";
  EXPECT_LT(std::stol(resumed[4]), blocks) << "and some are left to fetch";
  capDownloads("0");
  EXPECT_TRUE(b.downloaded("large.bin", big, 120s))
      << b.process().output() << a.process().output();
  // Every block received counts once towards the entry: no more than the file has.
  EXPECT_EQ(b.referred(hash), blocks);
  b.stop();
  a.stop();
}

TEST(ShareProcessTest, AHostileNameStaysInsideTheDownloadFolder) {
  test::TempDir dir;
  const auto content = test::randomBytes(100000, 5);
  ScriptedNode hostile(content);
  hostile.offer(content, "../../escape", hostile.port());
  auto ports = test::freePorts(1);
  fs::path root = dir / "deep" / "er";
  Node b(root, "b", ports[0], {hostile.port()});
  ASSERT_TRUE(b.findKey(hashOf(content))) << b.process().output();
  b.process().send("download " + hashOf(content));
  EXPECT_TRUE(b.downloaded("escape", content, 60s)) << b.process().output();
  b.stop();
  for (const fs::path& outside :
       {root / "escape", dir / "deep" / "escape", dir / "escape", b.folder() / "escape"}) {
    EXPECT_FALSE(fs::exists(outside)) << outside;
  }
}

}  // namespace
}  // namespace mivel
