#pragma once
// Loopback TCP: a listener on 127.0.0.1, connecting to it with a time-out, and reads and writes that
// end at a deadline. Nothing here ever binds or connects to an address other than 127.0.0.1.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace platform {

// A point on the monotonic clock after which a read or write gives up.
using Deadline = std::chrono::steady_clock::time_point;

// The operating system's socket handle, wide enough for every platform's kind.
using NativeSocket = std::intptr_t;
inline constexpr NativeSocket kInvalidSocket = -1;

// Owns one socket; closes it on destruction. Move-only.
class Socket {
 public:
  Socket() = default;
  explicit Socket(NativeSocket handle) : handle_(handle) {}
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const { return handle_ != kInvalidSocket; }
  NativeSocket native() const { return handle_; }
  // Closes the socket now; a later call or the destructor does nothing.
  void close();

 private:
  NativeSocket handle_ = kInvalidSocket;
};

struct LoopbackListener {
  Socket socket;
  std::uint16_t port = 0;  // the port the system chose
};

// Listens on 127.0.0.1 with a port chosen by the system. The error texts are "Failed to bind TCP
// listener: ..." and "Failed to get local address: ..." followed by the system's reason.
common::Result<LoopbackListener> listen_loopback();

// Waits at most `wait` (zero or less: only checks) for a pending connection and accepts it. Gives none
// when no connection came in time, an error when the wait or the accept failed.
common::Result<std::optional<Socket>> accept_with_timeout(const Socket& listener, std::chrono::milliseconds wait);

// Connects to 127.0.0.1:`port`, giving up after `timeout`. The connected socket is in blocking mode.
common::Result<Socket> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout);

// Writes every byte or fails: at the deadline, or on the first error. A peer that has gone away gives an
// error, never a signal.
common::Result<void> send_all(const Socket& socket, std::string_view bytes, Deadline deadline);

// Reads exactly `n` bytes. The peer closing early and the deadline passing are errors. The buffer is
// allocated once at its full size, so callers bound `n` before they ask.
common::Result<std::string> recv_exact(const Socket& socket, std::size_t n, Deadline deadline);

// Whether closing the socket (by close(), the destructor, or the process ending in any way) resets the
// connection instead of ending it in order. A peer that waits for the orderly end as its receipt then
// sees a reset whenever the receiver did not get as far as turning this off.
common::Result<void> set_reset_on_close(const Socket& socket, bool reset);

// Tells the peer that nothing more will be written, while the socket stays open for reading.
common::Result<void> shutdown_send(const Socket& socket);

// Reads and discards until the peer closes its side. An error when the deadline passes first.
common::Result<void> wait_for_peer_close(const Socket& socket, Deadline deadline);

// How the peer ended a connection: an orderly close, or a reset. On loopback a reset means the peer
// closed with bytes of ours still unread, or dropped the connection without ever accepting it.
enum class PeerEnd { Closed, Reset };

// As wait_for_peer_close, but tells an orderly close from a reset.
common::Result<PeerEnd> wait_for_peer_end(const Socket& socket, Deadline deadline);

// Whether the peer has reset the connection by now (checked without waiting), even after it had
// already ended its sending side in order.
bool peer_has_reset(const Socket& connection);

// The user id that owns the other end of a loopback connection, or none when it cannot be told. It is
// known only while the peer process still holds its socket open: once the peer has closed it (whether
// or not its bytes were read), the system no longer records an owner and the answer is none.
std::optional<std::uint32_t> peer_uid(const Socket& connection);

// The user id of the process that reads what this process writes on a connection it made to a
// loopback listener: the owner of the socket that accepted the connection, or, while it still waits to
// be accepted, the owner of the socket listening at its port. None when it cannot be told. A sender asks
// before it writes, so that nothing it sends reaches a listener of another user.
std::optional<std::uint32_t> listener_uid(const Socket& connection);

// The user id this process acts as, comparable with `peer_uid` and `listener_uid`.
std::uint32_t current_uid();

}  // namespace platform
