#pragma once
// The session's environment at SessionStart: the `export` lines of Claude Code's environment file
// (ZELK, LIVE, PATH, ZELK_SESSION_ID), the version trampoline that points them at the newest installed
// executable of the plugin cache, and the mirror of ZELK and LIVE into the user's settings.json.
//
// The no-argument functions are the hook steps: they read CLAUDE_ENV_FILE, the home variables and the
// running executable's path, print their diagnostics on stderr and never fail the hook. The `_at` /
// `_with` forms take those inputs explicitly and return the diagnostic lines instead of printing them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "zelk/version_changelog.hpp"

namespace zelk::plugin_env {

namespace fs = std::filesystem;

// A value escaped for a shell's double quotes: backslash, double quote, dollar sign and backtick.
std::string shell_quote_escape(std::string_view value);
// `export NAME="VALUE"` and a newline; nothing for a value that holds a line break or NUL, which
// no quoting keeps on one line.
std::optional<std::string> export_line(std::string_view name, std::string_view value);

// `export PATH="DIR:$PATH"` and a newline, DIR escaped as in `export_line`; nothing for a folder that a
// PATH cannot hold: one with a colon (a Windows drive path among them) or a line break.
std::optional<std::string> path_first_line(std::string_view dir);

// The value of the last `export ZELK="..."` line, unescaped; a ZELK_SESSION_ID line does not count.
std::optional<std::string> parse_zelk_from_env_file(std::string_view text);
// A version directory name: three dot-separated decimal numbers that fit 32 bits.
std::optional<version_changelog::VersionTriple> parse_version(std::string_view text);
// The settings with env.ZELK and env.LIVE set (order and all other members kept), or nothing when
// the settings are not an object or already hold exactly these values.
std::optional<common::Json> compute_settings_update(const common::Json& settings, std::string_view zelk,
                                                    std::string_view live);

// Appends the ZELK and LIVE lines for `exe_path` and, when the plugin's bin folder beside it holds its
// `zelk`, the PATH line that puts that folder first; false when the file cannot be opened for appending.
bool write_env_vars_at(const fs::path& env_file, std::string_view exe_path);
// Appends the ZELK_SESSION_ID line when the hook payload carries a non-empty session id.
void write_session_id_at(const fs::path& env_file, std::string_view payload);
// Points the ZELK and LIVE lines of `env_file` (when given and readable) at the newest version
// directory beside the one `exe_path` runs from, and back-fills the running version directory
// with that executable and its hooks/hooks.json. Returns the lines meant for stderr.
std::vector<std::string> version_trampoline_at(std::string_view exe_path, const std::optional<fs::path>& env_file);
// Mirrors the env file's last ZELK value into {home}/.claude/settings.json. `home` is the profile
// folder (nothing when no home variable is set). Returns the line meant for stderr, if any.
std::optional<std::string> sync_settings_json_with(const std::optional<fs::path>& env_file,
                                                   const std::optional<std::string>& home);

// Hook steps, in the order SessionStart runs them (with other steps between them).
bool write_env_vars();
void write_session_id(std::string_view payload);
void version_trampoline();
void sync_settings_json();

}  // namespace zelk::plugin_env
