/*
 * Launches the echo commune in two ways. handle_fire_echo_commune_arm finds the control line in a
 * message, parses its three values, and refuses any line that is not from Self or that names a
 * transcript the commune would not find. It then clears the in-flight record and launches with
 * --force. fire_echo_commune_if_due reads the idle sentinel's age: while the sentinel is too
 * young, it shortens the next pulse so the wrapper wakes once the sentinel is of age; once it is
 * of age, it launches for the session in Self's info and removes the sentinel. Both paths spawn
 * through fire_echo_commune_inner.
 */
#include "live/wrapper/echo_fire.hpp"

#include <charconv>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "cli/self_argv.hpp"
#include "common/fire_echo.hpp"
#include "common/whitespace.hpp"
#include "common/zelkery.hpp"
#include "live/wrapper/init_signoff.hpp"
#include "live/wrapper/log.hpp"
#include "live/wrapper/seams.hpp"
#include "live/wrapper/self_record.hpp"
#include "live/wrapper/undelivered.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/spawn.hpp"
#include "zelk/poll.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;

namespace {

// Matched against a lower-cased copy of the message, so it must stay lower-case itself or find
// never matches.
constexpr std::string_view kToken = "fire_echo_commune_now";
constexpr std::string_view kMessageEventOpening = "<EVENT type=\"msg\" ";

// The pieces of `text` between runs of Unicode white space.
std::vector<std::string_view> split_at_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // A non-zero n is the byte length of the white-space character at i, so a multi-byte space is
    // skipped whole; runs of spaces never yield empty pieces, e.g. "a  b" gives {"a", "b"}.
    if (const std::size_t n = common::space_length_at(text, i)) {
      if (i > start) pieces.push_back(text.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  // The last piece has no white space after it to close it.
  if (start < text.size()) pieces.push_back(text.substr(start));
  return pieces;
}

std::string_view flag_text(bool flag) { return flag ? "true" : "false"; }

}  // namespace

std::optional<FireLine> parse_fire_echo_commune_now(std::string_view msg) {
  // The index found in the lower-cased copy is used on msg itself, which holds only while the copy
  // keeps msg's length byte for byte.
  const std::size_t token = ascii_lower_copy(msg).find(kToken);
  if (token == std::string::npos) return std::nullopt;
  std::string_view payload = msg.substr(token + kToken.size());
  // With no "<" the payload runs to the end of the message.
  payload = payload.substr(0, payload.find('<'));

  std::optional<std::string_view> prior;
  std::optional<bool> forward;
  std::optional<std::string_view> source;
  for (const std::string_view piece : split_at_space(payload)) {
    const std::size_t eq = piece.find('=');
    // A key with an empty value ("source=") is not skipped: it fails its check below and spoils
    // the line.
    if (eq == std::string_view::npos) continue;
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value = piece.substr(eq + 1);
    if (key == "prior_session") {
      if (!common::is_claude_uuid_shape(value)) return std::nullopt;
      prior = value;
    } else if (key == "forward_to_self") {
      if (value != "true" && value != "false") return std::nullopt;
      forward = value == "true";
    } else if (key == "source") {
      if (value != "clear" && value != "compact") return std::nullopt;
      source = value;
    }
  }
  // Keys are compared with their case kept, so "Source=clear" is ignored and the line then lacks a
  // source.
  if (!prior || !forward || !source) return std::nullopt;
  return FireLine{std::string(*prior), *forward, std::string(*source)};
}

std::optional<std::string> fire_refusal(std::string_view self_id, std::string_view msg, const FireLine& line) {
  const auto from = zelk::parse_event_from_attr(msg);
  // Unlike the token, the event opening must match with its case kept, after leading white space,
  // and the sender must equal self_id exactly.
  if (!common::trim_start(msg).starts_with(kMessageEventOpening) || !from || *from != self_id) {
    return fmt::format("not a message from {}", self_id);
  }
  // Looked for where the commune itself will look: Self may have run `live start` below the folder its
  // session was started in.
  if (!common::find_self_transcript(line.prior_session, self_id).found) {
    return fmt::format("no transcript of that session in {}'s project folder", self_id);
  }
  return std::nullopt;
}

common::Result<std::uint32_t> fire_echo_commune_inner(const WrapperState& state, std::string_view session_uuid,
                                                      bool force, bool forward_to_self) {
  // An empty environment list: the child inherits ours, so it resolves the same home and finds the
  // same `claude`. It starts in our folder, Self's project, which the commune reads its project from.
  return platform::spawn_detached_no_inherit(
      state.exe, cli::build_inner_argv(session_uuid, state.self_id, state.psyche_id, force, forward_to_self), {});
}

void fire_echo_commune_force(const WrapperState& state, const FireLine& line) {
  log(state, fmt::format("[FIRE-EC] spawning _echo-commune --force prior_session={} forward_to_self={} source={}",
                         line.prior_session, flag_text(line.forward_to_self), line.source));
  // A failed spawn is only logged: the control line still counts as handled and is not retried.
  if (auto started = fire_echo_commune_inner(state, line.prior_session, true, line.forward_to_self); !started) {
    log(state, fmt::format("[FIRE-EC] spawn FAILED: {}", started.error().message));
  }
}

bool handle_fire_echo_commune_arm(WrapperState& state, std::string_view message) {
  // The prefix is lower-cased too, so the control line is recognised in any case.
  if (ascii_lower_copy(message).find(ascii_lower_copy(common::FIRE_ECHO_COMMUNE_NOW_PREFIX)) == std::string::npos) {
    return false;
  }
  log(state, "[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message");
  const auto line = parse_fire_echo_commune_now(message);
  if (!line) {
    log(state, fmt::format("[FIRE-EC] payload parse failed (body_len={}); falling through to MSG dispatch",
                           message.size()));
    // False lets the caller dispatch the message as an ordinary MSG.
    return false;
  }
  if (const auto refused = fire_refusal(state.self_id, message, *line)) {
    log(state, fmt::format("[FIRE-EC] not acted on: {} (body_len={}); falling through to MSG dispatch", *refused,
                           message.size()));
    return false;
  }
  log(state, fmt::format("[FIRE-EC] dispatching: prior_session={} forward_to_self={} source={}", line->prior_session,
                         flag_text(line->forward_to_self), line->source));
  clear_in_flight(state);  // acted on here, never given to a run, so never kept
  fire_echo_commune_force(state, *line);
  return true;
}

std::chrono::milliseconds echo_commune_window_or_test(std::chrono::milliseconds window) {
  const auto text = platform::get_env(TEST_ECHO_WINDOW_ENV);
  if (!text) return window;
  std::uint32_t ms = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
  // Only a whole unsigned number counts: "250" gives 250 ms, while "", "25x", "-1" or a value past
  // the 32-bit range leave `window` in force.
  if (ec != std::errc() || end != text->data() + text->size()) return window;
  return std::chrono::milliseconds(ms);
}

std::optional<std::chrono::nanoseconds> sentinel_age(const fs::path& sentinel) {
  const auto created = platform::creation_time(sentinel);
  if (!created) return std::nullopt;
  const auto now = std::chrono::system_clock::now();
  // A future time reads as the largest age, so the decision is always Fire.
  if (created->time > now) return std::chrono::nanoseconds::max();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - created->time);
}

