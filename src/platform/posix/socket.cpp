#include "platform/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

std::string reason(int err) { return std::system_category().message(err); }

int fd_of(const Socket& s) { return static_cast<int>(s.native()); }

// Milliseconds left until the deadline for poll(): rounded up so a wait never ends just short of it,
// zero once it has passed, capped at what poll() takes.
int poll_ms_until(Deadline deadline) {
  const auto now = Clock::now();
  if (deadline <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

Deadline deadline_after(std::chrono::milliseconds wait) {
  const auto now = Clock::now();
  if (wait <= std::chrono::milliseconds::zero()) return now;
  if (wait >= std::chrono::duration_cast<std::chrono::milliseconds>(Deadline::max() - now)) return Deadline::max();
  return now + wait;
}

enum class Ready { Yes, TimedOut };

// Waits until `events` are reported on fd or the deadline passes; a hang-up or error counts as ready so
// the following call reports it. Interrupted waits resume with the time that is left.
common::Result<Ready> wait_for(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, poll_ms_until(deadline));
    if (n > 0) return Ready::Yes;
    if (n == 0) return Ready::TimedOut;
    if (errno != EINTR) return common::fail(reason(errno));
  }
}

common::Result<void> set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return common::fail(reason(errno));
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) < 0) return common::fail(reason(errno));
  return {};
}

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// One end of a TCP connection as the kernel's tables show it: the address as 16 bytes (IPv4 in its
// IPv4-mapped IPv6 form, so both tables compare alike) and the port.
struct Endpoint {
  std::array<unsigned char, 16> addr{};
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

std::array<unsigned char, 16> mapped_v4(const unsigned char (&v4)[4]) {
  std::array<unsigned char, 16> out{};
  out[10] = 0xff;
  out[11] = 0xff;
  std::memcpy(out.data() + 12, v4, 4);
  return out;
}

std::optional<Endpoint> endpoint_of(const sockaddr_storage& ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    unsigned char v4[4];
    std::memcpy(v4, &in.sin_addr.s_addr, 4);
    e.addr = mapped_v4(v4);
    e.port = ntohs(in.sin_port);
    return e;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::memcpy(e.addr.data(), in6.sin6_addr.s6_addr, 16);
    e.port = ntohs(in6.sin6_port);
    return e;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> parse_hex32(std::string_view hex) {
  if (hex.empty() || hex.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : hex) {
    std::uint32_t digit;
    if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F') digit = static_cast<std::uint32_t>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f') digit = static_cast<std::uint32_t>(c - 'a' + 10);
    else return std::nullopt;
    value = value << 4 | digit;
  }
  return value;
}

// Parses "HEXADDR:HEXPORT" from /proc/net/tcp or /proc/net/tcp6. The kernel prints each 32-bit word of
// the address as the number its network-order bytes make in host order, so copying the parsed number's
// bytes back gives the address bytes.
std::optional<Endpoint> parse_table_endpoint(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hex = text.substr(0, colon);
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  unsigned char bytes[16];
  for (std::size_t word = 0; word < hex.size() / 8; ++word) {
    const auto value = parse_hex32(hex.substr(word * 8, 8));
    if (!value) return std::nullopt;
    std::memcpy(bytes + word * 4, &*value, 4);
  }
  const auto port = parse_hex32(text.substr(colon + 1));
  if (!port || *port > UINT16_MAX) return std::nullopt;
  Endpoint e;
  if (hex.size() == 8) {
    unsigned char v4[4];
    std::memcpy(v4, bytes, 4);
    e.addr = mapped_v4(v4);
  } else {
    std::memcpy(e.addr.data(), bytes, 16);
  }
  e.port = static_cast<std::uint16_t>(*port);
  return e;
}

// The owner of the socket whose own end is `local` and whose other end is `remote`, from one of the
// kernel's TCP tables. An entry without an inode belongs to no process any more (closed, or in
// TIME_WAIT, where the kernel prints 0 as the owner), so it tells nothing.
std::optional<std::uint32_t> owner_in_table(const char* table, const Endpoint& local, const Endpoint& remote) {
  std::ifstream in(table);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;  // the column headings
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local_text, remote_text, state, queues, timer, retransmits;
    std::uint64_t uid = 0, timeout = 0, inode = 0;
    if (!(fields >> slot >> local_text >> remote_text >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    const auto l = parse_table_endpoint(local_text);
    const auto r = parse_table_endpoint(remote_text);
    if (!l || !r || *l != local || *r != remote) continue;
    if (inode == 0 || uid > UINT32_MAX) continue;
    return static_cast<std::uint32_t>(uid);
  }
  return std::nullopt;
}

enum class Asked { Owner, NoOwner, CannotAsk };

struct DiagAnswer {
  Asked outcome = Asked::CannotAsk;
  std::uint32_t uid = 0;
};

// The owner of the socket whose own end is `local` and whose other end is `remote`, asked of the
// kernel by those two ends through its socket-diagnostics interface (the way `ss` asks). The kernel
// looks the one socket up, so the cost does not grow with the connections the machine holds, as a
// read of its whole TCP table does. A socket in TIME_WAIT has no owner any more (the kernel gives 0 as
// its inode).
DiagAnswer owner_by_diag(int family, const Endpoint& local, const Endpoint& remote) {
  static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const bool v4 = family == AF_INET;
  if (v4 && (std::memcmp(local.addr.data(), kMappedPrefix, 12) != 0 ||
             std::memcmp(remote.addr.data(), kMappedPrefix, 12) != 0)) {
    return {Asked::NoOwner, 0};  // an IPv6 end is never in the IPv4 table
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = static_cast<std::uint8_t>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0U;
  ask.request.id.idiag_sport = htons(local.port);
  ask.request.id.idiag_dport = htons(remote.port);
  std::memcpy(ask.request.id.idiag_src, local.addr.data() + (v4 ? 12 : 0), v4 ? 4 : 16);
  std::memcpy(ask.request.id.idiag_dst, remote.addr.data() + (v4 ? 12 : 0), v4 ? 4 : 16);
  ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return {};
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  alignas(nlmsghdr) char answer[8192];
  ssize_t got = -1;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == sizeof ask) {
    do {
      got = ::recv(fd, answer, sizeof answer, 0);
    } while (got < 0 && errno == EINTR);
  }
  ::close(fd);
  if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return {};
  const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
  if (!NLMSG_OK(reply, static_cast<unsigned>(got))) return {};
  if (reply->nlmsg_type == NLMSG_ERROR) {
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
    if (reply->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT) return {Asked::NoOwner, 0};
    return {};
  }
  if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {};
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
  if (found->idiag_inode == 0) return {Asked::NoOwner, 0};
  return {Asked::Owner, found->idiag_uid};
}

}  // namespace

Socket::~Socket() { close(); }

Socket::Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, kInvalidSocket)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, kInvalidSocket);
  }
  return *this;
}

