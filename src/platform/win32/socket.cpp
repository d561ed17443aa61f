#include "platform/socket.hpp"

// winsock2.h must come before windows.h, which would otherwise pull in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/win32/handle.hpp"
#include "platform/win32/text.hpp"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

SOCKET sock_of(const Socket& s) { return static_cast<SOCKET>(s.native()); }

std::string reason(int err) { return win32::error_text(static_cast<std::uint32_t>(err)); }

std::string last_reason() { return reason(::WSAGetLastError()); }

// Winsock must be started once per process before its first call; it stays up until the process ends,
// as no socket of ours may outlive a cleanup.
common::Result<void> ensure_winsock() {
  static const int started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return common::fail(reason(started));
  return {};
}

// Milliseconds left until the deadline for WSAPoll: rounded up so a wait never ends just short of it,
// zero once it has passed, capped at what WSAPoll takes.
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

// Waits until `events` are reported on the socket or the deadline passes; a hang-up or error counts as
// ready so the following call reports it.
// The wait goes in short slices: Wine's poll has been seen to sleep through bytes that reached a socket
// before it was accepted, and a fresh look finds them.
constexpr int kPollSliceMs = 50;

common::Result<Ready> wait_for(SOCKET s, short events, Deadline deadline) {
  for (;;) {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = events;
    const int n = ::WSAPoll(&p, 1, std::min(poll_ms_until(deadline), kPollSliceMs));
    if (n > 0) return Ready::Yes;
    if (n < 0) return common::fail(last_reason());
    if (Clock::now() >= deadline) return Ready::TimedOut;
  }
}

common::Result<void> set_blocking(SOCKET s, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) return common::fail(last_reason());
  return {};
}

// The sockets handed out are in blocking mode; a read or write with a deadline switches the socket to
// non-blocking for its own length, so that a call after a ready wait can never stall past the deadline.
class NonBlockingScope {
 public:
  explicit NonBlockingScope(SOCKET s) : socket_(s), ok_(set_blocking(s, false).has_value()) {}
  ~NonBlockingScope() {
    if (ok_) (void)set_blocking(socket_, true);
  }
  NonBlockingScope(const NonBlockingScope&) = delete;
  NonBlockingScope& operator=(const NonBlockingScope&) = delete;
  bool ok() const { return ok_; }

 private:
  SOCKET socket_;
  bool ok_;
};

// A socket that no child process inherits.
Socket new_tcp_socket() {
  return Socket(static_cast<NativeSocket>(
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
}

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = ::htons(port);
  addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  return addr;
}

bool would_block(int err) { return err == WSAEWOULDBLOCK || err == WSAEINTR || err == WSAEINPROGRESS; }

// One end of a TCP connection as the system's tables list it: the address as 16 bytes (IPv4 in its
// IPv4-mapped IPv6 form, so both tables compare alike) and the port in host order.
struct Endpoint {
  unsigned char addr[16]{};
  std::uint16_t port = 0;
  bool operator==(const Endpoint& other) const {
    return port == other.port && std::memcmp(addr, other.addr, sizeof addr) == 0;
  }
};

Endpoint endpoint_v4(std::uint32_t addr_network_order, std::uint16_t port_host_order) {
  Endpoint e;
  e.addr[10] = 0xff;
  e.addr[11] = 0xff;
  std::memcpy(e.addr + 12, &addr_network_order, 4);
  e.port = port_host_order;
  return e;
}

std::optional<Endpoint> endpoint_of(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    return endpoint_v4(in.sin_addr.s_addr, ::ntohs(in.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    Endpoint e;
    std::memcpy(e.addr, in6.sin6_addr.s6_addr, 16);
    e.port = ::ntohs(in6.sin6_port);
    return e;
  }
  return std::nullopt;
}

// The table stores each port in network order in the low 16 bits of a 32-bit field.
std::uint16_t table_port(DWORD field) { return ::ntohs(static_cast<u_short>(field & 0xffff)); }

// The TCP table of one address family, listening sockets included, with the owning process of every
// row; empty when the system will not give it.
std::vector<unsigned char> owner_table(ULONG family) {
  std::vector<unsigned char> buffer(16 * 1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD rc = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    if (rc == NO_ERROR) return buffer;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return {};
    buffer.resize(size + 4096);  // rows may be added between the two calls
  }
  return {};
}

// One row of either table.
struct Row {
  Endpoint local;
  Endpoint remote;
  DWORD state = 0;
  DWORD pid = 0;
};

std::vector<Row> table_rows() {
  std::vector<Row> rows;
  const auto v4 = owner_table(AF_INET);
  if (!v4.empty()) {
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const auto& row = table->table[i];
      rows.push_back(Row{endpoint_v4(row.dwLocalAddr, table_port(row.dwLocalPort)),
                         endpoint_v4(row.dwRemoteAddr, table_port(row.dwRemotePort)), row.dwState, row.dwOwningPid});
    }
  }
  const auto v6 = owner_table(AF_INET6);
  if (!v6.empty()) {
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const auto& row = table->table[i];
      Row r{{}, {}, row.dwState, row.dwOwningPid};
      std::memcpy(r.local.addr, row.ucLocalAddr, 16);
      std::memcpy(r.remote.addr, row.ucRemoteAddr, 16);
      r.local.port = table_port(row.dwLocalPort);
      r.remote.port = table_port(row.dwRemotePort);
      rows.push_back(r);
    }
  }
  return rows;
}

