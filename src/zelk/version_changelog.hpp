#pragma once
// Version-change notices: the last-seen-version sentinel, the changelog reader, the block that asks
// the user whether to see the changelog, and the Stop-hook entry that strings them together.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace zelk::version_changelog {

struct VersionTriple {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};

struct ChangelogEntry {
  VersionTriple version;
  std::string date;  // "YYYY-MM-DD" as written in the heading
  std::string body;  // the lines up to the next heading, joined with "\n"
};

// The program version; debug builds honour QEV_OVERRIDE_PKG_VERSION when it is set and not empty.
std::string current_version();

// Exactly three dot-separated runs of ASCII digits, nothing around them.
bool is_plain_semver(std::string_view text);
std::optional<VersionTriple> parse_semver_tuple(std::string_view text);

// "## [X.Y.Z] - YYYY-MM-DD", optionally followed by white space.
std::optional<std::pair<VersionTriple, std::string>> parse_h2(std::string_view line);
std::vector<ChangelogEntry> parse_changelog(std::string_view text);
// Entries with low < version <= high, ascending by version (equal versions keep document order).
std::vector<const ChangelogEntry*> sections_between(const std::vector<ChangelogEntry>& entries, VersionTriple low,
                                                    VersionTriple high);

// {home}/last-seen-version.json; any failure reads as absent.
std::optional<std::string> read_sentinel();
common::Result<void> write_sentinel(std::string_view version);

std::string build_block_reason(std::string_view old_version, std::string_view new_version,
                               std::optional<std::string_view> old_date, std::optional<std::string_view> new_date,
                               std::uint64_t step_count, bool changelog_resolved);

// `version-remind OLD`: rolls the sentinel back; prints only errors; returns the exit code.
int run_version_remind(std::string_view old_version);

// The Stop hook's reason text, or nothing when there is nothing to tell. A Stop after an upgrade gives
// the changelog block, the sentinel moved to the current version first, so it is never given twice.
// Without a sentinel (a new installation) it says and writes nothing: the primer is offered at the start
// of a session that a user attends (primer_offer). A damaged sentinel is only repaired.
std::optional<std::string> version_prompt();
// The primer, once per installation: when no sentinel exists yet, it is written and the primer given;
// nothing when a sentinel exists (damaged or not) or cannot be written.
std::optional<std::string> primer_offer();
// Runs `version_prompt` and prints the Stop-hook reply that carries it; always returns 0.
int run_version_prompt();

}  // namespace zelk::version_changelog
