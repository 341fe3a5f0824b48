#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/MeshNode.h"
#include "support/TempDir.h"

namespace mivel {
namespace {

using namespace std::chrono_literals;
using test::hashOf;
using test::Node;

// The state column of the download's row in A's list, or empty while it is not listed.
std::string stateOf(Node& node, const std::string& hash) {
  const std::vector<std::string> row =
      test::rowOf(node.ask("downloads", "download", "downloads"), hash);
  return row.empty() ? "" : row.back();
}

TEST(LinkProcessTest, ALinkPrintedWhereTheFileIsFetchesItTwoLinksAway) {
  test::TempDir dir;
  auto ports = test::freePorts(3);
  const auto content = test::randomBytes(300000, 30);
  const std::string hash = hashOf(content);
  const std::string name = "ライブ & 100% #1.ogg";

  Node c(dir.path(), "c", ports[2]);
  c.share(name, content);
  ASSERT_TRUE(c.encoded(1));
  const std::string answer = c.ask("link " + hash, "\n");
  const std::string link = answer.substr(0, answer.find('\n'));
  EXPECT_EQ(link.rfind("mivel:?h=" + hash + "&s=300000&n=", 0), 0u) << answer;

  // A knows only B, and B nobody yet: nothing A can reach holds the file.
  Node b(dir.path(), "b", ports[1]);
  Node a(dir.path(), "a", ports[0], {ports[1]});
  ASSERT_TRUE(a.waitUntil([&] { return !test::meshLinksOf(a.process()).empty(); }, 60s));
  EXPECT_NE(a.ask("download " + link, "\n").find("download " + hash + " "), std::string::npos);
  EXPECT_TRUE(a.waitUntil([&] { return stateOf(a, hash) == "searching"; }, 30s))
      << a.ask("downloads", "download", "downloads");
  EXPECT_NE(a.ask("download " + link, "\n").find("already in the download list"),
            std::string::npos);

  // Once B links to C, A's hash search reaches C's key through B, and the file comes from C.
  b.ask("connect 127.0.0.1:" + std::to_string(ports[2]), "\n");
  EXPECT_TRUE(a.downloaded(name, content, 120s)) << a.process().output();
  EXPECT_TRUE(a.waitUntil([&] { return stateOf(a, hash) == "完了"; }, 30s));
  a.stop();
  b.stop();
  c.stop();
}

}  // namespace
}  // namespace mivel
