/*
 * Exercises the loopback socket layer: listening, connecting and accepting with relative waits,
 * sending and receiving exact byte counts against absolute deadlines, and asking which user owns
 * the other end of a connection. Most tests start from connected_pair, which listens, connects and
 * then accepts, so the accept finds a connection already queued. Calls that can fail return an
 * expected-like result whose error carries a message, and the tests match on the wording of those
 * messages. Tests that need a second user run only as root and fork a child that drops to another
 * uid; pipes order the steps so each side acts only once the other has reached its point.
 */
#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using platform::Socket;
using ::testing::HasSubstr;
using ::testing::Not;

// Turns a relative wait into an absolute steady_clock deadline, so in(5s) means five seconds from
// this call; send_all, recv_exact and wait_for_peer_close take deadlines, while connect and accept
// take relative waits.
platform::Deadline in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// A listener and one accepted connection to it, both ends open.
struct Pair {
  // Kept in the pair so the listening socket stays open beside the connection for the whole test.
  platform::LoopbackListener listener;
  Socket client;
  Socket server;
};

// EXPECT rather than ASSERT because gtest's fatal assertions cannot be used in a function that
// returns a value.
Pair connected_pair() {
  auto l = platform::listen_loopback();
  EXPECT_TRUE(l) << l.error().message;
  auto c = platform::connect_loopback(l->port, 5s);
  EXPECT_TRUE(c) << c.error().message;
  // The accept result has two levels: the outer one fails on error, and the inner optional is
  // empty when the wait ran out, hence **a below.
  auto a = platform::accept_with_timeout(l->socket, 10s);
  EXPECT_TRUE(a && *a) << (a ? "timed out" : a.error().message);
  return Pair{std::move(*l), std::move(*c), std::move(**a)};
}

TEST(Socket, LoopbackRoundTripBothWays) {
  auto p = connected_pair();
  EXPECT_NE(p.listener.port, 0);
  // The length-taking constructor keeps the embedded NUL, so the 11 bytes check that data is sent
  // by length rather than as a C string.
  ASSERT_TRUE(platform::send_all(p.client, std::string("hello\0world", 11), in(5s)));
  auto got = platform::recv_exact(p.server, 11, in(5s));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, std::string("hello\0world", 11));

  ASSERT_TRUE(platform::send_all(p.server, "back", in(5s)));
  auto back = platform::recv_exact(p.client, 4, in(5s));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, "back");
}

TEST(Socket, ListenerIsBoundToLoopbackOnly) {
  auto l = platform::listen_loopback();
  ASSERT_TRUE(l) << l.error().message;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(static_cast<int>(l->socket.native()), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(addr.sin_family, AF_INET);
  EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(addr.sin_port), l->port);
}

TEST(Socket, LargeWriteArrivesWhole) {
  // Larger than the socket buffers, so the writer has to wait for the reader to make room.
  auto p = connected_pair();
  // 8 MiB written from this thread while another reads; the reader is joined before `got` is read,
  // so the comparisons never race with its assignment.
  const std::string big(8 * 1024 * 1024, 'x');
  std::string got;
  std::jthread reader([&] {
    auto r = platform::recv_exact(p.server, big.size(), in(30s));
    if (r) got = std::move(*r);
  });
  EXPECT_TRUE(platform::send_all(p.client, big, in(30s)));
  reader.join();
  EXPECT_EQ(got.size(), big.size());
  EXPECT_EQ(got, big);
}

TEST(Socket, AcceptWithoutAConnectionGivesNone) {
  auto l = platform::listen_loopback();
  ASSERT_TRUE(l) << l.error().message;
  // A zero, a negative and a short wait must all succeed with no socket; a negative wait is
  // treated like zero rather than as an error.
  for (auto wait : {0ms, -5ms, 50ms}) {
    auto a = platform::accept_with_timeout(l->socket, wait);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_FALSE(a->has_value()) << "wait " << wait.count();
  }
}

TEST(Socket, ConnectToAClosedPortFailsWithoutWaitingOut) {
  // The listener closes at the end of the block, so nothing listens on this port and the connect
  // is refused well before its two-second wait.
  std::uint16_t port;
  {
    auto l = platform::listen_loopback();
    ASSERT_TRUE(l) << l.error().message;
    port = l->port;
  }
  auto c = platform::connect_loopback(port, 2s);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message, HasSubstr("127.0.0.1:" + std::to_string(port)));
  EXPECT_THAT(c.error().message, Not(HasSubstr("timed out")));
}

TEST(Socket, ConnectToAFullBacklogTimesOut) {
  // A listener that is never accepted from, with room for no more connections: the system drops
  // further handshakes, so only the time-out ends the connect.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 0), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const auto port = ntohs(addr.sin_port);
  // Connections that get through are held open so they keep filling the queue; the loop stops at
  // the first failure, or after 8 tries.
  std::vector<Socket> held;
  std::optional<std::string> timed_out;
  for (int i = 0; i < 8 && !timed_out; ++i) {
    auto c = platform::connect_loopback(port, 200ms);
    if (c) held.push_back(std::move(*c));
    else timed_out = c.error().message;
  }
  // Closed before the asserts, because a failing ASSERT returns from the test and would leave the
  // descriptor open.
  close(fd);
  ASSERT_TRUE(timed_out) << "every connect succeeded";
  EXPECT_THAT(*timed_out, HasSubstr("timed out after 200 ms"));
}

