#include "zelk/plugin_env.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <system_error>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "common/whitespace.hpp"
#include "common/zelkery.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "zelk/hook_payload.hpp"

namespace zelk::plugin_env {

namespace {

constexpr std::string_view kZelkPrefix = "export ZELK=\"";
constexpr std::string_view kZelkRewritePrefix = "export ZELK=";
constexpr std::string_view kLiveRewritePrefix = "export LIVE=";
constexpr std::string_view kOrphanMarker = ".orphaned_at";

std::optional<fs::path> env_file_from_environment() {
  if (auto v = platform::get_env_nonempty("CLAUDE_ENV_FILE")) return common::path_from_utf8(*v);
  return std::nullopt;
}

std::string forward_slashes(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// Appends in one write; a file that is missing is made readable by its owner alone, as it holds the
// session's environment.
bool append_text(const fs::path& path, std::string_view text) {
  return platform::append_private(path, text).has_value();
}

// The session id of a hook payload: its `session_id` when that is a non-empty string.
std::optional<std::string> payload_session_id(std::string_view text) {
  auto values = payload_strings(text, {"session_id"});
  if (!values || !(*values)[0] || (*values)[0]->empty()) return std::nullopt;
  return std::move(*(*values)[0]);
}

enum class Target { File, RunningProgram };

// Replaces `target` with a copy of `source`; the reason when that failed. The copy is written beside the
// target and then put in its place: the target may be a running executable, which cannot be opened for
// writing (and on some systems only renamed aside). Sessions that start together each copy under a
// name of their own, so none renames or removes another's half-written copy.
std::optional<std::string> replace_with_copy(const fs::path& source, const fs::path& target, Target kind) {
  std::error_code ec;
  fs::path tmp = common::unique_atomic_temp_path(target);
  fs::copy_file(source, tmp, fs::copy_options::overwrite_existing, ec);
  std::optional<std::string> failure;
  if (ec) {
    failure = ec.message();
  } else if (auto placed = kind == Target::RunningProgram ? platform::replace_executable(tmp, target)
                                                           : platform::replace_file(tmp, target);
             !placed) {
    failure = placed.error().message;
  }
  if (failure) fs::remove(tmp, ec);
  return failure;
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Writes `text` over `path` through the atomic write, keeping the file's permission bits and, when
// `path` is a symbolic link, the link itself (the file it names is the one replaced).
common::Result<void> replace_keeping_mode(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::path target = path;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    fs::path resolved = fs::canonical(path, ec);
    if (!ec) target = resolved;
  }
  fs::perms mode = fs::status(target, ec).permissions();
  if (!ec) {
    // The temporary file gets the target's mode before any content is written into it.
    fs::path tmp = common::atomic_temp_path(target);
    (void)platform::write_file(tmp, "");
    fs::permissions(tmp, mode, fs::perm_options::replace, ec);
  }
  auto written = common::atomic_write_string(target, text);
  if (!written) fs::remove(common::atomic_temp_path(target), ec);
  return written;
}

}  // namespace

std::string shell_quote_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (char c : value) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::optional<std::string> export_line(std::string_view name, std::string_view value) {
  if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) return std::nullopt;
  return fmt::format("export {}=\"{}\"\n", name, shell_quote_escape(value));
}

std::optional<std::string> path_first_line(std::string_view dir) {
  if (dir.find_first_of(std::string_view(":\n\r\0", 4)) != std::string_view::npos) return std::nullopt;
  return fmt::format("export PATH=\"{}:$PATH\"\n", shell_quote_escape(dir));
}

std::optional<std::string> parse_zelk_from_env_file(std::string_view text) {
  std::optional<std::string> found;
  for (std::string_view line : common::split_lines(text)) {
    if (!line.starts_with(kZelkPrefix)) continue;
    std::string_view rest = line.substr(kZelkPrefix.size());
    std::string value;
    bool closed = false;
    for (size_t i = 0; i < rest.size(); ++i) {
      char c = rest[i];
      if (c == '"') {
        closed = true;
        break;
      }
      // Inside double quotes a backslash escapes only these four; before anything else it is literal.
      if (c == '\\' && i + 1 < rest.size() && std::string_view("\\\"$`").find(rest[i + 1]) != std::string_view::npos) {
        c = rest[++i];
      }
      value.push_back(c);
    }
    if (closed) found = std::move(value);
  }
  return found;
}

std::optional<version_changelog::VersionTriple> parse_version(std::string_view text) {
  return version_changelog::parse_semver_tuple(text);
}

std::optional<common::Json> compute_settings_update(const common::Json& settings, std::string_view zelk,
                                                    std::string_view live) {
  if (!settings.is_object()) return std::nullopt;
  auto env = settings.find("env");
  if (env != settings.end() && env->is_object()) {
    auto z = env->find("ZELK");
    auto l = env->find("LIVE");
    if (z != env->end() && z->is_string() && z->get_ref<const std::string&>() == zelk && l != env->end() &&
        l->is_string() && l->get_ref<const std::string&>() == live) {
      return std::nullopt;
    }
  }
  common::Json updated = settings;
  common::Json& target = updated["env"];
  if (!target.is_object()) target = common::Json::object();
  target["ZELK"] = std::string(zelk);
  target["LIVE"] = std::string(live);
  return updated;
}

bool write_env_vars_at(const fs::path& env_file, std::string_view exe_path) {
  std::string exe = forward_slashes(exe_path);
  auto zelk = export_line("ZELK", exe);
  auto live = export_line("LIVE", exe + " live");
  if (!zelk || !live) return false;
  std::string lines = *zelk + *live;
  // Claude Code appends the plugin's bin folder to the end of the PATH of the session's shell commands,
  // so another `zelk` on the user's PATH (an older copy put there by hand) would answer the commands'
  // calls. Sourced before each command, this line puts the plugin's own first.
  if (const auto slash = exe.rfind('/'); slash != std::string::npos) {
    const std::string bin = exe.substr(0, slash + 1) + "bin";
    auto path = path_first_line(bin);
    if (path && is_file(common::path_from_utf8(bin) / "zelk")) lines += *path;
  }
  return append_text(env_file, lines);
}

void write_session_id_at(const fs::path& env_file, std::string_view payload) {
  auto id = payload_session_id(payload);
  if (!id) return;
  auto line = export_line("ZELK_SESSION_ID", *id);
  if (!line) return;
  (void)append_text(env_file, *line);
}

std::vector<std::string> version_trampoline_at(std::string_view exe_path, const std::optional<fs::path>& env_file) {
  std::vector<std::string> messages;
  std::string exe = forward_slashes(exe_path);
  size_t last = exe.rfind('/');
  if (last == std::string::npos || last == 0) return messages;
  size_t second = exe.rfind('/', last - 1);
  if (second == std::string::npos) return messages;
  const std::string plugin_dir = exe.substr(0, second);
  const std::string running = exe.substr(second + 1, last - second - 1);
  const std::string exe_name = exe.substr(last + 1);

  auto best = parse_version(running);
  if (!best) return messages;
  // Copies of earlier executables that an earlier back-fill had to set aside, as they were running.
  const fs::path plugin = common::path_from_utf8(plugin_dir);
  const fs::path exe_file = common::path_from_utf8(exe_name);
  platform::remove_set_aside_copies(plugin / running / exe_file);

  std::error_code ec;
  fs::directory_iterator it(plugin, ec);
  if (ec) return messages;
  std::optional<std::string> chosen;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = common::path_to_utf8(it->path().filename());
    auto version = parse_version(name);
    if (!version) continue;
    const fs::path& dir = it->path();
    // Claude Code marks a version directory it is about to remove.
    if (path_exists(dir / kOrphanMarker)) continue;
    if (*version > *best && is_file(dir / exe_file)) {
      best = version;
      chosen = name;
    }
  }
  if (!chosen) return messages;

