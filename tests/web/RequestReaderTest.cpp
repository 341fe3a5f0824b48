/*
 * Tests a request reader that takes a request's bytes in pieces and gives it back in one form,
 * with the body length stated. `readInPieces` feeds bytes in slices of a chosen size and stops at
 * the first call that takes fewer bytes than it was given. It records the reader's state, its
 * refusal status, the bytes taken in all and, once complete, the request. Each table case runs at
 * several slice sizes, so a result must not depend on where the bytes are split. Two further tests
 * cover the wait for a 100 Continue answer, and the whole answer built for a refusal.
 */
#include "web/RequestReader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace mivel {
namespace {

using State = RequestReader::State;

// What a reader made of some bytes given in pieces of `piece` bytes (0: all at once).
struct Outcome {
  State state = State::kHead;
  int status = 0;
  // The sum of what `take` returned: the bytes the reader accepted, compared against the case's
  // own length to show where the reader stopped.
  size_t used = 0;
  std::string request;
};

// The reader gets one slice per call, for example 10 bytes with `piece` 7 go as 7 then 3. Once a
// call takes less than it was offered, the reader has finished or refused, so feeding stops and
// `used` counts only the first request's bytes.
Outcome readInPieces(const std::string& bytes, size_t piece = 0) {
  RequestReader reader;
  Outcome outcome;
  for (size_t at = 0; at < bytes.size();) {
    // With `piece` 0 the whole remainder goes at once; otherwise the slice is `piece` bytes, cut
    // short at the end.
    const size_t size = piece == 0 ? bytes.size() - at : std::min(piece, bytes.size() - at);
    const size_t used = reader.take(std::string_view(bytes).substr(at, size));
    outcome.used += used;
    at += size;
    if (used < size) break;
  }
  outcome.state = reader.state();
  outcome.status = reader.refusalStatus();
  // Read only when complete, so a refused or unfinished reader leaves `request` empty.
  if (outcome.state == State::kComplete) outcome.request = reader.request();
  return outcome;
}

// A head with no ending blank line, so each case appends its own fields and the blank line.
const std::string kPost = "POST /api/searchwords HTTP/1.1\r\nHost: 127.0.0.1\r\n";

// Each framing, whether no body, a length, chunks with an extension and a trailer, bare line feeds
// or leading blank lines, must come out as the same request with a `Content-Length`. For example,
// chunks of 5 and 6 bytes become "Content-Length: 11".
TEST(RequestReaderTest, EveryFramingGivesTheSameRequestWithItsLengthStated) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string request;
  };
  const Case cases[] = {
      {"no body", "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n"},
      {"a length", kPost + "Content-Length: 5\r\n\r\nhello",
       kPost + "Content-Length: 5\r\n\r\nhello"},
      {"the same length twice", kPost + "Content-Length: 5\r\ncontent-length: 5\r\n\r\nhello",
       kPost + "Content-Length: 5\r\n\r\nhello"},
      {"chunks, an extension and a trailer",
       kPost + "Transfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n6\r\n world\r\n"
               "0\r\nX-Checksum: 1\r\n\r\n",
       kPost + "Content-Length: 11\r\n\r\nhello world"},
      {"chunks in capitals, upper-case digits",
       kPost + "TRANSFER-ENCODING: Chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n",
       kPost + "Content-Length: 10\r\n\r\n0123456789"},
      {"bare line feeds", "GET / HTTP/1.1\nHost: a\n\n",
       "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n"},
      {"blank lines before the request", "\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       "GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
      {"an identity coding", kPost + "Content-Encoding: identity\r\nContent-Length: 2\r\n\r\n{}",
       kPost + "Content-Length: 2\r\n\r\n{}"},
      {"a wait for 100 Continue", kPost + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n{}",
       kPost + "Content-Length: 2\r\n\r\n{}"},
      // Without a length a request has no body: what follows is the next request.
      {"no length", kPost + "\r\n", kPost + "Content-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
      // A second request follows each case. `used` equal to the case's size shows that the reader
      // stops at the end of the first request and leaves the next one unread.
      const Outcome outcome = readInPieces(c.bytes + "GET /next HTTP/1.1\r\n\r\n", piece);
      ASSERT_EQ(outcome.state, State::kComplete) << c.what << ", pieces of " << piece;
      EXPECT_EQ(outcome.request, c.request) << c.what;
      EXPECT_EQ(outcome.used, c.bytes.size()) << c.what << ", pieces of " << piece;
    }
    // Read again, a request gives itself.
    EXPECT_EQ(readInPieces(c.request).request, c.request) << c.what;
  }
}

