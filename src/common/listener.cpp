#include "common/listener.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/utf8.hpp"
#include "common/zelkery.hpp"
#include "platform/process.hpp"

namespace common {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// A frame that is already on its way is still read when the deadline has just passed, for this long.
constexpr std::chrono::milliseconds kFrameReadGrace{50};
// However far off the deadline is, one frame never holds the listener longer than this.
constexpr std::chrono::milliseconds kFrameReadLimit{2000};
// The release drains queued frames for at most this long in all.
constexpr std::chrono::milliseconds kReleaseDrainLimit{2000};

std::chrono::milliseconds clamp_ms(std::chrono::milliseconds ms) {
  return std::clamp(ms, std::chrono::milliseconds::zero(), std::chrono::milliseconds(INT32_MAX));
}

// Reads one frame from an accepted connection; nothing on any fault.
std::optional<std::string> read_frame(const platform::Socket& conn, platform::Deadline deadline) {
  auto head = platform::recv_exact(conn, 4, deadline);
  if (!head) return std::nullopt;
  std::uint32_t n = 0;
  for (unsigned char byte : *head) n = n << 8 | byte;
  // Refuse before allocating: the announced length is the sender's word only.
  if (n > MAX_WAKE_FRAME_BYTES) return std::nullopt;
  auto text = platform::recv_exact(conn, n, deadline);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// Accepts a connection only from a process of our own user. A sender of ours keeps its socket open
// until it has our receipt, so its owner can always be told; a peer that closed at once and left no
// owner behind could be anyone, and is refused like another user.
bool peer_allowed(const platform::Socket& conn, const std::function<void(std::string_view)>& sink) {
  const auto uid = platform::peer_uid(conn);
  if (uid && *uid == platform::current_uid()) return true;
  if (sink) {
    sink(uid ? fmt::format("[zelk] dropped a wake connection from another user (uid {})", *uid)
             : std::string("[zelk] dropped a wake connection whose owner cannot be told"));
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

std::string encode_wake_frame(std::string_view text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  std::string out;
  out.reserve(4 + text.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out.append(text);
  return out;
}

Result<void> write_wake_frame(const platform::Socket& stream, std::string_view from, std::string_view body,
                              platform::Deadline deadline) {
  return platform::send_all(stream, encode_wake_frame(wake_frame_text(from, body)), deadline);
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
  auto bound = platform::listen_loopback();
  if (!bound) return std::unexpected(bound.error());
  if (auto reg = registry_register(id, "127.0.0.1", bound->port, listener.zelkery_); !reg) {
    return fail(fmt::format("Failed to register address: {}", reg.error().message));
  }
  listener.socket_ = std::move(bound->socket);
  listener.port_ = bound->port;
  listener.accept_timeout_ = clamp_ms(accept_timeout);
  listener.released_ = false;
  return listener;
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

  // Unregister first, so no new sender picks this port. A newer poll of the same perch may have
  // registered since; its row is not ours to remove.
  const auto holder = registry_lookup_pid(id_, zelkery_);
  if (!holder || *holder == self) (void)registry_unregister(id_, zelkery_);

  // Frames already queued were written by senders that count them as delivered: spool them.
  const auto drain_until = Clock::now() + kReleaseDrainLimit;
  while (Clock::now() < drain_until) {
    auto conn = accept_pending(socket_, std::chrono::milliseconds::zero());
    if (!conn) break;
    if (!peer_allowed(*conn, refusal_sink_)) continue;
    if (auto text = read_frame(*conn, drain_until)) {
      auto message = split_wake_frame(*text);
      // Unspooled, the frame is dropped unacknowledged: its sender then spools it itself.
      if (spool_message(id_, message.from, message.body, zelkery_)) ReceivedFrame{"", std::move(*conn)}.acknowledge();
    }
  }

  // Between polls the perch stays online through its spool; only the record of this process is marked.
  (void)edit_perch_record(info_path_, Json{{"pid", std::string(BUSY_PID)}},
                          [self](const InfoJson& info) { return info.pid.as_number() == self; });
  socket_.close();
}

void ReceivedFrame::acknowledge() {
  if (!connection.valid()) return;
  (void)platform::set_reset_on_close(connection, false);
  connection.close();
}

std::optional<ReceivedFrame> recv_frame_until(Listener& listener, platform::Deadline deadline) {
  if (listener.released_ || !listener.socket_.valid()) return std::nullopt;
  const auto now = Clock::now();
  const auto remaining = deadline <= now
                             ? std::chrono::milliseconds::zero()
                             : clamp_ms(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
  const auto wait = std::min(listener.accept_timeout_, remaining);
  auto conn = accept_pending(listener.socket_, wait);
  if (!conn) return std::nullopt;
  if (!peer_allowed(*conn, listener.refusal_sink_)) return std::nullopt;
  const auto start = Clock::now();
  const auto read_deadline = std::min(start + kFrameReadLimit, std::max(deadline, start + kFrameReadGrace));
  auto text = read_frame(*conn, read_deadline);
  if (!text) return std::nullopt;
  return ReceivedFrame{std::move(*text), std::move(*conn)};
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
    if (found != value->end() && *found == member) continue;
    (*value)[key] = member;
    changed = true;
  }
  if (!changed) return false;
  if (auto written = atomic_write_string_unique(info_path, to_compact_json(*value)); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

}  // namespace common
