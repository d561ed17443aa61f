#pragma once
// The running process's environment as data, and the platform's rule for comparing variable names.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// (name, value) pairs in the caller's order; given to a spawn, a non-empty list is the child's whole
// environment.
using EnvVars = std::vector<std::pair<std::string, std::string>>;

// Every variable of the running process, in the order the system keeps them.
EnvVars environment();

// True when the two names denote the same variable (exact on POSIX; Windows ignores letter case).
bool env_names_equal(std::string_view a, std::string_view b);

}  // namespace platform