  const std::string new_exe = forward_slashes(plugin_dir + "/" + *chosen + "/" + exe_name);
  if (env_file) {
    if (auto text = common::read_file_bytes(*env_file)) {
      auto zelk = export_line("ZELK", new_exe);
      auto live = export_line("LIVE", new_exe + " live");
      if (zelk && live) {
        std::string out;
        for (std::string_view line : common::split_lines(*text)) {
          if (line.starts_with(kZelkRewritePrefix)) {
            out += *zelk;
          } else if (line.starts_with(kLiveRewritePrefix)) {
            out += *live;
          } else {
            out += line;
            out.push_back('\n');
          }
        }
        if (out.empty()) out.push_back('\n');
        (void)platform::write_file(*env_file, out);
      }
    }
  }
  messages.push_back(fmt::format("[zelk] version trampoline: upgrading from {} to {}", running, *chosen));

  // Claude Code may keep running this session's hooks from the old directory: give it the newer
  // executable and hook registration there too.
  const fs::path old_dir = plugin / running;
  const fs::path new_dir = plugin / *chosen;
  if (path_exists(new_dir / exe_file)) {
    if (auto err = replace_with_copy(new_dir / exe_file, old_dir / exe_file, Target::RunningProgram)) {
      messages.push_back(fmt::format("[zelk] version trampoline: backfill binary failed: {}", *err));
    }
  }
  const fs::path new_hooks = new_dir / "hooks" / "hooks.json";
  if (path_exists(new_hooks)) {
    fs::create_directories(old_dir / "hooks", ec);
    if (auto err = replace_with_copy(new_hooks, old_dir / "hooks" / "hooks.json", Target::File)) {
      messages.push_back(fmt::format("[zelk] version trampoline: backfill hooks.json failed: {}", *err));
    }
  }
  return messages;
}

