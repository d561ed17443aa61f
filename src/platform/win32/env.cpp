#include "platform/env.hpp"

#include <stdlib.h>

#include "platform/win32/handle.hpp"
#include "platform/win32/text.hpp"

namespace platform {

// The C runtime's wide copy, which remove_env and _wputenv_s keep in step with the system's; the
// narrow getenv would hand back the value in the ANSI code page, with '?' for what it cannot hold.
std::optional<std::string> get_env(const std::string& name) {
  const wchar_t* value = ::_wgetenv(win32::to_wide(name).c_str());
  if (value == nullptr) return std::nullopt;
  return win32::to_utf8(value);
}

std::vector<std::pair<std::string, std::string>> environment_entries() {
  std::vector<std::pair<std::string, std::string>> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    const std::wstring_view text(entry);
    entry += text.size() + 1;
    // The system keeps a few entries whose names start with '=' (each drive's current folder); the
    // name runs to the first '=' after its first character.
    const auto eq = text.find(L'=', 1);
    if (eq == std::wstring_view::npos) continue;
    out.emplace_back(win32::to_utf8(text.substr(0, eq)), win32::to_utf8(text.substr(eq + 1)));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

bool env_key_eq(std::string_view a, std::string_view b) {
  // Variable names ignore case by the system's own rule, which folds letters beyond ASCII too.
  const std::wstring wa = win32::to_wide(a);
  const std::wstring wb = win32::to_wide(b);
  if (wa.size() != wb.size()) return false;
  if (wa.empty()) return true;
  return ::CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(), static_cast<int>(wb.size()), TRUE) ==
         CSTR_EQUAL;
}

void remove_env(const std::string& name) {
  // Through the C runtime, which also clears the system's copy: getenv reads the runtime's copy,
  // and a child started later gets the system's.
  ::_wputenv_s(win32::to_wide(name).c_str(), L"");
}

}  // namespace platform
