#include "zelk/poll.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

#include "cli/self_argv.hpp"
#include "common/event.hpp"
#include "common/handoff.hpp"
#include "common/listener.hpp"
#include "common/process.hpp"
#include "common/spool.hpp"
#include "common/zelkery.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "zelk/dispatch.hpp"
#include "zelk/new_alarm.hpp"
#include "zelk/send.hpp"
#include "zelk/stop.hpp"

namespace zelk {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

constexpr const char* kDropKinds[] = {"commune", "signoff"};

// `from` plus `span`, or the clock's last point when that lies beyond it.
TimePoint saturating_add(TimePoint from, std::chrono::milliseconds span) {
  if (span <= std::chrono::milliseconds::zero()) return from;
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(TimePoint::max() - from);
  return span >= room ? TimePoint::max() : from + span;
}

std::chrono::milliseconds ms_from_u64(std::uint64_t ms) {
  using Rep = std::chrono::milliseconds::rep;
  return std::chrono::milliseconds(static_cast<Rep>(std::min<std::uint64_t>(ms, std::numeric_limits<Rep>::max())));
}

bool under_wrapper() {
  return platform::get_env(common::UNDER_WRAPPER_ENV) == "1";
}

common::Result<void> ensure_perch_files(std::string_view id) {
  std::error_code ec;
  fs::create_directories(common::inbox_dir(id), ec);
  if (ec) return common::fail(fmt::format("Failed to create perch {}: {}", id, ec.message()));
  const auto ready = common::ready_file(id);
  if (!common::exists_no_follow(ready)) {
    if (!platform::write_file(ready, "")) return common::fail(fmt::format("Failed to create {}", ready.string()));
  }
  return {};
}

// Takes the perch over for this process: afresh with --setup or when it has no valid record, else by
// pointing the existing record's pid (and a given session id) at this process, keeping the rest.
common::Result<void> claim_perch(const cli::PollArgs& request, std::uint32_t self) {
  if (request.setup || !common::read_perch_record(common::perch_dir(request.id))) {
    return register_perch(PerchRegistration{.id = request.id,
                                            .mode = request.mode,
                                            .state = perch_state_for(request.live, request.psyche),
                                            .session_id = request.session_id,
                                            .pid = common::PidValue::number(self)});
  }
  common::Json members{{"pid", self}};
  if (request.session_id) members["session_id"] = *request.session_id;
  if (auto edited = common::edit_perch_record(common::info_file(request.id), members); !edited) {
    return std::unexpected(edited.error());
  }
  return ensure_perch_files(request.id);
}

// A poll of this program that still holds the perch's wake listener would keep receiving beside a
// second holder, or after its record was rewritten: `setup` and `poll` leave such a perch alone.
bool refuse_held_perch(std::string_view id) {
  auto held = running_listener(id);
  if (!held) return false;
  fmt::print(stderr, "PERCH_BUSY: {} is held by a running poll (pid {}); stop it first with: $ZELK stop {}\n", id,
             *held, id);
  return true;
}

enum class Printed { Nothing, One, OutputGone };

class PollLoop {
 public:
  PollLoop(const cli::PollArgs& request, common::Listener& listener)
      : request_(request), listener_(listener), zelkery_(common::zelkery_dir()),
        alarms_(request.psyche ? AlarmWatch{} : watch_alarms(request.id)) {  // a psyche perch has no alarms
    std::error_code ec;
    project_dir_ = fs::current_path(ec);
  }

  int run() {
    restart_pulse();
    for (;;) {
      if (const int sig = platform::termination_signal()) return 128 + sig;
      // Due alarms go into the spool first, so the drain below prints them as alarm lines.
      const auto next_alarm = tend_alarms(alarms_);
      if (request_.live && !request_.psyche) announce_drop_files();

      switch (print_spooled()) {
        case Printed::OutputGone:
          return 1;
        case Printed::One:
          if (request_.once) return 0;
          restart_pulse();
          continue;
        case Printed::Nothing:
          break;
      }

      if (auto frame = common::recv_frame_until(listener_, wait_deadline(next_alarm))) {
        auto message = common::split_wake_frame(frame->text);
        const Printed printed = print(message.from, message.body);
        // The sender takes the receipt for delivery, so it goes out only once the message is printed,
        // or back in the spool for the next poll when nobody reads this one any more. Without it the
        // connection resets and the sender spools the message itself.
        if (printed != Printed::OutputGone ||
            common::spool_message(request_.id, message.from, message.body, zelkery_)) {
          frame->acknowledge();
        }
        switch (printed) {
          case Printed::OutputGone:
            return 1;
          case Printed::One:
            if (request_.once) return 0;
            restart_pulse();
            continue;
          case Printed::Nothing:
            break;
        }
      }

      if (pulse_deadline_ && Clock::now() >= *pulse_deadline_) {
        const bool written = std::fputs(fmt::format("{}\n", PULSE_TRIGGER).c_str(), stdout) >= 0;
        return std::fflush(stdout) == 0 && written ? 0 : 1;
      }
    }
  }

