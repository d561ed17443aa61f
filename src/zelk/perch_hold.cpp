/*
 * Finds out which process holds a perch's poll, and takes that hold for this process. `hold_perch`
 * makes the perch folder, tries the poll.lock file lock and, once it has the lock, writes this
 * process id to poll.pid. `perch_holder`, `polls_of_perch` and `poll_of_ended_session` collect
 * candidate ids from poll.pid, the perch record and the registry. Each candidate is kept only when
 * `is_poll_of` confirms it: the process is alive, runs this program, and has a command line that
 * `command_line_polls` accepts.
 */
#include "zelk/perch_hold.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "common/hints.hpp"
#include "common/process.hpp"
#include "common/registry.hpp"
#include "common/zelkery.hpp"
#include "platform/process.hpp"
#include "zelk/stop.hpp"

namespace zelk {

namespace fs = std::filesystem;

namespace {

// The options of `poll` that take a value as the next word.
constexpr std::array<std::string_view, 3> kPollValueOptions = {"--timeout", "--session-id", "--pulse-interval"};

// A lone "-" is not an option, so it is read as a positional word.
bool is_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

// A process id as a file holds it: decimal digits, a line end allowed.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // At most ten digits keep the 64-bit sum below overflow inside the loop; the check after the
  // loop then refuses anything over 32 bits, such as "4294967296".
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Zero names no process, so it is refused like text that is not a number.
  if (value == 0 || value > 0xFFFFFFFFULL) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> noted_holder(std::string_view id) {
  auto text = common::read_file_bytes(perch_holder_path(id));
  return text ? parse_pid(*text) : std::nullopt;
}

}  // namespace

fs::path perch_lock_path(std::string_view id) { return common::perch_dir(id) / "poll.lock"; }
fs::path perch_holder_path(std::string_view id) { return common::perch_dir(id) / "poll.pid"; }

bool command_line_polls(const std::vector<std::string>& args, std::string_view id) {
  // args[0] is the program, so the search for the subcommand starts at index 1.
  std::size_t at = 1;
  while (at < args.size() && is_option(args[at])) ++at;
  if (at >= args.size() || args[at] != "poll") return false;
  bool only_positionals = false;
  for (++at; at < args.size(); ++at) {
    const std::string_view word = args[at];
    if (!only_positionals && word == "--") {
      only_positionals = true;
      continue;
    }
    if (!only_positionals && is_option(word)) {
      // The option's value is passed over too: for "poll --timeout 30 p1", "30" is skipped and
      // "p1" is compared with the id.
      if (std::ranges::find(kPollValueOptions, word) != kPollValueOptions.end()) ++at;
      continue;
    }
    // Only the first positional decides the answer; any later positional is never looked at.
    return word == id;
  }
  return false;
}

bool is_poll_of(std::uint32_t pid, std::string_view id) {
  // These cheap checks run before the command line is read, and our own pid is ruled out so that a
  // poll never names itself.
  if (pid == 0 || pid == platform::current_pid() || !platform::is_process_alive(pid) || !is_own_program(pid)) {
    return false;
  }
  const auto args = platform::process_command_line(pid);
  return args && command_line_polls(*args, id);
}

common::Result<std::optional<platform::FileLock>> hold_perch(std::string_view id) {
  std::error_code ec;
  fs::create_directories(common::perch_dir(id), ec);
  if (ec) return common::fail(fmt::format("Failed to create perch {}: {}", id, ec.message()));
  auto lock = platform::try_lock_file(perch_lock_path(id));
  // An error, or an empty optional when another process holds the lock, is passed on unchanged,
  // and poll.pid still names the current holder.
  if (!lock || !*lock) return lock;
  // Only for naming the holder: a full disk that refuses it leaves the lock as good as ever.
  (void)common::atomic_write_string_unique(perch_holder_path(id), std::to_string(platform::current_pid()));
  return lock;
}

std::optional<std::uint32_t> perch_holder(std::string_view id) {
  // The id noted beside the lock is tried before the registry's.
  if (auto noted = noted_holder(id); noted && is_poll_of(*noted, id)) return noted;
  auto registered = common::registry_lookup_pid(id, common::zelkery_dir());
  if (registered && is_poll_of(*registered, id)) return registered;
  return std::nullopt;
}

std::vector<std::uint32_t> polls_of_perch(std::string_view id, std::optional<std::uint32_t> record_pid) {
  std::vector<std::uint32_t> polls;
  // Candidates are checked in this order and duplicates keep their first place: noted 100, record
  // 100 and registry 200 give {100, 200}.
  for (auto pid : {noted_holder(id), record_pid, common::registry_lookup_pid(id, common::zelkery_dir())}) {
    if (pid && is_poll_of(*pid, id) && std::ranges::find(polls, *pid) == polls.end()) polls.push_back(*pid);
  }
  return polls;
}

std::optional<std::uint32_t> poll_of_ended_session(std::string_view id) {
  const auto record = common::read_perch_record(common::perch_dir(id));
  if (!record || !record->parent_pid) return std::nullopt;
  const auto pid = record->pid.as_number();
  // A parent that is still alive means the session lives, so its poll is left alone.
  if (!pid || !is_poll_of(*pid, id) || platform::is_process_alive(*record->parent_pid)) return std::nullopt;
  if (common::claude_ancestor_of(*pid)) return std::nullopt;
  return pid;
}

void report_perch_busy(std::string_view id, std::optional<std::uint32_t> holder) {
  fmt::print(stderr, "{}\n", common::hints::perch_busy(id, holder));
}

bool claim_holder_reads(std::uint32_t pid, std::string_view perch_id) {
  if (is_poll_of(pid, perch_id)) return true;
  // With pid 42 the suffix is "ring-42", which matches "ring-42" and "a-ring-42" but not
  // "aring-42".
  const std::string ring_suffix = fmt::format("ring-{}", pid);
  return (perch_id == ring_suffix || perch_id.ends_with("-" + ring_suffix)) && is_own_program(pid);
}

}  // namespace zelk
