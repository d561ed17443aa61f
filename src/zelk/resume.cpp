/*
 * Composes the context a session gets when it starts, naming the zelk perches it owns and how to
 * use them. `run_session_resume` reads the hook input and passes it to `run_with_input`. That
 * picks the session id and prints the blocks of `active_perch_context` to stdout.
 * `active_perch_context` filters perches through `may_claim` and, through `perch_blocks`, gives
 * each one a block: a live perch gets the live block, its stored psyche context and possibly an
 * orphan warning; a listener gets just the listener block. `inject_reorientation` wraps the same
 * blocks for a session that was compacted or cleared.
 */
#include "zelk/resume.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "common/agent_ids.hpp"
#include "common/hook_output.hpp"
#include "common/process.hpp"
#include "common/types.hpp"
#include "common/whitespace.hpp"
#include "live/context.hpp"
#include "live/shown.hpp"
#include "platform/env.hpp"
#include "platform/process.hpp"
#include "zelk/dispatch.hpp"
#include "zelk/hook_payload.hpp"

namespace zelk::resume {

namespace {

// A pid with no numeric value counts as not alive, so a perch whose record holds such a pid reads
// as having no running listener.
bool pid_is_live_process(const common::PidValue& pid) {
  auto number = pid.as_number();
  return number && platform::is_process_alive(*number);
}

// The live block, the agent's stored context (recorded as shown to `session`) and the orphan warning,
// as one live perch gets them.
std::string live_perch_blocks(const common::PerchEntry& perch, const std::optional<std::string>& session) {
  // Order of the parts: the live block, then the stored context only when a download returns one,
  // then the orphan warning only when the listener's record shows no live process.
  std::string out = live_block(perch.id);
  if (auto payload = live::download_payload_for_injection(perch.id, session)) {
    out += psyche_context_block(perch.id, *payload);
  }
  if (listener_ended(perch)) out += orphan_warning(perch.id);
  return out;
}

std::string perch_blocks(const common::PerchEntry& perch, bool is_live, const std::optional<std::string>& session) {
  // A listener perch gets neither stored context nor an orphan check; only live perches go to the
  // download and the perch record.
  return is_live ? live_perch_blocks(perch, session) : listener_block(perch.id);
}

}  // namespace

std::string live_block(std::string_view id) {
  return fmt::format(
      "<zelk-active-perch id=\"{0}\" live=\"true\">\n"
      "You have an active live agent session running as \"{0}\".\n"
      "\n"
      "You are Self. Your Psyche ({0}-psyche) monitors you in the background.\n"
      "\n"
      "Key commands:\n"
      "- Send context updates: /qev:commune (canonical \xE2\x80\x94 Write tool to .claude/{0}-commune.md per the skill)\n"
      "- Messages arrive via Monitor stream EVENT envelope (primary) or as <zelk_messages> XML (PreToolUse hook). "
      "Bash + --once fallback also supported. Process and reply with $ZELK reply.\n"
      "- Send messages: $ZELK deliver <target> {0} or $ZELK send <target> {0}\n"
      "- Schedule reminders: $ZELK new-alarm {0} <time> -- <message>\n"
      "- Stop session: /qev:force-stop {0}\n"
      "\n"
      "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.\n"
      "Wait for user input or a background task to complete.\n"
      "\n"
      "DO NOT run /qev:live or /qev:listen -- your session is already active.\n"
      "</zelk-active-perch>\n",
      id);
}

std::string listener_block(std::string_view id) {
  return fmt::format(
      "<zelk-active-perch id=\"{0}\" live=\"false\">\n"
      "You have an active zelk listener running as \"{0}\".\n"
      "\n"
      "Key commands:\n"
      "- Messages arrive via Monitor stream EVENT envelope (primary) or as <zelk_messages> XML (PreToolUse hook). "
      "Bash + --once fallback also supported. Process and reply with $ZELK reply.\n"
      "- Send messages: $ZELK deliver <target> {0} or $ZELK send <target> {0}\n"
      "- List active agents: $ZELK list\n"
      "- Stop listening: /qev:force-stop {0}\n"
      "\n"
      "DO NOT run /qev:listen -- your listener is already active.\n"
      "</zelk-active-perch>\n",
      id);
}

std::string psyche_context_block(std::string_view id, std::string_view payload) {
  // The closing tag on a line of its own, whether or not the stored context ends with a line feed: the
  // last line of memory must not run into it.
  const std::string_view body = common::trim_end(payload);
  // Example: payload "a\nb\n\n" trims to "a\nb", giving `<psyche-context id="x">`, a line feed,
  // "a\nb\n", then `</psyche-context>`. An empty or all-whitespace payload adds no second line
  // feed, so the tags sit on adjacent lines.
  return fmt::format("<psyche-context id=\"{}\">\n{}{}</psyche-context>\n", id, body, body.empty() ? "" : "\n");
}

std::string orphan_warning(std::string_view id) {
  return fmt::format(
      "<zelk_orphan_warning id=\"{0}\">\n"
      "Your live perch exists but has no active poll listener. Messages will be queued but not delivered until "
      "you re-poll.\n"
      "\n"
      "To resume listening (primary): run this via the Monitor tool with persistent: true and description "
      "\xC2\xAB qev event \xC2\xBB:\n"
      "$ZELK poll {0} listen --live\n"
      "Fallback (Bash): append --once and run with run_in_background: true; re-register after each message.\n"
      "\n"
      "Or revive the full live session (restarts Psyche too):\n"
      "$LIVE revive {0}\n"
      "</zelk_orphan_warning>\n",
      id);
}

bool may_claim(const common::PerchEntry& perch, std::optional<std::uint32_t> claude) {
  // A perch without "ready" was stopped (signed off, cleaned up): announcing it as active would send
  // the agent back to a session that has ended.
  // The checks go from the cheapest to the dearest: most perches belong to other sessions, and their
  // parent pid tells that without a look at the disk or the process table.
  if (claude && perch.info.parent_pid && *perch.info.parent_pid != *claude) return false;
  if (common::is_worker_perch(perch.id) || common::is_worker_perch_path(perch.path)) return false;
  if (!common::is_self_perch(perch)) return false;
  // Only a numeric pid is tested against the process table; a perch whose pid is not a number
  // passes this check.
  if (perch.info.pid.is_number() && !pid_is_live_process(perch.info.pid)) return false;
  return true;
}

bool listener_ended(const common::PerchEntry& perch) {
  // The record is read from disk afresh rather than taken from `perch.info`; a missing or
  // unreadable record counts as an ended listener.
  auto record = common::read_perch_record(perch.path);
  return !record || !pid_is_live_process(record->pid);
}

std::string active_perch_context(const std::vector<common::PerchEntry>& perches, std::optional<std::uint32_t> claude,
                                 const std::optional<std::string>& session) {
  std::string out;
  // Blocks follow the order of `perches`, one after another; with no claimable perch the result is
  // empty.
  for (const common::PerchEntry& perch : perches) {
    if (!may_claim(perch, claude)) continue;
    const bool is_live = perch.info.state == common::PerchState::Live;
    if (is_live) {
      // Each live perch that is claimed records a reattach in the live agent id file before its
      // blocks are composed.
      common::agent_ids::bump(common::agent_ids::LIVE_AGENT_IDS_PATH, perch.id, common::agent_ids::BumpTrigger::Reattach);
    }
    out += perch_blocks(perch, is_live, session);
  }
  return out;
}

void inject_active_perch_context(const std::optional<std::string>& session) {
  // The parent pid stands for the session's process and is what `may_claim` compares each perch's
  // recorded parent against.
  const std::string text = active_perch_context(common::enumerate_perches(), common::get_parent_pid(), session);
  std::fputs(text.c_str(), stdout);
}

// The variable's presence alone skips the resume, whatever its value, even an empty one.
bool resume_skipped() { return platform::get_env("ZELK_SKIP_RESUME").has_value(); }

std::string resume_context(const std::vector<common::PerchEntry>& perches, std::optional<std::uint32_t> claude,
                           const std::optional<std::string>& session) {
  if (resume_skipped()) return {};
  return active_perch_context(perches, claude, session);
}

void run_with_input(std::string_view payload) {
  // With no zelkery directory for the hook nothing is printed and no payload is parsed.
  if (resume_skipped() || !hook_zelkery_dir()) return;
  // Run by a session's shell there is no payload, and the session names itself in its environment.
  auto session = parse_hook_payload(payload).session_id;
  // A session id from the payload wins; only without one is the session's own environment
  // consulted.
  inject_active_perch_context(session ? session : live::own_session());
}

std::string reorientation_block(const common::PerchEntry& perch, bool is_live, std::string_view source,
                                const std::optional<std::string>& session) {
  // Any source other than exactly "compact" is described as a clear.
  const std::string_view what = source == "compact" ? "compacted (/compact)" : "cleared (/clear)";
  return fmt::format(
      "<quorvane-reorientation id=\"{0}\" live=\"{1}\">\n"
      "This session's context was just {2}. You still own the zelk perch \"{0}\"; what it gives you follows.\n"
      "Do not run /qev:listen or /qev:live to get it back.\n"
      "{3}"
      "</quorvane-reorientation>",
      perch.id, is_live ? "true" : "false", what, perch_blocks(perch, is_live, session));
}

void inject_reorientation(const common::PerchEntry& perch, bool is_live, std::string_view source,
                          const std::optional<std::string>& session) {
  // Unlike `inject_active_perch_context`, which prints the raw blocks, this output is wrapped as a
  // SessionStart hook context line.
  const std::string line = hook_context_line("SessionStart", reorientation_block(perch, is_live, source, session));
  std::fputs(line.c_str(), stdout);
}

}  // namespace zelk::resume

namespace zelk {

int run_session_resume(const cli::SessionResumeArgs&) {
  // Any exception from reading or injecting is swallowed and the exit code is always 0; a failed
  // read gives an empty payload.
  try {
    auto text = read_hook_input();
    resume::run_with_input(text ? *text : std::string());
  } catch (const std::exception&) {
    // The session starts whatever happened here.
  }
  return 0;
}

}  // namespace zelk
