#include "common/process.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "common/zelkery.hpp"
#include "platform/process.hpp"

namespace common {

namespace {

constexpr int kMaxSteps = 10;

// No character outside ASCII lower-cases to a letter of "claude", so comparing ASCII letters without
// regard to case is exactly the lower-cased prefix test.
bool starts_with_claude(std::string_view name) {
  constexpr std::string_view prefix = "claude";
  if (name.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_script_host(std::string_view name) {
  const std::string lowered = ascii_lowered(name);
  return lowered == "node" || lowered == "node.exe";
}

bool names_a_script_host(const ProcessEntry& entry) {
  return std::any_of(entry.names.begin(), entry.names.end(), [](const auto& name) { return is_script_host(name); });
}

// A file of the CLI's package, wherever it is installed (npm's global folder, a project's node_modules,
// pnpm's store), with either separator and in any letter case, as Windows paths come.
bool in_claude_code_package(std::string_view path) {
  constexpr std::string_view package = "@anthropic-ai/claude-code/";
  std::string lowered = ascii_lowered(path);
  std::replace(lowered.begin(), lowered.end(), '\\', '/');
  return lowered.starts_with(package) || lowered.find("/" + std::string(package)) != std::string::npos;
}

ProcessEntry read_entry(std::uint32_t parent, std::uint32_t pid) {
  ProcessEntry entry{parent, {}};
  if (auto name = platform::process_name(pid)) entry.names.push_back(std::move(*name));
  if (auto argv0 = platform::process_argv0_name(pid)) entry.names.push_back(std::move(*argv0));
  // Only a script host's script can make it Claude Code: no other process's command line is read.
  if (names_a_script_host(entry)) {
    if (auto args = platform::process_command_line(pid)) entry.args = std::move(*args);
  }
  return entry;
}

struct AncestorWalk {
  std::optional<std::uint32_t> claude;
  std::optional<std::uint32_t> first_parent;
};

AncestorWalk walk_ancestors(const ProcessTable& table, std::uint32_t self) {
  AncestorWalk walk;
  std::unordered_set<std::uint32_t> visited;
  std::uint32_t current = self;
  for (int step = 0; step < kMaxSteps; ++step) {
    if (!visited.insert(current).second) break;
    auto it = table.find(current);
    if (it == table.end()) break;
    std::uint32_t parent = it->second.parent;
    if (parent == 0) break;
    if (!walk.first_parent) walk.first_parent = parent;
    auto up = table.find(parent);
    if (up != table.end() && is_claude_code(up->second)) {
      walk.claude = parent;
      return walk;
    }
    current = parent;
  }
  return walk;
}

// Only the chain above `self` can matter, so read that (one step more than the walk takes, for the
// last name check) instead of every process of the system.
ProcessTable ancestry_table_of(std::uint32_t self) {
  ProcessTable table;
  std::uint32_t pid = self;
  for (int read = 0; read <= kMaxSteps && !table.contains(pid); ++read) {
    auto parent = platform::parent_of(pid);
    if (!parent) break;
    table.emplace(pid, read_entry(*parent, pid));
    if (*parent == 0) break;
    pid = *parent;
  }
  return table;
}

}  // namespace

std::optional<std::uint32_t> get_parent_pid(const ProcessTable& table, std::uint32_t self) {
  const AncestorWalk walk = walk_ancestors(table, self);
  return walk.claude ? walk.claude : walk.first_parent;
}

std::optional<std::uint32_t> get_parent_pid() {
  const std::uint32_t self = platform::current_pid();
  return get_parent_pid(ancestry_table_of(self), self);
}

std::optional<std::uint32_t> claude_ancestor(const ProcessTable& table, std::uint32_t self) {
  return walk_ancestors(table, self).claude;
}

std::optional<std::uint32_t> claude_ancestor_of(std::uint32_t pid) {
  return claude_ancestor(ancestry_table_of(pid), pid);
}

bool is_claude_code(const ProcessEntry& entry) {
  if (std::any_of(entry.names.begin(), entry.names.end(), [](const auto& name) { return starts_with_claude(name); })) {
    return true;
  }
  if (!names_a_script_host(entry)) return false;
  for (std::size_t i = 1; i < entry.args.size(); ++i) {
    if (!entry.args[i].starts_with('-')) return in_claude_code_package(entry.args[i]);
  }
  return false;
}

bool is_claude_process(std::uint32_t pid) { return is_claude_code(read_entry(0, pid)); }

std::optional<std::uint32_t> get_pid_from_info(const std::filesystem::path& perch) {
  auto record = read_perch_record(perch);
  if (!record) return std::nullopt;
  return record->pid.as_number();
}

std::optional<std::uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch) {
  auto record = read_perch_record(perch);
  if (!record) return std::nullopt;
  return record->parent_pid;
}

bool process_started_after(std::uint32_t pid, std::chrono::system_clock::time_point when) {
  const auto started = platform::process_start_time(pid);
  return started && *started > when + std::chrono::seconds(1);
}

}  // namespace common