std::optional<std::string> sync_settings_json_with(const std::optional<fs::path>& env_file,
                                                   const std::optional<std::string>& home) {
  if (!env_file) return std::nullopt;
  auto env_text = common::read_file_bytes(*env_file);
  if (!env_text) return std::nullopt;
  auto zelk = parse_zelk_from_env_file(*env_text);
  if (!zelk) return std::nullopt;
  const std::string live = *zelk + " live";

  if (!home || home->empty()) return "[zelk] settings.json sync: no home dir";
  const fs::path settings_path = common::path_from_utf8(*home) / ".claude" / "settings.json";
  auto text = common::read_file_bytes(settings_path);
  if (!text) return "[zelk] settings.json sync: file missing, skipping";
  auto settings = common::Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (settings.is_discarded() || !settings.is_object()) return "[zelk] settings.json sync: malformed JSON, skipping";

  auto updated = compute_settings_update(settings, *zelk, live);
  if (!updated) return std::nullopt;
  std::string out = common::to_pretty_json(*updated);
  // The writer gives nothing only when it ran out of memory; an empty file would lose the settings.
  if (out.empty()) return "[zelk] settings.json sync: serialize failed: out of memory";
  if (auto written = replace_keeping_mode(settings_path, out); !written) {
    return fmt::format("[zelk] settings.json sync: write failed: {}", written.error().message);
  }
  return fmt::format("[zelk] synced settings.json env: ZELK={} LIVE={}", *zelk, live);
}

namespace {

std::optional<std::string> running_executable() {
  auto self = platform::self_executable_path();
  if (!self) return std::nullopt;
  return forward_slashes(common::path_to_utf8(*self));
}

void print_lines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) fmt::print(stderr, "{}\n", line);
}

}  // namespace

bool write_env_vars() {
  auto exe = running_executable();
  if (!exe) return false;
  auto env_file = env_file_from_environment();
  if (!env_file) return false;
  return write_env_vars_at(*env_file, *exe);
}

void write_session_id(std::string_view payload) {
  if (auto env_file = env_file_from_environment()) write_session_id_at(*env_file, payload);
}

void version_trampoline() {
  auto exe = running_executable();
  if (!exe) return;
  print_lines(version_trampoline_at(*exe, env_file_from_environment()));
}

void sync_settings_json() {
  std::optional<std::string> home;
  if (auto profile = platform::get_env("USERPROFILE")) {
    home = std::move(profile);  // set but empty still wins over HOME
  } else {
    home = platform::get_env("HOME");
  }
  if (auto line = sync_settings_json_with(env_file_from_environment(), home)) fmt::print(stderr, "{}\n", *line);
}

}  // namespace zelk::plugin_env
