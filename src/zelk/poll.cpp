#include "zelk/poll.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "cli/self_argv.hpp"
#include "common/event.hpp"
#include "common/handoff.hpp"
#include "common/listener.hpp"
#include "common/git.hpp"
#include "common/history.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/repo_names.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/zelkery.hpp"
#include "live/wrapper/undelivered.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/output.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "platform/startup.hpp"
#include "zelk/dispatch.hpp"
#include "zelk/new_alarm.hpp"
#include "zelk/perch_hold.hpp"
#include "zelk/send.hpp"
#include "zelk/stop.hpp"

namespace zelk {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

constexpr const char* kDropKinds[] = {"commune", "signoff"};

// How often a running poll looks for a newer installed executable (at its wake-ups, which come at least
// once per accept time-out).
constexpr auto kHandoffCheckEvery = std::chrono::seconds(2);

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

// A request to end is looked at, and output that does not move is given up on, at least this often.
constexpr std::chrono::milliseconds kOutputSlice{250};
// Output that has not gone out within this long has a reader that stopped reading: the listener closes
// its door until the line is out, so that senders store their messages at once instead of waiting on
// this poll for their receipt.
constexpr std::chrono::milliseconds kOutputStall{500};
// The branch query of a registration waits no longer than the origin lookup beside it.
constexpr std::chrono::milliseconds kBranchQueryTimeout = common::REMOTE_QUERY_TIMEOUT;

common::Result<void> ensure_perch_files(std::string_view id) {
  std::error_code ec;
  fs::create_directories(common::inbox_dir(id), ec);
  if (ec) return common::fail(fmt::format("Failed to create perch {}: {}", id, ec.message()));
  const auto ready = common::ready_file(id);
  if (!common::exists_no_follow(ready)) {
    if (!platform::write_file(ready, "")) return common::fail(fmt::format("Failed to create {}", common::path_to_utf8(ready)));
  }
  return {};
}

// The project history entries of the perch's current record that a reader of records accepts whole.
common::Json::array_t readable_project_history(std::string_view id) {
  common::Json::array_t kept;
  const auto text = common::read_file_bytes(common::info_file(id));
  if (!text) return kept;
  const auto root = common::parse_json_strict(*text);
  if (!root || !root->is_object()) return kept;
  const auto history = root->find("project_history");
  if (history == root->end() || !history->is_array()) return kept;
  for (const common::Json& entry : *history) {
    const bool whole = entry.is_object() && std::ranges::all_of(std::array{"name", "branch", "first_seen", "last_seen"},
                                                                [&](const char* key) {
                                                                  auto it = entry.find(key);
                                                                  return it != entry.end() && it->is_string();
                                                                });
    if (whole) kept.push_back(entry);
  }
  return kept;
}

// The perch's project history with the repository of the current folder recorded in it.
common::Json::array_t project_history_here(std::string_view id) {
  common::Json::array_t entries = readable_project_history(id);
  const auto names = common::derive_current_repo_names();
  if (names.empty()) return entries;
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  const std::string branch = ec ? std::string() : common::head_branch_or_empty(here, kBranchQueryTimeout);
  (void)common::record_projects(entries, names, branch, common::now_iso_utc());
  return entries;
}

// A psyche's or a loop's perch belongs to no session and works in no project of its own (and its poll,
// restarted after every message, is spared the git runs that finding the project takes).
bool is_agents_own_perch(common::PerchState state) {
  return state != common::PerchState::Psyche && state != common::PerchState::Spine &&
         state != common::PerchState::Touch;
}

// The Claude Code session a perch made here belongs to, when the caller names none: the one the session
// exported to its shell.
std::optional<std::string> session_here(const std::optional<std::string>& given, common::PerchState state) {
  if (given) return given;
  if (!is_agents_own_perch(state)) return std::nullopt;
  return platform::get_env_nonempty("ZELK_SESSION_ID");
}

// A perch whose poll has ended without a listener stays online through its spool, as after any poll.
void mark_record_idle(std::string_view id) {
  const std::uint32_t self = platform::current_pid();
  (void)common::edit_perch_record(common::info_file(id), common::Json{{"pid", std::string(common::BUSY_PID)}},
                                  [self](const common::InfoJson& info) { return info.pid.as_number() == self; });
}

// Takes the perch over for this process: afresh with --setup or when it has no valid record, else by
// pointing the existing record at this process and the session that runs it, keeping the rest. A
// parent session that is not known now is taken out rather than left naming an ended one.
common::Result<void> claim_perch(const cli::PollArgs& request, std::uint32_t self) {
  const auto state = perch_state_for(request.live, request.psyche);
  const auto session = session_here(request.session_id, state);
  if (request.setup || !common::read_perch_record(common::perch_dir(request.id))) {
    return register_perch(PerchRegistration{.id = request.id,
                                            .mode = request.mode,
                                            .state = state,
                                            .session_id = session,
                                            .pid = common::PidValue::number(self)});
  }
  common::Json members{{"pid", self}};
  if (session) members["session_id"] = *session;
  const auto parent = common::get_parent_pid();
  members["parent_pid"] = parent ? common::Json(*parent) : common::Json(nullptr);
  if (is_agents_own_perch(state)) {
    if (auto history = project_history_here(request.id); !history.empty()) members["project_history"] = history;
  }
  if (auto edited = common::edit_perch_record(common::info_file(request.id), members); !edited) {
    return std::unexpected(edited.error());
  }
  return ensure_perch_files(request.id);
}

// Whether another process serves the perch: a poll holding its lock, or one of an older program that
// holds its wake listener without the lock. Says so when it does. A lock whose holder cannot be named
// is one on its way in (it notes its id a moment later) or on its way out (a poll giving the perch up
// to the next one): it is looked at again meanwhile, and taken into `lock` once it is let go.
bool refuse_held_perch(std::string_view id, std::optional<platform::FileLock>& lock) {
  std::optional<std::uint32_t> holder;
  for (int look = 0; !lock && look < 50; ++look) {
    if ((holder = perch_holder(id))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (auto again = hold_perch(id); again && again->has_value()) lock = std::move(*again);
  }
  if (!lock) {
    report_perch_busy(id, holder);
    return true;
  }
  if (auto held = running_listener(id)) {
    report_perch_busy(id, held);
    return true;
  }
  return false;
}

using PerchHold = common::Result<std::optional<platform::FileLock>>;

// A poll left behind by a session that has ended holds the perch for nobody: it is ended so that this
// poll, of the next session, can listen. Gives the perch's lock when that freed it; otherwise the
// perch stays as it was, and `held` (the lock not had) is given back.
PerchHold take_perch_from_ended_session(std::string_view id, PerchHold held) {
  const auto orphan = poll_of_ended_session(id);
  if (!orphan) return held;
  const ListenerEnd ended = end_process(*orphan, id);
  if (ended != ListenerEnd::Ended && ended != ListenerEnd::Forced) return held;
  fmt::print(stderr, "[zelk] ended poll {} of {}: the session it served has ended\n", *orphan, id);
  // The lock went with its holder; only a poll of another session that came first can have it now.
  PerchHold hold = hold_perch(id);
  for (int look = 0; look < 25 && hold && !hold->has_value(); ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    hold = hold_perch(id);
  }
  return hold;
}

// The perch's record and "ready" as they were before a claim, to put back when the claim comes to
// nothing.
struct PerchSnapshot {
  std::optional<std::string> record;  // the record's bytes; nothing when there was none
  bool ready = false;

  static PerchSnapshot take(std::string_view id) {
    return {common::read_file_bytes(common::info_file(id)), common::exists_no_follow(common::ready_file(id))};
  }

  // Only while the record still names this process: a claim that another process has made since stays.
  void put_back(std::string_view id, std::uint32_t self) const {
    const auto now = common::read_perch_record(common::perch_dir(id));
    if (!now || now->pid.as_number() != self) return;
    std::error_code ec;
    if (record) {
      (void)common::atomic_write_string_unique(common::info_file(id), *record);
    } else {
      fs::remove(common::info_file(id), ec);
    }
    if (!ready) fs::remove(common::ready_file(id), ec);
  }
};

// SessionEnded: the Claude Code session the poll serves is gone, and the message was not handed out.
enum class Printed { Nothing, One, OutputGone, Interrupted, SessionEnded };

bool handed_out(Printed printed) { return printed == Printed::One || printed == Printed::Nothing; }

class PollLoop {
 public:
  // With `watch_for_newer` the loop also ends when a newer executable is installed (newer_executable()
  // then names it), for the caller to hand over to it.
  PollLoop(const cli::PollArgs& request, bool watch_for_newer)
      : request_(request), zelkery_(common::zelkery_dir()),
        drain_(request.id, zelkery_, common::DrainScope::NonDeferred),
        alarms_(request.psyche ? AlarmWatch{} : watch_alarms(request.id)),  // a psyche perch has no alarms
        watch_for_newer_(watch_for_newer), next_handoff_check_(Clock::now() + kHandoffCheckEvery),
        session_(is_agents_own_perch(perch_state_for(request.live, request.psyche))
                     ? common::claude_ancestor_of(platform::current_pid())
                     : std::nullopt) {
    std::error_code ec;
    project_dir_ = fs::current_path(ec);
  }

  const std::optional<fs::path>& newer_executable() const { return newer_; }

  // What is left of the pulse interval, in whole seconds rounded up: a successor that takes over keeps
  // the pulse where it was due.
  std::optional<std::uint64_t> pulse_seconds_left() const {
    if (!pulse_deadline_) return request_.pulse_interval;
    const auto now = Clock::now();
    if (*pulse_deadline_ <= now) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*pulse_deadline_ - now).count();
    return static_cast<std::uint64_t>(ms / 1000 + (ms % 1000 != 0 ? 1 : 0));
  }

  // One pass over what waits, with no listener yet. Gives whether a one-shot poll is done with it.
  std::optional<int> hand_out_waiting() {
    (void)tend_alarms(alarms_);
    if (request_.live && !request_.psyche) announce_drop_files();
    return outcome(print_spooled());
  }

  int run(common::Listener& listener) {
    listener_ = &listener;
    restart_pulse();
    for (;;) {
      if (const int sig = platform::termination_signal()) return 128 + sig;
      // A poll left behind by an ended session gives the perch up at once, for the next session.
      if (session_ended()) return *outcome(Printed::SessionEnded);
      if (newer_executable_installed()) return 0;
      reopen_door();
      // Due alarms go into the spool first, so the drain below prints them as alarm lines.
      const auto next_alarm = tend_alarms(alarms_);
      if (request_.live && !request_.psyche) announce_drop_files();

      if (auto done = outcome(print_spooled())) return *done;
      if (printed_any_) {
        printed_any_ = false;
        continue;
      }
      if (auto frame = common::recv_frame_until(listener, wait_deadline(next_alarm))) {
        if (auto done = outcome(print_frame(*frame))) return *done;
        if (printed_any_) {
          printed_any_ = false;
          continue;
        }
      }

      if (pulse_deadline_ && Clock::now() >= *pulse_deadline_) {
        const Printed pulse = write_out(fmt::format("{}\n", PULSE_TRIGGER));
        if (pulse == Printed::Interrupted) return 128 + platform::termination_signal();
        return pulse == Printed::One ? 0 : 1;
      }
    }
  }

 private:
  bool session_ended() const { return session_ && !platform::is_process_alive(*session_); }

  bool newer_executable_installed() {
    if (!watch_for_newer_ || Clock::now() < next_handoff_check_) return false;
    next_handoff_check_ = Clock::now() + kHandoffCheckEvery;
    newer_ = common::handoff_available();
    return newer_.has_value();
  }

  // What the loop does after a print: end with an exit code, or go on (a printed message restarts the
  // pulse and, in stream mode, the loop).
  std::optional<int> outcome(Printed printed) {
    switch (printed) {
      case Printed::OutputGone:
        return 1;
      case Printed::SessionEnded:
        fmt::print(stderr, "[zelk] the session that polled {} (pid {}) has ended; the perch is left to the next poll\n",
                   request_.id, session_.value_or(0));
        return 1;
      case Printed::Interrupted:
        return 128 + platform::termination_signal();
      case Printed::One:
        if (request_.once) return 0;
        restart_pulse();
        printed_any_ = true;
        return std::nullopt;
      case Printed::Nothing:
        return std::nullopt;
    }
    return std::nullopt;
  }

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
    std::vector<ScannedDrop> scan;
    for (auto& drop : scan_drop_files(project_dir_, request_.id)) {
      auto version = drop_version(common::path_from_utf8(drop.path));
      scan.push_back(ScannedDrop{std::move(drop), version});
    }
    for (const auto& drop : drop_announcer_.due(scan, Clock::now())) {
      deliver_body(psyche_id, request_.id, compose_file_drop_event(drop.kind, drop.path, request_.id));
    }
  }