TEST(Socket, ConnectToPortZeroIsRefused) {
  // Port 0 can never be connected to; the message still names the address and port that were
  // tried.
  auto c = platform::connect_loopback(0, 1s);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message, HasSubstr("127.0.0.1:0"));
}

TEST(Socket, ShortPeerEndsRecvExactWithAnError) {
  struct Case {
    bool peer_closes;
    const char* want;
  };
  // In both cases the peer sends 2 of the 4 wanted bytes, and the message reports how many arrived
  // out of how many were asked for.
  for (const auto& c : {Case{false, "timed out after 2 of 4 bytes"}, Case{true, "connection closed after 2 of 4 bytes"}}) {
    auto p = connected_pair();
    ASSERT_TRUE(platform::send_all(p.client, "ab", in(5s)));
    if (c.peer_closes) p.client.close();
    // Without a close only the deadline ends the read; with one the read ends as soon as it sees it.
    auto r = platform::recv_exact(p.server, 4, in(c.peer_closes ? 10s : 100ms));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr(c.want));
  }
}

TEST(Socket, RecvExactOfZeroBytesNeedsNothing) {
  auto p = connected_pair();
  // Zero bytes are complete at once, so even a deadline that has already passed gives an empty
  // string instead of a time-out.
  auto r = platform::recv_exact(p.server, 0, in(0ms));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "");
}

TEST(Socket, SendToAClosedPeerIsAnErrorNotASignal) {
  // Without MSG_NOSIGNAL the write after the peer's reset would end this test process with SIGPIPE.
  auto p = connected_pair();
  // With the accepted socket and the listener both closed, the client's writes are answered with a
  // reset; the first sends can still succeed before it arrives, hence the retries.
  p.server.close();
  p.listener.socket.close();
  std::optional<std::string> error;
  test_support::eventually([&] {
    auto s = platform::send_all(p.client, "x", in(5s));
    if (!s) error = s.error().message;
    return error.has_value();
  });
  ASSERT_TRUE(error) << "every send succeeded";
  EXPECT_THAT(*error, HasSubstr("Failed to send"));
}

TEST(Socket, PeerUidOfAnOpenLocalPeerIsOurs) {
  auto p = connected_pair();
  auto uid = platform::peer_uid(p.server);
  ASSERT_TRUE(uid);
  EXPECT_EQ(*uid, platform::current_uid());
  // Asked from the connecting side, the other end is the accepted socket, also ours.
  EXPECT_EQ(platform::peer_uid(p.client), platform::current_uid());
}

// The client writes, then is destroyed at the end of the block before the connection is accepted,
// so the accepted socket has no living owner.
TEST(Socket, PeerUidIsUnknownOnceThePeerHasClosed) {
  auto l = platform::listen_loopback();
  ASSERT_TRUE(l) << l.error().message;
  {
    auto c = platform::connect_loopback(l->port, 5s);
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(platform::send_all(*c, "frame", in(5s)));
  }
  auto a = platform::accept_with_timeout(l->socket, 10s);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(platform::peer_uid(**a), std::nullopt);
  // The bytes are still there to read; only the owner is gone.
  auto r = platform::recv_exact(**a, 5, in(5s));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "frame");
}

TEST(Socket, HalfClosedSenderKeepsItsOwnerUntilTheListenerCloses) {
  auto p = connected_pair();
  ASSERT_TRUE(platform::send_all(p.client, "frame", in(5s)));
  // Half-closes only the client's sending side: the server then sees end of stream, while the
  // client socket stays open.
  ASSERT_TRUE(platform::shutdown_send(p.client));

  // The sender has said all it will say but still holds its socket, so its owner is known.
  EXPECT_EQ(platform::peer_uid(p.server), platform::current_uid());
  auto r = platform::recv_exact(p.server, 5, in(5s));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "frame");
  auto more = platform::recv_exact(p.server, 1, in(5s));
  ASSERT_FALSE(more);
  EXPECT_THAT(more.error().message, HasSubstr("closed after 0 of 1"));

  // The client waits for the server to close; with the server still open the 50 ms deadline runs
  // out first.
  auto early = platform::wait_for_peer_close(p.client, in(50ms));
  ASSERT_FALSE(early);
  EXPECT_THAT(early.error().message, HasSubstr("timed out"));
  p.server.close();
  EXPECT_TRUE(platform::wait_for_peer_close(p.client, in(10s)));
}

