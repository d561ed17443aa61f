#include "live/start.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli/self_argv.hpp"
#include "common/agent_ids.hpp"
#include "common/fire_echo.hpp"
#include "common/handoff.hpp"
#include "common/hints.hpp"
#include "common/id_validate.hpp"
#include "common/process.hpp"
#include "common/psyche_status.hpp"
#include "common/repo_names.hpp"
#include "common/sessions_log.hpp"
#include "common/time.hpp"
#include "common/tracked.hpp"
#include "common/tracked_info.hpp"
#include "common/utf8.hpp"
#include "common/whitespace.hpp"
#include "common/wrapper_state.hpp"
#include "common/zelkery.hpp"
#include "live/context_files.hpp"
#include "live/stop.hpp"
#include "live/wrapper/claude.hpp"
#include "live/wrapper/lifecycle.hpp"
#include "live/wrapper/log.hpp"
#include "live/wrapper/self_record.hpp"
#include "live/wrapper/state.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "zelk/dispatch.hpp"
#include "zelk/echo_commune.hpp"
#include "zelk/perch_hold.hpp"
#include "zelk/poll.hpp"
#include "zelk/stop.hpp"

namespace live {

namespace fs = std::filesystem;

namespace {

constexpr int kBootReads = 8;
constexpr auto kBootReadPause = std::chrono::milliseconds(250);
// Rotated wrapper logs kept beside the current one.
constexpr std::size_t kKeptLogs = 10;
// How long a start waits for another start or stop of the same agent to finish.
constexpr auto kStartLockWait = std::chrono::seconds(30);
// How long a cold start waits for the psyche's first fresh launch to answer or fail. A run that takes
// longer goes on after the start has returned.
constexpr auto kFirstLaunchWait = std::chrono::seconds(90);
constexpr auto kFirstLaunchPoll = std::chrono::milliseconds(100);

// "YYYYmmdd-HHMMSS" of the local time, for rotated log names that sort by age.
std::string local_stamp_for_file_name() {
  const std::string t = common::now_local_rfc3339();  // YYYY-mm-ddTHH:MM:SS+hh:mm
  std::string out;
  for (char c : t.substr(0, 19)) {
    if (c == 'T') out.push_back('-');
    else if (c != '-' && c != ':') out.push_back(c);
  }
  return out;
}

// Carries the previous wrapper's log into <psyche perch>/logs and keeps the newest few there.
void rotate_wrapper_log(std::string_view self_id) {
  const fs::path log = wrapper::wrapper_log_path(wrapper::psyche_id_of(self_id));
  const fs::path dir = log.parent_path() / "logs";
  relocate_log_file(log, dir, fmt::format("wrapper-{}.log", local_stamp_for_file_name()));
  std::error_code ec;
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = common::path_to_utf8(entry.path().filename());
    if (name.starts_with("wrapper-") && name.ends_with(".log")) logs.push_back(entry.path());
  }
  if (logs.size() <= kKeptLogs) return;
  std::sort(logs.begin(), logs.end());
  for (std::size_t i = 0; i + kKeptLogs < logs.size(); ++i) fs::remove(logs[i], ec);
}

// "<id>-psyche-<gen>-<HH>-<MM>" with the local hour and minute.
std::string compose_session_name(std::string_view self_id, std::uint32_t gen) {
  const std::string t = common::now_local_rfc3339();
  return fmt::format("{}-psyche-{}-{}-{}", self_id, gen, t.substr(11, 2), t.substr(14, 2));
}

// Every fresh launch runs the default CLI; the fallback only ever continues a session it started.
bool cli_available() { return platform::find_executable(wrapper::DEFAULT_CLI).has_value(); }

// "; " and why the default CLI, found only as a command script, cannot be used; or nothing.
std::string cli_script_note() {
  if (auto note = wrapper::command_script_note(wrapper::DEFAULT_CLI)) return "; " + *note;
  return "";
}

// The session a take-up moves the agent away from has ended, perhaps while its psyche ran on: the
// psyche's own check for an ended session then never sees it, as the record names the new session.
// It is queued, and its words are echoed at once by an echo commune started here, which briefs the new
// session on them too; should that fail, the agent's next echo commune echoes them.
void queue_echo_of_ended_session(std::string_view self_id, const std::optional<common::InfoJson>& record) {
  // Only a Claude Code session has a transcript to echo.
  if (!record || !common::is_claude_uuid_shape(record->session_id)) return;
  if (record->session_id == platform::get_env_nonempty("ZELK_SESSION_ID")) return;
  if (auto queued = zelk::queue_session_for_echo(self_id, record->session_id); !queued) {
    fmt::print(stderr, "WARNING: session {} of {} not queued for its echo commune: {}\n", record->session_id, self_id,
               queued.error().message);
    return;
  }
  zelk::fire_queued_echo(self_id, true);
}

// Self must be reachable for the psyche's notices and replies, and the psyche ends when the session
// that Self's record names has ended. So a perch out of service, and one whose recorded session has
// ended (a session that ends without a signoff leaves its perch in service), is registered to the
// session that runs this start: its Claude Code process, its session id, this folder. A poll of the
// perch that still runs under the recorded listener id keeps it (an id that another process has taken
// since does not); no listener yet means messages wait in the spool.
void ensure_self_perch(std::string_view self_id) {
  if (wrapper::held_by_a_session(self_id)) return;
  // A poll left behind by the session that has ended would keep the perch from this session's listener.
  if (const auto orphan = zelk::poll_of_ended_session(self_id)) (void)zelk::end_process(*orphan, self_id);
  const auto record = common::read_perch_record(common::perch_dir(self_id));
  queue_echo_of_ended_session(self_id, record);
  const bool online = common::is_perch_online(self_id);
  common::PidValue holder = common::PidValue::text(std::string(common::BUSY_PID));
  const auto listener = online && record ? record->pid.as_number() : std::nullopt;
  if (listener && zelk::is_poll_of(*listener, self_id)) holder = record->pid;
  auto registered = zelk::register_perch(zelk::PerchRegistration{
      .id = std::string(self_id),
      .mode = "listen",
      .state = common::PerchState::Live,
      .session_id = platform::get_env_nonempty("ZELK_SESSION_ID"),
      .pid = holder});
  if (!registered) fmt::print(stderr, "WARNING: perch {} not registered: {}\n", self_id, registered.error().message);
}

}  // namespace