  // Prints waiting spooled messages: all of them in stream mode, the oldest with --once (the rest keep
  // waiting for the next poll). Each row is claimed while its line goes out and marked only after, so
  // no lock is held while the reader takes its time, and a poll killed part-way leaves what it had not
  // printed waiting; a message it could not print waits again too.
  Printed print_spooled() {
    Printed result = Printed::Nothing;
    const std::size_t limit = request_.once ? 1 : std::numeric_limits<std::size_t>::max();
    auto drained = drain_.take(limit, [&](const common::DrainedMessage& message) {
      const Printed p = print(message.from_id, message.body, message.id);
      if (!handed_out(p)) {
        result = p;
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

  // A frame is stored and its sender given the receipt before the line goes out, so no sender waits on
  // this poll's reader; the stored row goes once the line is out, or waits again when it cannot go out.
  // A frame that cannot be stored (a full disk) goes out first and gets its receipt after.
  Printed print_frame(common::ReceivedFrame& frame) {
    auto message = common::split_wake_frame(frame.text);
    if (auto row = common::keep_received_frame(frame, *listener_)) {
      const Printed printed = print(message.from, message.body, row->id());
      if (handed_out(printed)) {
        (void)row->drop();
      } else {
        (void)row->give_back();
      }
      return printed;
    }
    // Its sender stores it itself, or the spool has it already: a drain hands it out.
    if (frame.stored_by_sender || frame.withdrawn()) return Printed::Nothing;
    const Printed printed = print(message.from, message.body, std::nullopt);
    // Without the receipt the connection resets, and the sender stores the message itself.
    if (handed_out(printed)) frame.acknowledge();
    return printed;
  }

  // `row`: the spool row that holds the message until it is out, when one does.
  Printed print(std::string_view from, std::string_view body, std::optional<std::int64_t> row) {
    // What goes out now would reach no one: an ended session's task file is read by nobody.
    if (session_ended()) return Printed::SessionEnded;
    const auto line = common::assemble_event_line(request_.id, from, body);
    if (!line) return Printed::Nothing;
    const std::string text = common::event_output(*line, request_.psyche);
    const bool recorded = record_for_wrapper(text, row);
    const Printed printed = write_out(text);
    // The line waits in the spool again: it is not the wrapper's to keep.
    if (recorded && !handed_out(printed)) live::wrapper::clear_in_flight(request_.id);
    if (recorded && handed_out(printed)) platform::stop_at_test_step("handed-over");
    return printed;
  }

  // A line this poll hands to the psyche wrapper is its, once written: the wrapper records it as in
  // flight only when it has read it, so a wrapper killed before that would lose it. Recorded here first,
  // with the spool row that still holds it, the next wrapper finds it (and marks the row).
  bool record_for_wrapper(std::string_view text, std::optional<std::int64_t> row) {
    if (!request_.psyche || !under_wrapper()) return false;
    auto recorded = live::wrapper::record_handed_over(request_.id, text, row);
    if (!recorded) fmt::print(stderr, "[zelk] in-flight record of {} not written: {}\n", request_.id,
                              recorded.error().message);
    return recorded.has_value();
  }

  // Writes the text whole. A reader that stops reading closes the listener's door until the text is
  // out; a request to end is honoured as soon as the output stops moving, so a reader that reads still
  // gets the line whole.
  Printed write_out(std::string_view text) {
    const auto stall_at = Clock::now() + kOutputStall;
    Printed result = Printed::One;
    std::size_t done = 0;
    while (done < text.size()) {
      auto wrote = platform::write_output(text.substr(done), kOutputSlice);
      if (!wrote) {
        // An output that fails, at its first line (a full device) or after some (a disk that fills up),
        // takes no more: what is not out waits for a poll that can print, and the user is told so.
        fmt::print(stderr, "[zelk] poll {}: standard output cannot be written ({}); messages stay waiting for a "
                           "poll that can print\n",
                   request_.id, wrote.error().message);
        result = Printed::OutputGone;
        break;
      }
      done += *wrote;
      if (done == text.size()) break;
      if (platform::termination_signal() != 0 && *wrote == 0) {
        result = Printed::Interrupted;
        break;
      }
      if (listener_ && !listener_->suspended() && Clock::now() >= stall_at) (void)listener_->suspend();
    }
    reopen_door();
    return result;
  }

  // After a stalled reader, the listener takes frames again; a failure is said once and tried again.
  void reopen_door() {
    if (!listener_ || !listener_->suspended()) return;
    auto resumed = listener_->resume();
    if (!resumed && resumed.error().message != last_door_error_) {
      last_door_error_ = resumed.error().message;
      fmt::print(stderr, "[zelk] {} takes no wake frames for now: {}\n", request_.id, last_door_error_);
    } else if (resumed) {
      last_door_error_.clear();
    }
  }

  const cli::PollArgs& request_;
  common::Listener* listener_ = nullptr;
  fs::path zelkery_;
  fs::path project_dir_;
  common::SpoolDrain drain_;
  DropAnnouncer drop_announcer_;
  std::optional<TimePoint> pulse_deadline_;
  AlarmWatch alarms_;
  std::string last_spool_error_;
  std::string last_door_error_;
  bool printed_any_ = false;
  bool watch_for_newer_;
  TimePoint next_handoff_check_;
  std::optional<fs::path> newer_;
  // The Claude Code session that runs this poll of an agent's own perch, when one does.
  std::optional<std::uint32_t> session_;
};

// Runs the newer executable in our place, on our standard streams, and gives its exit code; nothing
// when it could not be started.
std::optional<int> hand_over(const fs::path& newer, const cli::PollArgs& request) {
  std::fflush(stdout);
  auto code = common::spawn_and_wait_inherit_stdio(newer, cli::argv_rewrite(request), {{common::HANDOFF_CHILD_ENV, "1"}});
  if (code) return *code;
  fmt::print(stderr, "[zelk] hand-over to {} failed: {}; polling here\n", common::path_to_utf8(newer), code.error().message);
  return std::nullopt;
}

int defer_to_wrapper(std::string_view id) {
  fmt::print(stderr, "HANDOFF_DEFER:{}\n", id);
  return HANDOFF_DEFER_EXIT_CODE;
}

}  // namespace

std::vector<DropFile> scan_drop_files(const fs::path& project_dir, std::string_view self_id) {
  std::vector<DropFile> found;
  std::error_code ec;
  // A .claude that is a link leads out of the project: nothing in it is announced.
  if (fs::is_symlink(fs::symlink_status(project_dir / ".claude", ec))) return found;
  for (const char* kind : kDropKinds) {
    fs::path path = project_dir / ".claude" / fmt::format("{}-{}.md", self_id, kind);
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

std::chrono::seconds drop_retry_pause(std::uint32_t tries) {
  std::chrono::seconds pause = DROP_RETRY_FIRST;
  for (std::uint32_t n = 1; n < tries && pause < DROP_RETRY_MAX; ++n) pause *= 2;
  return std::min(pause, DROP_RETRY_MAX);
}

std::optional<DropVersion> drop_version(const std::filesystem::path& path) {
  std::error_code ec;
  const auto modified = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return DropVersion{modified, size};
}

std::vector<DropFile> DropAnnouncer::due(const std::vector<ScannedDrop>& scan, Clock::time_point now) {
  std::vector<DropFile> files;
  for (const auto& s : scan) files.push_back(s.file);
  const auto fresh = dedupe_drops(present_, files);
  std::erase_if(held_, [&](const std::string& path) { return !present_.contains(path); });

  std::vector<DropFile> out;
  const auto announce = [&](const ScannedDrop& s, std::uint32_t tries) {
    out.push_back(s.file);
    announced_[s.file.path] = Announced{s.version, tries, now};
    held_.erase(s.file.path);
  };
  for (const auto& s : scan) {
    const std::string& path = s.file.path;
    const auto last = announced_.find(path);
    const bool same = last != announced_.end() && s.version && last->second.version == s.version;
    const bool appeared = std::any_of(fresh.begin(), fresh.end(), [&](const DropFile& f) { return f.path == path; });
    if (appeared) {
      if (!same) {
        announce(s, 1);
        continue;
      }
      held_.insert(path);
    }
    // Unchanged since its announcement and never seen gone: its run may have failed and given it back
    // within one scan, so it waits for the pause too.
    const bool waiting = held_.contains(path) || (same && !appeared);
    if (!waiting) continue;
    if (!same) {
      announce(s, 1);  // rewritten while it waited
    } else if (now >= last->second.at + drop_retry_pause(last->second.tries)) {
      announce(s, last->second.tries + 1);
    }
  }
  return out;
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
  const auto session = session_here(registration.session_id, registration.state);
  auto info = common::InfoJson::make(registration.id, registration.mode, 0,
                                     session ? *session : common::generate_session_id(), registration.state,
                                     common::get_parent_pid(), cwd);
  info.pid = registration.pid;
  // The projects the perch has worked in survive a fresh record; this one is added.
  std::string text = info.to_json();
  common::Json::array_t history;
  if (is_agents_own_perch(registration.state)) history = project_history_here(registration.id);
  if (!history.empty()) {
    auto record = common::parse_json_strict(text);
    if (record && record->is_object()) {
      (*record)["project_history"] = common::Json(std::move(history));
      text = common::to_compact_json(*record);
    }
  }
  if (auto written = common::atomic_write_string_unique(common::info_file(registration.id), text); !written) {
    return written;
  }
  return ensure_perch_files(registration.id);
}

int run_setup(const cli::SetupArgs& request) {
  if (auto ok = common::check_perch_id(request.id); !ok) {
    fmt::print(stderr, "SETUP-INVALID: {}\n", ok.error().message);
    return 1;
  }
  auto hold = hold_perch(request.id);
  if (!hold) {
    fmt::print(stderr, "{}\n", hold.error().message);
    return 1;
  }
  if (refuse_held_perch(request.id, *hold)) return 1;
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
  // What this poll printed would reach no one: the messages wait for a poll that can hand them out.
  if (platform::started_without_output()) {
    fmt::print(stderr, "[zelk] poll {}: standard output is closed; messages stay waiting for a poll that can print\n",
               request.id);
    return 1;
  }

  // A newer executable takes over; under the psyche wrapper the wrapper does that itself. A process
  // started by a hand-over never hands over again, so two installs cannot bounce a poll between them.
  // The newer one takes the perch itself.
  const auto successor = is_handoff_child() ? std::nullopt : common::handoff_available();
  if (successor && under_wrapper()) return defer_to_wrapper(request.id);
  // After a hand-over that failed, this process polls to its end.
  bool watch_for_newer = !is_handoff_child();
  if (successor) {
    if (auto code = hand_over(*successor, request)) return *code;
    watch_for_newer = false;
  }

  // One poll per perch: its lock is taken before anything else, and held until this process ends.
  auto hold = hold_perch(request.id);
  if (hold && !hold->has_value()) hold = take_perch_from_ended_session(request.id, std::move(hold));
  if (!hold) {
    fmt::print(stderr, "{}\n", hold.error().message);
    return 1;
  }
  if (refuse_held_perch(request.id, *hold)) return 1;
  const auto zelkery = common::zelkery_dir();
  // Holding the perch, any claim left in its spool is one that an ended poll of it made.
  (void)common::return_all_claims(request.id, zelkery);

  platform::watch_termination_signals();
  platform::ignore_broken_pipe();
  cli::PollArgs current = request;
  auto loop = std::make_unique<PollLoop>(current, watch_for_newer);
  // The record names this process before senders can find its listener; a poll that cannot bind puts
  // the perch back as it found it.
  const auto claim = [&current] {
    PerchSnapshot before = PerchSnapshot::take(current.id);
    if (auto claimed = claim_perch(current, platform::current_pid()); !claimed) {
      // Senders reach this poll through the registry all the same (a full disk refuses the record).
      fmt::print(stderr, "[zelk] perch record of {} not updated: {}\n", current.id, claimed.error().message);
    }
    return before;
  };
  std::optional<PerchSnapshot> claimed_before;
  // A one-shot poll hands out what already waits before it opens a listener, so it needs nothing
  // written for that (on a full disk it still prints), and leaves the record as it was; but one that
  // is asked to register does that first, so the perch and its session are known whatever waits.
  if (current.once) {
    if (current.setup) claimed_before = claim();
    if (auto done = loop->hand_out_waiting()) {
      if (claimed_before) mark_record_idle(current.id);
      return *done;
    }
  }
  for (;;) {
    const PerchSnapshot before = claimed_before ? *std::exchange(claimed_before, std::nullopt) : claim();
    auto listener = common::Listener::bind(current.id, ms_from_u64(current.timeout));
    if (!listener) {
      before.put_back(current.id, platform::current_pid());
      fmt::print(stderr, "{}\n", listener.error().message);
      return 1;
    }
    listener->set_refusal_sink([](std::string_view line) { fmt::print(stderr, "{}\n", line); });
    const int code = loop->run(*listener);
    // Unregister, spool what is still queued, mark the perch busy: a successor finds it as it would
    // after any other poll.
    listener->release();
    if (!loop->newer_executable()) return code;

    // A newer executable was installed while we listened.
    if (under_wrapper()) return defer_to_wrapper(current.id);
    const fs::path newer = *loop->newer_executable();
    current.pulse_interval = loop->pulse_seconds_left();
    current.setup = false;
    // The successor takes the perch itself, lock and all; when it cannot start, this process takes it
    // back and polls to its end.
    hold->reset();
    if (auto handed = hand_over(newer, current)) return *handed;
    hold = hold_perch(current.id);
    if (!hold) {
      fmt::print(stderr, "{}\n", hold.error().message);
      return 1;
    }
    if (refuse_held_perch(current.id, *hold)) return 1;
    (void)common::return_all_claims(current.id, zelkery);
    watch_for_newer = false;
    loop = std::make_unique<PollLoop>(current, watch_for_newer);
  }
}

}  // namespace zelk
