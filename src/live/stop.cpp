#include "live/stop.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "common/zelkery.hpp"
#include "live/live_id.hpp"
#include "live/start.hpp"
#include "live/wrapper/self_record.hpp"
#include "live/wrapper/state.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "zelk/dispatch.hpp"
#include "zelk/echo_commune.hpp"
#include "zelk/perch_hold.hpp"
#include "zelk/stop.hpp"
#include "zelk/whoami.hpp"

namespace live {

namespace fs = std::filesystem;

namespace {

constexpr auto kStopGrace = std::chrono::seconds(3);
constexpr auto kStopLockWait = std::chrono::seconds(30);
constexpr std::string_view kPidFilePrefix = ".psyche-wrapper-";
constexpr std::string_view kPidFileSuffix = ".pid";

// The wrapper's group, and the groups its children lead (a psyche run started with a time-out leads
// one); a child in the wrapper's own group is covered by that group.
std::set<std::uint32_t> groups_to_end(std::uint32_t wrapper_pid) {
  std::set<std::uint32_t> groups;
  const auto own = platform::process_group_of(wrapper_pid);
  if (own) groups.insert(*own);
  for (std::uint32_t child : platform::children_of(wrapper_pid)) {
    const auto group = platform::process_group_of(child);
    if (group && group == child) groups.insert(*group);
  }
  return groups;
}

bool wait_gone(std::uint32_t pid, std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (platform::is_process_alive(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A start from a terminal registers Self to a session of its own making, the shell that ran it: once
// the psyche is stopped nothing serves the agent, so its perch goes out of service, and neither `list`
// nor the picker shows it live. So does one whose session has ended. A Claude Code session that still
// holds the agent keeps it, and so does a listener that still runs (the rule of holding_process).
void release_self_left_to_nobody(std::string_view self_id) {
  const fs::path perch = common::perch_dir(self_id);
  const auto record = common::read_perch_record(perch);
  if (!record) return;
  if (wrapper::holding_process(perch, *record)) return;
  common::soft_stop_perch(perch);
}

}  // namespace

bool end_wrapper_processes(std::uint32_t wrapper_pid, std::chrono::milliseconds grace) {
  const auto groups = groups_to_end(wrapper_pid);
  const auto own = platform::process_group_of(wrapper_pid);
  // The wrapper's own group first, the wrapper in it, then the groups its children lead, whose ids may be
  // lower after a wrap-around: a psyche run this ends is then seen ending with the wrapper's own end
  // already requested, which is how the wrapper tells a run cut off by the stop from one that failed.
  // The group goes while the wrapper still runs: where a group is found through its leader (a job named
  // by the wrapper), an ended wrapper would leave the rest of it running.
  if (own) platform::signal_group(*own, false);
  platform::request_end(wrapper_pid, false);
  for (std::uint32_t group : groups) {
    if (group == own) continue;
    platform::signal_group(group, false);
    platform::stop_at_test_step("child-group-signalled");
  }
  if (wait_gone(wrapper_pid, grace)) return true;
  for (std::uint32_t group : groups) platform::signal_group(group, true);
  platform::request_end(wrapper_pid, true);
  return wait_gone(wrapper_pid, grace);
}

std::vector<std::string> agents_with_pid_files() {
  std::vector<std::string> ids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(common::status_dir(), ec)) {
    const std::string name = common::path_to_utf8(entry.path().filename());
    if (!name.starts_with(kPidFilePrefix) || !name.ends_with(kPidFileSuffix)) continue;
    ids.push_back(name.substr(kPidFilePrefix.size(), name.size() - kPidFilePrefix.size() - kPidFileSuffix.size()));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::uint32_t> end_leftover_psyche_polls(std::string_view psyche_id) {
  const auto record = common::read_perch_record(common::perch_dir(psyche_id));
  std::vector<std::uint32_t> ended;
  for (std::uint32_t poll : zelk::polls_of_perch(psyche_id, record ? record->pid.as_number() : std::nullopt)) {
    const auto end = zelk::end_process(poll, psyche_id);
    if (end == zelk::ListenerEnd::Ended || end == zelk::ListenerEnd::Forced) ended.push_back(poll);
  }
  return ended;
}

std::optional<std::uint32_t> stop_live_agent(std::string_view self_id) {
  const fs::path pid_file = psyche_wrapper_pid_file(self_id);
  fs::path lock_path = pid_file;
  auto lock = platform::lock_file(lock_path.replace_extension(".lock"), kStopLockWait);
  if (!lock) fmt::print(stderr, "WARNING: stopping {} without its lock: {}\n", self_id, lock.error().message);

  // Out of service first: a message sent from now on waits in the spool for the next start.
  const std::string psyche_id = wrapper::psyche_id_of(self_id);
  common::soft_stop_perch(common::perch_dir(psyche_id));
  const auto pid = running_wrapper_pid(self_id);
  if (pid && !end_wrapper_processes(*pid, kStopGrace)) {
    fmt::print(stderr, "LIVE-STOP: {} wrapper pid {} did not end\n", self_id, *pid);
  }
  std::error_code ec;
  fs::remove(pid_file, ec);
  release_self_left_to_nobody(self_id);
  // Sessions the agent was taken from are echoed now, not whenever the agent's next echo commune comes.
  zelk::fire_queued_echo(self_id, true);
  if (pid) {
    fmt::print("LIVE-STOP: {} stopped (wrapper pid {})\n", self_id, *pid);
  } else {
    // A running wrapper's inner poll ends with the wrapper's group; a killed one's is left behind.
    std::string note;
    for (std::uint32_t poll : end_leftover_psyche_polls(psyche_id)) {
      note += fmt::format(" (leftover poll {} of {} ended)", poll, psyche_id);
    }
    fmt::print("LIVE-STOP: {} not running{}\n", self_id, note);
  }
  return pid;
}

}  // namespace live

namespace zelk {

int run_live_stop(const cli::LiveStopArgs& args) {
  if (args.all) {
    const auto ids = live::agents_with_pid_files();
    if (ids.empty()) fmt::print("LIVE-STOP: no live agents\n");
    for (const auto& id : ids) {
      if (!live::live_id_refusal(id)) live::stop_live_agent(id);
    }
    return 0;
  }
  const auto given = given_or_own_perch_id(args.id);
  if (!given) {
    fmt::print(stderr, "LIVE-STOP-INVALID: give an ID or --all\n");
    return 1;
  }
  const std::string& id = *given;
  if (auto refusal = live::live_id_refusal(id)) {
    fmt::print(stderr, "LIVE-STOP-INVALID: {}\n", *refusal);
    return 1;
  }
  if (!live::is_known_agent(id) && !live::running_wrapper_pid(id)) {
    fmt::print(stderr, "{}: {}: no perch and no stored context; nothing to stop\n", live::NO_AGENT_TAG, id);
    return 1;
  }
  live::stop_live_agent(id);
  return 0;
}

}  // namespace zelk
