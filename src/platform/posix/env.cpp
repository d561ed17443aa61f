#include "platform/env.hpp"

#include <unistd.h>

#include <cstring>

namespace platform {

EnvVars environment() {
  EnvVars vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq == nullptr) continue;  // not a variable: nothing a child could be given back
    vars.emplace_back(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
  }
  return vars;
}

bool env_names_equal(std::string_view a, std::string_view b) { return a == b; }

}  // namespace platform
