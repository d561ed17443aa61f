#pragma once
// The project's record of the live agents used in it: ".claude/LIVE_AGENT_IDS.json" under the current
// directory. Version 2 is written; versions 1 (bare id strings) and 2 are read. Every process of a
// project may bump it (session start, commune, echo commune, live start), so a bump holds a lock
// beside the file from its read to its write and replaces the file through a temporary name of its own.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace common::agent_ids {

// Relative on purpose: the registry belongs to the directory the session runs in.
inline constexpr std::string_view LIVE_AGENT_IDS_PATH = ".claude/LIVE_AGENT_IDS.json";

struct AgentEntry {
  std::string id;
  std::string last_active;  // UTC "%Y-%m-%dT%H:%M:%SZ"

  friend bool operator==(const AgentEntry&, const AgentEntry&) = default;
};

struct LiveAgentIds {
  std::vector<AgentEntry> ids;  // file order; new ids are appended; duplicates are kept
  std::string last_used;        // the agent last started or revived; empty when none
  std::uint32_t version = 2;    // as read

  friend bool operator==(const LiveAgentIds&, const LiveAgentIds&) = default;
};

// Why a registry was bumped. Start and Revive also make the id `last_used`; the others only refresh
// its `last_active`.
enum class BumpTrigger { Start, Revive, Reattach, Commune, EchoCommune };

// The registry at `path`. Never fails: a missing or unreadable file (a folder, no permission, bytes
// that are not UTF-8) is the empty registry, quietly; a file that is not JSON is the empty registry
// with one "[agent_ids] malformed JSON at ..." line on stderr.
LiveAgentIds read_from(const std::filesystem::path& path);

// Reads registry text. `backfill` stands in for entries that carry no time of their own. Fails, with
// the reason, on text that is not UTF-8 or not JSON.
Result<LiveAgentIds> parse_registry(std::string_view text, std::string_view backfill);

// The version-2 text: pretty-printed, "version" always 2, no final newline.
std::string compose_registry(const LiveAgentIds& registry);

// Writes the version-2 text over `path` atomically, creating missing parent folders first.
Result<void> write_to(const std::filesystem::path& path, const LiveAgentIds& registry);

// Records activity of `agent_id` now: refreshes its first entry (or appends one) and, for Start and
// Revive, makes it `last_used`. Reports nothing on success or on a failed write. A file that is there
// but is not UTF-8 or not JSON is never lost: it is renamed to "<path>.bad-<UTC time>" and said once on
// stderr before the fresh registry is written; a file that cannot be read at all is left alone and the
// bump is skipped with a line on stderr.
void bump(const std::filesystem::path& path, std::string_view agent_id, BumpTrigger trigger);

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string current_iso_utc();

// Seconds since the UNIX epoch of an RFC 3339 date-time (fractions dropped); 0 for any other text.
std::int64_t iso_to_epoch(std::string_view text);

}  // namespace common::agent_ids
