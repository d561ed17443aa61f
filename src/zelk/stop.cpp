#include "zelk/stop.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "common/registry.hpp"
#include "common/utf8.hpp"
#include "common/zelkery.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "zelk/dispatch.hpp"
#include "zelk/perch_hold.hpp"
#include "zelk/whoami.hpp"

namespace zelk {

namespace fs = std::filesystem;

namespace {

std::string own_program_name() {
  auto exe = platform::self_executable_path();
  if (exe && !exe->filename().empty()) return common::path_to_utf8(exe->filename());
  return "zelk";
}

bool has_ready(const fs::path& perch) {
  return common::exists_no_follow(common::ready_file_at(perch));
}

// How long an asked poll has to end (it sees the request within a fraction of a second and then only
// releases what it holds), and how long a forced end may take to show.
constexpr auto kAskGrace = std::chrono::seconds(3);
constexpr auto kForceWait = std::chrono::seconds(2);

bool ended_within(std::uint32_t pid, std::chrono::steady_clock::duration wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (platform::is_process_alive(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Ends one poll of the perch; adds what it ended to `note`. False when a poll is still running.
bool end_one(const std::string& id, std::uint32_t pid, std::string& note) {
  switch (end_process(pid, id)) {
    case ListenerEnd::Ended:
      note += fmt::format(" (listener {} ended)", pid);
      return true;
    case ListenerEnd::Forced:
      note += fmt::format(" (listener {} ended by force)", pid);
      return true;
    case ListenerEnd::Failed:
      fmt::print(stderr, "zelk stop: could not end listener {} of {}\n", pid, id);
      return false;
    case ListenerEnd::NotOurs:
    case ListenerEnd::None:
      return true;
  }
  return true;
}

// A registry row left for the perch whose holder is no poll of it (ended without its release, or gone
// long ago and its id taken since) would send messages to whatever holds that port now.
void forget_stale_registration(const std::string& id) {
  const auto zelkery = common::zelkery_dir();
  if (auto pid = common::registry_lookup_pid(id, zelkery); pid && !is_poll_of(*pid, id)) {
    (void)common::registry_unregister_holder(id, *pid, zelkery);
  }
}

// Ends every poll of the perch, soft-stops the perch and reports it. False when the perch is still in
// service afterwards (a poll that could not be ended, or a ready file that cannot be removed, as on a
// read-only disk).
bool stop_one(const std::string& id, const fs::path& perch, const std::optional<common::InfoJson>& info) {
  std::string note;
  const std::optional<std::uint32_t> recorded = info ? info->pid.as_number() : std::nullopt;
  if (recorded && *recorded != platform::current_pid() && platform::is_process_alive(*recorded) &&
      !is_poll_of(*recorded, id)) {
    fmt::print(stderr, "zelk stop: pid {} recorded for {} is not a poll of that perch; left running\n", *recorded, id);
  }
  bool ended = true;
  for (std::uint32_t pid : polls_of_perch(id, recorded)) ended &= end_one(id, pid, note);
  forget_stale_registration(id);
  common::soft_stop_perch(perch);
  if (has_ready(perch)) {
    fmt::print(stderr, "zelk stop: could not take {} out of service: {} cannot be removed\n", id,
               common::path_to_utf8(common::ready_file_at(perch)));
    return false;
  }
  fmt::print("STOPPED: {}{}\n", id, note);
  return ended;
}

int stop_all() {
  int stopped = 0;
  bool failed = false;
  for (const common::PerchEntry& entry : common::enumerate_perches()) {
    if (!has_ready(entry.path)) continue;
    failed |= !stop_one(entry.id, entry.path, entry.info);
    ++stopped;
  }
  if (stopped == 0) std::fputs("No perches to stop\n", stderr);
  return failed ? 1 : 0;
}

int stop_by_id(const std::string& id) {
  int stopped = 0;
  bool failed = false;
  for (const common::PerchEntry& entry : common::enumerate_perches()) {
    if (entry.id != id) continue;
    failed |= !stop_one(entry.id, entry.path, entry.info);
    ++stopped;
  }
  if (stopped > 0) return failed ? 1 : 0;
  // A perch whose record is missing or unreadable is still a perch: take it out of service too. A
  // folder with neither a record nor a ready file nor a listener holds only what was sent to an id that
  // never polled: there is nothing to stop.
  fs::path flat = common::perch_dir(id);
  std::error_code ec;
  if (fs::is_directory(flat, ec) &&
      (common::exists_no_follow(common::info_file_at(flat)) || has_ready(flat) || running_listener(id))) {
    return stop_one(id, flat, common::read_perch_record(flat)) ? 0 : 1;
  }
  fmt::print(stderr, "NO_PERCH: {}\n", id);
  return 1;
}

}  // namespace

bool is_own_program(std::uint32_t pid) {
  if (pid == 0 || pid == platform::current_pid()) return false;
  const std::string own = own_program_name();
  return platform::process_name(pid) == own || platform::process_argv0_name(pid) == own;
}

ListenerEnd end_process(std::optional<std::uint32_t> pid, std::string_view id) {
  if (!pid || *pid == 0 || *pid == platform::current_pid() || !platform::is_process_alive(*pid)) {
    return ListenerEnd::None;
  }
  if (!is_poll_of(*pid, id)) return ListenerEnd::NotOurs;
  // Asked, the poll releases its registry row and the frames queued for it before it ends.
  if (platform::request_end(*pid, false) && ended_within(*pid, kAskGrace)) return ListenerEnd::Ended;
  if (!platform::is_process_alive(*pid)) return ListenerEnd::Ended;
  if (!platform::request_end(*pid, true) || !ended_within(*pid, kForceWait)) return ListenerEnd::Failed;
  (void)common::registry_unregister_holder(id, *pid, common::zelkery_dir());
  return ListenerEnd::Forced;
}

ListenerEnd end_listener(const common::InfoJson& info) { return end_process(info.pid.as_number(), info.zelk_id); }

std::optional<std::uint32_t> running_listener(std::string_view id) {
  auto pid = common::registry_lookup_pid(id, common::zelkery_dir());
  if (!pid || !is_poll_of(*pid, id)) return std::nullopt;
  return pid;
}

int run_stop(const cli::StopArgs& options) {
  if (options.id) {
    if (auto ok = common::check_perch_id(*options.id); !ok) {
      fmt::print(stderr, "zelk stop: {}\n", ok.error().message);
      return 1;
    }
  }
  if (options.all) return stop_all();
  if (options.id) return stop_by_id(*options.id);
  auto own = find_own_perch();
  if (!own) {
    std::fputs("NO_PERCH: no active perch belongs to this session (give an ID or --all)\n", stderr);
    return 1;
  }
  return stop_one(own->id, own->path, own->info) ? 0 : 1;
}

}  // namespace zelk
