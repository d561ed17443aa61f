/*
 * Builds the one-line texts that hooks and commands print to steer a session, each from a single
 * fmt::format call over the ids, pids and paths it is given; the functions share no state and may
 * be called in any order.
 */
#include "common/hints.hpp"

#include <fmt/core.h>

namespace common::hints {

std::string worker_perch_notice(std::string_view worker, std::string_view parent_id) {
  // Positional arguments let one argument appear three times: for worker "w1" and parent "p" the
  // text reads "Your perch is w1 (a working perch of p)" and ends "zelk send <target> w1".
  return fmt::format(
      "[WORKING_PERCH_NOTICE] Your perch is {0} (a working perch of {1}). Messages sent to {0} reach you as "
      "<zelk_messages> in hook output. Send with: zelk send <target> {0}",
      worker, parent_id);
}

std::string perch_busy(std::string_view id, std::optional<std::uint32_t> holder_pid) {
  if (holder_pid) {
    return fmt::format("PERCH_BUSY: {0} is held by a running poll (pid {1}); stop it first with: zelk stop {0}", id,
                       *holder_pid);
  }
  return fmt::format("PERCH_BUSY: {0} is held by a running poll; stop it first with: zelk stop {0}", id);
}

// Starts with a line break so the note sits on its own line after the cut head; with shown 100,
// total 12000 and an empty reader id it ends "zelk poll <perch id> --once]".
std::string message_cut_note(std::size_t shown, std::size_t total, std::string_view reader_id) {
  return fmt::format("\n[Message cut: {} of {} bytes shown. It waits whole for: zelk poll {} --once]", shown, total,
                     reader_id.empty() ? "<perch id>" : reader_id);
}

std::string listen_lead(std::string_view self_id) { return fmt::format("LISTEN: zelk poll {} listen --live", self_id); }

std::string context_lead(std::string_view self_id) {
  return fmt::format("CONTEXT: {0} has stored context; print it with: zelk live psyche-download {0}", self_id);
}

std::string live_start_failed(std::string_view self_id, std::string_view why, std::string_view log_path) {
  return fmt::format("LIVE-START-FAILED: {0}: {1}; fix that, then run: zelk live start {0} (log: {2})", self_id, why,
                     log_path);
}

std::string live_start_held(std::string_view self_id, std::uint32_t holder_pid) {
  return fmt::format("LIVE-START-HELD: {0} is live in another session (pid {1}); not taken up (end that session "
                     "first, or run a fork of it beside that one: zelk live fork {0} <new id>)",
                     self_id, holder_pid);
}

std::string alarm_needs_agent(std::string_view id, std::string_view kind, std::string_view owner) {
  return fmt::format("NEW-ALARM-INVALID: {} is {} perch, and only an agent's own listener fires alarms; set it for "
                     "the agent: zelk new-alarm {} ...",
                     id, kind, owner);
}

}  // namespace common::hints
