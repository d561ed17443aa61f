/*
 * Decides whether the running executable should hand control to a same-named file in a plugin's
 * install folder, and runs that file. handoff_available builds the manifest's path under the
 * configuration folder and passes it with the running executable's path to handoff_target.
 * handoff_target parses the manifest, takes the install path, and joins it with the executable's
 * file name. The environment helpers give a child the current variables with some replaced or
 * removed, matching names as the platform does.
 */
#include "common/handoff.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "common/utf8.hpp"
#include "common/zelkery.hpp"
#include "platform/fs.hpp"
#include "platform/spawn.hpp"

namespace common {

namespace fs = std::filesystem;

namespace {

// The path's components as written, except that "." after the first component and the empty name
// that a trailing separator leaves are dropped (repeated separators are already one). ".." stays:
// only resolution can tell where it leads.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p) {
    // For example "a/./b/" gives a, b, and "./a" gives ".", a, since only the first component may
    // be ".".
    if (part.empty() || (part == "." && !out.empty())) continue;
    out.push_back(part);
  }
  return out;
}

}  // namespace

std::optional<std::string> install_path_from_manifest(const nlohmann::ordered_json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  auto plugins = manifest.find("plugins");
  if (plugins == manifest.end() || !plugins->is_object()) return std::nullopt;
  auto records = plugins->find(PLUGIN_ID);
  // Only the first record of the plugin's array is read; an empty array gives nothing.
  if (records == plugins->end() || !records->is_array() || records->empty()) return std::nullopt;
  const auto& first = records->front();
  if (!first.is_object()) return std::nullopt;
  auto install = first.find("installPath");
  if (install == first.end() || !install->is_string()) return std::nullopt;
  return install->get<std::string>();
}

bool is_same_file(const fs::path& a, const fs::path& b) {
  // The text comparison needs no filesystem access; canonical fails on a missing path, so
  // otherwise both must exist to match.
  if (components(a) == components(b)) return true;
  std::error_code ec_a, ec_b;
  fs::path ca = fs::canonical(a, ec_a);
  fs::path cb = fs::canonical(b, ec_b);
  return !ec_a && !ec_b && ca == cb;
}

bool env_key_eq(std::string_view a, std::string_view b) { return platform::env_key_eq(a, b); }

EnvVars environment_with(const EnvVars& overrides) {
  EnvVars vars;
  for (auto& [name, value] : platform::environment_entries()) {
    bool replaced = false;
    // An inherited variable is dropped when any override has the same name; the overrides are
    // appended after all inherited ones, so each appears once in the result.
    for (const auto& o : overrides) replaced = replaced || env_key_eq(name, o.first);
    if (!replaced) vars.emplace_back(std::move(name), std::move(value));
  }
  vars.insert(vars.end(), overrides.begin(), overrides.end());
  return vars;
}

EnvVars environment_without(const std::vector<std::string_view>& names) {
  EnvVars vars;
  for (auto& [name, value] : platform::environment_entries()) {
    bool dropped = false;
    for (auto n : names) dropped = dropped || env_key_eq(name, n);
    if (!dropped) vars.emplace_back(std::move(name), std::move(value));
  }
  return vars;
}

std::optional<fs::path> handoff_target(const fs::path& manifest_file, const fs::path& running_exe) {
  std::ifstream in(manifest_file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // With exceptions off, malformed JSON yields a discarded value instead of throwing.
  auto manifest = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (manifest.is_discarded()) return std::nullopt;
  auto install = install_path_from_manifest(manifest);
  // An empty install path would leave just the file name, a path relative to the current
  // directory.
  if (!install || install->empty() || !running_exe.has_filename()) return std::nullopt;
  fs::path candidate = path_from_utf8(*install) / running_exe.filename();
  std::error_code ec;
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  // The target must differ from the running file, so the program never hands off to itself.
  if (is_same_file(candidate, running_exe)) return std::nullopt;
  return candidate;
}

std::optional<fs::path> handoff_available() {
  auto config = claude_config_dir();
  auto exe = platform::self_executable_path();
  if (!config || !exe) return std::nullopt;
  return handoff_target(*config / "plugins" / "installed_plugins.json", *exe);
}

Result<int> spawn_and_wait_inherit_stdio(const fs::path& exe, const std::vector<std::string>& args,
                                         const EnvVars& overrides) {
  return platform::run_inherit_stdio(exe, args, environment_with(overrides));
}

}  // namespace common