TEST(Socket, PeerUidFindsAnIpv6SocketOnTheMappedLoopback) {
  auto l = platform::listen_loopback();
  ASSERT_TRUE(l) << l.error().message;
  // An IPv6 socket reaching the IPv4 listener through the IPv4-mapped loopback address; the test
  // is skipped where IPv6 or such mapping is unavailable.
  Socket client(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client.valid()) GTEST_SKIP() << "no IPv6 here";
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(l->port);
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.1", &addr.sin6_addr), 1);
  if (connect(static_cast<int>(client.native()), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    GTEST_SKIP() << "IPv4-mapped addresses unavailable: " << std::strerror(errno);
  }
  auto a = platform::accept_with_timeout(l->socket, 10s);
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(platform::peer_uid(**a), platform::current_uid());
}

TEST(Socket, PeerUidTellsAnotherUserApart) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // The same uid is used as the group id; setgid comes before setuid because once the process has
  // given up root it can no longer change its group.
  constexpr uid_t kOther = 65534;
  auto l = platform::listen_loopback();
  ASSERT_TRUE(l) << l.error().message;
  int go[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // Each failing step in the child exits with its own code, which the parent's status check
  // reports.
  if (child == 0) {
    char byte = 0;
    if (setgid(kOther) != 0 || setuid(kOther) != 0) _exit(2);
    auto c = platform::connect_loopback(l->port, 5s);
    if (!c) _exit(3);
    if (write(go[1], "c", 1) != 1) _exit(4);
    // Hold the connection until the parent has looked at it.
    if (read(done[0], &byte, 1) < 0) _exit(5);
    _exit(0);
  }
  char byte = 0;
  // Blocks until the child has connected, so the accept below finds the connection.
  ASSERT_EQ(read(go[0], &byte, 1), 1);
  auto a = platform::accept_with_timeout(l->socket, 10s);
  ASSERT_TRUE(a && *a);
  const auto uid = platform::peer_uid(**a);
  // Released only after peer_uid has run, so the child still holds its socket while the owner is
  // looked up.
  ASSERT_EQ(write(done[1], "d", 1), 1);
  int status = 0;
  // Reaps the child so the status can be checked and no zombie is left behind.
  waitpid(child, &status, 0);
  for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(uid, kOther);
  EXPECT_NE(uid, platform::current_uid());
}

// Asked by the connecting side before it writes: the listener's owner while the connection waits in
// its queue, the accepting socket's owner once it is taken.
TEST(Socket, ListenerUidOfOurOwnListenerIsOurs) {
  for (bool accepted : {false, true}) {
    auto l = platform::listen_loopback();
    ASSERT_TRUE(l) << l.error().message;
    auto c = platform::connect_loopback(l->port, 5s);
    ASSERT_TRUE(c) << c.error().message;
    // The accepted socket is kept in this optional so it stays open while listener_uid is asked.
    std::optional<Socket> server;
    if (accepted) {
      auto a = platform::accept_with_timeout(l->socket, 10s);
      ASSERT_TRUE(a && *a);
      server = std::move(**a);
    }
    EXPECT_EQ(platform::listener_uid(*c), platform::current_uid()) << (accepted ? "accepted" : "queued");
  }
}

// A port that another user listens on (a dead listener's port taken over): its owner is told apart
// before anything is written, whether or not that user has accepted the connection yet.
TEST(Socket, ListenerUidTellsAnotherUsersListenerApart) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  constexpr uid_t kOther = 65534;
  // ready carries the child's port and later an "a" once it has accepted; go tells the child to
  // accept; done lets it exit.
  int ready[2], go[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char byte = 0;
    if (setgid(kOther) != 0 || setuid(kOther) != 0) _exit(2);
    auto l = platform::listen_loopback();
    if (!l) _exit(3);
    if (write(ready[1], &l->port, sizeof l->port) != sizeof l->port) _exit(4);
    if (read(go[0], &byte, 1) != 1) _exit(5);
    auto a = platform::accept_with_timeout(l->socket, 10s);
    if (!a || !*a) _exit(6);
    if (write(ready[1], "a", 1) != 1) _exit(7);
    if (read(done[0], &byte, 1) < 0) _exit(8);
    _exit(0);
  }
  std::uint16_t port = 0;
  // The port is read as raw bytes; parent and child are the same program after fork, so the layout
  // matches.
  ASSERT_EQ(read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  auto c = platform::connect_loopback(port, 5s);
  ASSERT_TRUE(c) << c.error().message;
  // Asked while the connection is still waiting in the child's queue, before go lets the child
  // accept.
  const auto queued = platform::listener_uid(*c);
  char byte = 0;
  ASSERT_EQ(write(go[1], "g", 1), 1);
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  // Asked only after the child has written that it accepted, so this covers the accepted case.
  const auto accepted = platform::listener_uid(*c);
  ASSERT_EQ(write(done[1], "d", 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], go[0], go[1], done[0], done[1]}) close(fd);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(queued, kOther);
  EXPECT_EQ(accepted, kOther);
}

TEST(Socket, MovedSocketIsClosedOnceByItsNewOwner) {
  auto l = platform::listen_loopback();
  ASSERT_TRUE(l) << l.error().message;
  // The moved-from socket must report invalid, so only `moved` will close the descriptor.
  Socket moved = std::move(l->socket);
  EXPECT_FALSE(l->socket.valid());
  ASSERT_TRUE(moved.valid());
  const auto port = l->port;
  moved = Socket();  // closes the listener
  EXPECT_FALSE(platform::connect_loopback(port, 2s));
}

}  // namespace
