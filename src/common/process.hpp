#pragma once
// Finding the Claude Code session that runs us: the nearest ancestor that is a Claude Code process (an
// executable name that begins with "claude", or node running the CLI's package), else our direct
// parent. The walk itself is a pure function over a process table.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace common {

struct ProcessEntry {
  std::uint32_t parent = 0;         // 0 when the system gives none
  std::vector<std::string> names;   // executable names the process is known by (any may match)
  std::vector<std::string> args{};  // its command line, read only for a script host (node)
};

// Whether a process is a Claude Code process: one of its names begins with "claude" (letter case
// ignored), as the CLI's executable and a host that renamed itself are named; or it is node (node.exe)
// whose script, the first argument after the program that is no option, is a file of the CLI's package
// (@anthropic-ai/claude-code), as a CLI installed as JavaScript runs on Windows, where a process cannot
// rename itself.
bool is_claude_code(const ProcessEntry& entry);

using ProcessTable = std::unordered_map<std::uint32_t, ProcessEntry>;

// Walks at most 10 steps up from `self`: the first ancestor that is a Claude Code process (above), else
// the direct parent of `self`; none when `self` is not in the table or
// has no parent. A parent chain that loops ends the walk.
std::optional<std::uint32_t> get_parent_pid(const ProcessTable& table, std::uint32_t self);

// The same walk over the running system, from the current process.
std::optional<std::uint32_t> get_parent_pid();

// The same walk, but only a Claude Code ancestor counts: none when no ancestor within reach is one.
std::optional<std::uint32_t> claude_ancestor(const ProcessTable& table, std::uint32_t self);
// The same over the running system, from process `pid` (our own id for ourselves).
std::optional<std::uint32_t> claude_ancestor_of(std::uint32_t pid);

// Whether process `pid` is a Claude Code process, by the rule the walk above goes by.
bool is_claude_process(std::uint32_t pid);

// The listener pid and the Claude Code session pid that a perch's record (its info.json) names; nothing
// when the record is missing, unreadable or malformed, when the pid is a text such as "BUSY", or when
// the record has no parent pid.
std::optional<std::uint32_t> get_pid_from_info(const std::filesystem::path& perch);
std::optional<std::uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch);

// Whether process `pid` began after `when` by more than the second start times may be off by: such a
// process cannot have made what was made at `when`, its id is a reused one. False when unreadable.
bool process_started_after(std::uint32_t pid, std::chrono::system_clock::time_point when);

}  // namespace common