void Socket::close() {
  if (handle_ != kInvalidSocket) {
    ::close(static_cast<int>(handle_));
    handle_ = kInvalidSocket;
  }
}

common::Result<LoopbackListener> listen_loopback() {
  // Non-blocking so that an accept after a readable poll can never hang if the connection went away.
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return common::fail(fmt::format("Failed to bind TCP listener: {}", reason(errno)));
  const sockaddr_in addr = loopback_address(0);
  if (::bind(fd_of(s), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_of(s), SOMAXCONN) != 0) {
    return common::fail(fmt::format("Failed to bind TCP listener: {}", reason(errno)));
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd_of(s), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return common::fail(fmt::format("Failed to get local address: {}", reason(errno)));
  }
  return LoopbackListener{std::move(s), ntohs(bound.sin_port)};
}

common::Result<std::optional<Socket>> accept_with_timeout(const Socket& listener, std::chrono::milliseconds wait) {
  const auto ready = wait_for(fd_of(listener), POLLIN, deadline_after(wait));
  if (!ready) return common::fail(fmt::format("Failed to wait for a connection: {}", ready.error().message));
  if (*ready == Ready::TimedOut) return std::optional<Socket>{};
  for (;;) {
    const int fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::optional<Socket>{Socket(fd)};
    if (errno == EINTR) continue;
    // The pending connection vanished between the wait and the accept: nothing came in.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) return std::optional<Socket>{};
    return common::fail(fmt::format("Failed to accept a connection: {}", reason(errno)));
  }
}

common::Result<Socket> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto failed = [port](const std::string& why) {
    return common::fail(fmt::format("Failed to connect to 127.0.0.1:{}: {}", port, why));
  };
  if (port == 0) return failed("no port");
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return failed(reason(errno));
  const sockaddr_in addr = loopback_address(port);
  if (::connect(fd_of(s), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return failed(reason(errno));
    const auto ready = wait_for(fd_of(s), POLLOUT, deadline_after(timeout));
    if (!ready) return failed(ready.error().message);
    if (*ready == Ready::TimedOut) return failed(fmt::format("timed out after {} ms", timeout.count()));
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_of(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return failed(reason(errno));
    if (err != 0) return failed(reason(err));
  }
  if (auto b = set_blocking(fd_of(s), true); !b) return failed(b.error().message);
  return s;
}

common::Result<void> send_all(const Socket& socket, std::string_view bytes, Deadline deadline) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto ready = wait_for(fd_of(socket), POLLOUT, deadline);
    if (!ready) return common::fail(fmt::format("Failed to send: {}", ready.error().message));
    if (*ready == Ready::TimedOut) {
      return common::fail(fmt::format("Failed to send: timed out after {} of {} bytes", sent, bytes.size()));
    }
    const ssize_t n = ::send(fd_of(socket), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return common::fail(fmt::format("Failed to send: {}", reason(errno)));
    }
  }
  return {};
}

