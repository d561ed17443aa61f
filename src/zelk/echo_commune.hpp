#pragma once
// The echo commune: what a live agent's own session (Self) said since its last commune, distilled by a
// short headless model run into the agent's durable context. The pieces, in the order `_echo-commune`
// uses them: cut an excerpt of Self's transcript, show the model the agent's current context, route the
// model's answer into the context files, and hand its briefs to the psyche (and, on request, to Self).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "cli/records.hpp"
#include "common/error.hpp"
#include "common/git.hpp"
#include "common/time.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"

namespace zelk {

// ---- Transcript excerpt ----

struct ExcerptStats {
  std::uint64_t lines_written = 0;
  std::uint64_t bytes_written = 0;  // each written line's length plus its line feed
  std::uint64_t lines_unreadable = 0;  // lines that were not UTF-8 text, skipped

  friend bool operator==(const ExcerptStats&, const ExcerptStats&) = default;
};

// Whether a transcript line belongs to the excerpt: a JSON object whose RFC 3339 "timestamp" is
// strictly later than `cutoff` (the commune cursor), and that is a conversational turn: an "assistant"
// line with a "text" or "thinking" item, or a "user" line whose content is a text, an object, or an
// array that carries no "tool_result". Everything else (tool traffic, bookkeeping, broken lines) is dropped.
bool keep_line(std::string_view line, const common::PreciseTime& cutoff);

// Reads the transcript once (CR before LF removed, a last line without LF counted), keeps the lines
// keep_line accepts, drops the oldest of them until the sum of their lengths plus one fits `budget`,
// and writes the survivors, each followed by LF, over `excerpt` (created or truncated). The transcript
// failing to open leaves `excerpt` untouched; a write failure keeps what was written so far.
std::expected<ExcerptStats, std::error_code> extract_excerpt(const std::filesystem::path& transcript,
                                                             const std::filesystem::path& excerpt,
                                                             const common::PreciseTime& cutoff,
                                                             std::uint64_t budget);

// Where the model's material came from.
struct ExcerptOk {
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
};
struct ExcerptMissing {};
struct ExcerptIoErr {
  std::string message;
};
using ExcerptSource = std::variant<ExcerptOk, ExcerptMissing, ExcerptIoErr>;

ExcerptSource classify_excerpt(const std::expected<ExcerptStats, std::error_code>& result);
// "ok", "missing", "io_err".
std::string_view excerpt_source_tag(const ExcerptSource& source);
// Whether the commune cursor may move on after the run: not when the transcript was missing.
bool excerpt_advances_cursor(const ExcerptSource& source);

// ---- The model run ----

// The prepared `claude` run, not started.
struct HaikuCmd {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  platform::EnvVars env;  // the whole environment of the child
};

// "claude -p --model haiku ..." in `cwd`, reading `add_dir_1` and `add_dir_2` besides, with our
// environment less ZELK_SESSION_ID and with ZELK_ECHO_COMMUNE=1, so its hooks never arm another echo
// commune. The prompt goes on standard input; the answer comes as one JSON document.
HaikuCmd build_haiku_cmd(const std::filesystem::path& cwd, std::string_view add_dir_1, std::string_view add_dir_2);

// The answer text of a run that answered usefully: exit 0, standard output one JSON object whose
// "is_error" is not true and whose "result" is a text holding a <live-context> or <project-context>
// tag. Otherwise the reason it is refused.
common::Result<std::string> accept_haiku_answer(std::int32_t exit_code, std::string_view stdout_text);

// Starts the prepared run with `prompt` on its standard input, ends it (and all it started) after
// `timeout`, and returns accept_haiku_answer of what it printed, or why there is no answer.
common::Result<std::string> run_haiku(const HaikuCmd& cmd, std::string prompt, std::chrono::milliseconds timeout);

// ---- Routing ----

// The contexts a model's answer is made from, as the model was shown them: the agent's live context and
// its context for the current project (nothing: no such file).
struct ContextSeen {
  std::optional<std::string> live;
  std::optional<std::string> project;

