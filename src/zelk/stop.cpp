#include "zelk/stop.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/registry.hpp"
#include "common/zelkery.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "zelk/dispatch.hpp"
#include "zelk/whoami.hpp"

namespace zelk {

namespace fs = std::filesystem;

namespace {

std::string own_program_name() {
  auto exe = platform::self_executable_path();
  if (exe && !exe->filename().empty()) return exe->filename().string();
  return "zelk";
}

bool has_ready(const fs::path& perch) {
  return common::exists_no_follow(common::ready_file_at(perch));
}

// Ends one listener of the perch when that is safe; adds what it ended to `note`.
void end_one(const std::string& id, std::optional<std::uint32_t> pid, std::string& note) {
  switch (end_process(pid)) {
    case ListenerEnd::Ended:
      note += fmt::format(" (listener {} ended)", pid.value_or(0));
      break;
    case ListenerEnd::NotOurs:
      fmt::print(stderr, "zelk stop: pid {} recorded for {} is not a zelk process; left running\n", pid.value_or(0), id);
      break;
    case ListenerEnd::Failed:
      fmt::print(stderr, "zelk stop: could not end listener {} of {}\n", pid.value_or(0), id);
      break;
    case ListenerEnd::None:
      break;
  }
}

// Ends the perch's listeners when that is safe, soft-stops the perch and reports it. False when the
// perch is still in service afterwards (its ready file could not be removed, as on a read-only disk).
bool stop_one(const std::string& id, const fs::path& perch, const std::optional<common::InfoJson>& info) {
  std::string note;
  std::optional<std::uint32_t> recorded = info ? info->pid.as_number() : std::nullopt;
  end_one(id, recorded, note);
  // The registry may name another holder than the record: a poll whose record was rewritten under it
  // keeps receiving until it is ended too.
  if (auto held = running_listener(id); held && held != recorded) end_one(id, held, note);
  common::soft_stop_perch(perch);
  if (has_ready(perch)) {
    fmt::print(stderr, "zelk stop: could not take {} out of service: {} cannot be removed\n", id,
               common::ready_file_at(perch).string());
    return false;
  }
  fmt::print("STOPPED: {}{}\n", id, note);
  return true;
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

ListenerEnd end_process(std::optional<std::uint32_t> pid) {
  if (!pid || *pid == 0 || *pid == platform::current_pid() || !platform::is_process_alive(*pid)) {
    return ListenerEnd::None;
  }
  if (!is_own_program(*pid)) return ListenerEnd::NotOurs;
  return platform::terminate(*pid) ? ListenerEnd::Ended : ListenerEnd::Failed;
}

ListenerEnd end_listener(const common::InfoJson& info) { return end_process(info.pid.as_number()); }

std::optional<std::uint32_t> running_listener(std::string_view id) {
  auto pid = common::registry_lookup_pid(id, common::zelkery_dir());
  if (!pid || *pid == 0 || *pid == platform::current_pid() || !platform::is_process_alive(*pid)) return std::nullopt;
  if (!is_own_program(*pid)) return std::nullopt;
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
