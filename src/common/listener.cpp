#include "common/listener.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>
#include <utility>

#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/test_margin.hpp"
#include "common/utf8.hpp"
#include "common/zelkery.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"

namespace common {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A frame that is already on its way is still read when the deadline has just passed, for this long.
constexpr std::chrono::milliseconds kFrameReadGrace{50};
// However far off the deadline is, one frame never holds the listener longer than this (test_margin.hpp).
constexpr std::chrono::milliseconds kFrameReadLimit{2000};
// Taking the queued frames into the spool (on release, or when the door closes) lasts at most this long.
constexpr std::chrono::milliseconds kQueueDrainLimit{500};
// A wait is cut into slices of at most this long, so a request to end is seen promptly.
constexpr std::chrono::milliseconds kWaitSlice{250};

std::chrono::milliseconds clamp_ms(std::chrono::milliseconds ms) {
  return std::clamp(ms, std::chrono::milliseconds::zero(), std::chrono::milliseconds(INT32_MAX));
}

struct FrameBytes {
  std::string text;
  std::string msg_id;
};

// Reads one frame from an accepted connection, plain or with a message id; nothing on any fault.
std::optional<FrameBytes> read_frame(const platform::Socket& conn, platform::Deadline deadline) {
  auto head = platform::recv_exact(conn, 4, deadline);
  if (!head) return std::nullopt;
  std::uint32_t n = 0;
  for (unsigned char byte : *head) n = n << 8 | byte;
  FrameBytes frame;
  if ((n & FRAME_ID_FLAG) != 0) {
    n &= ~FRAME_ID_FLAG;
    auto id = platform::recv_exact(conn, MESSAGE_ID_CHARS, deadline);
    if (!id || !is_message_id(*id)) return std::nullopt;
    frame.msg_id = std::move(*id);
  }
  // Refuse before allocating: the announced length is the sender's word only.
  if (n > MAX_WAKE_FRAME_BYTES) return std::nullopt;
  auto text = platform::recv_exact(conn, n, deadline);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  frame.text = std::move(*text);
  return frame;
}

// Accepts a connection only from a process of our own user. A sender of ours keeps its socket open
// until it has our receipt, so its owner can be told wherever the system names owners; a peer that
// closed at once and left no owner behind could be anyone, and is refused like another user. Where the
// system names no owners at all, every connection is refused, and senders, which check the listener
// the same way before they write, spool instead: that is said once, not at every connection.
bool peer_allowed(const platform::Socket& conn, const std::function<void(std::string_view)>& sink) {
  static std::atomic<bool> told_unknown{false};
  const auto uid = platform::peer_uid(conn);
  if (uid && *uid == platform::current_uid()) return true;
  if (!sink) return false;
  if (uid) {
    sink(fmt::format("[zelk] dropped a wake connection from another user (uid {})", *uid));
  } else if (!told_unknown.exchange(true)) {
    sink(UNKNOWN_OWNER_NOTICE);
  }
  return false;
}

// The next pending connection, set to reset when closed unacknowledged; nothing when none is there.
std::optional<platform::Socket> accept_pending(const platform::Socket& listener, std::chrono::milliseconds wait) {
  auto accepted = platform::accept_with_timeout(listener, wait);
  if (!accepted || !accepted->has_value()) return std::nullopt;
  platform::Socket conn = std::move(**accepted);
  (void)platform::set_reset_on_close(conn, true);
  return conn;
}

// Stores a received frame as a row this process holds and gives its sender the receipt, so that the
// sender is not left waiting on whatever this process does next. A sender that has given up waiting
// meanwhile (it resets the connection, then spools the message itself) gets no second copy: the row
// goes again. Gives the row, or nothing when the frame is not taken (it could not be stored, or its
// sender withdrew it). A frame without an id (an older sender's) is stored first as well: stored after
// the receipt, a kill in between would lose a message its sender counts as delivered, where this way
// such a kill costs at most a second copy, the sender's own.
std::optional<ClaimedRow> keep_frame(ReceivedFrame& frame, std::string_view id, const fs::path& zelkery) {
  const auto message = split_wake_frame(frame.text);
  auto row = spool_claimed(id, message.from, message.body, zelkery, frame.msg_id);
  if (!row) return std::nullopt;
  if (!*row) {
    frame.stored_by_sender = true;
    return std::nullopt;
  }
  platform::stop_at_test_step("frame-stored");
  // Without an id the sender's own copy would be a second one: it is the stored row that goes.
  if (frame.msg_id.empty() && platform::peer_has_reset(frame.connection)) {
    (void)(*row)->drop();
    return std::nullopt;
  }
  frame.acknowledge();
  return std::move(**row);
}

}  // namespace