TEST(RequestReaderTest, BodiesPastTheBoundAndUnknownFramingsAreRefusedWithTheirStatus) {
  const RequestReader::Limits limits;
  // 40 * 1024 is 0xa000, the chunk size each chunk below states. Each chunk alone is under the
  // 65537 the single-length case refuses, but together they come to 81920.
  const std::string chunk = std::string(40 * 1024, 'a');
  struct Case {
    const char* what;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"a length past the bound", kPost + "Content-Length: 65537\r\n\r\n", 413},
      {"a length of many digits", kPost + "Content-Length: 99999999999999999999999\r\n\r\n", 413},
      {"chunks past the bound together",
       kPost + "Transfer-Encoding: chunked\r\n\r\na000\r\n" + chunk + "\r\na000\r\n" + chunk,
       413},
      {"a chunk size of many digits",
       kPost + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\n", 413},
      {"gzip", kPost + "Content-Encoding: gzip\r\nContent-Length: 2\r\n\r\n{}", 415},
      {"gzip among codings", kPost + "Content-Encoding: identity, deflate\r\n\r\n", 415},
      {"a transfer coding other than chunks", kPost + "Transfer-Encoding: gzip, chunked\r\n\r\n",
       501},
      {"a length and chunks",
       kPost + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"two lengths", kPost + "Content-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
      {"a length with a sign", kPost + "Content-Length: +3\r\n\r\n", 400},
      {"a blank before the colon", kPost + "Content-Length : 3\r\n\r\nabc", 400},
      {"a folded header line", kPost + "X-A: b\r\n c\r\n\r\n", 400},
      {"a line without a name", kPost + "no colon here\r\n\r\n", 400},
      {"two hosts", kPost + "Host: evil.example\r\n\r\n", 400},
      {"a chunk size that is no number",
       kPost + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"a chunk longer than its size",
       kPost + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello!\r\n0\r\n\r\n", 400},
      {"a chunk size line without end",
       kPost + "Transfer-Encoding: chunked\r\n\r\n5;" + std::string(4000, 'x'), 400},
      {"a head past the bound", "GET /" + std::string(limits.head, 'a') + " HTTP/1.1\r\n\r\n",
       431},
      {"a head without end", "GET / HTTP/1.1\r\nX-A: " + std::string(limits.head, 'a'), 431},
      {"a trailer past the bound",
       kPost + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-A: " + std::string(limits.head, 'a'),
       431},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{4096}}) {
      // 200 KiB of filler follow each case, so a reader that went on after refusing would take far
      // more than the bound checked below.
      const Outcome outcome = readInPieces(c.bytes + std::string(200 * 1024, 'z'), piece);
      ASSERT_EQ(outcome.state, State::kRefused) << c.what << ", pieces of " << piece;
      EXPECT_EQ(outcome.status, c.status) << c.what << ", pieces of " << piece;
      // Nothing past the bounds is read, so nothing past them is kept.
      EXPECT_LE(outcome.used, limits.head + limits.body + 2048) << c.what;
    }
  }
}

// `awaitsContinue` turns true only once the last byte of the head has come, and false again once
// the body is read. `started` is already true while the head is still partial.
TEST(RequestReaderTest, ABodyThatWaitsForContinueIsAwaitedUntilItsHeadIsRead) {
  RequestReader reader;
  const std::string head = kPost + "Expect: 100-Continue\r\nContent-Length: 2\r\n\r\n";
  reader.take(head.substr(0, head.size() - 1));
  EXPECT_FALSE(reader.awaitsContinue());
  EXPECT_TRUE(reader.started());
  reader.take(head.substr(head.size() - 1));
  EXPECT_TRUE(reader.awaitsContinue());
  reader.take("{}");
  EXPECT_EQ(reader.state(), State::kComplete);
  EXPECT_FALSE(reader.awaitsContinue());

  // The next request of the connection starts afresh; blank lines alone start nothing.
  reader.next();
  // Blank lines are taken (4 bytes) without starting a request, so the reader stays in the head
  // state with nothing started.
  EXPECT_EQ(reader.take("\r\n\r\n"), 4u);
  EXPECT_FALSE(reader.started());
  EXPECT_EQ(reader.state(), State::kHead);
}

// A refusal answer carries a status line with its reason phrase, `Connection: close`, `nosniff`, a
// length matching its body, and a JSON body whose `error` is the given text.
TEST(RequestReaderTest, ARefusalIsAWholeAnswerThatClosesTheConnection) {
  const std::string answer = refusalAnswer(413, "the body is too large");
  ASSERT_EQ(answer.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_NE(answer.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
  // The body is everything after the first blank line, so its size can be checked against the
  // stated length.
  const size_t end = answer.find("\r\n\r\n");
  const std::string body = answer.substr(end + 4);
  EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(body)["error"], "the body is too large");
}

}  // namespace
}  // namespace mivel
