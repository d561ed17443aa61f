#pragma once
// Signoff ends a live agent's working life: its psyche gets the `init_signoff` envelope with the
// agent's context and the final message, the message's live and project slices are written into the
// context files and committed, the session is recorded, and the agent's own perch is stopped.
// Amend-signoff appends a stamped note to the agent's live context afterwards.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/git.hpp"

namespace live {

struct SignoffOutcome {
  bool stopped = false;     // the Self perch was soft-stopped (true on every return)
  bool has_psyche = false;  // the argument, unchanged: not whether the psyche was told
  // The caller named a psyche, but its perch is out of service (it is not running): nothing was sent.
  bool psyche_not_running = false;
  // A final message that no psyche was there to take: kept in the stored context, or why that failed.
  bool words_kept = false;
  std::string words_not_kept{};
};

// A signoff runs inside its caller's shell command, which the plugin's command lets run 10 minutes: its
// wait for a running echo commune and its own echo of the queued sessions end within this, leaving time
// for the rest.
inline constexpr std::chrono::seconds SIGNOFF_ECHO_BUDGET{480};

// Which words of the HAS_PSYCHE argument mean yes and no (ASCII case ignored): absent, "yes", "true",
// "1", "y", "on" are yes; "no", "false", "0", "n", "off" are no; any other word is nothing, so that a
// message given without -m is refused rather than dropped.
std::optional<bool> parse_has_psyche(const std::optional<std::string>& word);

// The whole signoff. With has_psyche and the psyche perch in service ("ready"): the envelope is
// delivered, the message routed, the commune cursor moved (unless the message's slices could not all be
// written), the signoff recorded and the agent's dead worker perches removed. A message that no psyche is there to take (has_psyche no, or its perch out of
// service) is still routed into the context files, so that it is kept, and the cursor moves once it is.
// The session that signs off (ZELK_SESSION_ID), when its words were all kept with a live part, is
// recorded as signed off (zelk::record_signed_off); when they were not, a line on stderr says it is left
// to be echoed. Always: the listener recorded
// for the Self perch is ended when it is alive and is this program, and the Self perch is soft-stopped.
// Soft problems are lines on stderr; the only error is an id that check_live_agent_id refuses, before
// anything is touched. First Self's listener is ended and the sessions the agent was taken from are
// echoed, the wait for an echo commune still running included, within `echo_budget`. When the session
// that signs off (ZELK_SESSION_ID) was shown the stored context (see shown.hpp), each slice is written
// with what its stored context (live, or the current project's) gained since then kept after it
// (keep_unseen, under that context's lock), then the briefs Self was not shown (unshown_echo_briefs,
// those of that echo included) that the merged live text does not hold are folded after it
// (fold_unshown_briefs, under the same lock, the briefs of saves left out as the saves are kept), and
// the session's copy of each slice becomes its words.
// Otherwise those briefs are folded into the live slice of the final message, which then goes to the
// psyche and into the context files. Either way the spool rows of the briefs the written live text
// holds are marked delivered only once it is written, so a kill before that leaves them to the next
// signoff. Words the context files hold already are neither written
// nor committed again.
common::Result<SignoffOutcome> signoff_result(std::string_view self_id, bool has_psyche,
                                              const std::optional<std::string>& message,
                                              std::chrono::milliseconds echo_budget = SIGNOFF_ECHO_BUDGET);

// An echo commune's brief that waits in the Self perch's spool: nothing showed it to Self.
struct UnshownBrief {
  std::int64_t row = 0;         // its spool row
  std::int64_t created_at = 0;  // when it reached the spool (UNIX seconds)
  std::string text;             // the brief as the model wrote it
  bool of_save = false;         // its echo run saved its answer into the stored context (zelk::read_saved_briefs)
};

// The heading under which a brief is kept with the final words.
inline constexpr std::string_view ECHO_BRIEF_LABEL = "Echo Commune Brief";

// The briefs waiting in the spool of the Self perch `self_id`, oldest first: the "echo_commune"
// envelopes that the agent's psyche perch sent it, their bodies as they were before escaping. Nothing
// when the spool cannot be read.
std::vector<UnshownBrief> unshown_echo_briefs(std::string_view self_id);

// Whether a brief whose echo run saved is folded in: not where the words are kept with what the stored
// context gained since their session was shown it (the save is kept then, or the session saw it), and
// where the words replace the stored context (the brief is then all that is left of the save).
enum class BriefsOfSaves { Kept, Folded };

// The final words' live slice with the briefs appended, each as a dated section (dated_section, labelled
// ECHO_BRIEF_LABEL, with the time the brief arrived), unless the text so far holds the brief already (line
// ends aside) or it is the brief of a save that `of_saves` says is kept. `rows` names every brief the
// result holds or leaves out so, to be marked delivered; blank briefs are left out.
struct FoldedWords {
  std::string live;
  std::vector<std::int64_t> rows;
};
FoldedWords fold_unshown_briefs(std::string_view live, const std::vector<UnshownBrief>& briefs,
                                BriefsOfSaves of_saves);

// The sessions-log "signoff" row for the psyche's current session (from the psyche perch's
// wrapper-state.json) and the tracked record's "signoff" bump; both skipped, with a warning, when no
// session id is known.
void emit_signoff_trigger(std::string_view self_id, std::string_view psyche_id);

// `<EVENT type="init_signoff" timestamp="..." machine=...>Signoff initiated by Self<br><br>` and the
// context block with line feeds as "<br>", then "<br><br>FINAL COMMUNE:<br>" and the message as it is
// when one is given, then "</EVENT>". Nothing but the stamp's attribute values is escaped: the
// psyche's wrapper recognises the envelope by its opening and hands the body to the psyche whole.
std::string compose_init_signoff_payload(std::string_view self_id, std::string_view timestamp,
                                         const common::Stamp& stamp, const std::optional<std::string>& message);

// Splits the final message into its live and project slices and writes each into its context file
// (live_context.md of the agent; <id>.md of the current project), committing each. Every problem is one
// line on stderr and the other slot still runs. Without a worktree (git missing, store broken) the
// live slice is still written, unversioned, into the agent's plain folder. A slice its file holds
// already is neither written nor committed again.
void route_two_slice_signoff(std::string_view self_id, std::string_view payload);

struct AmendSignoffOutcome {
  bool amended = false;  // true on every successful return: the amendment is in live_context.md
};

// Appends "\n\n## Post-Signoff Amendment (<local time>)\n", the current stamp's frontmatter block and
// the trimmed body to the agent's live_context.md (its trailing white space removed first), then moves
// the commune cursor, refreshes the tracked record and commits. Errors, all before the file changes:
// "empty amendment body" (checked before the id), "INVALID_ID:<id>", "NO-CONTEXT:<id> (nothing to
// amend — no stored context)", "failed to create worktree dir: ...", "failed to read context file: ...",
// "failed to write amended context: ...". Without a worktree the plain folder is amended and a failed
// commit is one warning per process.
common::Result<AmendSignoffOutcome> amend_signoff(std::string_view self_id, std::string_view body);

}  // namespace live
