/*
 * Checks fetchNodeListText against web addresses served by a loopback HTTP server and against
 * files in a temporary folder. The fixture registers one route per web case before it starts the
 * server, so every route exists before the first request. Each test walks a table of cases. A case
 * with no error must read back exactly kList. A case with an error must throw RequestFailed with
 * that kind and a one-line message. For web sources the message follows the address and a colon;
 * for file sources the expected string holds the whole message.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/InTempFolder.h"
#include "support/LoopbackHttpServer.h"
#include "ui/NodeListSource.h"
#include "ui/Requests.h"

namespace mivel {
namespace {

// The text each readable source must return unchanged, comment line included, so reading must not
// parse or filter it.
const std::string kList = "# seeds\n127.0.0.1:4001\n127.0.0.1:4002\n";

class NodeListSourceTest : public ::testing::Test, public test::InTempFolder {
 protected:
  // Every route is set up here and web.start comes last, so no request can reach the server before
  // its route exists.
  NodeListSourceTest() {
    httplib::Server& server = web.server;
    server.Get("/nodes.txt", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kList, "text/plain");
    });
    // web.hold() keeps this answer back, so the fetch runs into the 300 ms limit of the first test
    // and fails with "no answer within 300 ms".
    server.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      web.hold();
      res.set_content(kList, "text/plain");
    });
    // Two MiB, once with its length said and once sent in chunks without one.
    server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // 2 << 20 is 2097152 bytes, twice the 1 MiB limit, so the reader must refuse a body whose
      // length it is told up front.
      res.set_content(std::string(2 << 20, '#'), "text/plain");
    });
    server.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        const std::string chunk(64 << 10, '#');
        // At 64 << 10 = 65536 bytes per chunk, 32 chunks reach the 2 MiB offset. The reader must
        // stop at 1 MiB without ever knowing a total length.
        if (offset >= (size_t{2} << 20)) {
          sink.done();
          return true;
        }
        return sink.write(chunk.data(), chunk.size());
      });
    });
    // Redirects to itself without end, so only the redirect limit can end the fetch.
    server.Get("/loop",
               [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    // /hops/N redirects N times (relatively, then to the list's path) before the list.
    server.Get(R"(/hops/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      // The target is relative. From /hops/2 the reply "1" leads to /hops/1, then /hops/0, then
      // /nodes.txt: three redirects in all. /hops/3 needs four and is refused.
      res.set_redirect(left == 0 ? "/nodes.txt" : std::to_string(left - 1));
    });
    server.Get("/binary", [](const httplib::Request&, httplib::Response& res) {
      // The length 20 keeps the NUL and what follows it: a valid 15-byte line, the NUL, then four
      // more bytes. A readable first line does not make binary data a list.
      res.set_content(std::string("127.0.0.1:4001\n\0\x89PNG", 20), "image/png");
    });
    web.start();
  }

  test::LoopbackHttpServer web;
};

TEST_F(NodeListSourceTest, aWebListIsFetchedWithinItsBoundsAndEachFailureIsOneLine) {
  FetchLimits limits;
  // Short, so that the held answer ends the test soon; nothing here measures time.
  limits.timeoutMs = 300;
  struct Case {
    std::string path;
    std::optional<RequestError> error;  // nothing: the list is read
    std::string message;                // after "SOURCE: "
  };
  const Case cases[] = {
      {"/nodes.txt", std::nullopt, ""},
      {"/nodes.txt?fresh=1#top", std::nullopt, ""},
      {"/hops/2", std::nullopt, ""},  // three redirects
      {"/missing.txt", RequestError::kUnavailable, "HTTP status 404 Not Found"},
      {"/slow", RequestError::kUnavailable, "no answer within 300 ms"},
      {"/big", RequestError::kBadArgument, "larger than 1 MiB, not a node list"},
      {"/endless", RequestError::kBadArgument, "larger than 1 MiB, not a node list"},
      {"/loop", RequestError::kUnavailable, "more than 3 redirects"},
      {"/hops/3", RequestError::kUnavailable, "more than 3 redirects"},
      {"/binary", RequestError::kBadArgument, "not a node list (binary data)"},
  };
  for (const Case& c : cases) {
    const std::string source = web.url(c.path);
    try {
      // Only this test passes limits; the file test calls fetchNodeListText without them.
      const std::string text = fetchNodeListText(source, limits);
      EXPECT_FALSE(c.error) << c.path << " was read";
      EXPECT_EQ(text, kList) << c.path;
    } catch (const RequestFailed& e) {
      // ASSERT rather than EXPECT, because the error is dereferenced next and an unexpected
      // failure must not go on to read an empty optional.
      ASSERT_TRUE(c.error) << c.path << ": " << e.what();
      EXPECT_EQ(e.error(), *c.error) << c.path;
      // Web messages are the address, a colon and the case's text, so the prefix is built here
      // from the full URL.
      EXPECT_EQ(e.what(), source + ": " + c.message);
    }
  }
}

TEST_F(NodeListSourceTest, filesAreNamedByPathOrFileUriAndOtherSchemesAreRefused) {
  // The blank in the name tests trimming as well as the %20 escapes in the file: URI cases.
  std::ofstream("list with blank.txt") << kList;
  // (1 << 20) + 1 = 1048577 bytes, one byte past 1 MiB.
  std::ofstream("huge.txt") << std::string((1 << 20) + 1, '#');
  const std::string here = std::filesystem::current_path().string();
  struct Case {
    std::string source;
    std::optional<RequestError> error;
    std::string message;
  };
  // Blanks around a path are trimmed, the scheme matches in any case, and localhost counts as this
  // host while any other host is refused. An http address with a user part is refused as not a web
  // address.
  const Case cases[] = {
      {"list with blank.txt", std::nullopt, ""},
      {"  list with blank.txt ", std::nullopt, ""},
      {"file://" + here + "/list%20with%20blank.txt", std::nullopt, ""},
      {"file:" + here + "/list%20with%20blank.txt", std::nullopt, ""},
      {"FILE://localhost" + here + "/list%20with%20blank.txt", std::nullopt, ""},
      {"missing.txt", RequestError::kNotFound, "missing.txt: no such file"},
      {"file://elsewhere/nodes.txt", RequestError::kBadArgument,
       "file://elsewhere/nodes.txt: a file of another host"},
      {"file:///bad%zzescape", RequestError::kBadArgument, "file:///bad%zzescape: not a file: URI"},
      {"huge.txt", RequestError::kBadArgument, "huge.txt: larger than 1 MiB, not a node list"},
      {".", RequestError::kBadArgument, ".: is a folder, not a regular file"},
      {"ftp://127.0.0.1/nodes.txt", RequestError::kBadArgument,
       "ftp://127.0.0.1/nodes.txt: only files, file: URIs and http:// or https:// addresses "
       "can be read"},
      {"http://user@127.0.0.1/", RequestError::kBadArgument,
       "http://user@127.0.0.1/: not a web address: http://user@127.0.0.1/"},
      {"   ", RequestError::kBadArgument, "no node list given"},
  };
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(fetchNodeListText(c.source), kList) << c.source;
      EXPECT_FALSE(c.error) << c.source << " was read";
    } catch (const RequestFailed& e) {
      ASSERT_TRUE(c.error) << c.source << ": " << e.what();
      EXPECT_EQ(e.error(), *c.error) << c.source;
      // File messages are compared whole: most start with the source, but the blank source gives
      // none.
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace mivel
