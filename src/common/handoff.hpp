#pragma once
// What the processes on both sides of a hand-off to a newer executable share. The names are fixed:
// the two sides may come from different versions.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "platform/env.hpp"

namespace common {

inline constexpr const char* UNDER_WRAPPER_ENV = "ZELK_UNDER_WRAPPER";
inline constexpr const char* WRAPPER_HANDOFF_ENV = "QEV_WRAPPER_HANDOFF";
inline constexpr const char* HANDOFF_CHILD_ENV = "ZELK_HANDOFF_CHILD";

// The plugin id whose install records the manifest lists.
inline constexpr const char* PLUGIN_ID = "qev@vantrel";

using EnvVars = platform::EnvVars;

// The `installPath` of the plugin's first install record, or none when the manifest has another shape.
std::optional<std::string> install_path_from_manifest(const nlohmann::ordered_json& manifest);

// True when both paths name the same file: equal component by component (then nothing needs to
// exist), or resolving to the same canonical path.
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// True when the two names denote the same environment variable under the platform's rule.
bool env_key_eq(std::string_view a, std::string_view b);

// Our whole environment with each override replacing any entry of that name, the overrides appended
// in their order. Handing this to a spawn adds variables without losing the rest, since a non-empty
// environment list replaces the child's environment.
EnvVars environment_with(const EnvVars& overrides);

// Our whole environment less every variable that one of `names` names, for a child that must not
// inherit them. Hand it to a spawn whole: a non-empty list replaces the child's environment.
EnvVars environment_without(const std::vector<std::string_view>& names);

// The executable to hand over to, or none while the running one is current. The plugin manifest
// (`plugins/installed_plugins.json` under the Claude Code configuration folder) names the current
// install; its file of the same name as ours is the candidate, taken when it exists and is not the
// file we run from. Reads one small file per call.
std::optional<std::filesystem::path> handoff_available();

// The same decision for a given manifest file and running executable.
std::optional<std::filesystem::path> handoff_target(const std::filesystem::path& manifest_file,
                                                    const std::filesystem::path& running_exe);

// Runs the executable on our standard input, output and error with our environment plus `overrides`,
// and waits for it; returns its exit status.
Result<int> spawn_and_wait_inherit_stdio(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                         const EnvVars& overrides);

}  // namespace common