// The process that owns the socket whose own end is `local` and whose other end is `remote`; none
// when no row names an owner (a closed socket, TIME_WAIT, or a system that names none at all).
std::optional<DWORD> connection_owner(const std::vector<Row>& rows, const Endpoint& local, const Endpoint& remote) {
  for (const Row& row : rows) {
    if (row.local == local && row.remote == remote && row.pid != 0) return row.pid;
  }
  return std::nullopt;
}

// The process that owns the socket listening at the port of `local`, bound to that address or to all.
std::optional<DWORD> listening_owner(const std::vector<Row>& rows, const Endpoint& local) {
  const Endpoint any_v4 = endpoint_v4(0, local.port);
  Endpoint any_v6;
  any_v6.port = local.port;
  for (const Row& row : rows) {
    if (row.state != MIB_TCP_STATE_LISTEN || row.pid == 0) continue;
    if (row.local == local || row.local == any_v4 || row.local == any_v6) return row.pid;
  }
  return std::nullopt;
}

// The user account of a process as its token names it; none when the process cannot be opened or
// queried (another user's process usually cannot).
std::optional<std::vector<unsigned char>> user_sid_of(HANDLE process) {
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw_token)) return std::nullopt;
  win32::Handle token(raw_token);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> info(size);
  if (!::GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) return std::nullopt;
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid;
  if (!::IsValidSid(sid)) return std::nullopt;
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + ::GetLengthSid(sid));
}

const std::optional<std::vector<unsigned char>>& own_sid() {
  static const auto sid = user_sid_of(::GetCurrentProcess());
  return sid;
}

// The last sub-authority of an account's security id: the relative id that tells accounts of one
// machine or domain apart, the nearest thing to a numeric user id.
std::uint32_t relative_id(const std::vector<unsigned char>& sid) {
  auto* p = const_cast<unsigned char*>(sid.data());
  const UCHAR count = *::GetSidSubAuthorityCount(p);
  return count == 0 ? 0 : static_cast<std::uint32_t>(*::GetSidSubAuthority(p, count - 1U));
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
    ::closesocket(static_cast<SOCKET>(handle_));
    handle_ = kInvalidSocket;
  }
}

