/*
 * Reads one HTTP/1.1 request at a time from bytes that come in pieces, as a state machine driven
 * by take. In kHead, takeHead gathers the head up to its empty line, and readHead splits it into
 * the request line and headers. kBody then reads a Content-Length body, or a chunked one through
 * takeChunked, and the reader ends in kComplete or in kRefused with a status and reason. Framing
 * headers are checked and dropped, and request rebuilds the request with a single Content-Length,
 * so the handler never sees chunked framing. next resets the reader for the connection's following
 * request.
 */
#include "web/RequestReader.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

namespace mivel {

namespace {

// A chunk's size line holds hexadecimal digits and, rarely, extensions that nobody sends.
constexpr size_t kMaxChunkSizeLine = 1024;

std::string lower(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  // Only spaces and tabs are trimmed; a blank text gives an empty view.
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The characters a header field's name may hold.
bool isNameCharacter(unsigned char c) {
  return std::isalnum(c) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                     std::string_view::npos;
}

// The items of a comma-separated header value, trimmed and in lower case; empty ones dropped.
template <class Each>
void forEachItem(std::string_view value, Each each) {
  // Example: " gzip , ,Chunked" gives "gzip", then "chunked".
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string_view item = trimmed(value.substr(0, comma));
    if (!item.empty()) each(lower(item));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char* statusText(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    default: return "Error";
  }
}

}  // namespace

size_t RequestReader::take(std::string_view bytes) {
  size_t used = 0;
  // Loops because one piece may end the head and begin the body; it stops at kComplete or kRefused
  // and leaves the later bytes to the caller.
  while (used < bytes.size() && (state_ == State::kHead || state_ == State::kBody)) {
    const std::string_view rest = bytes.substr(used);
    used += state_ == State::kHead ? takeHead(rest) : takeBody(rest);
  }
  return used;
}

// Every field but the limits goes back to its start.
void RequestReader::next() {
  *this = RequestReader(limits_);
}

size_t RequestReader::takeHead(std::string_view bytes) {
  size_t used = 0;
  // Blank lines before the request line are skipped, as clients may send one after a body.
  if (!started_) {
    while (used < bytes.size() && (bytes[used] == '\r' || bytes[used] == '\n')) ++used;
    // A piece of line ends only is used up without starting the request.
    if (used == bytes.size()) return used;
    started_ = true;
  }
  // One byte past the bound tells a head that is too large.
  const size_t room = limits_.head + 1 - head_.size();
  const size_t before = head_.size();
  head_.append(bytes.substr(used, room));
  // The head ends with an empty line: "\n\n" or "\n\r\n".
  for (size_t at = head_.find('\n', scanned_); at != std::string::npos;
       at = head_.find('\n', at + 1)) {
    size_t end = std::string::npos;
    if (at + 1 < head_.size() && head_[at + 1] == '\n') {
      end = at + 2;
    } else if (at + 2 < head_.size() && head_[at + 1] == '\r' && head_[at + 2] == '\n') {
      end = at + 3;
    }
    if (end == std::string::npos) continue;
    // Only the bytes up to the empty line count as used (plus any blank lines skipped); the rest
    // of the piece goes back to take, for the body.
    used += end - before;
    head_.resize(end);
    // A head whose end falls on the one extra byte is still too large.
    if (end > limits_.head) {
      refuse(431, "the request's head is too large");
    } else {
      readHead();
    }
    return used;
  }
  scanned_ = head_.size() < 2 ? 0 : head_.size() - 2;
  if (head_.size() > limits_.head) refuse(431, "the request's head is too large");
  return used + (head_.size() - before);
}

void RequestReader::readHead() {
  std::string_view rest = head_;
  bool first = true;
  while (state_ == State::kHead) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    // A bare LF line end is taken as well as CRLF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (first) {
      requestLine_ = line;
      first = false;
    } else {
      readHeader(line);
    }
  }
  head_.clear();
  head_.shrink_to_fit();
  if (state_ != State::kHead) return;

