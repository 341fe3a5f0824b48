/*
 * Checks Requests, the calls a front end makes into the engine, for what each one sends on,
 * refuses and answers. KeyQueryTest needs no engine. RequestsTest builds one through IdleEngine
 * and prepares cache entries, others' keys and listed downloads to act on. It reads the mails a
 * request sent with controlMails and takeMails. The table-driven tests compare the error kind, the
 * exact message and the mails of each case together, so a refused request must also have sent
 * nothing. The last test runs the engine requests with no engine at all.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cache/CacheHeaderTable.h"
#include "cache/DownloadItem.h"
#include "cache/DownloadList.h"
#include "network/NodeTable.h"
#include "platform/Hex.h"
#include "platform/Md5.h"
#include "protocol/NyNodeAddress.h"
#include "search/KeyTable.h"
#include "support/LoopbackHttpServer.h"
#include "ui/IdleEngine.h"
#include "ui/Requests.h"
#include "ui/UserInterfaceTask.h"
#include "values/Settings.h"

namespace mivel {
namespace {

// A front end that never runs its loop: the test makes its requests.
class IdleFrontEnd : public UserInterfaceTask {
 public:
  using UserInterfaceTask::UserInterfaceTask;
  // kTerminate keeps the front end out of any loop; the tests call Requests themselves.
  int control() override { return kTerminate; }

 protected:
  // Messages are dropped, because the tests read each refusal from the thrown RequestFailed
  // instead.
  void showMessage(const std::string&, const std::string&) override {}
};

TEST(KeyQueryTest, aPercentStartsAHashSearchAndAnythingElseAfterItIsMalformed) {
  // Mixed case goes in and lower case comes out: a hash query is lowered before it is kept.
  const std::string hex = "0123456789abcdef0123456789ABCDEF";
  const std::string lower = "0123456789abcdef0123456789abcdef";
  const std::string malformedSearch = " (a hash search is % and 32 hexadecimal digits)";
  struct Case {
    std::string words;
    uint32_t mode;
    std::optional<KeyQuery> query;  // nothing: refused as a bad argument with the message
    std::string message;
  };
  // Only a leading percent in words mode starts a hash search: "50% off" stays words, and trip
  // mode keeps "%tripname" as it is. In hash mode the 32 digits come without the percent.
  const Case cases[] = {
      {"%" + hex, UIQSearch::kWords, KeyQuery{lower, UIQSearch::kHash}, ""},
      {"live concert", UIQSearch::kWords, KeyQuery{"live concert", UIQSearch::kWords}, ""},
      {"50% off", UIQSearch::kWords, KeyQuery{"50% off", UIQSearch::kWords}, ""},
      {"%tripname", UIQSearch::kTrip, KeyQuery{"%tripname", UIQSearch::kTrip}, ""},
      {hex, UIQSearch::kHash, KeyQuery{lower, UIQSearch::kHash}, ""},
      {"%" + hex.substr(1), UIQSearch::kWords, std::nullopt,
       "malformed hash: %" + hex.substr(1) + malformedSearch},
      {"%" + hex + "0", UIQSearch::kWords, std::nullopt,
       "malformed hash: %" + hex + "0" + malformedSearch},
      {"%" + lower + " more", UIQSearch::kWords, std::nullopt,
       "malformed hash: %" + lower + " more" + malformedSearch},
      {"%zz\t", UIQSearch::kWords, std::nullopt, "malformed hash: %zz?" + malformedSearch},
      {"0123", UIQSearch::kHash, std::nullopt,
       "malformed hash: 0123 (give the file's MD5 as 32 hexadecimal digits)"},
      {"   ", UIQSearch::kWords, std::nullopt, "no words given"},
  };
  // 31 digits, 33 digits, and digits followed by more words are each malformed. The tab in "%zz\t"
  // comes back as "?" in the message.
  for (const Case& c : cases) {
    try {
      const KeyQuery query = keyQuery(c.words, c.mode);
      ASSERT_TRUE(c.query) << c.words << " was taken";
      EXPECT_EQ(query.words, c.query->words) << c.words;
      EXPECT_EQ(query.mode, c.query->mode) << c.words;
    } catch (const RequestFailed& e) {
      EXPECT_FALSE(c.query) << c.words << ": " << e.what();
      EXPECT_EQ(e.error(), RequestError::kBadArgument) << c.words;
      // Hash mode gives its own hint about the file's MD5; a blank line gives "no words given"
      // with no hint.
      EXPECT_EQ(e.what(), c.message) << c.words;
    }
  }
}

class RequestsTest : public ::testing::Test, public test::IdleEngine {
 protected:
  // ui is declared before requests, so it is built first and can be handed to requests; swapping
  // the two members would pass an unbuilt front end.
  RequestsTest() : ui(environment), requests(ui) { ui.setResource(resource); }

  // Adds a download of size 5000 named name, with md5(name) as its hash, straight to the download
  // list, and returns that hash.
  FileHash listed(const std::string& name) {
    auto item = std::make_shared<DownloadItem>(md5(name), 5000, name);
    environment.downloadList().addItem(item);
    return item->hash();
  }
  IdleFrontEnd ui;
  Requests requests;
};

TEST_F(RequestsTest, downloadListRequestsCheckOnceForEveryFrontEnd) {
  const FileHash shared = cacheEntry("shared.txt", "only here");
  const FileHash fetched = cacheEntry("fetched.txt", "also in down");
  // The false marks this entry as the one the purge case calls still missing blocks; decode and
  // purge must both take it.
  const FileHash partial = cacheEntry("partial.bin", "half of it", false);
  const FileHash lookalike = cacheEntry("lookalike.txt", "the cached one");
  // Same bytes as the cache entry, so a purge finds a copy in the download folder and needs no
  // --yes.
  std::ofstream("down/fetched.txt") << "also in down";
  // Same name with other bytes: a name match alone is not a copy, so this purge is refused like
  // the only copy.
  std::ofstream("down/lookalike.txt") << "another file of that name";
  const FileHash found = othersKey("found.ogg", 7000);
  const FileHash downloading = listed("listed.zip");
  // The hash of a text nothing was built from, so no cache entry, key or download has it.
  const FileHash unknown = md5("nobody has it");
  auto hex = [](const FileHash& hash) { return toHex(hash); };
  auto onlyCopyOf = [&](const std::string& name, const FileHash& hash) {
    return "the cache holds the node's only copy of " + name +
           " (no copy is in the download folder); purge " + hex(hash) +
           " --yes deletes it for good (decode " + hex(hash) + " writes it out first)";
  };

  using Mails = std::vector<std::pair<uint32_t, std::string>>;
  struct Case {
    std::string what;
    std::function<void()> request;
    std::optional<RequestError> error;
    std::string message;
    Mails mails;
  };
  // Cases run in order against one engine, and controlMails is compared after each, so each row
  // lists only the mails its own request sent; a refused row expects none. Purging a listed
  // download sends two mails, the removal from the list first and then the one with its data.
  const Case cases[] = {
      {"download of a found key", [&] { requests.download(found); }, {}, "",
       {{kAddDownloadMail, "found.ogg"}}},
      {"download of a cache entry", [&] { requests.download(shared); }, {}, "",
       {{kAddDownloadMail, "shared.txt"}}},
      {"download already listed", [&] { requests.download(downloading); },
       RequestError::kConflict, "already in the download list: " + hex(downloading), {}},
      {"download of an unknown hash", [&] { requests.download(unknown); },
       RequestError::kNotFound, "no key for " + hex(unknown) + " (search for it first)", {}},
      {"decode of a cache entry", [&] { requests.decode(partial); }, {}, "",
       {{kDecodeNowMail, "partial.bin"}}},
      {"decode of a listed download", [&] { requests.decode(downloading); }, {}, "",
       {{kDecodeNowMail, "listed.zip"}}},
      {"decode of an unknown hash", [&] { requests.decode(unknown); }, RequestError::kNotFound,
       "nothing cached for " + hex(unknown), {}},
      {"remove of a download", [&] { requests.remove(downloading); }, {}, "",
       {{kRemoveDownloadMail, "listed.zip"}}},
      {"remove of what is only cached", [&] { requests.remove(shared); },
       RequestError::kNotFound, "no download " + hex(shared), {}},
      {"purge of the only copy", [&] { requests.purge(shared, false); }, RequestError::kRefused,
       onlyCopyOf("shared.txt", shared), {}},
      {"purge of the only copy, forced", [&] { requests.purge(shared, true); }, {}, "",
       {{kRemoveDownloadWithDataMail, "shared.txt"}}},
      {"purge of a file also in the download folder", [&] { requests.purge(fetched, false); }, {},
       "", {{kRemoveDownloadWithDataMail, "fetched.txt"}}},
      {"a file of that name with other content is no copy",
       [&] { requests.purge(lookalike, false); }, RequestError::kRefused,
       onlyCopyOf("lookalike.txt", lookalike), {}},
      {"purge of an entry still missing blocks", [&] { requests.purge(partial, false); }, {}, "",
       {{kRemoveDownloadWithDataMail, "partial.bin"}}},
      {"purge of a download leaves the list first", [&] { requests.purge(downloading, false); },
       {}, "", {{kRemoveDownloadMail, "listed.zip"}, {kRemoveDownloadWithDataMail, "listed.zip"}}},
      {"purge of an unknown hash", [&] { requests.purge(unknown, true); },
       RequestError::kNotFound, "nothing known of " + hex(unknown), {}},
  };
  for (const Case& c : cases) {
    std::optional<RequestError> error;
    std::string message;
    try {
      c.request();
    } catch (const RequestFailed& e) {
      error = e.error();
      message = e.what();
    }
    // error and message stay empty when a request is taken, so the same three comparisons cover
    // both outcomes.
    EXPECT_EQ(error, c.error) << c.what << ": " << message;
    EXPECT_EQ(message, c.message) << c.what;
    EXPECT_EQ(controlMails(), c.mails) << c.what;
  }
}

TEST_F(RequestsTest, linksNameWhatTheNodeKnowsAndADownloadFromOneWaitsForAgreeingKeys) {
  const FileHash shared = cacheEntry("shared file.txt", "only here");
  const FileHash found = othersKey("found & kept.ogg", 7000);
  const FileHash downloading = listed("listed.zip");
  const FileHash unknown = md5("nobody has it");
  // s=9 is the length of "only here"; the blank in the name goes out as %20.
  EXPECT_EQ(formatShareLink(requests.link(shared)),
            "mivel:?h=" + toHex(shared) + "&s=9&n=shared%20file.txt");
  // The & in the name is escaped as %26 so it cannot end the n field early.
  EXPECT_EQ(formatShareLink(requests.link(found)),
            "mivel:?h=" + toHex(found) + "&s=7000&n=found%20%26%20kept.ogg");
  EXPECT_EQ(requests.link(downloading).name, "listed.zip");
  try {
    requests.link(unknown);
    ADD_FAILURE() << "a link for nothing";
  } catch (const RequestFailed& e) {
    EXPECT_EQ(e.error(), RequestError::kNotFound);
    // The message names all three places looked in: cache entries, keys and downloads.
    EXPECT_EQ(std::string(e.what()),
              "nothing known of " + toHex(unknown) + " (no cache entry, key or download names it)");
  }

  // A link needs nothing known of its file: the download searches for it.
  auto item = requests.download(shareLinkArgument("mivel:?h=" + toHex(unknown) + "&s=12&n=x.bin"));
  EXPECT_TRUE(item->fromLink());
  EXPECT_EQ(item->name(), "x.bin");
  EXPECT_EQ(item->state(), DownloadItem::State::kSearching);
  EXPECT_EQ(controlMails(),
            (std::vector<std::pair<uint32_t, std::string>>{{kAddDownloadMail, "x.bin"}}));

  struct Refusal {
    std::string link;
    RequestError error;
    std::string message;
  } refusals[] = {
      {"mivel:?h=" + toHex(downloading) + "&s=5000", RequestError::kConflict,
       "already in the download list: " + toHex(downloading)},
      {"mivel:?h=" + toHex(unknown) + "&s=4294967296", RequestError::kBadArgument,
       "the link's size 4294967296 is larger than any file the mesh carries (4 GiB)"},
      {"mivel:?h=" + toHex(unknown) + "&s=ten", RequestError::kBadArgument,
       "the size in the link is not a number: s=ten (the file's bytes in decimal digits)"},
  };
  // 4294967296 is 2^32, one more than the largest 32-bit value; the message calls that limit 4
  // GiB. A size of letters is refused as not a number. A listed hash conflicts as it does for a
  // plain download.
  for (const Refusal& r : refusals) {
    try {
      requests.download(shareLinkArgument(r.link));
      ADD_FAILURE() << r.link << " was taken";
    } catch (const RequestFailed& e) {
      EXPECT_EQ(e.error(), r.error) << r.link;
      EXPECT_EQ(std::string(e.what()), r.message);
    }
  }
  // The add mail was checked above, so this expects that none of the three refused links sent a
  // mail.
  EXPECT_TRUE(controlMails().empty());
}

TEST_F(RequestsTest, aFullDownloadListTakesNoMore) {
  // Fills the list straight up to kMaxDownloadListItems; the expected message names that limit as
  // 10000.
  for (size_t i = 0; environment.downloadList().count() < kMaxDownloadListItems; ++i) {
    listed("file " + std::to_string(i));
  }
  try {
    // A found key is something the first test shows being taken, so here only the full list
    // refuses it.
    requests.download(othersKey("one more.ogg", 100));
    FAIL() << "taken";
  } catch (const RequestFailed& e) {
    EXPECT_EQ(e.error(), RequestError::kConflict);
    EXPECT_EQ(std::string(e.what()), "the download list holds 10000 downloads already: remove some first");
  }
  EXPECT_TRUE(controlMails().empty());
}

TEST_F(RequestsTest, searchesAreRegisteredOnceAndOnlyWhatIsSearchedIsWithdrawn) {
  const FileHash found = othersKey("found.ogg", 7000);
  // The same words twice register one search: both calls give the one row, and only one query mail
  // is sent for them.
  EXPECT_EQ(requests.search("found").rows().size(), 1u);
  EXPECT_EQ(requests.search("found").rows().size(), 1u);
  // A hash search counts as a second search and sends the second of the two mails.
  EXPECT_EQ(requests.search("%" + toHex(found)).rows().size(), 1u);
  EXPECT_EQ(takeMails(kQueryTaskNumber).size(), 2u) << "each of the two searches once";
  EXPECT_EQ(requests.searchWords(), (std::vector<std::string>{"found", "%" + toHex(found)}));

  // The malformed hash throws before anything is registered, as the single mail taken after the
  // withdrawal shows.
  EXPECT_THROW(requests.search("%" + toHex(found).substr(1)), RequestFailed);
  requests.unsearch("found");
  try {
    requests.unsearch("found");
    FAIL() << "withdrawn twice";
  } catch (const RequestFailed& e) {
    EXPECT_EQ(e.error(), RequestError::kNotFound);
    EXPECT_EQ(std::string(e.what()), "not searching for: found");
  }
  // Only the first unsearch sent a mail; the failed search and the second unsearch sent none.
  EXPECT_EQ(takeMails(kQueryTaskNumber).size(), 1u);
  // searchWords lists what is still searched in the order it was registered.
  EXPECT_EQ(requests.searchWords(), std::vector<std::string>{"%" + toHex(found)});
}

TEST_F(RequestsTest, connectAddsAKnownNodeButNeverThisOne) {
  const Configuration& configuration = environment.configuration();
  struct Case {
    std::string node;
    std::string refusal;
  };
  const Case refused[] = {
      {"127.0.0.1:0", "not a node: 127.0.0.1:0 (give IP:PORT or a node address string)"},
      {"nonsense\x1b", "not a node: nonsense? (give IP:PORT or a node address string)"},
      {"127.0.0.1:" + std::to_string(configuration.listeningPort()), "that is this node itself"},
  };
  for (const Case& c : refused) {
    try {
      requests.connect(c.node);
      ADD_FAILURE() << c.node << " was taken";
    } catch (const RequestFailed& e) {
      EXPECT_EQ(e.error(), RequestError::kBadArgument);
      EXPECT_EQ(std::string(e.what()), c.refusal);
    }
  }
  // Taken: one mail goes to the link task, and the node joins the node list.
  EXPECT_EQ(requests.connect("192.0.2.7:4001"), InternetAddress(0xC0000207, 4001));
  EXPECT_EQ(takeMails(kLinkTaskNumber).size(), 1u);
  ASSERT_EQ(requests.nodes().size(), 1u);
  EXPECT_EQ(requests.nodes()[0].score, 255u) << "tried first";
}

TEST_F(RequestsTest, importCountsNewKnownAndUnreadableLinesAndABadSourceChangesNothing) {
  const Configuration& configuration = environment.configuration();
  const InternetAddress self(configuration.ownAddress(), configuration.listeningPort());
  // Known before the import, so its line in the list counts as known.
  environment.nodeTable().add(nodeKey(InternetAddress(0xC0000207, 4001)),
                              std::make_shared<NodeDetails>(InternetAddress(0xC0000207, 4001)));
  NyNodeAddress converter;
  const std::string list =
      "# seeds of the mesh\r\n"
      "\n" +
      converter.encode(InternetAddress(0xC0000208, 4001)) +
      "\r\n"
      "192.0.2.7:4001\n"      // known already
      "  192.0.2.9:4001  \n"  // blanks around
      "192.0.2.9:4001\n"      // twice in the list
      "@0123456789abcdef0123\n"
      "not a node\n"
      "192.0.2.10:0\n" +
      self.toString() + "\n";
  std::ofstream("mixed.txt") << list;
  const ImportCount count = requests.importNodes("mixed.txt");
  EXPECT_EQ(count.added, 2u);
  EXPECT_EQ(count.known, 3u) << "the known one, the repeated one and this node";
  EXPECT_EQ(count.unreadable, 3u);
  EXPECT_EQ(importCountText(count), "2 new, 3 known, 3 unreadable");
  // One node known before plus the two added.
  EXPECT_EQ(environment.nodeTable().count(), 3u);

  test::LoopbackHttpServer web;
  web.server.Get("/nodes.txt", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("192.0.2.11:4001\n" + list, "text/plain");
  });
  web.server.Get("/page.html", [](const httplib::Request&, httplib::Response& res) {
    // The address sits inside other text on its line, so no line names a node and the page is
    // refused.
    res.set_content("<html><body>nodes: 192.0.2.12:4001</body></html>\n", "text/html");
  });
  web.start();
  const ImportCount fetched = requests.importNodes(web.url("/nodes.txt"));
  EXPECT_EQ(importCountText(fetched), "1 new, 5 known, 3 unreadable");

  struct Case {
    std::string source;
    RequestError error;
    std::string message;
  };
  // A list of comments only is refused rather than imported as empty.
  std::ofstream("comments.txt") << "# nothing but a comment\n";
  const Case refused[] = {
      {web.url("/gone.txt"), RequestError::kUnavailable,
       web.url("/gone.txt") + ": HTTP status 404 Not Found"},
      {web.url("/page.html"), RequestError::kBadArgument,
       web.url("/page.html") + ": not a node list (no line names a node)"},
      {"comments.txt", RequestError::kBadArgument,
       "comments.txt: not a node list (no line names a node)"},
      {"missing.txt", RequestError::kNotFound, "missing.txt: no such file"},
  };
  for (const Case& c : refused) {
    try {
      requests.importNodes(c.source);
      ADD_FAILURE() << c.source << " was imported";
    } catch (const RequestFailed& e) {
      EXPECT_EQ(e.error(), c.error) << c.source;
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(environment.nodeTable().count(), 4u) << "a refused source adds nothing";
}

TEST(RequestsWithoutEngineTest, everyRequestSaysTheEngineIsNotRunning) {
  // A bare Environment with no engine built, so every request below must throw.
  Environment environment;
  IdleFrontEnd ui(environment);
  Requests requests(ui);
  const FileHash hash(16, 1);
  // Fourteen calls covering the queries, the download and cache actions, the listings, the
  // settings and connect; each must fail with the same kind and message.
  const std::function<void()> calls[] = {
      [&] { requests.search("abc"); },      [&] { requests.unsearch("abc"); },
      [&] { requests.keys({"abc"}); },      [&] { requests.download(hash); },
      [&] { requests.decode(hash); },       [&] { requests.remove(hash); },
      [&] { requests.purge(hash, true); },  [&] { requests.downloads(); },
      [&] { requests.cache(); },            [&] { requests.tasks(); },
      [&] { requests.nodes(); },            [&] { requests.status(); },
      [&] { requests.settings(); },         [&] { requests.connect("192.0.2.7:4001"); },
  };
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "answered";
    } catch (const RequestFailed& e) {
      EXPECT_EQ(e.error(), RequestError::kNotRunning);
      EXPECT_EQ(std::string(e.what()), "the engine is not running");
    }
  }
}

}  // namespace
}  // namespace mivel
