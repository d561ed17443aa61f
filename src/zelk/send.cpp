#include "zelk/send.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include "common/event.hpp"
#include "common/listener.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/utf8.hpp"
#include "common/zelkery.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/socket.hpp"
#include "zelk/dispatch.hpp"
#include "zelk/hook_payload.hpp"

namespace zelk {

namespace {

using Clock = std::chrono::steady_clock;

// Writing a frame and seeing the listener close the connection after reading it. A listener busy for
// longer has not taken the message: the sender withdraws the frame and spools it. A listener that is
// free answers in milliseconds (it reads the frame and stores it without a sync), in a few hundred for a
// frame near the 16 MiB limit; one busy with a backlog answers only after it, and one stopped (SIGSTOP,
// Ctrl-Z) never, and for both the spool, which the listener reads again at the end of its round, serves
// as well. So the wait covers a free listener and no more: with the spool's own short wait, a stopped
// listener holds a send up for about a second.
constexpr std::chrono::milliseconds kWakeWriteLimit{500};

// The port of a registered address. Listeners only ever bind 127.0.0.1, and nothing else is connected to.
std::optional<std::uint16_t> loopback_port(std::string_view address) {
  constexpr std::string_view prefix = "127.0.0.1:";
  if (!address.starts_with(prefix)) return std::nullopt;
  address.remove_prefix(prefix.size());
  std::uint16_t port = 0;
  const auto* end = address.data() + address.size();
  const auto [ptr, ec] = std::from_chars(address.data(), end, port);
  if (ec != std::errc{} || ptr != end || port == 0 || address.empty() || address.front() == '+') return std::nullopt;
  return port;
}

enum class WakeOutcome { Delivered, NotConnected, NotDelivered };

WakeOutcome wake(std::uint16_t port, std::string_view from, std::string_view body, std::string_view msg_id) {
  auto conn = platform::connect_loopback(port, CONNECT_TIMEOUT);
  if (!conn) return WakeOutcome::NotConnected;
  // A registered port proves nothing: its listener may have died and another user may hold the port
  // now. Nothing is written unless the system shows the listener to be this user's; a listener that
  // cannot be told is not trusted, and the message waits in the spool.
  const auto owner = platform::listener_uid(*conn);
  if (!owner || *owner != platform::current_uid()) return WakeOutcome::NotDelivered;
  const auto deadline = Clock::now() + kWakeWriteLimit;
  if (!common::write_wake_frame(*conn, from, body, deadline, msg_id)) return WakeOutcome::NotDelivered;
  // The listener closes once the message is safe with it. A reset means it never took it (the
  // connection was still queued when the listener closed or died, or the frame was refused); no end at
  // all within the limit means it has not taken it yet, and a listener killed later would lose a frame
  // still queued. Either way the message is not delivered: the connection is reset on leaving, so a
  // listener that reaches it later finds its sender gone and drops it, and the caller spools it.
  (void)platform::shutdown_send(*conn);
  auto end = platform::wait_for_peer_end(*conn, deadline);
  if (end && *end == platform::PeerEnd::Closed) return WakeOutcome::Delivered;
  (void)platform::set_reset_on_close(*conn, true);
  return WakeOutcome::NotDelivered;
}

void drop_row_if_dead(std::string_view target, const std::filesystem::path& zelkery) {
  const auto pid = common::registry_lookup_pid(target, zelkery);
  if (pid && !platform::is_process_alive(*pid)) (void)common::registry_unregister(target, zelkery);
}

std::unexpected<common::Error> too_large(std::uint64_t bytes) {
  return common::fail(fmt::format("the message is {} bytes, over the limit of {} bytes (16 MiB); send a shorter "
                                  "message, or put the text in a file and send its path",
                                  bytes, MAX_MESSAGE_BYTES));
}

// Room above the limit for the line breaks that end a message and are taken off it.
constexpr std::size_t kTrailingBreakRoom = 64 * 1024;

// Whether a perch of that id has a record: its own folder's, or a nested one under its parent (a
// worker's or a psyche's).
bool perch_exists(std::string_view id) {
  const auto dirs = common::perch_dirs_of(id);
  return std::any_of(dirs.begin(), dirs.end(),
                     [](const std::filesystem::path& dir) { return common::exists_no_follow(common::info_file_at(dir)); });
}

// Whether a listener of that id is in the registry: a ring's reply perch has one and no record.
bool has_registered_listener(std::string_view id) {
  return common::registry_lookup_address(id, common::zelkery_dir()).has_value();
}

// Whether the target is known: a perch of that id, or a listener of it. Asked before the message goes:
// a ring's reply perch is known only while its listener runs, and the ring may take the reply and end
// before the sender could ask afterwards.
bool target_known(std::string_view target) { return perch_exists(target) || has_registered_listener(target); }

// What became of a message, and whether the registry held a listener of its target as it went.
struct Delivery {
  DeliveryRoad road = DeliveryRoad::Lost;
  bool listener_registered = false;
};

// A message spooled for an id with no perch is still kept, in a spool of that name; the sender is told,
// so that a mistyped id shows, when the id was unknown as the message went and is unknown still. (A
// message a listener took needs no word: something polls that id.)
void notice_unknown_target(std::string_view target, bool known_before) {
  if (known_before || target_known(target)) return;
  fmt::print(stderr, "SEND-NOTICE: no perch {} exists yet; the message waits in its spool until {} polls\n", target,
             target);
}

// deliver_message, with the reason in place of DeliveryRoad::Lost, for the commands that tell why. The
// registry is read once, before the message goes: its answer also tells the sender whether the target
// was known then.
common::Result<Delivery> deliver(std::string_view target, std::string_view from, std::string_view body) {
  if (auto ok = common::check_perch_id(target); !ok) return std::unexpected(std::move(ok.error()));
  const auto zelkery = common::zelkery_dir();
  // A frame of an anonymous body that begins like the sender header would be read as coming from the
  // sender it names; in the spool the sender stays empty, so such a body takes that road.
  const bool reads_as_sender = from.empty() && body.starts_with(common::REPLY_TO_HEADER);
  // One id for both roads: a listener that stored the frame and died before its receipt, and this
  // sender that then spools the message, store it once between them.
  const std::string msg_id = common::new_message_id();
  const auto address = common::registry_lookup_wake(target, zelkery);
  const bool listener_registered = address.has_value();
  if (address && !reads_as_sender) {
    const auto pid = common::registry_lookup_pid(target, zelkery);
    if (pid && !platform::is_process_alive(*pid)) {
      // A dead listener's port may already belong to another perch's listener: never connect to it.
      (void)common::registry_unregister(target, zelkery);
    } else if (const auto port = loopback_port(address->address);
               port && common::wake_frame_text_size(from, body) <= common::MAX_WAKE_FRAME_BYTES) {
      // A listener of an older program reads plain frames only.
      switch (wake(*port, from, body, address->reads_message_ids ? std::string_view(msg_id) : std::string_view())) {
        case WakeOutcome::Delivered:
          return Delivery{DeliveryRoad::Woken, listener_registered};
        case WakeOutcome::NotConnected:
          drop_row_if_dead(target, zelkery);
          break;
        case WakeOutcome::NotDelivered:
          break;
      }
    }
  }
  if (auto stored = common::spool_message(target, from, body, zelkery, msg_id); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return Delivery{DeliveryRoad::Spooled, listener_registered};
}

// What a command says when a message was neither delivered nor spooled.
void say_lost(std::string_view tag, std::string_view target, const common::Error& why) {
  fmt::print(stderr, "{}: the message could not be delivered or spooled for {}: {}\n", tag, target, why.message);
}

}  // namespace

DeliveryRoad deliver_message(std::string_view target, std::string_view from, std::string_view body) {
  const auto delivered = deliver(target, from, body);
  return delivered ? delivered->road : DeliveryRoad::Lost;
}

void deliver_body(std::string_view target, std::string_view from, std::string_view body) {
  (void)deliver_message(target, from, body);
}

void deliver_body_anonymous(std::string_view target, std::string_view body) { (void)deliver_message(target, {}, body); }

common::Result<void> check_sender_id(std::string_view id) {
  if (auto ok = common::check_perch_id(id); !ok) return ok;
  if (id.find_first_of("\r\n") != std::string_view::npos) {
    return common::fail("invalid perch id: it may not contain a line break");
  }
  return {};
}

common::Result<std::string> message_body_from_input(std::string raw) {
  if (!common::is_valid_utf8(raw)) return common::fail("the message is not valid UTF-8 text");
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.pop_back();
  if (raw.empty()) return common::fail("no message body: pipe the message on stdin");
  if (raw.size() > MAX_MESSAGE_BYTES) return too_large(raw.size());
  return raw;
}

common::Result<std::string> read_message_body(std::FILE* in) {
  const std::size_t keep = MAX_MESSAGE_BYTES + kTrailingBreakRoom;
  std::string raw;
  std::uint64_t total = 0;
  char buffer[65536];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, in);
    total += n;
    // Beyond the limit nothing more is kept, but the rest is still read, so the writer is not cut off
    // and the error can say how large the message was.
    if (total <= keep) raw.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  if (std::ferror(in)) return common::fail("the message could not be read from standard input");
  if (total > keep) return too_large(total);
  return message_body_from_input(std::move(raw));
}

int run_send(const cli::SendArgs& request) {
  const auto refuse = [](std::string_view why) {
    fmt::print(stderr, "SEND-INVALID: {}\n", why);
    return 1;
  };
  if (auto ok = common::check_perch_id(request.target); !ok) return refuse(ok.error().message);
  const std::string sender = request.reply_to.value_or(request.from.value_or(""));
  if (!sender.empty()) {
    if (auto ok = check_sender_id(sender); !ok) return refuse(ok.error().message);
  }
  auto body = read_message_body(stdin);
  if (!body) return refuse(body.error().message);

  if (request.deferred) {
    const bool known = target_known(request.target);
    if (auto stored = common::spool_message_deferred(request.target, sender, *body, common::zelkery_dir()); !stored) {
      fmt::print(stderr, "SEND-FAILED: {}\n", stored.error().message);
      return 1;
    }
    notice_unknown_target(request.target, known);
    return 0;
  }
  const bool has_perch = perch_exists(request.target);
  const auto delivered = deliver(request.target, sender, *body);
  if (!delivered) {
    say_lost("SEND-FAILED", request.target, delivered.error());
    return 1;
  }
  platform::stop_at_test_step("send-delivered");
  if (delivered->road == DeliveryRoad::Spooled) {
    notice_unknown_target(request.target, has_perch || delivered->listener_registered);
  }
  return 0;
}

int run_ring(const cli::RingArgs& request) {
  const auto refuse = [](std::string_view why) {
    fmt::print(stderr, "RING-INVALID: {}\n", why);
    return 1;
  };
  if (auto ok = common::check_perch_id(request.target); !ok) return refuse(ok.error().message);
  if (request.from) {
    if (auto ok = check_sender_id(*request.from); !ok) return refuse(ok.error().message);
  }
  auto body = read_message_body(stdin);
  if (!body) return refuse(body.error().message);

  const auto pid = platform::current_pid();
  const std::string reply_id =
      request.from ? fmt::format("{}-ring-{}", *request.from, pid) : fmt::format("ring-{}", pid);
  if (auto ok = check_sender_id(reply_id); !ok) return refuse(ok.error().message);

  platform::watch_termination_signals();
  platform::ignore_broken_pipe();
  auto listener = common::Listener::bind(reply_id, common::DEFAULT_ACCEPT_TIMEOUT);
  if (!listener) {
    fmt::print(stderr, "{}\n", listener.error().message);
    return 1;
  }
  // A replier whose connection is dropped because its owner cannot be told spools the reply, which
  // comes in all the same: that drop is no news for whoever waits at the terminal. Another user's is.
  listener->set_refusal_sink([](std::string_view line) {
    if (line != common::UNKNOWN_OWNER_NOTICE) fmt::print(stderr, "{}\n", line);
  });
  const auto zelkery = common::zelkery_dir();
  const bool has_perch = perch_exists(request.target);
  const auto delivered = deliver(request.target, reply_id, *body);
  if (!delivered) {
    say_lost("RING-FAILED", request.target, delivered.error());
    return 1;
  }
  if (delivered->road == DeliveryRoad::Spooled) {
    notice_unknown_target(request.target, has_perch || delivered->listener_registered);
    // A listener that is up but could not be woken (one whose owner this system cannot tell, say)
    // still takes the message, from its spool.
    const std::string_view where = has_registered_listener(request.target)
                                       ? " could not be woken; its listener takes the message from its spool"
                                       : " is not listening; the message waits in its spool";
    fmt::print(stderr, "RING-WAITING: {}{}, and this waits for {} to reply to {} (Ctrl-C gives up)\n", request.target,
               where, request.target, reply_id);
  }

  // A reply comes as a frame, or through the spool when the replier could not reach the listener.
  int printed = 0;
  const auto print = [&](std::string_view from, std::string_view text) {
    if (auto line = common::assemble_event_line(reply_id, from, text)) {
      (void)common::emit_event_line(stdout, *line, false);
      ++printed;
    }
  };
  while (printed == 0 && platform::termination_signal() == 0) {
    (void)common::drain_each(reply_id, zelkery, common::DrainScope::NonDeferred,
                             std::numeric_limits<std::size_t>::max(), [&](const common::DrainedMessage& m) {
                               print(m.from_id, m.body);
                               return true;
                             });
    if (printed > 0) break;
    if (auto frame = common::recv_frame_until(*listener, Clock::now() + common::DEFAULT_ACCEPT_TIMEOUT)) {
      auto message = common::split_wake_frame(frame->text);
      print(message.from, message.body);
      // The replier's receipt follows the printed reply, as for poll.
      frame->acknowledge();
    }
  }
  listener->release();

  // The reply perch was for this call only; keep it only while something still waits in it.
  const auto reply_dir = zelkery / reply_id;
  std::error_code ec;
  if (std::filesystem::exists(reply_dir, ec)) {
    const auto waiting = common::pending_count(reply_id, zelkery);
    if (waiting && *waiting == 0) std::filesystem::remove_all(reply_dir, ec);
  }
  if (printed > 0) return 0;
  return 128 + platform::termination_signal();
}

}  // namespace zelk