 private:
  void restart_pulse() {
    if (request_.pulse_interval) {
      const std::uint64_t s = *request_.pulse_interval;
      const std::uint64_t ms =
          s > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max() : s * 1000;
      pulse_deadline_ = saturating_add(Clock::now(), ms_from_u64(ms));
    }
  }

  TimePoint wait_deadline(std::optional<std::int64_t> next_alarm) const {
    const auto now = Clock::now();
    if (pulse_deadline_) {
      const auto left = *pulse_deadline_ <= now
                            ? 0
                            : std::chrono::duration_cast<std::chrono::milliseconds>(*pulse_deadline_ - now).count();
      return compute_loop_deadline(static_cast<std::uint64_t>(left), next_alarm);
    }
    if (next_alarm) return compute_loop_deadline(std::numeric_limits<std::uint64_t>::max(), next_alarm);
    return TimePoint::max();
  }

  void announce_drop_files() {
    if (project_dir_.empty()) return;
    const std::string psyche_id = request_.id + "-psyche";
    for (const auto& drop : dedupe_drops(seen_drops_, scan_drop_files(project_dir_, request_.id))) {
      deliver_body(psyche_id, request_.id, compose_file_drop_event(drop.kind, drop.path, request_.id));
    }
  }

  // Prints waiting spooled messages: all of them in stream mode, the oldest with --once (the rest keep
  // waiting for the next poll). Each row is marked only after its line is out, so a poll killed
  // part-way leaves what it had not printed waiting; a message it could not print stays waiting too.
  Printed print_spooled() {
    Printed result = Printed::Nothing;
    const std::size_t limit = request_.once ? 1 : std::numeric_limits<std::size_t>::max();
    auto drained = common::drain_each(request_.id, zelkery_, common::DrainScope::NonDeferred, limit,
                                      [&](const common::DrainedMessage& message) {
                                        const Printed p = print(message.from_id, message.body);
                                        if (p == Printed::OutputGone) {
                                          result = Printed::OutputGone;
                                          return false;
                                        }
                                        if (p == Printed::One) result = Printed::One;
                                        return true;
                                      });
    // A spool that cannot be read (garbage, locked past the busy wait, on a failed disk) keeps its
    // messages; the poll goes on with the wake road and says so once, not at every wake.
    if (!drained && drained.error().message != last_spool_error_) {
      last_spool_error_ = drained.error().message;
      fmt::print(stderr, "[zelk] spool of {} cannot be read: {}\n", request_.id, last_spool_error_);
    } else if (drained) {
      last_spool_error_.clear();
    }
    return result;
  }

  Printed print(std::string_view from, std::string_view body) {
    const auto line = common::assemble_event_line(request_.id, from, body);
    if (!line) return Printed::Nothing;
    // A failed write leaves stdout's error set, so the output counts as gone from then on.
    const bool written = common::emit_event_line(stdout, *line, request_.psyche);
    return written && std::ferror(stdout) == 0 ? Printed::One : Printed::OutputGone;
  }

  const cli::PollArgs& request_;
  common::Listener& listener_;
  fs::path zelkery_;
  fs::path project_dir_;
  std::set<std::string> seen_drops_;
  std::optional<TimePoint> pulse_deadline_;
  AlarmWatch alarms_;
  std::string last_spool_error_;
};

}  // namespace

std::vector<DropFile> scan_drop_files(const fs::path& project_dir, std::string_view self_id) {
  std::vector<DropFile> found;
  for (const char* kind : kDropKinds) {
    fs::path path = project_dir / ".claude" / fmt::format("{}-{}.md", self_id, kind);
    std::error_code ec;
    if (const auto st = fs::status(path, ec); ec || !fs::exists(st)) continue;
    fs::path canonical = fs::canonical(path, ec);
    found.push_back(DropFile{kind, common::to_forward_slash(ec ? path : canonical)});
  }
  return found;
}

std::vector<DropFile> dedupe_drops(std::set<std::string>& seen, const std::vector<DropFile>& scan) {
  std::set<std::string> current;
  for (const auto& d : scan) current.insert(d.path);
  std::erase_if(seen, [&](const std::string& p) { return !current.contains(p); });
  std::vector<DropFile> fresh;
  for (const auto& d : scan) {
    if (seen.insert(d.path).second) fresh.push_back(d);
  }
  return fresh;
}

std::string compose_file_drop_event(std::string_view kind, std::string_view path, std::string_view from) {
  return fmt::format(R"(<EVENT type="file_drop" kind="{}" path="{}" from="{}"></EVENT>)",
                     common::event_attr_escape(kind), common::event_attr_escape(path), common::event_attr_escape(from));
}

