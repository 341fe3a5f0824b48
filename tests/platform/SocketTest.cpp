/*
 * Drives the Socket wrapper over the loopback interface. A non-blocking listener and caller find
 * each other through pollSocket, exchange bytes, and then watch the caller's view of a closed
 * peer. The connect path handles both outcomes of a non-blocking connect: done at once, or still
 * under way and finished later. The other tests check that a port already bound cannot be bound
 * again, and that host names resolve to IPv4 addresses.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/Socket.h"
#include "platform/SocketException.h"

namespace mivel {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;

TEST(SocketTest, listensConnectsAndPollsOnTheLoopback) {
  Socket listener = Socket::tcp();
  listener.setReuseAddress(true);
  // Port zero lets the system pick a free port; localAddress reads back the one it chose.
  listener.bind(InternetAddress(kLoopback, 0));
  listener.listen(8);
  listener.setBlocking(false);
  const InternetAddress address = listener.localAddress();
  EXPECT_FALSE(listener.accept().has_value()) << "nobody waits yet";

  short events = 0;
  // With no caller yet, the wait ends by its time-out and reports no ready socket; the later wait
  // with -1 has no limit.
  EXPECT_EQ(pollSocket(listener.handle(), Socket::kReadable, 20000, events), 0) << "time-out";

  Socket caller = Socket::tcp();
  caller.setBlocking(false);
  // A false result means the connect is still under way; the socket turning writable marks its
  // end, and pendingError then confirms that it succeeded.
  if (!caller.connect(address)) {
    ASSERT_EQ(pollSocket(caller.handle(), Socket::kWritable, 2000000, events), 1);
    EXPECT_TRUE(pollReady(Socket::kWritable, events));
  }
  EXPECT_EQ(caller.pendingError(), 0);
  ASSERT_EQ(pollSocket(listener.handle(), Socket::kReadable, -1, events), 1);
  auto accepted = listener.accept();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->second, caller.localAddress());
  EXPECT_EQ(caller.peerAddress(), address);
  // Both ends send without waiting for acknowledgements: a frame's chunks, or a set-up's few
  // small commands, would otherwise each wait for the peer's delayed one.
  for (const Socket* end : {&caller, &accepted->first}) {
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    ASSERT_EQ(::getsockopt(end->handle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_NE(noDelay, 0);
  }

  const uint8_t hello[] = {1, 2, 3};
  EXPECT_EQ(caller.send(hello, sizeof hello), 3);
  uint8_t got[8];
  ASSERT_EQ(pollSocket(accepted->first.handle(), Socket::kReadable, 2000000, events), 1);
  EXPECT_EQ(accepted->first.receive(got, sizeof got), 3);

  // A closed peer: the end of the stream, then no SIGPIPE but a failed send.
  accepted->first.close();
  ASSERT_EQ(pollSocket(caller.handle(), Socket::kReadable, 2000000, events), 1);
  EXPECT_TRUE(pollReady(Socket::kReadable, events));
  EXPECT_EQ(caller.receive(got, sizeof got), 0);
  ssize_t sent = 0;
  // The first sends after the peer has closed can still be taken locally, so up to ten tries give
  // the failure time to show, and the loop stops at the first -1. Had the send raised SIGPIPE, its
  // default action would have ended the test process here.
  for (int i = 0; i < 10 && sent >= 0; ++i) sent = caller.send(hello, sizeof hello);
  EXPECT_EQ(sent, -1);
  EXPECT_EQ(caller.lastError(), EPIPE);
}

TEST(SocketTest, aPortInUseCannotBeTakenAgain) {
  Socket first = Socket::tcp();
  first.setReuseAddress(true);
  // Address 0 with port 0: any interface, on a port the system picks.
  first.bind(InternetAddress(0, 0));
  first.listen(4);
  Socket second = Socket::tcp();
  second.setReuseAddress(true);
  // Address reuse is on for both sockets, yet taking a port on which another socket listens must
  // still fail. The throw may come from bind or from listen, so both calls sit inside the checked
  // block.
  EXPECT_THROW(
      {
        second.bind(InternetAddress(0, first.localAddress().port()));
        second.listen(4);
      },
      SocketException);
}

TEST(SocketTest, namesResolveToIpv4Addresses) {
  EXPECT_EQ(resolveHost("127.0.0.1"), std::vector<uint32_t>{kLoopback});
  EXPECT_FALSE(resolveHost(localHostName()).empty());
  EXPECT_NE(firstHostAddress(), 0u);
  // Names under the reserved .invalid domain never resolve, so the error path is reached without
  // relying on an outside server.
  EXPECT_THROW(resolveHost("no-such-host.invalid"), HostResolutionError);
}

}  // namespace
}  // namespace mivel