EchoFireDecision echo_fire_decision(const fs::path& sentinel, std::chrono::nanoseconds window) {
  std::error_code ec;
  // symlink_status counts a dangling link as present; a status that cannot be read counts as no
  // sentinel.
  if (!fs::exists(fs::symlink_status(sentinel, ec))) return {EchoFireKind::SkipNoSentinel, {}};
  const auto age = sentinel_age(sentinel);
  // E.g. window 15 min and age 10 min give SkipSentinelFresh with 5 min remaining.
  if (!age || *age >= window) return {EchoFireKind::Fire, {}};
  return {EchoFireKind::SkipSentinelFresh, window - *age};
}

bool should_fire(const fs::path& sentinel, std::chrono::nanoseconds window) {
  return echo_fire_decision(sentinel, window).kind == EchoFireKind::Fire;
}

std::uint64_t clamp_short_pulse(std::chrono::nanoseconds remaining, std::chrono::nanoseconds floor) {
  // Rounded up to whole seconds after the floor: 90.2 s gives 91, and 5 s with the default floor
  // gives 60.
  const auto up = std::chrono::ceil<std::chrono::seconds>(std::max(remaining, floor));
  return static_cast<std::uint64_t>(up.count());
}

void fire_echo_commune_if_due(WrapperState& state) {
  const fs::path sentinel = common::perch_dir(state.psyche_id) / IDLE_SENTINEL;
  const EchoFireDecision decision = echo_fire_decision(sentinel, state.timings.echo_commune_window);
  switch (decision.kind) {
    case EchoFireKind::SkipNoSentinel:
      return;
    case EchoFireKind::SkipSentinelFresh: {
      const std::uint64_t seconds = clamp_short_pulse(decision.remaining, state.timings.short_pulse_floor);
      // Only ever a shorter wait: a configured period that ends sooner already wakes us in time.
      if (state.period != 0 && state.period <= seconds) return;
      state.next_pulse_override = seconds;
      log(state, fmt::format("[ECHO-FIRE] sentinel fresh; next poll in {}s", seconds));
      return;
    }
    case EchoFireKind::Fire:
      break;
  }
  // Without a session id nothing is launched and the sentinel stays, so each later poll tries
  // again.
  const auto session = read_self_session_uuid_from_info(state.self_id);
  if (!session) {
    log(state, "[ECHO-FIRE] cadence: no Self info.json.session_id; sentinel kept");
    return;
  }
  log(state, fmt::format("[ECHO-FIRE] cadence fire session={}", *session));
  if (auto started = fire_echo_commune_inner(state, *session, false, false); !started) {
    log(state, fmt::format("[ECHO-FIRE] cadence: spawn FAILED: {}", started.error().message));
    return;
  }
  // Removed once launched: the next idle of Self writes a fresh one, so each idle spell fires once.
  std::error_code ec;
  // A failed removal is ignored: the sentinel then stays of age and the next poll launches again.
  fs::remove(sentinel, ec);
}

}  // namespace live::wrapper
