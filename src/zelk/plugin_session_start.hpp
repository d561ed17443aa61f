#pragma once
// The plugin's SessionStart hook (`plugin-session-start`), run once per start, /clear and /compact of a
// Claude Code session: it writes the session's environment lines, brings the session's perch record up
// to date, and gives the session its context: the re-orientation after /clear or /compact, else the
// live-agent picker on a plain start and the active-perch context. It never fails the session.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/zelkery.hpp"

namespace zelk::plugin_session_start {

// The variables that keep the picker away, each counted when present, even empty.
struct AutoPickEnvSnapshot {
  bool handoff_child = false;     // ZELK_HANDOFF_CHILD: started during a hand-off to a newer executable
  bool trampoline_guard = false;  // QEV_TRAMPOLINE_GUARD: a successor session of the version trampoline
  bool echo_commune = false;      // ZELK_ECHO_COMMUNE: the echo commune's own run
  bool skip_resume = false;       // ZELK_SKIP_RESUME: a scripted session
  bool team_name = false;         // CLAUDE_CODE_TEAM_NAME: a team-member session

  static AutoPickEnvSnapshot capture();
};

// The payload's `source` and `agent_type`; both absent when the payload does not read for them.
struct AutoPickSourceInput {
  std::optional<std::string> source;
  std::optional<std::string> agent_type;
};

AutoPickSourceInput parse_auto_pick_source_input(std::string_view payload);

// A plain user start ("startup", no agent, none of the variables) of a Claude Code process that has
// no self perch of its own yet.
bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& input, bool has_attached_perch);

// Whether a user attends the session (an interactive one), as the host tells its hooks; print mode and
// other programs driving the host do not count.
bool session_attended();
// A session start at which the primer of a new installation may be offered: a user's own session
// ("startup" or "resume", no agent, none of the variables) that a user attends, who can answer it.
bool should_offer_primer(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& input, bool attended);

// "<qev-live-auto-pick>\n{spec}\n</qev-live-auto-pick>".
std::string auto_pick_context(std::string_view spec_json);
// Prints the picker's context as the one JSON line of a SessionStart answer.
void emit_auto_pick(std::string_view spec_json);

// FIRE_ECHO_COMMUNE_NOW prior_session={prior} forward_to_self=true source={source}; nothing when the
// prior id does not have the shape of a Claude Code session id.
std::optional<std::string> build_fire_echo_commune_body(std::string_view prior, std::string_view source);
// Asks the psyche of `perch_id` ({perch_id}-psyche) to distil the prior session now. Fire and forget.
void dispatch_fire_echo_commune(std::string_view perch_id, std::string_view prior, std::string_view source);

// The perches as the hook sees them, read once at its start. Without a perch home (it cannot be made,
// or is unusable) the session has no perch and the hook does only what needs none.
struct SessionPerches {
  bool home = false;
  std::vector<common::PerchEntry> perches;  // enumeration order; at least those start_sieve keeps
  std::optional<std::uint32_t> claude;      // the Claude Code process running this hook

  // The perches as a start with this payload needs them.
  static SessionPerches load(std::string_view payload);

  // The self perch whose record names this hook's Claude Code process as its owner.
  std::optional<common::PerchEntry> attached() const;
  // The self perch whose record carries `session_id`.
  std::optional<common::PerchEntry> by_session(std::string_view session_id) const;
};

// The perches a start can look at, told from the id and the record's session id and parent pid: those
// that carry one of `sessions` (the payload's, the inherited ZELK_SESSION_ID), those whose record names
// `claude` as its owner, and those that name no owner and are no worker, which the active-perch context
// may claim. Every step of the start passes over the rest. No sieve when the process is unknown.
common::PerchSieve start_sieve(std::optional<std::uint32_t> claude, std::vector<std::string> sessions);

// The session id the session's own perch recorded before this start.
std::optional<std::string> snapshot_prior_session_id(std::string_view payload, const SessionPerches& perches);
// Writes the payload's session id into the record of the attached perch, unless a perch carries it
// already.
void refresh_info_json_session_id(std::string_view payload, SessionPerches& perches);
// The perch a cleared or compacted session re-orients to: the one that the inherited ZELK_SESSION_ID
// names, when this Claude Code process may own it, else the attached one. Reads only.
std::optional<common::PerchEntry> resolve_agent_id_for_reorientation(const SessionPerches& perches);
// After /clear or /compact of a session with a perch: prints the re-orientation and, for a live agent
// with a prior session, fires its echo commune. True when it printed (the hook then ends).
bool inject_reorientation_if_needed(std::string_view payload, const std::optional<std::string>& prior,
                                    const SessionPerches& perches);

// The hook's steps in order, output on stdout and stderr.
void run();

}  // namespace zelk::plugin_session_start