std::size_t wake_frame_text_size(std::string_view from, std::string_view body) {
  const std::size_t header = from.empty() ? 0 : REPLY_TO_HEADER.size() + from.size() + 1;
  return header + body.size() + 1;
}

std::string wake_frame_text(std::string_view from, std::string_view body) {
  std::string text;
  text.reserve(wake_frame_text_size(from, body));
  if (!from.empty()) text.append(REPLY_TO_HEADER).append(from).push_back('\n');
  text.append(body).push_back('\n');
  return text;
}

std::string encode_wake_frame(std::string_view text, std::string_view msg_id) {
  auto n = static_cast<std::uint32_t>(text.size());
  if (!msg_id.empty()) n |= FRAME_ID_FLAG;
  std::string out;
  out.reserve(4 + msg_id.size() + text.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out.append(msg_id);
  out.append(text);
  return out;
}

Result<void> write_wake_frame(const platform::Socket& stream, std::string_view from, std::string_view body,
                              platform::Deadline deadline, std::string_view msg_id) {
  return platform::send_all(stream, encode_wake_frame(wake_frame_text(from, body), msg_id), deadline);
}

WakeMessage split_wake_frame(std::string_view text) {
  WakeMessage message;
  if (text.starts_with(REPLY_TO_HEADER)) {
    text.remove_prefix(REPLY_TO_HEADER.size());
    const auto nl = text.find('\n');
    message.from = std::string(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  if (text.ends_with('\n')) text.remove_suffix(1);
  message.body = std::string(text);
  return message;
}

Result<Listener> Listener::bind(std::string_view id, std::chrono::milliseconds accept_timeout) {
  if (auto ok = check_perch_id(id); !ok) return std::unexpected(ok.error());
  Listener listener;
  listener.id_ = std::string(id);
  listener.zelkery_ = zelkery_dir();
  listener.info_path_ = info_file(id);
  // A zero wait would make every caller's loop spin; it means the usual wait instead.
  listener.accept_timeout_ =
      accept_timeout <= std::chrono::milliseconds::zero() ? DEFAULT_ACCEPT_TIMEOUT : clamp_ms(accept_timeout);
  if (auto opened = listener.open_door(); !opened) return std::unexpected(opened.error());
  listener.released_ = false;
  return listener;
}

Result<void> Listener::open_door() {
  auto bound = platform::listen_loopback();
  if (!bound) return std::unexpected(bound.error());
  if (auto reg = registry_register(id_, "127.0.0.1", bound->port, zelkery_); !reg) {
    return fail(fmt::format("Failed to register address: {}", reg.error().message));
  }
  socket_ = std::move(bound->socket);
  port_ = bound->port;
  return {};
}

void Listener::close_door() {
  // Unregister first, so no new sender picks this port. A newer poll of the same perch may have
  // registered since; its row is not ours to remove.
  const auto holder = registry_lookup_pid(id_, zelkery_);
  if (!holder || *holder == platform::current_pid()) (void)registry_unregister(id_, zelkery_);
  take_queued_frames();
  socket_.close();
  port_ = 0;
}

void Listener::take_queued_frames() {
  if (!socket_.valid()) return;
  // Frames already queued were written by senders that wait for their receipt: each is stored for
  // the next reader, or, when it cannot be, dropped unacknowledged so that its sender spools it.
  const auto drain_until = Clock::now() + kQueueDrainLimit;
  while (Clock::now() < drain_until) {
    auto conn = accept_pending(socket_, std::chrono::milliseconds::zero());
    if (!conn) break;
    if (!peer_allowed(*conn, refusal_sink_)) continue;
    auto bytes = read_frame(*conn, drain_until);
    if (!bytes) continue;
    ReceivedFrame frame{std::move(bytes->text), std::move(*conn), std::move(bytes->msg_id)};
    if (auto row = keep_frame(frame, id_, zelkery_)) (void)row->give_back();
  }
}

Result<void> Listener::suspend() {
  if (released_) return fail("the listener is released");
  if (!socket_.valid()) return {};
  close_door();
  return {};
}

Result<void> Listener::resume() {
  if (released_) return fail("the listener is released");
  if (socket_.valid()) return {};
  return open_door();
}

Listener::Listener(Listener&& other) noexcept
    : id_(std::move(other.id_)),
      zelkery_(std::move(other.zelkery_)),
      info_path_(std::move(other.info_path_)),
      accept_timeout_(other.accept_timeout_),
      socket_(std::move(other.socket_)),
      port_(other.port_),
      released_(std::exchange(other.released_, true)),
      refusal_sink_(std::move(other.refusal_sink_)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    release();
    id_ = std::move(other.id_);
    zelkery_ = std::move(other.zelkery_);
    info_path_ = std::move(other.info_path_);
    accept_timeout_ = other.accept_timeout_;
    socket_ = std::move(other.socket_);
    port_ = other.port_;
    released_ = std::exchange(other.released_, true);
    refusal_sink_ = std::move(other.refusal_sink_);
  }
  return *this;
}

Listener::~Listener() { release(); }

void Listener::release() {
  if (released_) {
    socket_.close();
    return;
  }
  released_ = true;
  const std::uint32_t self = platform::current_pid();
  close_door();
  // Between polls the perch stays online through its spool; only the record of this process is marked.
  (void)edit_perch_record(info_path_, Json{{"pid", std::string(BUSY_PID)}},
                          [self](const InfoJson& info) { return info.pid.as_number() == self; });
}

void ReceivedFrame::acknowledge() {
  if (!connection.valid()) return;
  (void)platform::set_reset_on_close(connection, false);
  connection.close();
}

bool ReceivedFrame::withdrawn() const { return connection.valid() && platform::peer_has_reset(connection); }

std::optional<ReceivedFrame> recv_frame_until(Listener& listener, platform::Deadline deadline) {
  if (listener.released_) return std::nullopt;
  const auto now = Clock::now();
  const auto remaining = deadline <= now
                             ? std::chrono::milliseconds::zero()
                             : clamp_ms(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
  const auto wait_end = now + std::min(listener.accept_timeout_, remaining);
  // The wait goes in slices: a request to end the process is seen within one, however long the wait.
  std::optional<platform::Socket> conn;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wait_end - Clock::now());
    const auto slice = std::clamp(left, std::chrono::milliseconds::zero(), kWaitSlice);
    if (listener.socket_.valid()) {
      conn = accept_pending(listener.socket_, slice);
    } else {
      std::this_thread::sleep_for(slice);  // no door open: nothing can come in, but the wait still takes its time
    }
    if (conn || platform::termination_signal() != 0 || Clock::now() >= wait_end) break;
  }
  if (!conn) return std::nullopt;
  if (!peer_allowed(*conn, listener.refusal_sink_)) return std::nullopt;
  const auto start = Clock::now();
  const auto read_deadline = std::min(start + with_test_margin(kFrameReadLimit), std::max(deadline, start + kFrameReadGrace));
  auto bytes = read_frame(*conn, read_deadline);
  if (!bytes) return std::nullopt;
  return ReceivedFrame{std::move(bytes->text), std::move(*conn), std::move(bytes->msg_id)};
}

std::optional<ClaimedRow> keep_received_frame(ReceivedFrame& frame, const Listener& listener) {
  return keep_frame(frame, listener.id(), listener.zelkery_);
}

std::optional<std::string> recv_blocking_until(Listener& listener, platform::Deadline deadline) {
  auto frame = recv_frame_until(listener, deadline);
  if (!frame) return std::nullopt;
  frame->acknowledge();
  return std::move(frame->text);
}

Result<bool> edit_perch_record(const fs::path& info_path, const Json& members,
                               const std::function<bool(const InfoJson&)>& applies) {
  const auto text = read_file_bytes(info_path);
  if (!text) return false;
  const auto record = InfoJson::from_json(*text);
  if (!record) return false;
  if (applies && !applies(*record)) return false;
  auto value = parse_perch_record_json(*text);
  if (!value || !value->is_object()) return false;
  bool changed = false;
  for (const auto& [key, member] : members.items()) {
    auto found = value->find(key);
    if (member.is_null()) {
      if (found == value->end()) continue;
      value->erase(found);
    } else {
      if (found != value->end() && *found == member) continue;
      (*value)[key] = member;
    }
    changed = true;
  }
  if (!changed) return false;
  if (auto written = atomic_write_string_unique(info_path, to_compact_json(*value)); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

}  // namespace common
