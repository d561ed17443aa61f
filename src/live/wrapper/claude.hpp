#pragma once
// The psyche's `claude` runs: the fresh launch that starts a session, the resume that feeds the session
// one message, the final run before the wrapper ends, and the recovery of a pulse that got no answer.
//
// Every run starts the state's CLI (found on PATH) in the tracked store's root, with our environment
// less the variables that tie a process to a Self session or to the wrapper itself, the composed text
// on its standard input, and a time-out: a run that takes longer is ended with everything it started.
// A run answers only when it exits with 0 and prints something; whatever else it does is logged and
// counts as no answer, so an error text is never taken for the psyche's words.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/wrapper/state.hpp"
#include "live/wrapper/undelivered.hpp"
#include "platform/env.hpp"

namespace live::wrapper {

// Refuses no files of the tracked root but keeps writes inside it, and asks for no confirmation.
inline constexpr std::string_view PERMISSION_MODE_ARG = "--permission-mode=acceptEdits";

// What the CLI prints on standard error when it does not know a session given to --resume.
inline constexpr std::string_view SESSION_NOT_FOUND = "No conversation found with session ID";

// Why `program` cannot be started although PATH holds a command script of that name (an install of the
// CLI through a package manager on Windows gives "claude.cmd"), and what to do instead; none when PATH
// holds no such script.
std::optional<std::string> command_script_note(std::string_view program);

// "-p --session-id UUID" and the options every run shares.
std::vector<std::string> fresh_launch_args(std::string_view session_uuid);
// "-p --resume UUID" and the same options: the resume and the final run.
std::vector<std::string> resume_args(std::string_view session_uuid);
// Our environment without ZELK_SESSION_ID (the hooks of the psyche's session must not take it for Self's)
// and without the wrapper's own hand-off variables, which must not reach anything the psyche starts.
platform::EnvVars claude_environment();

// A new random session id: a version 4 UUID, lower-case 8-4-4-4-12.
std::string new_session_uuid();

// The standing instructions of a fresh session: $QEV_HOME/psyche.md when it can be read, else the
// built-in text. A fresh launch puts the agent's id in place of every "{self_id}".
std::string psyche_instructions();
std::string_view builtin_psyche_instructions();

// The input of a resume or final run: "[Current time: NOW]", a line feed, the message unchanged, then
// the passive context (empty, or a block that begins with a line feed).
std::string compose_run_input(std::string_view now, std::string_view message, std::string_view passive_context);
// The input of a fresh launch: the instructions, a blank line, "[Current time: NOW]", a line feed and
// the passive context.
std::string compose_fresh_input(std::string_view instructions, std::string_view now,
                                std::string_view passive_context);

// The psyche's words in a CLI's standard output: a JSON result object's "result", the assistant texts
// of JSON lines (else their last "result"), or the plain text trimmed.
std::string extract_response_text(std::string_view stdout_text);

// `[MSG] from=F: "P"`: the first line of the trimmed message cut to 40 characters, and the following
// lines, each followed by a space, cut to 100 characters and trimmed.
std::string summary_line(std::string_view message);

// A pulse: some line of the message, trimmed, starts with PULSE_TRIGGER.
bool is_pulse_message(std::string_view message);

struct RunOutcome {
  std::optional<std::string> response;  // present only when the run exited with 0 and printed something
  std::int32_t exit_code = -1;          // -1: not started, timed out, or not waited for
  std::string failure;                  // why there is no response; empty when there is one
  bool started = true;                  // false when the CLI could not be started at all
};

// Starts a new session: a new id, published in the wrapper state file with the generation and the
// launch time before the run (other commands read it while the run goes on), then the fresh launch.
// On success `needs_fresh` is cleared and the launch time recorded; on failure `needs_fresh` is set,
// `launch_failure` says why (with the CLI's first words, which name the cause: "Not logged in", ...)
// and, when `retry`, the next attempt is scheduled, the pause doubling up to its largest. Each attempt
// takes a new id, since the CLI refuses one it has seen. Writes no sessions-log row: `live start`
// writes the boot row of a cold start, and a session started later gets its own through
// emit_inwrapper_boot.
bool init_session(WrapperState& state, bool retry = true);

// The bookkeeping of a session started by the wrapper itself (the daily refresh, a relaunch): seals
// the agent's sessions log for the generation in its status file (1 without one), appends the `boot`
// row for the new session and records the start in the agent's tracked record. Failures are ignored.
void emit_inwrapper_boot(std::string_view self_id, std::string_view session_uuid);

// True when no session can take messages and the pause after the last failed fresh launch is over.
bool fresh_launch_due(const WrapperState& state, SteadyTime now);

// Feeds one message to the session. An answer appends the `pulse` row to Self's sessions log. A CLI that
// no longer knows the session sets `needs_fresh`.
RunOutcome resume_session_with_exit(WrapperState& state, std::string_view message);

// The loop's resume: feeds the message, routes the answer's markers and returns the answer, or nothing.
// A message that is not a pulse is in flight from before its run until its answer is routed or it is
// kept, with the run's outcome added to the record as soon as the run ends (see undelivered.hpp). One
// that got no answer is kept in the psyche perch's undelivered file under its identity (marked as
// offered when it is the kept message `offered`, offered again), for the loop to tell Self of.
// Termination requests wait until all that is done. Whether the run answered is remembered in
// `last_run_failed`.
std::optional<std::string> resume_session_checked(WrapperState& state, std::string_view message,
                                                  const KeptMessage* offered = nullptr);

struct FinalOutcome {
  bool end_loop = true;   // always: the final run is the wrapper's last
  bool answered = false;  // whether the psyche took the signoff (exit 0 and output)
};

// The last run: feeds the signoff to the session and logs how it went. Its markers are not routed.
FinalOutcome final_session(WrapperState& state, std::string_view message);

// A pulse that got no answer: tried once more after a pause; then, when the fallback CLI is on PATH,
// with it (an answer switches the state to it for good); then, when the session is gone, a fresh one is
// launched and its boot row written. The answer of a tier that answers has its markers routed.
void handle_pulse_trigger_recovery(WrapperState& state, std::string_view message);

}  // namespace live::wrapper