common::Result<LoopbackListener> listen_loopback() {
  if (auto up = ensure_winsock(); !up) return common::fail(fmt::format("Failed to bind TCP listener: {}", up.error().message));
  Socket s = new_tcp_socket();
  if (!s.valid()) return common::fail(fmt::format("Failed to bind TCP listener: {}", last_reason()));
  // No other socket may bind the same port over ours and take our connections.
  const BOOL exclusive = TRUE;
  (void)::setsockopt(sock_of(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                     sizeof exclusive);
  // Non-blocking so that an accept after a readable wait can never hang if the connection went away.
  const sockaddr_in addr = loopback_address(0);
  if (::bind(sock_of(s), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(sock_of(s), SOMAXCONN) != 0 || !set_blocking(sock_of(s), false)) {
    return common::fail(fmt::format("Failed to bind TCP listener: {}", last_reason()));
  }
  sockaddr_in bound{};
  int len = sizeof bound;
  if (::getsockname(sock_of(s), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return common::fail(fmt::format("Failed to get local address: {}", last_reason()));
  }
  return LoopbackListener{std::move(s), ::ntohs(bound.sin_port)};
}

common::Result<std::optional<Socket>> accept_with_timeout(const Socket& listener, std::chrono::milliseconds wait) {
  const auto ready = wait_for(sock_of(listener), POLLRDNORM, deadline_after(wait));
  if (!ready) return common::fail(fmt::format("Failed to wait for a connection: {}", ready.error().message));
  if (*ready == Ready::TimedOut) return std::optional<Socket>{};
  for (;;) {
    Socket accepted(static_cast<NativeSocket>(::accept(sock_of(listener), nullptr, nullptr)));
    if (accepted.valid()) {
      // The accepted socket takes the listener's non-blocking mode; callers get it blocking.
      (void)::SetHandleInformation(reinterpret_cast<HANDLE>(sock_of(accepted)), HANDLE_FLAG_INHERIT, 0);
      if (auto b = set_blocking(sock_of(accepted), true); !b) {
        return common::fail(fmt::format("Failed to accept a connection: {}", b.error().message));
      }
      return std::optional<Socket>{std::move(accepted)};
    }
    const int err = ::WSAGetLastError();
    if (err == WSAEINTR) continue;
    // The pending connection vanished between the wait and the accept: nothing came in.
    if (err == WSAEWOULDBLOCK || err == WSAECONNABORTED || err == WSAECONNRESET) return std::optional<Socket>{};
    return common::fail(fmt::format("Failed to accept a connection: {}", reason(err)));
  }
}

common::Result<Socket> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto failed = [port](const std::string& why) {
    return common::fail(fmt::format("Failed to connect to 127.0.0.1:{}: {}", port, why));
  };
  if (port == 0) return failed("no port");
  if (auto up = ensure_winsock(); !up) return failed(up.error().message);
  Socket s = new_tcp_socket();
  if (!s.valid()) return failed(last_reason());
  if (auto b = set_blocking(sock_of(s), false); !b) return failed(b.error().message);
  const sockaddr_in addr = loopback_address(port);
  if (::connect(sock_of(s), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = ::WSAGetLastError();
    if (!would_block(err)) return failed(reason(err));
    // select rather than WSAPoll: it reports a refused connection through the exception set, where
    // some Windows versions' WSAPoll never signal a failed connect at all.
    fd_set writable, failed_set;
    FD_ZERO(&writable);
    FD_ZERO(&failed_set);
    FD_SET(sock_of(s), &writable);
    FD_SET(sock_of(s), &failed_set);
    const int ms = poll_ms_until(deadline_after(timeout));
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    const int n = ::select(0, nullptr, &writable, &failed_set, &limit);
    if (n < 0) return failed(last_reason());
    if (n == 0) return failed(fmt::format("timed out after {} ms", timeout.count()));
    int so_error = 0;
    int len = sizeof so_error;
    if (::getsockopt(sock_of(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0) {
      return failed(last_reason());
    }
    if (so_error != 0) return failed(reason(so_error));
    if (FD_ISSET(sock_of(s), &failed_set)) return failed(reason(WSAECONNREFUSED));
  }
  if (auto b = set_blocking(sock_of(s), true); !b) return failed(b.error().message);
  return s;
}

common::Result<void> send_all(const Socket& socket, std::string_view bytes, Deadline deadline) {
  NonBlockingScope scope(sock_of(socket));
  if (!scope.ok()) return common::fail(fmt::format("Failed to send: {}", last_reason()));
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto ready = wait_for(sock_of(socket), POLLWRNORM, deadline);
    if (!ready) return common::fail(fmt::format("Failed to send: {}", ready.error().message));
    if (*ready == Ready::TimedOut) {
      return common::fail(fmt::format("Failed to send: timed out after {} of {} bytes", sent, bytes.size()));
    }
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - sent, INT_MAX));
    const int n = ::send(sock_of(socket), bytes.data() + sent, chunk, 0);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && !would_block(::WSAGetLastError())) {
      return common::fail(fmt::format("Failed to send: {}", last_reason()));
    }
  }
  return {};
}

common::Result<std::string> recv_exact(const Socket& socket, std::size_t n, Deadline deadline) {
  std::string buffer(n, '\0');
  if (n == 0) return buffer;
  NonBlockingScope scope(sock_of(socket));
  if (!scope.ok()) return common::fail(fmt::format("Failed to receive: {}", last_reason()));
  std::size_t got = 0;
  while (got < n) {
    const auto ready = wait_for(sock_of(socket), POLLRDNORM, deadline);
    if (!ready) return common::fail(fmt::format("Failed to receive: {}", ready.error().message));
    if (*ready == Ready::TimedOut) {
      return common::fail(fmt::format("Failed to receive: timed out after {} of {} bytes", got, n));
    }
    const int chunk = static_cast<int>(std::min<std::size_t>(n - got, INT_MAX));
    const int r = ::recv(sock_of(socket), buffer.data() + got, chunk, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r == 0) {
      return common::fail(fmt::format("Failed to receive: connection closed after {} of {} bytes", got, n));
    } else if (!would_block(::WSAGetLastError())) {
      return common::fail(fmt::format("Failed to receive: {}", last_reason()));
    }
  }
  return buffer;
}

bool peer_has_reset(const Socket& connection) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(sock_of(connection), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err != 0) {
    return true;
  }
  // A peek that finds nothing waiting must not block: ask whether anything is there first. The peer's
  // orderly end of sending shows as a hang-up, which a peek then reads as the end (0), not an error.
  WSAPOLLFD probe{};
  probe.fd = sock_of(connection);
  probe.events = POLLRDNORM;
  if (::WSAPoll(&probe, 1, 0) <= 0) return false;
  if ((probe.revents & POLLERR) != 0) return true;
  char byte = 0;
  if (::recv(sock_of(connection), &byte, 1, MSG_PEEK) != SOCKET_ERROR) return false;
  const int why = ::WSAGetLastError();
  return why == WSAECONNRESET || why == WSAECONNABORTED;
}