// The process of the living session, not this one, that holds Self (its Claude Code process, else its
// listener); nothing when no session holds it, or this one does. The rule is the one by which
// ensure_self_perch leaves Self to the session that holds it.
std::optional<std::uint32_t> other_session_holding(std::string_view self_id) {
  const fs::path perch = common::perch_dir(self_id);
  const auto record = common::read_perch_record(perch);
  if (!record) return std::nullopt;
  return wrapper::held_by_another_session(perch, *record, platform::get_env_nonempty("ZELK_SESSION_ID"),
                                          common::get_parent_pid());
}

namespace {

// Self's record and "ready" as a start found them, to put back when the start fails: an agent whose
// psyche did not start must not look live to `live list` or the picker.
struct SelfPerchSnapshot {
  std::optional<std::string> record;  // the record's bytes; nothing when there was none
  bool ready = false;
  std::optional<std::string> registered;  // the record this start wrote, once written

  static SelfPerchSnapshot take(std::string_view self_id) {
    return {common::read_file_bytes(common::info_file(self_id)), common::exists_no_follow(common::ready_file(self_id)),
            std::nullopt};
  }

  // Only while the record is still the one this start wrote: a session that registered since keeps it.
  void put_back(std::string_view self_id) const {
    if (!registered || common::read_file_bytes(common::info_file(self_id)) != registered) return;
    std::error_code ec;
    if (record) {
      (void)common::atomic_write_string_unique(common::info_file(self_id), *record);
    } else {
      fs::remove(common::info_file(self_id), ec);
    }
    if (!ready) fs::remove(common::ready_file(self_id), ec);
  }
};

// The lines that lead the session to its agent: the listener to run and, when the agent has stored
// context, the command that prints it; stored as the agent's branch holds it, which is what that command
// gives when the worktree's files are not that, and then a warning says so.
void print_session_leads(std::string_view self_id) {
  fmt::print("{}\n", common::hints::listen_lead(self_id));
  StoredSource stored = stored_source(common::agent_worktree_path(self_id));
  if (auto context = read_stored_text(stored, LIVE_CONTEXT_FILE); context && !common::is_blank(*context)) {
    fmt::print("{}\n", common::hints::context_lead(self_id));
  }
  if (auto warning = off_branch_warning(stored)) fmt::print(stderr, "{}\n", *warning);
  if (const auto names = common::derive_current_repo_names(); !names.empty()) {
    if (auto warning = off_branch_warning(stored_source(common::project_worktree_path(names.front())))) {
      fmt::print(stderr, "{}\n", *warning);
    }
  }
}

enum class FirstLaunch { Answered, Failed, StillRunning };

struct FirstLaunchResult {
  FirstLaunch kind = FirstLaunch::StillRunning;
  std::string failure;
};

// The wrapper that runs the psyche now: the one started, or the successor it handed over to when a newer
// install took over meanwhile (the start may be run by an older `zelk` than the install that is
// current). A hand-off points the pid file at its successor, which carries the session name on.
std::optional<std::uint32_t> current_wrapper(std::string_view self_id, std::uint32_t started,
                                             std::string_view session_name) {
  if (is_psyche_wrapper_of(started, self_id)) return started;
  const auto successor = read_pid_file(psyche_wrapper_pid_file(self_id));
  if (!successor || *successor == started || !is_psyche_wrapper_of(*successor, self_id)) return std::nullopt;
  const auto args = platform::process_command_line(*successor);
  if (!args || std::find(args->begin(), args->end(), session_name) == args->end()) return std::nullopt;
  return successor;
}

// Waits for the wrapper's first fresh launch: its outcome file, or the wrapper gone without one. A start
// that stops waiting leaves the wrapper the session that Self's record names (`self_session`).
FirstLaunchResult await_first_launch(std::string_view self_id, std::uint32_t wrapper_pid,
                                     std::string_view session_name, std::string_view self_session) {
  const std::string psyche_id = wrapper::psyche_id_of(self_id);
  const auto deadline = std::chrono::steady_clock::now() + kFirstLaunchWait;
  for (;;) {
    // Liveness first, the outcome after: a wrapper writes its outcome before it ends, so a wrapper found
    // gone has left its outcome for the read that follows.
    const bool wrapper_alive = current_wrapper(self_id, wrapper_pid, session_name).has_value();
    if (auto outcome = wrapper::read_launch_outcome(psyche_id)) {
      if (outcome->ok) return {FirstLaunch::Answered, {}};
      return {FirstLaunch::Failed, fmt::format("the psyche's first claude run failed ({})", outcome->failure)};
    }
    if (!wrapper_alive) return {FirstLaunch::Failed, "the psyche wrapper ended at once"};
    if (std::chrono::steady_clock::now() >= deadline) {
      // From here on the wrapper tells Self of a failure; one that came just now is still ours to say.
      (void)common::atomic_write_string(wrapper::unwatched_launch_path(psyche_id), self_session);
      if (auto late = wrapper::read_launch_outcome(psyche_id); late && !late->ok) {
        return {FirstLaunch::Failed, fmt::format("the psyche's first claude run failed ({})", late->failure)};
      }
      return {};
    }
    std::this_thread::sleep_for(kFirstLaunchPoll);
  }
}

struct Plan {
  std::uint32_t gen = 1;
  std::string session_name;
  bool hydrate = false;  // continue the session in the psyche's hand-off state
};

Plan plan_start(std::string_view self_id, StartKind kind) {
  const auto status = common::read_psyche_status(self_id);
  const auto psyche_id = wrapper::psyche_id_of(self_id);
  if (kind == StartKind::Revive) {
    if (auto state = common::read_wrapper_state(psyche_id); state && !state->session_uuid.empty()) {
      const std::string name =
          status && status->generation == state->gen ? status->session_name : compose_session_name(self_id, state->gen);
      return Plan{state->gen, name, true};
    }
  }
  // At the largest generation the count stays there rather than wrap to 0.
  const std::uint32_t gen = !status ? 1 : status->generation == UINT32_MAX ? UINT32_MAX : status->generation + 1;
  return Plan{gen, compose_session_name(self_id, gen), false};
}

}  // namespace

