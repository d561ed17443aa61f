#include "zelk/hook_subagent_start.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <system_error>

#include "common/hints.hpp"
#include "common/time.hpp"
#include "common/types.hpp"
#include "common/whitespace.hpp"
#include "common/zelkery.hpp"
#include "platform/fs.hpp"
#include "zelk/dispatch.hpp"
#include "zelk/hook_payload.hpp"

namespace zelk {

namespace {

namespace fs = std::filesystem;

// How long a spawn waits for another spawn of the same parent before it goes on without the lock.
constexpr std::chrono::milliseconds kCounterLockWait{2000};

// How many taken numbers a spawn passes over before it takes the next one regardless.
constexpr int kMaxTakenNumbers = 1000;

std::optional<std::uint32_t> parse_counter(std::string_view text) {
  text = common::trim(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}


}  // namespace

std::uint32_t next_worker_number(const std::optional<std::string>& counter_text) {
  if (!counter_text) return 1;
  auto last = parse_counter(*counter_text);
  if (!last) return 1;
  return *last + 1;  // unsigned: 4294967295 wraps to 0
}

std::string worker_id(std::string_view parent_id, std::uint32_t number) {
  return fmt::format("{}-w{}", parent_id, number);
}

std::optional<std::string> spawn_worker_perch(std::string_view parent_id, const std::optional<std::string>& session_id,
                                              const std::optional<std::string>& agent_id) {
  if (!common::check_perch_id(parent_id)) return std::nullopt;
  const fs::path parent_dir = common::perch_dir(parent_id);
  const fs::path counter = parent_dir / ".working-counter";
  // Subagents started together run their hooks at once: without turns two of them could read the same
  // counter and share one perch. Without a lock (no parent folder) the spawn still goes on.
  auto lock = platform::lock_file(parent_dir / ".working-counter.lock", kCounterLockWait);

  std::uint32_t number = next_worker_number(common::read_file_bytes(counter));
  // A counter that was lost or damaged restarts at 1; a worker that still exists keeps its perch.
  for (int i = 0; i < kMaxTakenNumbers && common::exists_no_follow(common::nested_perch_dir(parent_id, worker_id(parent_id, number)));
       ++i) {
    ++number;
  }
  (void)platform::write_file(counter, fmt::format("{}", number));

  const std::string id = worker_id(parent_id, number);
  const fs::path dir = common::nested_perch_dir(parent_id, id);
  std::error_code ec;
  fs::create_directories(common::inbox_dir_at(dir), ec);
  if (ec || !fs::is_directory(common::inbox_dir_at(dir), ec)) return std::nullopt;
  (void)platform::write_file(common::ready_file_at(dir), "");

  common::InfoJson record;
  record.zelk_id = id;
  record.started = common::now_local_rfc3339();
  record.mode = "working";
  record.pid = common::PidValue::number(0);
  record.session_id = session_id.value_or("");
  record.state = common::PerchState::Working;
  record.parent_id = std::string(parent_id);
  record.agent_id = agent_id;
  if (!common::atomic_write_string(common::info_file_at(dir), record.to_json())) return std::nullopt;
  return id;
}

int run_hook_subagent_start(const cli::HookSubagentStartArgs&) {
  try {
    HookPayload payload = read_hook_payload();
    if (!hook_zelkery_dir()) return 0;
    // The payload's agent id names the new subagent; its parent is the session's own perch.
    auto parent = session_perch(payload);
    if (!parent || parent->info.state == common::PerchState::Working) return 0;
    // Workers hang under a flat perch only, never under a nested one.
    if (parent->path.parent_path().filename() == "nested") return 0;
    auto worker = spawn_worker_perch(parent->id, payload.session_id, payload.agent_id);
    if (!worker) return 0;
    const std::string notice = common::hints::worker_perch_notice(*worker, parent->id);
    std::fputs(hook_context_line(answer_event_name(payload, "SubagentStart"), notice).c_str(), stdout);
    std::fflush(stdout);
  } catch (const std::exception&) {
    // The subagent starts whatever happened here.
  }
  return 0;
}

int run_hook_subagent_stop(const cli::HookSubagentStopArgs&) {
  // A finished subagent's worker perch stays until its agent's sweep or the session's cleanup: the
  // payload is read so that the host's write never fails, and nothing is printed.
  (void)read_hook_input();
  return 0;
}

}  // namespace zelk