  if (!transferCodings_.empty()) {
    if (hasLength_) return refuse(400, "a body has both a Content-Length and a Transfer-Encoding");
    // Codings are joined from every Transfer-Encoding line, so "gzip, chunked" becomes
    // "gzip,chunked" and is refused; only chunked alone passes.
    if (transferCodings_ != "chunked") return refuse(501, "only chunked bodies are taken");
    chunked_ = true;
  }
  // With no length and no chunking, or a Content-Length of 0, the request is complete at once.
  state_ = chunked_ || length_ > 0 ? State::kBody : State::kComplete;
}

void RequestReader::readHeader(std::string_view line) {
  if (line.front() == ' ' || line.front() == '\t') {
    return refuse(400, "header lines may not be folded");
  }
  const size_t colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  if (colon == std::string_view::npos || name.empty() ||
      !std::all_of(name.begin(), name.end(),
                   [](char c) { return isNameCharacter(static_cast<unsigned char>(c)); })) {
    return refuse(400, "a header line is malformed");
  }
  const std::string_view value = trimmed(line.substr(colon + 1));
  const std::string key = lower(name);
  if (key == "content-length") {
    if (value.empty() || !std::all_of(value.begin(), value.end(),
                                      [](char c) { return c >= '0' && c <= '9'; })) {
      return refuse(400, "the Content-Length is not a number");
    }
    uint64_t length = 0;
    for (char c : value) {
      length = length * 10 + static_cast<uint64_t>(c - '0');
      // Checked after each digit, so the refusal comes as soon as the running value passes the
      // bound, however many digits follow.
      if (length > limits_.body) return refuse(413, "the body is too large");
    }
    // A repeated Content-Length is taken only when it is equal.
    if (hasLength_ && length != length_) return refuse(400, "two different Content-Lengths");
    hasLength_ = true;
    length_ = length;
  } else if (key == "transfer-encoding") {
    forEachItem(value, [this](const std::string& coding) {
      transferCodings_ += (transferCodings_.empty() ? "" : ",") + coding;
    });
  } else if (key == "content-encoding") {
    bool encoded = false;
    forEachItem(value, [&](const std::string& coding) { encoded |= coding != "identity"; });
    if (encoded) return refuse(415, "bodies with a Content-Encoding are not taken");
  } else if (key == "expect") {
    // The last Expect header decides.
    expectsContinue_ = lower(value) == "100-continue";
  } else {
    // Framing headers are not kept, since request writes its own Content-Length; every other
    // header, Host included, goes on as sent.
    if (key == "host" && ++hosts_ > 1) return refuse(400, "more than one Host");
    kept_.append(line).append("\r\n");
  }
}

size_t RequestReader::takeBody(std::string_view bytes) {
  if (chunked_) return takeChunked(bytes);
  // Takes only what the body still lacks, leaving the rest for the next request.
  const size_t used = std::min<uint64_t>(bytes.size(), length_ - body_.size());
  body_.append(bytes.substr(0, used));
  if (body_.size() == length_) state_ = State::kComplete;
  return used;
}

bool RequestReader::takeLine(std::string_view bytes, size_t& used) {
  const size_t end = bytes.find('\n');
  // Example: "1a\r\nxyz" uses 4 bytes and leaves line_ as "1a"; bytes with no newline are stored,
  // and false asks for more.
  const size_t count = end == std::string_view::npos ? bytes.size() : end + 1;
  line_.append(bytes.substr(0, count));
  used += count;
  if (end == std::string_view::npos) return false;
  line_.pop_back();
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  return true;
}

