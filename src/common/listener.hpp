#pragma once
// The wake listener of a polling perch and the wake frame that senders write to it. A `poll` holds a
// listener on 127.0.0.1, registers its port under the perch id, and reads one length-prefixed frame
// per connection; a sender that finds the address connects and writes the message as one frame.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "platform/socket.hpp"

namespace common {

// The largest frame text a listener takes (16 MiB); a longer one is refused before it is read.
inline constexpr std::size_t MAX_WAKE_FRAME_BYTES = 16u * 1024u * 1024u;

// The first line of a frame (and of a drained spool text) that names the sender.
inline constexpr std::string_view REPLY_TO_HEADER = "__REPLY_TO__:";

// The accept wait of a listener bound without a time-out of its own.
inline constexpr std::chrono::milliseconds DEFAULT_ACCEPT_TIMEOUT{500};
// Said once by a listener where the system names no owner of a connection: every one is dropped, and
// the senders spool instead.
inline constexpr std::string_view UNKNOWN_OWNER_NOTICE = "[zelk] dropped a wake connection whose owner cannot be told";

// "__REPLY_TO__:{from}\n{body}\n", or "{body}\n" when the sender is empty.
std::string wake_frame_text(std::string_view from, std::string_view body);
// The byte length of wake_frame_text(from, body), counted without building it.
std::size_t wake_frame_text_size(std::string_view from, std::string_view body);

// A frame may carry its message's id, for a listener that has said it reads one (see
// registry_lookup_wake): its length word then has the top bit set, which a plain frame's never has (its
// text is at most 16 MiB), and the id follows it as MESSAGE_ID_CHARS lowercase hexadecimal digits,
// before the text. With the id, a message that both the listener and its sender store is stored once.
inline constexpr std::uint32_t FRAME_ID_FLAG = 0x80000000u;

// The bytes on the wire: the text's length as 4 big-endian bytes, then the text; with a message id,
// the flagged length, the id, then the text.
std::string encode_wake_frame(std::string_view text, std::string_view msg_id = {});

// Writes one frame for (from, body) on a connected stream; gives the first failing write.
Result<void> write_wake_frame(const platform::Socket& stream, std::string_view from, std::string_view body,
                              platform::Deadline deadline, std::string_view msg_id = {});

// One received message with its sender kept apart (empty when anonymous).
struct WakeMessage {
  std::string from;
  std::string body;

  friend bool operator==(const WakeMessage&, const WakeMessage&) = default;
};

// Splits a frame text: a first line "__REPLY_TO__:{from}" names the sender, and the one line feed the
// writer adds after the body is taken off again, so a message reads the same whether it arrived as a
// frame or was drained from the spool.
WakeMessage split_wake_frame(std::string_view text);

// A frame read from a connection that is still open. A sender takes the orderly end of the connection
// as its receipt; until acknowledge() gives it, dropping the frame, or the process dying while it holds
// one, resets the connection, and the sender spools the message instead. So a receiver acknowledges
// only once the message is safe: printed, or spooled by itself.
struct ReceivedFrame {
  std::string text;
  platform::Socket connection;
  std::string msg_id;  // empty for a plain frame
  // The spool holds this message already, stored by its sender: it is not this receiver's to hand out.
  bool stored_by_sender = false;

  // Ends the connection in order; later calls do nothing.
  void acknowledge();
  // Whether the sender has given up waiting for the receipt by now (it reset the connection and
  // spools the message itself).
  bool withdrawn() const;
};

// A perch's wake listener. Dropping it (or calling release) removes its registry row, spools any frame
// that is already queued on the socket, marks the perch record busy and closes the socket. While it is
// suspended it has no socket and no registry row: senders store their messages in the spool at once.
class Listener {
 public:
  // Binds 127.0.0.1 on a port the system picks and registers it under the perch id. `accept_timeout`
  // bounds each wait of recv_blocking_until (clamped to what a signed 32-bit millisecond count holds;
  // zero means the default wait).
  // Errors: a refused id, "Failed to bind TCP listener: ...", "Failed to get local address: ...",
  // "Failed to register address: ...".
  static Result<Listener> bind(std::string_view id, std::chrono::milliseconds accept_timeout);

  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  const std::string& id() const { return id_; }
  std::uint16_t port() const { return port_; }

  // Receives a line to log whenever a connection is dropped unread because it is not known to come from
  // this user.
  void set_refusal_sink(std::function<void(std::string_view)> sink) { refusal_sink_ = std::move(sink); }

  // The release steps, once: the registry row goes (when it is still this process's), every frame
  // already queued is read and spooled, the perch record's pid becomes "BUSY" (when it still names
  // this process), and the socket closes. Later calls and the destructor do nothing more.
  void release();

  // Closes the door for a while, as release does but keeping the perch record as it is: for a holder
  // that cannot take frames for now (its own reader has stopped reading). Waits then only pass time.
  Result<void> suspend();
  // Opens it again on a new port and registers that; on failure it stays suspended.
  Result<void> resume();
  bool suspended() const { return !released_ && !socket_.valid(); }

 private:
  friend std::optional<ReceivedFrame> recv_frame_until(Listener& listener, platform::Deadline deadline);
  friend std::optional<ClaimedRow> keep_received_frame(ReceivedFrame& frame, const Listener& listener);
  Listener() = default;
  Result<void> open_door();
  void close_door();
  void take_queued_frames();

  std::string id_;
  std::filesystem::path zelkery_;
  std::filesystem::path info_path_;
  std::chrono::milliseconds accept_timeout_{DEFAULT_ACCEPT_TIMEOUT};
  platform::Socket socket_;
  std::uint16_t port_ = 0;
  bool released_ = true;
  std::function<void(std::string_view)> refusal_sink_;
};

// Waits for one connection until the accept time-out or the deadline, whichever comes first (a
// deadline in the past only checks), and gives its frame text exactly as sent, with the connection
// still open. Nothing when no connection came, the peer is not positively of this user, the frame is
// too long, short, not UTF-8, or not complete in time (each such connection is reset): reading a frame
// is bounded by the time left (plus a short grace, so that a frame already waiting is still read at a
// passed deadline), never by the sender alone.
std::optional<ReceivedFrame> recv_frame_until(Listener& listener, platform::Deadline deadline);

// Stores a received frame in the listener's perch spool as a row this process claims (spool_claimed),
// then gives the sender its receipt, so that the sender never waits on what the receiver does next.
// Gives the row, to drop once the message is out (or give back when it cannot go out). Nothing when
// the frame could not be stored (its connection is left for the caller), when its sender stored it
// first (stored_by_sender), or when a plain frame's sender withdrew it meanwhile (the stored copy goes
// again; the sender stores its own). A frame with an id is kept whatever its sender does: the sender's
// own copy of it is never stored next to it.
std::optional<ClaimedRow> keep_received_frame(ReceivedFrame& frame, const Listener& listener);

// The same, acknowledged at once: for callers for whom having the text is enough.
std::optional<std::string> recv_blocking_until(Listener& listener, platform::Deadline deadline);

// Rewrites members of a perch record in place as generic JSON: unknown keys and the key order stay,
// a replaced key keeps its place, a new key goes last, and a member given as null is removed. Nothing is written when the file is missing or
// is no valid record, when `applies` turns the record down, or when no value would change; otherwise
// the file is replaced atomically. Gives whether it wrote.
Result<bool> edit_perch_record(const std::filesystem::path& info_path, const Json& members,
                               const std::function<bool(const InfoJson&)>& applies = {});

}  // namespace common