common::Result<std::string> recv_exact(const Socket& socket, std::size_t n, Deadline deadline) {
  std::string buffer(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const auto ready = wait_for(fd_of(socket), POLLIN, deadline);
    if (!ready) return common::fail(fmt::format("Failed to receive: {}", ready.error().message));
    if (*ready == Ready::TimedOut) {
      return common::fail(fmt::format("Failed to receive: timed out after {} of {} bytes", got, n));
    }
    const ssize_t r = ::recv(fd_of(socket), buffer.data() + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0) {
      return common::fail(fmt::format("Failed to receive: connection closed after {} of {} bytes", got, n));
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return common::fail(fmt::format("Failed to receive: {}", reason(errno)));
    }
  }
  return buffer;
}

common::Result<void> set_reset_on_close(const Socket& socket, bool reset) {
  // A zero linger time makes close() abort the connection with a reset.
  const linger option{reset ? 1 : 0, 0};
  if (::setsockopt(fd_of(socket), SOL_SOCKET, SO_LINGER, &option, sizeof option) != 0) {
    return common::fail(fmt::format("Failed to set the close behaviour: {}", reason(errno)));
  }
  return {};
}

common::Result<void> shutdown_send(const Socket& socket) {
  if (::shutdown(fd_of(socket), SHUT_WR) != 0) {
    return common::fail(fmt::format("Failed to shut down sending: {}", reason(errno)));
  }
  return {};
}

common::Result<PeerEnd> wait_for_peer_end(const Socket& socket, Deadline deadline) {
  char scratch[512];
  for (;;) {
    const auto ready = wait_for(fd_of(socket), POLLIN, deadline);
    if (!ready) return common::fail(fmt::format("Failed to wait for the peer to close: {}", ready.error().message));
    if (*ready == Ready::TimedOut) return common::fail("Failed to wait for the peer to close: timed out");
    const ssize_t r = ::recv(fd_of(socket), scratch, sizeof scratch, MSG_DONTWAIT);
    if (r == 0) return PeerEnd::Closed;
    if (r < 0 && (errno == ECONNRESET || errno == EPIPE)) return PeerEnd::Reset;
    if (r < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return common::fail(fmt::format("Failed to wait for the peer to close: {}", reason(errno)));
    }
  }
}

common::Result<void> wait_for_peer_close(const Socket& socket, Deadline deadline) {
  // A reset is the peer closing too, only less politely.
  auto end = wait_for_peer_end(socket, deadline);
  if (!end) return std::unexpected(std::move(end.error()));
  return {};
}

bool peer_has_reset(const Socket& connection) {
  // A reset after the peer's orderly end of sending no longer shows in a read, which keeps reporting
  // that end; it shows as the socket's pending error, and the connection is then closed outright.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd_of(connection), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) return true;
  tcp_info info{};
  len = sizeof info;
  if (::getsockopt(fd_of(connection), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  return info.tcpi_state == TCP_CLOSE;
}

namespace {

// Both ends of a connection: ours and the peer's.
struct Ends {
  Endpoint local;
  Endpoint remote;
};

std::optional<Ends> ends_of(const Socket& connection) {
  sockaddr_storage own{}, other{};
  socklen_t own_len = sizeof own, other_len = sizeof other;
  if (::getsockname(fd_of(connection), reinterpret_cast<sockaddr*>(&own), &own_len) != 0 ||
      ::getpeername(fd_of(connection), reinterpret_cast<sockaddr*>(&other), &other_len) != 0) {
    return std::nullopt;
  }
  const auto local = endpoint_of(own);
  const auto remote = endpoint_of(other);
  if (!local || !remote) return std::nullopt;
  return Ends{*local, *remote};
}

// The owner of the socket whose own end is `local` and whose other end is `remote`, from the kernel.
// An IPv4 socket is listed in the first table, one using an IPv4-mapped IPv6 address in the second.
std::optional<std::uint32_t> owner_of(const Endpoint& local, const Endpoint& remote) {
  bool asked = true;
  for (int family : {AF_INET, AF_INET6}) {
    const auto answer = owner_by_diag(family, local, remote);
    if (answer.outcome == Asked::Owner) return answer.uid;
    if (answer.outcome == Asked::CannotAsk) asked = false;
  }
  if (asked) return std::nullopt;
  // Where the kernel cannot be asked directly (no netlink here), its tables are read whole.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto uid = owner_in_table(table, local, remote)) return uid;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> peer_uid(const Socket& connection) {
  // The peer's own socket is the entry seen from the other side: its local end is our remote end.
  const auto ends = ends_of(connection);
  if (!ends) return std::nullopt;
  return owner_of(ends->remote, ends->local);
}

std::optional<std::uint32_t> listener_uid(const Socket& connection) {
  const auto ends = ends_of(connection);
  if (!ends) return std::nullopt;
  // Accepted: the socket that reads is the peer's own.
  if (auto uid = owner_of(ends->remote, ends->local)) return uid;
  // Not accepted yet, the connection belongs to no process: the socket listening at its port takes it
  // (a listening socket's other end is all zeros). The connection is already made, so that listener
  // is the one it reached: one closed since would have reset it.
  static constexpr unsigned char kNoAddress[4] = {0, 0, 0, 0};
  return owner_of(ends->remote, Endpoint{mapped_v4(kNoAddress), 0});
}

std::uint32_t current_uid() { return static_cast<std::uint32_t>(::geteuid()); }

}  // namespace platform
