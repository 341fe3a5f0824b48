// A link's receiving side fed by a peer that sends the input in slices of any size. Every
// complete frame comes out once, whole and in order, however the bytes were cut; a bad length
// field ends the link and nothing comes out after it. The same stream read with the blocking
// frame reader, and the link negotiation read from it, only ever fail as socket failures.

#include <sys/socket.h>

#include <deque>

#include "FuzzTarget.h"
#include "network/Negotiation.h"
#include "protocol/NyConnection.h"
#include "support/RawPeer.h"

using namespace mivel;

namespace {

enum Mode : uint8_t { kPumped = 0, kBlocking = 1, kNegotiation = 2 };

// What the frames of the plain stream are, read the simple way: the reference the pump must
// agree with.
class Framer {
 public:
  void add(const Bytes& bytes) { stream_.insert(stream_.end(), bytes.begin(), bytes.end()); }
  // The next complete frame, if any; sets bad when the next length field is refused.
  std::optional<Bytes> next() {
    if (bad || stream_.size() - at_ < 4) return std::nullopt;
    const uint8_t* p = stream_.data() + at_;
    uint32_t length = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    if (length == 0 || length > NyCommand::kMaxFrameLength) {
      bad = true;
      return std::nullopt;
    }
    if (stream_.size() - at_ - 4 < length) return std::nullopt;
    Bytes frame(p, p + 4 + length);
    at_ += 4 + length;
    return frame;
  }
  bool bad = false;

 private:
  Bytes stream_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const uint8_t mode = input.byte() % 3;
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  auto connection = NyConnection::fromSocket(Socket(fds[0]), InternetAddress(0x7F000001, 3129));
  test::RawPeer peer(fds[1]);
  connection->setTimeout(1, 0);
  peer.sendOpening(NyProtocolHeader::ours());
  connection->handshake();
  peer.readOpening();
  // Nothing more is waited for than what was sent.
  connection->setTimeout(0, 1);

  Framer reference;
  std::deque<Bytes> expected;
  bool broken = false;
  // The blocking reader is only called once a frame is there: slices wait here until then, as
  // a socket that nobody reads takes only so many of them.
  Bytes unsent;
  while (!input.empty()) {
    Bytes slice = input.shortBytes();
    reference.add(slice);
    unsent.insert(unsent.end(), slice.begin(), slice.end());
    while (auto frame = reference.next()) expected.push_back(std::move(*frame));
    if (mode == kPumped || (mode == kBlocking && (!expected.empty() || reference.bad))) {
      peer.sendRaw(std::move(unsent));
      unsent.clear();
    }
    if (mode == kNegotiation) continue;
    for (;;) {
      if (mode == kBlocking && expected.empty() && !reference.bad) break;
      std::unique_ptr<NyRawCommand> command;
      try {
        command = mode == kBlocking ? connection->receiveCommand() : connection->nextCommand();
      } catch (const ConnectionTimeOut&) {
        // The blocking reader is asked only for what is there.
        FUZZ_CHECK(mode == kPumped);
        break;
      } catch (const SocketException&) {
        FUZZ_CHECK(reference.bad && expected.empty());
        broken = true;
        break;
      }
      FUZZ_CHECK(!broken);
      FUZZ_CHECK(!expected.empty());
      FUZZ_CHECK(Bytes(command->payload().begin(), command->payload().end()) ==
                 Bytes(expected.front().begin() + 5, expected.front().end()));
      FUZZ_CHECK(command->length() + 4 == expected.front().size());
      expected.pop_front();
    }
    if (broken) break;
  }
  if (mode == kNegotiation) {
    peer.sendRaw(std::move(unsent));
    try {
      receiveNegotiation(*connection);
    } catch (const SocketException&) {
    }
  } else if (!broken) {
    FUZZ_CHECK(expected.empty());
  }
  return 0;
}
