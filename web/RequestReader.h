#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mivel {

// Reads the requests of one connection from its bytes as they arrive: the head, then a body
// framed by its Content-Length or by chunks, within fixed bounds whatever the framing, so that
// a client never makes the server hold more than the bounds. A whole request is given again
// with its body in one piece and its length stated, for the library that answers it from
// memory. Bodies with a Content-Encoding are refused rather than inflated.
class RequestReader {
 public:
  struct Limits {
    // The request line with the header lines; the trailer lines of a chunked body as well.
    size_t head = 16 * 1024;
    size_t body = 64 * 1024;
  };
  enum class State { kHead, kBody, kComplete, kRefused };

  RequestReader() : RequestReader(Limits()) {}
  explicit RequestReader(Limits limits) : limits_(limits) {}

  // Reads bytes as they came; returns how many belong to this request. Once the request is
  // complete or refused it takes no more: what is left begins the next request.
  size_t take(std::string_view bytes);
  // Forgets the request, for the next one on the connection.
  void next();

  State state() const { return state_; }
  // Whether a byte of this request came (blank lines before its first line do not count).
  bool started() const { return started_; }
  // Whether the client waits for an interim "100 Continue" before it sends the body.
  bool awaitsContinue() const { return state_ == State::kBody && expectsContinue_; }

  // Once refused: the status to answer (400, 413, 415, 431 or 501) and why.
  int refusalStatus() const { return refusalStatus_; }
  const std::string& refusalReason() const { return refusalReason_; }

  // Once complete: the request line and the header lines as they came, without those that
  // framed the body (Content-Length, Transfer-Encoding, Content-Encoding: identity, Expect),
  // then the body's length, and the body; lines end in CRLF. Read again (with room for what it
  // adds to the head), it gives itself.
  std::string request() const;
  const std::string& body() const { return body_; }

 private:
  // Where a chunked body is.
  enum class Chunk { kSize, kData, kDataEnd, kTrailer };

  size_t takeHead(std::string_view bytes);
  size_t takeBody(std::string_view bytes);
  size_t takeChunked(std::string_view bytes);
  // Adds to the line being read up to its end; true once it ended. The line is kept without
  // its line end.
  bool takeLine(std::string_view bytes, size_t& used);
  void readHead();
  void readHeader(std::string_view line);
  void readChunkSize();
  void refuse(int status, std::string reason);

  Limits limits_;
  State state_ = State::kHead;
  bool started_ = false;
  std::string head_;
  // Where the search for the head's end goes on.
  size_t scanned_ = 0;
  std::string requestLine_;
  std::string kept_;
  bool hasLength_ = false;
  uint64_t length_ = 0;
  std::string transferCodings_;
  bool chunked_ = false;
  bool expectsContinue_ = false;
  int hosts_ = 0;
  Chunk chunk_ = Chunk::kSize;
  uint64_t chunkLeft_ = 0;
  std::string line_;
  bool lineEnded_ = false;
  size_t trailer_ = 0;
  std::string body_;
  int refusalStatus_ = 0;
  std::string refusalReason_;
};

// The whole answer to a refused request: the status, a JSON body with the reason, and word that
// the connection closes.
std::string refusalAnswer(int status, std::string_view reason);

// Header fields every answer of the web server carries.
struct AnswerHeader {
  std::string_view name;
  std::string_view value;
};
inline constexpr AnswerHeader kAnswerHeaders[] = {{"X-Content-Type-Options", "nosniff"},
                                                  {"Cache-Control", "no-store"},
                                                  {"Referrer-Policy", "no-referrer"},
                                                  {"X-Frame-Options", "DENY"}};

}  // namespace mivel