size_t RequestReader::takeChunked(std::string_view bytes) {
  size_t used = 0;
  switch (chunk_) {
    case Chunk::kSize: {
      // Past the bound the line is not read further: its end is never looked for.
      const bool ended = takeLine(bytes.substr(0, kMaxChunkSizeLine + 1 - line_.size()), used);
      if (!ended) {
        if (line_.size() > kMaxChunkSizeLine) refuse(400, "a chunk's size line is too long");
        return used;
      }
      readChunkSize();
      line_.clear();
      return used;
    }
    case Chunk::kData: {
      used = std::min<uint64_t>(bytes.size(), chunkLeft_);
      body_.append(bytes.substr(0, used));
      chunkLeft_ -= used;
      if (chunkLeft_ == 0) chunk_ = Chunk::kDataEnd;
      return used;
    }
    case Chunk::kDataEnd: {
      // Nothing but the line end may follow a chunk's data.
      const char c = bytes.front();
      if (c == '\n') {
        line_.clear();
        chunk_ = Chunk::kSize;
      } else if (c == '\r' && line_.empty()) {
        line_ = "\r";
      } else {
        refuse(400, "a chunk does not end where its size says");
      }
      return 1;
    }
    case Chunk::kTrailer: {
      // Each line counts with its line end; the empty line that ends the trailer does not. A
      // line that is sure to go past the bound is not read further.
      const size_t room = limits_.head + 2 - trailer_ - line_.size();
      const bool ended = takeLine(bytes.substr(0, room), used);
      if (!ended) {
        if (trailer_ + line_.size() > limits_.head + 1) {
          refuse(431, "the body's trailer is too large");
        }
        return used;
      }
      if (line_.empty()) {
        state_ = State::kComplete;
      } else {
        // The 2 counts the line end that takeLine removed, CRLF or LF alike.
        trailer_ += line_.size() + 2;
        if (trailer_ > limits_.head) refuse(431, "the body's trailer is too large");
      }
      line_.clear();
      return used;
    }
  }
  return used;
}

void RequestReader::readChunkSize() {
  uint64_t size = 0;
  size_t at = 0;
  for (int digit; at < line_.size() && (digit = hexDigit(line_[at])) >= 0; ++at) {
    size = size * 16 + static_cast<uint64_t>(digit);
    // Checked against what the body may still hold across all chunks, so an oversized size is
    // refused as soon as its digits pass it.
    if (size > limits_.body - body_.size()) return refuse(413, "the body is too large");
  }
  const std::string_view rest = trimmed(std::string_view(line_).substr(at));
  // A line with no hex digit, or with anything but a ';' extension after the digits, is refused;
  // extensions are ignored.
  if (at == 0 || (!rest.empty() && rest.front() != ';')) {
    return refuse(400, "a chunk's size is not a number");
  }
  chunkLeft_ = size;
  // A zero-size chunk ends the data and starts the trailer.
  chunk_ = size == 0 ? Chunk::kTrailer : Chunk::kData;
}

void RequestReader::refuse(int status, std::string reason) {
  state_ = State::kRefused;
  refusalStatus_ = status;
  refusalReason_ = std::move(reason);
}

std::string RequestReader::request() const {
  std::string text;
  // The 40 bytes make room for the Content-Length line and the line ends.
  text.reserve(requestLine_.size() + kept_.size() + body_.size() + 40);
  text.append(requestLine_).append("\r\n").append(kept_);
  // The body's length as read, chunked or not.
  text.append("Content-Length: ").append(std::to_string(body_.size())).append("\r\n\r\n");
  text.append(body_);
  return text;
}

std::string refusalAnswer(int status, std::string_view reason) {
  const std::string body = nlohmann::json{{"error", reason}}.dump();
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + statusText(status) + "\r\n";
  // Example: 413 gives "HTTP/1.1 413 Payload Too Large", the shared answer headers and a body such
  // as {"error":"the body is too large"}.
  for (const AnswerHeader& header : kAnswerHeaders) {
    text.append(header.name).append(": ").append(header.value).append("\r\n");
  }
  // Connection: close matches the loop, which closes the connection after writing a refusal.
  text += "Content-Type: application/json; charset=utf-8\r\nConnection: close\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return text;
}

}  // namespace mivel
