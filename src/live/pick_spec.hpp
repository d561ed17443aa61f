#pragma once
// The pick spec: one JSON object telling the `/qev:live` picker and the SessionStart auto-pick which
// live agent to offer in this project ("prompt-new", "auto", "pick", "all-live"), or, for a name the
// user typed, where that name is already in use ("resolve"). Shaped for Claude Code's AskUserQuestion.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace live {

struct Starter {
  std::string_view id;
  std::string_view description;
};

// Offered when a project has no agents yet; every id is a valid agent id.
inline constexpr std::array<Starter, 10> STARTER_POOL = {{
    {"bug-handler", "starter: bug investigation specialist"},
    {"executor", "starter: task execution"},
    {"planner", "starter: planning and design"},
    {"reviewer", "starter: code review"},
    {"architect", "starter: system architecture"},
    {"debugger", "starter: debugging deep-dives"},
    {"scout", "starter: codebase exploration"},
    {"mapper", "starter: dependency/structure mapping"},
    {"tester", "starter: test authoring"},
    {"runner", "starter: build/CI runs"},
}};

// A known agent of the project and when it was last active (UNIX seconds, 0 when unknown).
struct Candidate {
  std::string id;
  std::int64_t epoch = 0;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// Most recent first; equal times by id, byte order (a proper prefix first).
void sort_candidates(std::vector<Candidate>& candidates);

// With a name: the "resolve" spec of that name. Without: the spec chosen from the project's registry
// (".claude/LIVE_AGENT_IDS.json" under the current directory) and the perches that are online. Keys
// keep their insertion order. Never fails; reads only, apart from the registry reader's warning.
common::Json build_spec(const std::optional<std::string>& name);

// The starters' label prefix from a directory's base name: only ASCII letters, digits, "-" and "_"
// kept, at most 52 of them; nothing when none is left.
std::optional<std::string> starter_pool_repo_prefix(std::string_view base_name);

// Whether a directory a perch recorded is the directory `canonical_cwd` names: the recorded path is
// canonicalised where it still exists, then both are compared name by name, so repeated and trailing
// separators make no difference.
bool is_same_repo(const std::filesystem::path& recorded, const std::filesystem::path& canonical_cwd);

// The last name of a path as written, ignoring trailing separators and "."; nothing for a root alone
// or a path that ends in "..".
std::optional<std::string> final_name(const std::filesystem::path& path);

}  // namespace live
