/*
 * Tests the loopback socket layer: listening, connecting, accepting with a timeout, sending and
 * receiving exact byte counts by a deadline, telling how the peer ended, and naming who owns each
 * side. Most tests build a connection with connected_pair, which keeps the listener, the client
 * and the accepted server socket together in Pair. That way the listener lives as long as the
 * connection. Failures come back as values with a message, which the tests match by substring.
 */
#include "platform/socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using platform::Socket;
using ::testing::HasSubstr;
using ::testing::Not;

// Turns a span into an absolute deadline on the steady clock, counted from now, in the form
// send_all, recv_exact and wait_for_peer_end take.
platform::Deadline in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

struct Pair {
  platform::LoopbackListener listener;
  Socket client;
  Socket server;
};

// Uses EXPECT rather than ASSERT because gtest's fatal asserts only work in functions that return
// void.
Pair connected_pair() {
  auto l = platform::listen_loopback();
  EXPECT_TRUE(l) << l.error().message;
  auto c = platform::connect_loopback(l->port, 5s);
  EXPECT_TRUE(c) << c.error().message;
  auto a = platform::accept_with_timeout(l->socket, 10s);
  // The accept result holds an optional: an empty one with no error means the wait timed out,
  // which this message tells apart from a real error.
  EXPECT_TRUE(a && *a) << (a ? "timed out" : a.error().message);
  return Pair{std::move(*l), std::move(*c), std::move(**a)};
}

TEST(Socket, LoopbackRoundTripBothWays) {
  auto p = connected_pair();
  // The literal has a NUL in the middle, and passing the length 11 keeps the bytes after it, so
  // the test shows the data is not cut at a NUL.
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
  int len = sizeof addr;
  // getsockname fills in the address in network byte order, so ntohl and ntohs convert it before
  // it is compared with INADDR_LOOPBACK and the reported port.
  ASSERT_EQ(::getsockname(static_cast<SOCKET>(l->socket.native()), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(::ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(::ntohs(addr.sin_port), l->port);
}

TEST(Socket, LargeWriteArrivesWhileTheReaderDrains) {
  auto p = connected_pair();
  // 8 << 20 is 8 MiB. send_all can only finish because the reader thread, started first, drains
  // the bytes while they are sent.
  const std::string big(8 << 20, 'x');  // far more than the socket buffers hold
  std::string got;
  std::jthread reader([&] {
    auto r = platform::recv_exact(p.server, big.size(), in(60s));
    if (r) got = std::move(*r);
  });
  EXPECT_TRUE(platform::send_all(p.client, big, in(60s)));
  reader.join();
  EXPECT_EQ(got.size(), big.size());
}

TEST(Socket, WaitsEndAtTheirDeadline) {
  auto p = connected_pair();
  // The pair's only connection is already accepted, so this accept waits out 50ms and succeeds
  // with an empty optional.
  auto none = platform::accept_with_timeout(p.listener.socket, 50ms);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto read = platform::recv_exact(p.server, 4, in(50ms));
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().message, HasSubstr("timed out after 0 of 4 bytes"));
  auto end = platform::wait_for_peer_end(p.client, in(50ms));
  ASSERT_FALSE(end);
  EXPECT_THAT(end.error().message, HasSubstr("timed out"));
}

TEST(Socket, ConnectToAClosedPortIsRefused) {
  std::uint16_t port;
  {
    auto l = platform::listen_loopback();
    ASSERT_TRUE(l) << l.error().message;
    port = l->port;
  }
  auto c = platform::connect_loopback(port, 10s);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message, HasSubstr("127.0.0.1:" + std::to_string(port)));
  EXPECT_THAT(c.error().message, Not(HasSubstr("timed out")));
  EXPECT_FALSE(platform::connect_loopback(0, 1s));
}

TEST(Socket, ShortPeerEndsRecvExactWithAnError) {
  auto p = connected_pair();
  ASSERT_TRUE(platform::send_all(p.client, "ab", in(5s)));
  // The client sends 2 bytes and closes, so a read of 4 gets 2 and then the end of the stream.
  p.client.close();
  auto r = platform::recv_exact(p.server, 4, in(5s));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("connection closed after 2 of 4 bytes"));
}

TEST(Socket, PeerEndTellsAnOrderlyClose) {
  auto p = connected_pair();
  ASSERT_TRUE(platform::shutdown_send(p.client));
  // The client shuts down its sending side first. The server closes without a reset, so the client
  // sees PeerEnd::Closed.
  ASSERT_TRUE(platform::set_reset_on_close(p.server, false));
  p.server.close();
  auto end = platform::wait_for_peer_end(p.client, in(5s));
  ASSERT_TRUE(end) << end.error().message;
  EXPECT_EQ(*end, platform::PeerEnd::Closed);
}

TEST(Socket, SendToAClosedPeerIsAnError) {
  auto p = connected_pair();
  p.server.close();
  const std::string chunk(1 << 20, 'x');
  bool failed = false;
  // The first sends can land in buffers before the close is noticed, so up to 64 chunks of 1 MiB
  // are sent until one fails.
  for (int i = 0; i < 64 && !failed; ++i) failed = !platform::send_all(p.client, chunk, in(5s));
  EXPECT_TRUE(failed);
}

// The listener asks of the connections it accepted, the sender of the listener it reached. Windows
// names the owner of every connection, so both are ours; Wine names none, and an owner that cannot be
// told is never taken for ours.
TEST(Socket, OwnersOfAnOpenLocalConnectionAreOursOrUnknown) {
  auto p = connected_pair();
  const std::optional<std::uint32_t> expected =
      test_support::under_wine() ? std::nullopt : std::optional<std::uint32_t>(platform::current_uid());
  EXPECT_EQ(platform::peer_uid(p.server), expected);
  EXPECT_EQ(platform::listener_uid(p.client), expected);
}

TEST(Socket, MovedSocketIsClosedOnceByItsNewOwner) {
  auto p = connected_pair();
  Socket moved = std::move(p.server);
  // The moved-from socket is invalid, so only moved owns the connection and closes it.
  EXPECT_FALSE(p.server.valid());
  ASSERT_TRUE(moved.valid());
  ASSERT_TRUE(platform::send_all(p.client, "x", in(5s)));
  EXPECT_TRUE(platform::recv_exact(moved, 1, in(5s)));
}

}  // namespace
