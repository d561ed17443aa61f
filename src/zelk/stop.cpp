#include "zelk/stop.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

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
  std::error_code ec;
  return fs::exists(fs::symlink_status(common::ready_file_at(perch), ec));
}

// Ends the perch's listener when that is safe, soft-stops the perch and reports it.
void stop_one(const std::string& id, const fs::path& perch, const std::optional<common::InfoJson>& info) {
  std::string note;
  if (info) {
    switch (end_listener(*info)) {
      case ListenerEnd::Ended:
        note = fmt::format(" (listener {} ended)", info->pid.as_number().value_or(0));
        break;
      case ListenerEnd::NotOurs:
        fmt::print(stderr, "zelk stop: pid {} recorded for {} is not a zelk process; left running\n",
                   info->pid.as_number().value_or(0), id);
        break;
      case ListenerEnd::Failed:
        fmt::print(stderr, "zelk stop: could not end listener {} of {}\n", info->pid.as_number().value_or(0), id);
        break;
      case ListenerEnd::None:
        break;
    }
  }
  common::soft_stop_perch(perch);
  fmt::print("STOPPED: {}{}\n", id, note);
}

int stop_all() {
  int stopped = 0;
  for (const common::PerchEntry& entry : common::enumerate_perches()) {
    if (!has_ready(entry.path)) continue;
    stop_one(entry.id, entry.path, entry.info);
    ++stopped;
  }
  if (stopped == 0) std::fputs("No perches to stop\n", stderr);
  return 0;
}

int stop_by_id(const std::string& id) {
  int stopped = 0;
  for (const common::PerchEntry& entry : common::enumerate_perches()) {
    if (entry.id != id) continue;
    stop_one(entry.id, entry.path, entry.info);
    ++stopped;
  }
  if (stopped > 0) return 0;
  // A perch whose record is missing or unreadable is still a perch: take it out of service too.
  fs::path flat = common::perch_dir(id);
  std::error_code ec;
  if (fs::is_directory(flat, ec)) {
    stop_one(id, flat, common::read_perch_record(flat));
    return 0;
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

ListenerEnd end_listener(const common::InfoJson& info) {
  auto pid = info.pid.as_number();
  if (!pid || *pid == 0 || *pid == platform::current_pid() || !platform::is_process_alive(*pid)) {
    return ListenerEnd::None;
  }
  if (!is_own_program(*pid)) return ListenerEnd::NotOurs;
  return platform::terminate(*pid) ? ListenerEnd::Ended : ListenerEnd::Failed;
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
  stop_one(own->id, own->path, own->info);
  return 0;
}

}  // namespace zelk
