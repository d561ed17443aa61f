#pragma once
// The process environment as a whole, for building the environment of a child process.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// (name, value) pairs in the caller's order; given to a spawn, a non-empty list is the child's whole
// environment.
using EnvVars = std::vector<std::pair<std::string, std::string>>;

// The value of the variable `name`, or nothing when it is not set. Where the system keeps the
// environment as UTF-16 the value comes back in UTF-8, never in a narrower code page that would lose
// characters; elsewhere it is the bytes the system holds.
std::optional<std::string> get_env(const std::string& name);

// The value of `name` when it is set and not empty: an empty value counts as unset.
inline std::optional<std::string> get_env_nonempty(const std::string& name) {
  auto value = get_env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Every variable of this process as (name, value), in the order the system keeps them.
std::vector<std::pair<std::string, std::string>> environment_entries();

// Whether two variable names name the same variable: exact comparison here, where names are case-sensitive.
bool env_key_eq(std::string_view a, std::string_view b);

// Removes the variable from this process's environment, so that no child started later inherits it.
void remove_env(const std::string& name);

}  // namespace platform
