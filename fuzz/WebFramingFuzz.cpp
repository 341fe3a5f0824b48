// The framing of web requests as a connection reads them: heads, bodies by length or in chunks,
// and the bounds of both, from bytes that come in pieces of any size. The input is a mode byte,
// a piece size, then either raw bytes or the parts of a request that the target frames itself
// (see WebInput.h). Whatever the pieces, the reader comes to the same end as with the bytes in
// one piece; a request it gives is no larger than its bounds and reads back as itself; a body
// the target framed comes out as it went in, or is refused for its size.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
#include <string>
#include <string_view>

#include "FuzzTarget.h"
#include "WebInput.h"
#include "web/RequestReader.h"

using namespace mivel;

namespace {

// Small bounds, so that inputs of a few KiB cross them.
const RequestReader::Limits kLimits{256, 512};
// "Content-Length: 512\r\n"
constexpr size_t kLengthLine = 21;

struct Outcome {
  RequestReader::State state = RequestReader::State::kHead;
  int status = 0;
  size_t used = 0;
  std::string request;
  std::string body;
  bool operator==(const Outcome&) const = default;
};

// Reads the bytes in pieces of `piece` bytes (0: at once), as far as the first request goes.
Outcome readInPieces(std::string_view bytes, size_t piece, RequestReader::Limits limits = kLimits) {
  RequestReader reader(limits);
  Outcome outcome;
  for (size_t at = 0; at < bytes.size();) {
    const size_t size = piece == 0 ? bytes.size() - at : std::min(piece, bytes.size() - at);
    const size_t used = reader.take(bytes.substr(at, size));
    FUZZ_CHECK(used <= size);
    outcome.used += used;
    at += size;
    if (used < size) {
      // Only an ended request leaves bytes over.
      FUZZ_CHECK(reader.state() == RequestReader::State::kComplete ||
                 reader.state() == RequestReader::State::kRefused);
      break;
    }
  }
  outcome.state = reader.state();
  if (outcome.state == RequestReader::State::kRefused) {
    outcome.status = reader.refusalStatus();
    FUZZ_CHECK(!reader.refusalReason().empty());
  }
  if (outcome.state == RequestReader::State::kComplete) {
    outcome.request = reader.request();
    outcome.body = reader.body();
  }
  return outcome;
}

// The checks every reading passes, whatever the bytes.
Outcome check(std::string_view bytes, size_t piece) {
  const Outcome whole = readInPieces(bytes, 0);
  FUZZ_CHECK(readInPieces(bytes, piece) == whole);
  FUZZ_CHECK(readInPieces(bytes, 1) == whole);
  switch (whole.state) {
    case RequestReader::State::kComplete: {
      FUZZ_CHECK(whole.body.size() <= kLimits.body);
      FUZZ_CHECK(whole.request.size() <= kLimits.head + kLimits.body + 32);
      // The length line it adds, and carriage returns before bare line feeds, may take a head
      // past the bound: at most twice as long, and a line.
      const Outcome again =
          readInPieces(whole.request, 0, {2 * kLimits.head + kLengthLine, kLimits.body});
      FUZZ_CHECK(again.state == RequestReader::State::kComplete);
      FUZZ_CHECK(again.request == whole.request && again.used == whole.request.size());
      break;
    }
    case RequestReader::State::kRefused: {
      static constexpr int kStatuses[] = {400, 413, 415, 431, 501};
      FUZZ_CHECK(std::find(std::begin(kStatuses), std::end(kStatuses), whole.status) !=
                 std::end(kStatuses));
      break;
    }
    default:
      // Not yet whole: every byte was taken.
      FUZZ_CHECK(whole.used == bytes.size());
  }
  return whole;
}

std::string withoutLineEnds(std::string text) {
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  return text;
}

std::string hex(size_t value, bool upper) {
  char digits[16];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value, 16).ptr;
  std::string text(digits, end);
  if (upper) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  return text;
}

// A request the target frames: its body by length or in chunks of sizes the input chooses.
void checkFramed(fuzz::Input& input, size_t piece) {
  const bool chunked = input.flag();
  const std::string body = input.text(input.u16() % (2 * kLimits.body));
  const std::string head = "POST /api/searchwords HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::string bytes = head;
  size_t trailer = 0;
  if (!chunked) {
    bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  } else {
    bytes += "Transfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < body.size();) {
      const uint8_t wanted = input.byte();
      const size_t size = std::min<size_t>(wanted == 0 ? body.size() : wanted, body.size() - at);
      bytes += hex(size, input.flag());
      if (input.flag()) bytes += ";" + withoutLineEnds(input.text(input.byte() % 64));
      bytes += "\r\n" + body.substr(at, size) + "\r\n";
      at += size;
    }
    bytes += "0\r\n";
    for (uint8_t lines = input.byte() % 4; lines > 0; --lines) {
      const std::string line = "X-Trailer: " + withoutLineEnds(input.text(input.byte()));
      trailer += line.size() + 2;
      bytes += line + "\r\n";
    }
    bytes += "\r\n";
  }
  // What comes next belongs to the next request.
  const std::string next = "GET /next HTTP/1.1\r\n\r\n";
  const Outcome outcome = check(bytes + next, piece);
  if (body.size() > kLimits.body) {
    FUZZ_CHECK(outcome.state == RequestReader::State::kRefused && outcome.status == 413);
  } else if (trailer > kLimits.head) {
    FUZZ_CHECK(outcome.state == RequestReader::State::kRefused && outcome.status == 431);
  } else {
    FUZZ_CHECK(outcome.state == RequestReader::State::kComplete);
    FUZZ_CHECK(outcome.body == body && outcome.used == bytes.size());
    FUZZ_CHECK(outcome.request ==
               head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const uint8_t mode = input.byte();
  const size_t piece = input.byte();
  if (mode == fuzz::kFramedRequest) {
    checkFramed(input, piece);
  } else {
    check(input.text(input.remaining()), piece);
  }
  return 0;
}