std::optional<std::uint32_t> read_pid_file(const fs::path& file) {
  const auto text = common::read_file_bytes(file);
  if (!text) return std::nullopt;
  const std::string_view digits = common::trim(*text);
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value == 0 || value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

namespace {

int spawn_and_record(std::string_view self_id, std::uint64_t period, StartKind kind) {
  const std::string psyche_id = wrapper::psyche_id_of(self_id);
  (void)end_leftover_psyche_polls(psyche_id);
  const Plan plan = plan_start(self_id, kind);
  if (!plan.hydrate) {
    // The previous wrapper's files would otherwise be taken for the new session's: its state would label
    // the boot row, its launch outcome would answer for this launch.
    std::error_code ec;
    fs::remove(common::wrapper_state_path(psyche_id), ec);
    fs::remove(wrapper::launch_outcome_path(psyche_id), ec);
    fs::remove(wrapper::unwatched_launch_path(psyche_id), ec);
    rotate_wrapper_log(self_id);
  }
  if (auto registered = zelk::register_perch(zelk::PerchRegistration{
          .id = psyche_id,
          .mode = "listen",
          .state = common::PerchState::Psyche,
          .session_id = std::nullopt,
          .pid = common::PidValue::text(std::string(common::BUSY_PID))});
      !registered) {
    fmt::print(stderr, "LIVE-START-FAILED: psyche perch {} not registered: {}\n", psyche_id,
               registered.error().message);
    return 1;
  }
  SelfPerchSnapshot self_before = SelfPerchSnapshot::take(self_id);
  ensure_self_perch(self_id);
  self_before.registered = common::read_file_bytes(common::info_file(self_id));
  const auto self_record = common::read_perch_record(common::perch_dir(self_id));
  const auto failed = [&] {
    self_before.put_back(self_id);
    return 1;
  };

  auto exe = platform::self_executable_path();
  if (!exe) {
    fmt::print(stderr, "LIVE-START-FAILED: own executable not found: {}\n", exe.error().message);
    return failed();
  }
  // Variables that tie a process to a hand-off or to a Self session must not reach the new wrapper;
  // a revive that continues the session asks for the hand-off state explicitly.
  platform::EnvVars env = common::environment_without(
      {common::WRAPPER_HANDOFF_ENV, common::UNDER_WRAPPER_ENV, common::HANDOFF_CHILD_ENV, "ZELK_SESSION_ID"});
  if (plan.hydrate) {
    env.emplace_back(common::WRAPPER_HANDOFF_ENV, "1");
    env.emplace_back(wrapper::WRAPPER_REVIVE_ENV, "1");
  }
  auto pid = platform::spawn_detached_no_inherit(
      *exe, cli::psyche_wrapper_args(self_id, period, plan.gen, plan.session_name), env);
  if (!pid) {
    fmt::print(stderr, "LIVE-START-FAILED: wrapper not started: {}\n", pid.error().message);
    return failed();
  }
  if (auto written = common::atomic_write_string(psyche_wrapper_pid_file(self_id), std::to_string(*pid));
      !written) {
    fmt::print(stderr, "WARNING: pid file not written: {}\n", written.error().message);
  }

  const std::string log_path = common::path_to_utf8(wrapper::wrapper_log_path(psyche_id));
  if (!plan.hydrate) {
    // A session that never started gets no boot row, no status and no registry entry.
    const FirstLaunchResult first =
        await_first_launch(self_id, *pid, plan.session_name, self_record ? self_record->session_id : "");
    if (first.kind == FirstLaunch::Failed) {
      if (read_pid_file(psyche_wrapper_pid_file(self_id)) == *pid) {
        std::error_code ec;
        fs::remove(psyche_wrapper_pid_file(self_id), ec);
      }
      fmt::print(stderr, "{}\n", common::hints::live_start_failed(self_id, first.failure, log_path));
      return failed();
    }
    if (first.kind == FirstLaunch::StillRunning) {
      fmt::print(stderr, "WARNING: the psyche's first claude run has not ended after {} s; it goes on (log: {})\n",
                 kFirstLaunchWait.count(), log_path);
    }
    // The seal is labelled with the generation whose rows it seals, so the status file follows the boot row.
    emit_boot_trigger_after_spawn(self_id, psyche_id);
  }
  common::write_psyche_status(self_id,
                              common::PsycheStatus{plan.gen, plan.session_name, common::now_local_rfc3339()});
  common::agent_ids::bump(common::agent_ids::LIVE_AGENT_IDS_PATH, self_id,
                          kind == StartKind::Revive ? common::agent_ids::BumpTrigger::Revive
                                                    : common::agent_ids::BumpTrigger::Start);

  const auto running = current_wrapper(self_id, *pid, plan.session_name);
  if (!running) {
    fmt::print(stderr, "LIVE-START-FAILED: {}: the psyche wrapper ended at once; see {}\n", self_id, log_path);
    return failed();
  }
  fmt::print("LIVE-START: {} gen={} session={} wrapper_pid={} period={}{}\n", self_id, plan.gen,
             plan.session_name, *running, period, plan.hydrate ? " (session continued; no claude run tried yet)" : "");
  print_session_leads(self_id);
  return 0;
}

}  // namespace

void relocate_log_file(const fs::path& source, const fs::path& dest_dir, std::string_view dest_name) {
  std::error_code ec;
  if (!fs::exists(source, ec)) return;
  const auto size = fs::file_size(source, ec);
  if (ec || size == 0) return;
  fs::create_directories(dest_dir, ec);
  if (!fs::copy_file(source, dest_dir / dest_name, fs::copy_options::overwrite_existing, ec) || ec) return;
  fs::resize_file(source, 0, ec);
}

void emit_boot_trigger_after_spawn(std::string_view self_id, std::string_view psyche_id) {
  const auto status = common::read_psyche_status(self_id);
  const std::uint32_t gen = status ? status->generation : 1;
  if (auto sealed = common::seal_and_rotate(self_id, gen); !sealed) {
    fmt::print(stderr, "WARNING: sessions log seal failed for {} gen {}: {} (continuing)\n", self_id, gen,
               common::to_string(sealed.error()));
  }
  std::optional<std::string> uuid;
  for (int read = 1; read <= kBootReads; ++read) {
    if (auto state = common::read_wrapper_state(psyche_id); state && !state->session_uuid.empty()) {
      uuid = state->session_uuid;
      break;
    }
    if (read < kBootReads) std::this_thread::sleep_for(kBootReadPause);
  }
  if (!uuid) {
    fmt::print(stderr, "WARNING: wrapper-state.json missing or empty session_uuid for {} after {}ms; skipping boot row\n",
               self_id, 2000);
    return;
  }
  if (auto appended = common::append_session_entry(self_id, *uuid, "boot"); !appended) {
    fmt::print(stderr, "WARNING: sessions log boot append failed for {}: {} (continuing)\n", self_id,
               common::to_string(appended.error()));
  }
  (void)common::bump_tracked_agent_info(self_id, "boot", {}, std::string());
}

fs::path psyche_wrapper_pid_file(std::string_view self_id) {
  return common::status_dir() / fmt::format(".psyche-wrapper-{}.pid", self_id);
}

bool is_psyche_wrapper_of(std::uint32_t pid, std::string_view self_id) {
  if (!platform::is_process_alive(pid) || !zelk::is_own_program(pid)) return false;
  const auto args = platform::process_command_line(pid);
  if (!args) return false;
  auto at = std::find(args->begin(), args->end(), "_psyche-wrapper");
  if (at == args->end()) return false;
  if (++at != args->end() && *at == "--") ++at;
  return at != args->end() && *at == self_id;
}

std::optional<std::uint32_t> running_wrapper_pid(std::string_view self_id) {
  const auto pid = read_pid_file(psyche_wrapper_pid_file(self_id));
  if (!pid || !is_psyche_wrapper_of(*pid, self_id)) return std::nullopt;
  return pid;
}

std::optional<std::string> live_id_refusal(std::string_view id) {
  if (auto valid = common::validate_kept_agent_id(id); !valid) return valid.error().message();
  if (id.ends_with("-psyche")) return fmt::format("'{}' names a psyche perch; use the agent's own id", id);
  if (common::is_worker_perch(id)) return fmt::format("'{}' has the shape of a worker perch id", id);
  return std::nullopt;
}

int start_live_agent(std::string_view id, std::optional<std::uint64_t> period, StartKind kind, IfHeld if_held) {
  if (auto refusal = live_id_refusal(id)) {
    fmt::print(stderr, "LIVE-START-INVALID: {}\n", *refusal);
    return 1;
  }
  if (!cli_available()) {
    fmt::print(stderr,
               "LIVE-START-INVALID: {} is not on PATH; every psyche session starts with it (install Claude Code or "
               "put it on PATH){}\n",
               wrapper::DEFAULT_CLI, cli_script_note());
    return 1;
  }
  const std::uint64_t pulse = period.value_or(DEFAULT_PULSE_PERIOD);
  if (pulse == 0) fmt::print(stderr, "WARNING: --period 0: no pulses; the psyche runs only on messages\n");

  // Two starts of one agent at once would each see no wrapper and start one.
  auto lock = platform::lock_file(psyche_wrapper_pid_file(id).replace_extension(".lock"), kStartLockWait);
  if (!lock) {
    fmt::print(stderr, "LIVE-START-FAILED: another start or stop of {} holds the lock: {}\n", id,
               lock.error().message);
    return 1;
  }
  // Another session works as the agent now, whether its psyche runs or not: it keeps it, and this one
  // is told so. Self's record would go on naming that session, so this one would get no memory and
  // nothing it says would be saved.
  if (const auto holder = if_held == IfHeld::Refuse ? other_session_holding(id) : std::nullopt) {
    fmt::print(stderr, "{}\n", common::hints::live_start_held(id, *holder));
    return 1;
  }
  // A session that signed the agent off and takes it up again works as the agent once more.
  if (const auto session = platform::get_env_nonempty("ZELK_SESSION_ID")) zelk::forget_signed_off(id, *session);
  if (auto running = running_wrapper_pid(id)) {
    // Taken up by a new session: the psyche must see that session as Self's.
    ensure_self_perch(id);
    fmt::print("LIVE-START: {} already running (wrapper pid {})\n", id, *running);
    print_session_leads(id);
    return 0;
  }
  return spawn_and_record(id, pulse, kind);
}

}  // namespace live

namespace zelk {

int run_live_start(const cli::LiveStartArgs& args) {
  return live::start_live_agent(args.id, args.period, live::StartKind::Start);
}

int run_live_revive(const cli::LiveReviveArgs& args) {
  return live::start_live_agent(args.id, args.period, live::StartKind::Revive);
}

}  // namespace zelk