std::optional<std::string> parse_event_from_attr(std::string_view text) {
  const auto open = text.find("<EVENT ");
  if (open == std::string_view::npos) return std::nullopt;
  constexpr std::string_view key = "from=\"";
  const auto at = text.find(key, open + 7);
  if (at == std::string_view::npos) return std::nullopt;
  const auto start = at + key.size();
  const auto end = text.find('"', start);
  if (end == std::string_view::npos || end == start) return std::nullopt;
  return common::event_attr_unescape(text.substr(start, end - start));
}

TimePoint compute_loop_deadline(std::uint64_t pulse_interval_ms, std::optional<std::int64_t> next_alarm_epoch) {
  const auto now = Clock::now();
  const auto pulse = saturating_add(now, ms_from_u64(pulse_interval_ms));
  if (!next_alarm_epoch) return pulse;
  const std::int64_t ahead_s = std::max<std::int64_t>(0, *next_alarm_epoch - now_secs());
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::chrono::milliseconds::rep>::max() / 1000;
  const auto alarm = saturating_add(now, std::chrono::seconds(std::min(ahead_s, kMaxSeconds)));
  return alarm < pulse ? alarm : pulse;
}

bool is_handoff_child() { return platform::get_env(common::HANDOFF_CHILD_ENV).has_value(); }

common::PerchState perch_state_for(bool live, bool psyche) {
  if (psyche) return common::PerchState::Psyche;
  if (live) return common::PerchState::Live;
  return common::PerchState::Listener;
}

common::Result<void> register_perch(const PerchRegistration& registration) {
  if (auto ok = common::check_perch_id(registration.id); !ok) return ok;
  std::error_code ec;
  fs::create_directories(common::inbox_dir(registration.id), ec);
  if (ec) return common::fail(fmt::format("Failed to create perch {}: {}", registration.id, ec.message()));

  std::optional<std::string> cwd;
  if (registration.state == common::PerchState::Live) {
    const auto here = fs::current_path(ec);
    if (!ec) cwd = common::to_forward_slash(here);
  }
  auto info = common::InfoJson::make(registration.id, registration.mode, 0,
                                     registration.session_id ? *registration.session_id : common::generate_session_id(),
                                     registration.state, common::get_parent_pid(), cwd);
  info.pid = registration.pid;
  if (auto written = common::atomic_write_string_unique(common::info_file(registration.id), info.to_json());
      !written) {
    return written;
  }
  return ensure_perch_files(registration.id);
}

int run_setup(const cli::SetupArgs& request) {
  if (auto ok = common::check_perch_id(request.id); !ok) {
    fmt::print(stderr, "SETUP-INVALID: {}\n", ok.error().message);
    return 1;
  }
  if (refuse_held_perch(request.id)) return 1;
  auto registered = register_perch(PerchRegistration{.id = request.id,
                                                     .mode = request.mode,
                                                     .state = common::PerchState::Listener,
                                                     .session_id = std::nullopt,
                                                     .pid = common::PidValue::text(std::string(common::BUSY_PID))});
  if (!registered) {
    fmt::print(stderr, "{}\n", registered.error().message);
    return 1;
  }
  return 0;
}

int run_poll(const cli::PollArgs& request) {
  if (auto ok = common::check_perch_id(request.id); !ok) {
    fmt::print(stderr, "POLL-INVALID: {}\n", ok.error().message);
    return 1;
  }

  // A newer executable takes over; under the psyche wrapper the wrapper does that itself. A process
  // started by a hand-over never hands over again, so two installs cannot bounce a poll between them.
  const auto successor = is_handoff_child() ? std::nullopt : common::handoff_available();
  if (successor && under_wrapper()) {
    fmt::print(stderr, "HANDOFF_DEFER:{}\n", request.id);
    return HANDOFF_DEFER_EXIT_CODE;
  }

  if (refuse_held_perch(request.id)) return 1;
  if (auto claimed = claim_perch(request, platform::current_pid()); !claimed) {
    fmt::print(stderr, "{}\n", claimed.error().message);
    return 1;
  }

  if (successor) {
    auto code = common::spawn_and_wait_inherit_stdio(
        *successor, cli::argv_rewrite(request.id, request.psyche, request.live), {{common::HANDOFF_CHILD_ENV, "1"}});
    if (code) return *code;
    fmt::print(stderr, "[zelk] hand-over to {} failed: {}; polling here\n", successor->string(),
                             code.error().message);
  }

  platform::watch_termination_signals();
  platform::ignore_broken_pipe();
  auto listener = common::Listener::bind(request.id, ms_from_u64(request.timeout));
  if (!listener) {
    fmt::print(stderr, "{}\n", listener.error().message);
    return 1;
  }
  listener->set_refusal_sink([](std::string_view line) { fmt::print(stderr, "{}\n", line); });
  const int code = PollLoop(request, *listener).run();
  // Unregister, spool what is still queued, mark the perch busy.
  listener->release();
  return code;
}

}  // namespace zelk
