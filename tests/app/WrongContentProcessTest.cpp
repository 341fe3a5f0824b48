#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/MeshNode.h"
#include "support/TempDir.h"

namespace mivel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::hashOf;
using test::Node;
using test::ScriptedNode;

std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// What a third node gets when it asks the node at the port for every block of the file: the
// plain bytes of the blocks served, in order, until the node stops sending.
std::vector<uint8_t> fetchFrom(uint16_t port, const std::vector<uint8_t>& content) {
  const std::vector<uint8_t> digest = md5(content);
  const auto blocks = static_cast<uint32_t>((content.size() + kBlockSize - 1) / kBlockSize);
  // The node calls back the port a caller says it listens on before it takes the call.
  ScriptedNode callBack;
  Configuration configuration;
  configuration.setListeningPort(callBack.port());
  Connection link;
  link.open(5, NyConnectionType::kTransferLink,
            std::make_shared<NodeDetails>(InternetAddress(test::kLoopback, port)), configuration);
  NyFileRequest request;
  request.setTaskId(77);
  request.setHash(digest);
  request.setFileSize(static_cast<uint32_t>(content.size()));
  request.setFirstBlock(0);
  request.setBlockCount(blocks);
  link.connection().sendCommand(request);
  link.connection().setTimeout(5, 0);
  std::vector<uint8_t> plain;
  try {
    for (uint32_t n = 0; n < blocks;) {
      std::unique_ptr<NyRawCommand> raw = link.connection().receiveCommand();
      if (raw->code() == static_cast<uint8_t>(CommandCode::Close)) break;
      if (raw->code() != static_cast<uint8_t>(CommandCode::FileResponse)) continue;
      NyFileResponse response(*raw);
      std::vector<uint8_t> bytes(response.data().begin(), response.data().end());
      cryptBlock(n++, digest, bytes);
      plain.insert(plain.end(), bytes.begin(), bytes.end());
    }
  } catch (const std::exception&) {
    // The node hung up or fell silent.
  }
  return plain;
}

TEST(WrongContentProcessTest, BlocksThatPassTheirChecksButNotTheFilesAreDroppedAndFetchedAgain) {
  test::TempDir dir;
  auto ports = test::freePorts(1);
  const auto real = test::randomBytes(3 * 65536 + 100, 21);
  const auto other = test::randomBytes(real.size(), 22);
  const std::string hash = hashOf(real);

  // The liar serves other bytes under the real hash, each block with its matching MD5; it names
  // itself as the holder, and later (once asked again) the honest node too.
  ScriptedNode honest(real);
  ScriptedNode liar(other, md5(real));
  liar.offer(real, "poisoned.bin", liar.port());
  Node b(dir.path(), "b", ports[0], {liar.port()});
  ASSERT_TRUE(b.findKey(hash)) << b.process().output();
  b.process().send("download " + hash);
  ASSERT_TRUE(b.printed(" download failed its check: poisoned.bin (" + hash + "): ", 60s))
      << b.process().output();
  EXPECT_TRUE(b.printed(" 127.0.0.1:" + std::to_string(liar.port()) + " rests 30 s", 5s))
      << "the event line names the source that served the file";
  const int liarRequests = liar.fileRequests();
  EXPECT_GT(liarRequests, 0);
  // Nothing of the bad file is left in the download folder, under any name.
  EXPECT_TRUE(listing(b.folder() / "down").empty());
  const std::vector<std::string> failed =
      test::rowOf(b.ask("downloads", "download", "downloads"), hash);
  ASSERT_EQ(failed.size(), 9u);
  EXPECT_EQ(failed[4], "0/4") << "its blocks are dropped";
  EXPECT_EQ(failed[8], "検証失敗");
  // A third node asking B for the file gets none of the bad blocks.
  EXPECT_TRUE(fetchFrom(b.port(), real).empty());

  // Asked again, the liar now names the honest node: the file comes whole from there.
  liar.offer(real, "poisoned.bin", honest.port());
  EXPECT_TRUE(b.downloaded("poisoned.bin", real, 60s)) << b.process().output();
  EXPECT_TRUE(b.printed(" decoded poisoned.bin to down/poisoned.bin\n", 10s));
  EXPECT_EQ(listing(b.folder() / "down"), std::vector<std::string>{"poisoned.bin"});
  EXPECT_EQ(liar.fileRequests(), liarRequests) << "the liar rests";
  EXPECT_GT(honest.fileRequests(), 0);
  // Checked, the file is B's to serve.
  EXPECT_EQ(fetchFrom(b.port(), real), real);
  b.stop();
}

}  // namespace
}  // namespace mivel