  friend bool operator==(const ContextSeen&, const ContextSeen&) = default;
};
ContextSeen read_context_seen(std::string_view self_id);

// Stored: the answer changed the live or the project context. Unchanged: it left both as they were (they
// held what it says already, or it left them out on purpose). ContextChanged: see below.
enum class RouteOutcome { Stored, Unchanged, ContextChanged };

// Splits `answer` into its live and project slices and writes each over the agent's live context and its
// context for the current project, committing each changed file in its worktree with the subject of
// `kind`, the id, the file's part and `subject`. Every failure is one "route_two_slice: " line on
// stderr and the rest goes on; an error comes back for an empty id, and for a live slice that could not
// be written (without git it goes into the agent's plain folder, unversioned). A blank slice never
// replaces a file that holds text, and a live context's head frontmatter survives a slice that brings
// none. With `made_from`, a slice whose file no longer holds what the answer was made from is not
// written, as it would replace words it never saw: ContextChanged (a changed live context stops the
// project slice too).
common::Result<RouteOutcome> route_two_slice(std::string_view self_id, std::string_view answer, std::string_view kind,
                                             std::string_view subject,
                                             const std::optional<ContextSeen>& made_from = std::nullopt);

// Every <brief>...</brief> body of the answer, in order, unchanged.
std::vector<std::string> extract_briefs(std::string_view answer);

// ---- Dispatch ----

inline constexpr std::string_view ECHO_COMMUNE_NOTE = "Echo commune brief \u2014 auto-fired";

// One `<EVENT type="echo_commune" ...>` line carrying `body`; values and body escaped, so it is one line.
std::string compose_echo_commune(std::string_view from, std::string_view timestamp, const common::Stamp& stamp,
                                 std::string_view note, std::string_view body);

using PsycheSink = std::function<void(std::string_view target, std::string_view body)>;
using SelfSink = std::function<void(std::string_view target, std::string_view from, std::string_view body)>;

// One envelope per non-empty brief, sent from "<self_id>-psyche": to the psyche first, then, when
// `forward_to_self` is set, the same envelope to Self.
void dispatch_commune_markers(std::string_view self_id, std::string_view psyche_id,
                              const std::vector<std::string>& briefs, std::string_view timestamp,
                              const common::Stamp& stamp, bool forward_to_self, const PsycheSink& to_psyche,
                              const SelfSink& to_self);

// ---- Sessions not yet echoed ----

// A session that ended (or lost its agent to a later session) before its words were echoed. The next
// echo commune of the agent, whatever session it is for, echoes the queued sessions first, oldest first,
// from the same cursor, and moves the cursor only after its own session; a run for a queued session
// echoes just the queue, and leaves the cursor to the current session. Only a run that echoed a session
// from the queue removes its entry, after its answer is committed and its briefs sent: an entry queued
// while a run echoed that session stays, for the words said since. Nothing else moves the cursor past a
// waiting session's words, so every session between two communes reaches the stored context. One session
// id per line in the agent's perch; a session already queued is not queued twice, and a session signed
// off (see record_signed_off) is not queued. An id that is not a session UUID is refused.
common::Result<void> queue_session_for_echo(std::string_view self_id, std::string_view session_uuid);
// The queued sessions, oldest first; lines that are not session UUIDs are left out.
std::vector<std::string> queued_echo_sessions(std::string_view self_id);

// One echo commune of an agent at a time: each holds this lock (in the agent's perch, which must exist)
// for its whole run, from its read of the context to the delivery of its briefs, and waits this long for it.
inline constexpr std::chrono::minutes ECHO_COMMUNE_LOCK_WAIT{15};
common::Result<platform::FileLock> lock_echo_commune(std::string_view self_id, std::chrono::milliseconds wait);

// Echoes the queued sessions now, in this process, for a caller that holds the agent's echo-commune
// lock; their briefs go to the psyche and, with `forward_to_self`, to Self, each session's before it
// leaves the queue. Ends by `deadline`: a model run still going then is ended, and no other starts. True
// when the queue is empty afterwards (a session whose echo failed or found no time stays queued).
bool echo_queued_sessions(std::string_view self_id, std::string_view psyche_id, bool forward_to_self,
                          std::chrono::steady_clock::time_point deadline);

// What finish_pending_echoes leaves: the agent's echo-commune lock, held, or why it could not be had in
// time; and whether the queue is empty afterwards.
struct PendingEchoesDone {
  common::Result<platform::FileLock> lock;
  bool all_echoed = false;
};

// The agent's echo communes that are queued or running now, done by `deadline`: the run that holds the
// agent's echo-commune lock is waited for, then the queued sessions are echoed here, as
// echo_queued_sessions does with `forward_to_self`. `before_waiting` is called once, before the wait,
// when there is anything to wait for. The lock comes back held, so that no echo commune writes over the
// context while the caller reads or writes it. The agent's perch must exist.
PendingEchoesDone finish_pending_echoes(std::string_view self_id, std::string_view psyche_id,
                                        std::chrono::steady_clock::time_point deadline,
                                        const std::function<void()>& before_waiting = {});

// Starts `_echo-commune --force --queued` for the oldest queued session, detached, when sessions are
// queued: it echoes what is still queued once it has the agent's lock (nothing, when an earlier fire
// echoed it meanwhile) and leaves the cursor where it is.
void fire_queued_echo(std::string_view self_id, bool forward_to_self);

// Moves the agent's commune cursor to now, for a caller that has kept what the agent's current session
// said (a signoff, a commune). While sessions wait in the queue it stays, so that their words, said
// before now, are still echoed from it. Whether it moved.
bool advance_commune_cursor(std::string_view self_id);

// ---- Sessions signed off ----

// A session whose final words a signoff kept: what it said is in them, to the end of its transcript, and
// no echo commune echoes it again (its closing reply after the signoff included), nor is it queued, until
// it takes the agent up again. One session id per line in the agent's perch; the latest
// SIGNED_OFF_KEPT are kept. An id that is not a session UUID is refused.
inline constexpr std::size_t SIGNED_OFF_KEPT = 8;
common::Result<void> record_signed_off(std::string_view self_id, std::string_view session_uuid);
bool is_signed_off(std::string_view self_id, std::string_view session_uuid);
// The session works as the agent again: what it says from now on is to be echoed.
void forget_signed_off(std::string_view self_id, std::string_view session_uuid);

// ---- Sessions signing off ----

// A session that has read the agent's memory for its signoff (`live psyche-download --for-signoff`)
// writes its final words from that memory and from all it said: a save of its own words begun after
// that read would only come back beside the words, reworded, with what they left out. So an echo
// commune of such a session saves nothing and leaves the session's words where they are (the cursor
// unmoved, the session still queued if it was) while the session holds the agent (Self's record names
// it, and its Claude Code session or its listener still runs, the rule by which a take-up leaves the
// agent to it) and its signoff turn lasts: its signoff, its next prompt or its next idle spell (a
// signoff given up) or its end (it no longer holds the agent) ends that, and an echo after it saves what
// the session said as any echo does. One session id in the agent's perch, noted only for the session
// the agent's record names.
void note_signoff_read(std::string_view self_id, std::string_view session_uuid);
// Whether an echo commune of the session is to leave its words to its signoff, by the rule above.
bool left_to_signoff(std::string_view self_id, std::string_view session_uuid);
// The session's signoff turn is over.
void end_signoff_read(std::string_view self_id, std::string_view session_uuid);

// ---- Briefs of saves ----

// A brief that an echo run sends to Self restates what the run saved when its answer changed the stored
// context: whoever keeps that context keeps the save, and the brief adds nothing to it. The run notes
// each such envelope in the agent's perch before it sends it; the latest SAVED_BRIEFS_KEPT are kept.
inline constexpr std::size_t SAVED_BRIEFS_KEPT = 64;

// Noted by the run before the envelope goes out, under the agent's echo-commune lock: a run ended in
// between leaves a note of a brief that never came, which matches nothing.
void note_saved_brief(std::string_view self_id, std::string_view envelope);

struct SavedBriefs {
  std::vector<std::string> marks;  // one fingerprint of an envelope each
  // Whether `envelope`, an echo_commune envelope as Self's spool holds it, is the brief of a run that saved.
  bool holds(std::string_view envelope) const;
};
SavedBriefs read_saved_briefs(std::string_view self_id);

// ---- The command ----

// The byte budget of the excerpt handed to the model.
inline constexpr std::uint64_t EXCERPT_BUDGET = 262144;

// `_echo-commune [--force] [--forward-to-self] [--queued] SESSION_UUID SELF_ID PSYCHE_ID`, run from Self's
// project folder; with "--queued" it echoes the queue alone, whichever session it names. A run for a
// session that did not hold the agent as it began (the session before a /clear, echoed late) leaves the
// cursor, as the session that held it may have spoken since. A context that another writer changes
// while the model runs is echoed into once more, from what it then holds; changed again, the session is
// left to a later run. 0 when done or nothing to do; 1 when refused or failed, with the commune cursor
// where it was.
int run_echo_commune(const cli::EchoCommuneArgs& args);

}  // namespace zelk