common::Result<void> set_reset_on_close(const Socket& socket, bool reset) {
  // A zero linger time makes closesocket abort the connection with a reset.
  linger option{};
  option.l_onoff = reset ? 1 : 0;
  option.l_linger = 0;
  if (::setsockopt(sock_of(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option), sizeof option) != 0) {
    return common::fail(fmt::format("Failed to set the close behaviour: {}", last_reason()));
  }
  return {};
}

common::Result<void> shutdown_send(const Socket& socket) {
  if (::shutdown(sock_of(socket), SD_SEND) != 0) {
    return common::fail(fmt::format("Failed to shut down sending: {}", last_reason()));
  }
  return {};
}

common::Result<PeerEnd> wait_for_peer_end(const Socket& socket, Deadline deadline) {
  NonBlockingScope scope(sock_of(socket));
  if (!scope.ok()) return common::fail(fmt::format("Failed to wait for the peer to close: {}", last_reason()));
  char scratch[512];
  for (;;) {
    const auto ready = wait_for(sock_of(socket), POLLRDNORM, deadline);
    if (!ready) return common::fail(fmt::format("Failed to wait for the peer to close: {}", ready.error().message));
    if (*ready == Ready::TimedOut) return common::fail("Failed to wait for the peer to close: timed out");
    const int r = ::recv(sock_of(socket), scratch, sizeof scratch, 0);
    if (r == 0) return PeerEnd::Closed;
    if (r > 0) continue;
    const int err = ::WSAGetLastError();
    if (err == WSAECONNRESET || err == WSAECONNABORTED) return PeerEnd::Reset;
    if (!would_block(err)) return common::fail(fmt::format("Failed to wait for the peer to close: {}", reason(err)));
  }
}

common::Result<void> wait_for_peer_close(const Socket& socket, Deadline deadline) {
  // A reset is the peer closing too, only less politely.
  auto end = wait_for_peer_end(socket, deadline);
  if (!end) return std::unexpected(std::move(end.error()));
  return {};
}

namespace {

// Both ends of a connection as the tables list them: ours and the peer's.
struct Ends {
  Endpoint local;
  Endpoint remote;
};

std::optional<Ends> ends_of(const Socket& connection) {
  sockaddr_storage own{}, other{};
  int own_len = sizeof own, other_len = sizeof other;
  if (::getsockname(sock_of(connection), reinterpret_cast<sockaddr*>(&own), &own_len) != 0 ||
      ::getpeername(sock_of(connection), reinterpret_cast<sockaddr*>(&other), &other_len) != 0) {
    return std::nullopt;
  }
  const auto local = endpoint_of(own);
  const auto remote = endpoint_of(other);
  if (!local || !remote) return std::nullopt;
  return Ends{*local, *remote};
}

// The user id of a process, comparable with current_uid(); none when the process cannot be opened or
// its account read (another user's process usually cannot).
std::optional<std::uint32_t> uid_of_process(DWORD pid) {
  win32::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return std::nullopt;
  const auto sid = user_sid_of(process.get());
  const auto& ours = own_sid();
  if (!sid || !ours) return std::nullopt;
  if (*sid == *ours) return current_uid();
  // Another account. Relative ids repeat across machines and domains, so one that happens to equal ours
  // is reported as a different number: only the whole security id makes an account ours.
  const std::uint32_t rid = relative_id(*sid);
  return rid == current_uid() ? rid ^ 0x80000000U : rid;
}

}  // namespace

// Windows lists every live connection with its owner. Where the table names none (Wine names no
// owners at all), the owner is unknown, and a caller that must know refuses the connection.
std::optional<std::uint32_t> peer_uid(const Socket& connection) {
  const auto ends = ends_of(connection);
  if (!ends) return std::nullopt;
  const auto pid = connection_owner(table_rows(), ends->remote, ends->local);
  if (!pid) return std::nullopt;
  return uid_of_process(*pid);
}

std::optional<std::uint32_t> listener_uid(const Socket& connection) {
  const auto ends = ends_of(connection);
  if (!ends) return std::nullopt;
  const auto rows = table_rows();
  // The peer's own row once the connection is accepted (or queued under the listener's process);
  // else the socket listening at its port, which takes it.
  auto pid = connection_owner(rows, ends->remote, ends->local);
  if (!pid) pid = listening_owner(rows, ends->remote);
  if (!pid) return std::nullopt;
  return uid_of_process(*pid);
}

std::uint32_t current_uid() {
  const auto& ours = own_sid();
  return ours ? relative_id(*ours) : 0;
}

}  // namespace platform
