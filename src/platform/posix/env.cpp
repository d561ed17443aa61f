/*
 * Reads, lists and removes variables of the process's own environment, with names matched exactly,
 * case included.
 */
#include "platform/env.hpp"

#include <stdlib.h>
#include <cstdlib>
#include <unistd.h>

namespace platform {

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::pair<std::string, std::string>> environment_entries() {
  std::vector<std::pair<std::string, std::string>> out;
  // The walk ends at a null environ as well as at the null entry that closes the list.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;  // not a variable, nothing a child could use
    // The split is at the first '=' only, so "A=b=c" gives the name A and the value "b=c".
    out.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return out;
}

bool env_key_eq(std::string_view a, std::string_view b) { return a == b; }

void remove_env(const std::string& name) { ::unsetenv(name.c_str()); }

}  // namespace platform
