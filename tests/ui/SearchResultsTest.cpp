/*
 * Checks searchForFrontEnd, which turns a UIQSearch request into UIRSearch rows drawn from a
 * KeyTable. The fixture fills a fresh table with four keys, one of them at the node's own
 * configured address and port. Each query runs with an unbounded limit and gathers row names into
 * a set, so row order never matters. The tests cover which keys are left out and how the hash,
 * words and trip modes each read the search text.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/Hex.h"
#include "platform/Md5.h"
#include "runtime/Log.h"
#include "support/InTempFolder.h"
#include "ui/SearchResults.h"
#include "values/Configuration.h"

namespace mivel {
namespace {

class SearchResultsTest : public ::testing::Test, public test::InTempFolder {
 protected:
  SearchResultsTest() {
    // The semaphore resource is created before the table that is handed a reference to it.
    locks_.create(0);
    table_ = std::make_unique<KeyTable>((dir / "keytable.db").string(), locks_, 0);
    configuration_.setOwnAddress(0x7F000001);
    configuration_.setListeningPort(5000);
    // Only mine.mp3 matches the configured address and port exactly; theirs.mp3 differs in port
    // alone, and the last two differ in address.
    add("mine.mp3", 0x7F000001, 5000);
    add("theirs.mp3", 0x7F000001, 5001);
    add("far.mp3", 0x0A000002, 5000);
    add("wanted.mp3", 0x0A000003, 6000);
  }

  // Each key's hash is the md5 of its name, so a test can find a key by hashing the name; all four
  // keys share the trip "tr".
  void add(const std::string& name, uint32_t address, uint16_t port) {
    auto k = std::make_shared<NyKeyInformation>();
    k->setHash(md5(name));
    k->setName(name);
    k->setTimer(100);
    k->setKey_address(address);
    k->setKey_port(port);
    k->setTrip("tr");
    table_->addKeyArray({k});
  }

  // A limit of 0xFFFFFFFF keeps any row from being cut, and a default null downloading test leaves
  // no file out as being downloaded.
  std::set<std::string> found(uint32_t mode, const std::string& words,
                              const DownloadingTest& downloading = nullptr) {
    UIQSearch request;
    request.setMode(mode);
    request.setWords(words);
    request.setLimit(0xFFFFFFFF);
    std::set<std::string> names;
    UIRSearch result = searchForFrontEnd(*table_, request, configuration_, downloading);
    for (const auto& row : result.rows()) names.insert(row->name());
    return names;
  }

  SemaphoreResource locks_;
  std::unique_ptr<KeyTable> table_;
  Configuration configuration_;
};

TEST_F(SearchResultsTest, keysOfThisNodeAndOfFilesBeingDownloadedAreLeftOut) {
  EXPECT_EQ(found(UIQSearch::kWords, "mp3"),
            (std::set<std::string>{"theirs.mp3", "far.mp3", "wanted.mp3"}));
  auto wanted = md5("wanted.mp3");
  // The test reports a hash as being downloaded only when it matches md5 of wanted.mp3 byte for
  // byte.
  DownloadingTest downloading = [&](const NyKeyInformation::Hash& hash) {
    return std::equal(hash.begin(), hash.end(), wanted.begin());
  };
  EXPECT_EQ(found(UIQSearch::kWords, "mp3", downloading),
            (std::set<std::string>{"theirs.mp3", "far.mp3"}));
  // Even an exact hash search does not return this node's own key.
  EXPECT_TRUE(found(UIQSearch::kHash, toHex(md5("mine.mp3"))).empty());
}

TEST_F(SearchResultsTest, eachModeReadsTheWordsItsOwnWay) {
  EXPECT_EQ(found(UIQSearch::kHash, toHex(md5("far.mp3"))), (std::set<std::string>{"far.mp3"}));
  EXPECT_EQ(found(UIQSearch::kWords, "%" + toHex(md5("far.mp3"))),
            (std::set<std::string>{"far.mp3"}));
  // Every key carries trip "tr", but the node's own key is dropped, so three of the four remain.
  EXPECT_EQ(found(UIQSearch::kTrip, "tr").size(), 3u);
  EXPECT_TRUE(found(UIQSearch::kHash, "not hex at all!").empty());
  EXPECT_TRUE(found(UIQSearch::kWords, "%zz").empty());
  EXPECT_TRUE(found(UIQSearch::kWords, "").empty());
}

}  // namespace
}  // namespace mivel
