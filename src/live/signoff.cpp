#include "live/signoff.hpp"

#include <fmt/core.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/context_lock.hpp"
#include "common/envelope.hpp"
#include "common/event.hpp"
#include "common/repo_names.hpp"
#include "common/sessions_log.hpp"
#include "common/spool.hpp"
#include "common/time.hpp"
#include "common/tracked.hpp"
#include "common/tracked_info.hpp"
#include "common/utf8.hpp"
#include "common/whitespace.hpp"
#include "common/wrapper_state.hpp"
#include "common/zelkery.hpp"
#include "live/context_block.hpp"
#include "live/context.hpp"
#include "live/context_files.hpp"
#include "live/live_id.hpp"
#include "live/pending.hpp"
#include "live/psyches.hpp"
#include "live/shown.hpp"
#include "platform/fs.hpp"
#include "platform/signals.hpp"
#include "zelk/dispatch.hpp"
#include "zelk/echo_commune.hpp"
#include "zelk/send.hpp"
#include "zelk/stop.hpp"

namespace live {

namespace fs = std::filesystem;

namespace {

// Writes one line on stderr; the line feed is added here.
template <class... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stderr, "{}\n", fmt::format(format, std::forward<Args>(args)...));
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

fs::path current_dir_or_empty() {
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  return ec ? fs::path() : dir;
}

std::string without_cr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A held lock, or none after one warning line: the writer goes on, since its file write is atomic on
// its own and only the commit could then meet another writer's.
std::optional<platform::FileLock> lock_or_warn(common::Result<platform::FileLock> lock, std::string_view what) {
  if (lock) return std::move(*lock);
  warn("WARNING: {} written without its lock: {}", what, lock.error().message);
  return std::nullopt;
}

// The folder that takes the agent's live context at a signoff: its worktree, else (git missing, store
// broken) the plain folder, which the store takes into the worktree once it can make one, so that the
// user's final words are not lost to a missing git. Nothing for an id the store refuses.
std::optional<fs::path> signoff_context_dir(std::string_view self_id, std::string_view what) {
  auto worktree = common::ensure_agent_worktree(self_id);
  if (worktree) return *worktree;
  if (worktree.error().kind == common::TrackedErrorKind::InvalidId) {
    warn("route_two_slice_signoff: ensure_agent_worktree({}) failed: {} (skipping {})", self_id,
         common::to_string(worktree.error()), what);
    return std::nullopt;
  }
  warn("route_two_slice_signoff: ensure_agent_worktree({}) failed: {} (writing unversioned)", self_id,
       common::to_string(worktree.error()));
  return common::agent_worktree_path(self_id);
}

void commit_live_context(std::string_view self_id, std::string_view text) {
  std::string subject = common::compose_commit_subject("signoff", self_id, "live_context", text);
  if (auto committed = common::commit_agent_payload(self_id, {std::string(LIVE_CONTEXT_FILE)}, subject); !committed) {
    warn("route_two_slice_signoff: commit_agent_payload for {} failed: {} ({})", self_id,
         common::to_string(committed.error()), common::KEPT_UNVERSIONED);
  }
}

// The session that signs off, when it names itself: what it was shown of the stored live context
// (nothing when it was never shown the stored context), the live slice as it wrote it (before any
// brief was folded in), and, when it was shown the context, the echo briefs waiting in its spool.
struct SigningSession {
  std::string id;
  std::optional<std::string> shown;
  std::string words;
  std::vector<UnshownBrief> briefs;
};

// When the file was last written, in UNIX seconds; now when that cannot be read.
std::int64_t written_at(const fs::path& path) {
  const auto modified = platform::modification_time(path);
  const auto at = modified ? *modified : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

// The spool rows of the waiting briefs the written text holds, or nothing when the slice is not on disk
// (a failed commit leaves it there, to be committed later). What the stored context gained since the
// signing session was shown it is kept after the slice, read under the lock so that no save slips in
// between, and then the waiting briefs that text does not hold: an echo may send a brief whose point its
// save leaves out, or save nothing at all. The session's copy then becomes the words it wrote. Words the
// file holds already are neither written nor committed again.
std::optional<std::vector<std::int64_t>> route_live_slot(std::string_view self_id, const std::string& slice,
                                                         const std::optional<SigningSession>& session) {
  auto lock = lock_or_warn(common::lock_agent_context(self_id), fmt::format("live context of {}", self_id));
  const auto dir = signoff_context_dir(self_id, "live slot");
  if (!dir) return std::nullopt;
  const fs::path path = *dir / LIVE_CONTEXT_FILE;
  // What the stored context holds is read as sessions are given it: the branch's text when the worktree
  // holds something else (an older commit, git's conflict markers), which is then no save to keep.
  StoredSource stored = stored_source(*dir);
  const auto old = read_stored_text(stored, LIVE_CONTEXT_FILE);
  std::string text = slice;
  std::vector<std::int64_t> held;
  if (session && session->shown) {
    FoldedWords folded = fold_unshown_briefs(keep_unseen(slice, old.value_or(""), *session->shown, written_at(path)),
                                             session->briefs, BriefsOfSaves::Kept);
    text = std::move(folded.live);
    held = std::move(folded.rows);
  }
  if (text != old) {
    if (auto onto = save_onto_branch(stored, LIVE_CONTEXT_FILE, text,
                                     common::compose_commit_subject("signoff", self_id, "live_context", text))) {
      if (!*onto) {
        warn("route_two_slice_signoff: commit onto the branch of {} failed: {} (not saved)", self_id,
             onto->error().message);
        return std::nullopt;
      }
    } else if (auto written = write_context_text(path, text); !written) {
      warn("route_two_slice_signoff: write live_context.md for {} failed: {} (continuing)", self_id,
           written.error().message);
      return std::nullopt;
    } else {
      commit_live_context(self_id, text);
    }
  }
  if (session) replace_shown_live(self_id, session->id, session->words);
  return held;
}

// As the live slot: what the project context gained since the signing session was shown it is kept
// after the slice, and the session's copy of it becomes the slice.
bool route_project_slot(std::string_view self_id, const std::string& slice,
                        const std::optional<SigningSession>& session) {
  auto names = common::derive_current_repo_names();
  if (names.empty()) return false;
  const std::string& project = names.front();
  fs::path dir = common::project_worktree_path(project);
  auto lock = lock_or_warn(common::lock_project_context(project), fmt::format("project context of {}", project));
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::error_code look;
  if (ec && !fs::is_directory(dir, look)) {
    warn("route_two_slice_signoff: create project dir {} failed: {} (skipping project slot)", common::path_to_utf8(dir),
         ec.message());
    return false;
  }
  fs::path file = project_context_path(project, self_id);
  std::string file_name = common::path_to_utf8(file.filename());
  StoredSource stored = stored_source(dir);
  const auto old = read_stored_text(stored, file_name);
  std::string text = slice;
  if (session && session->shown) {
    const std::string shown = read_shown_project(self_id, session->id, project).value_or("");
    text = keep_unseen(slice, old.value_or(""), shown, written_at(file));
  }
  if (text != old) {
    std::string subject = common::compose_commit_subject("signoff", self_id, "project_context", text);
    if (auto onto = save_onto_branch(stored, file_name, text, subject)) {
      if (!*onto) {
        warn("route_two_slice_signoff: commit onto the branch of {}/{} failed: {} (not saved)", project, self_id,
             onto->error().message);
        return false;
      }
      if (session) replace_shown_project(self_id, session->id, {project, slice});
      return true;
    }
    if (auto written = write_context_text(file, text); !written) {
      warn("route_two_slice_signoff: write project file {} failed: {} (continuing)", common::path_to_utf8(file),
           written.error().message);
      return false;
    }
    if (auto committed = common::commit_project_payload(project, {file_name}, subject); !committed) {
      warn("route_two_slice_signoff: commit_project_payload for {}/{} failed: {} ({})", project, self_id,
           common::to_string(committed.error()), common::KEPT_UNVERSIONED);
    }
  }
  if (session) replace_shown_project(self_id, session->id, {project, slice});
  return true;
}

struct Routed {
  bool all = true;                      // every slice the message holds is on disk
  bool live = false;                    // the live slice is on disk
  std::vector<std::int64_t> brief_rows;  // the spool rows of the waiting briefs the live slice holds
};

Routed route_slices(std::string_view self_id, const common::TwoSlice& slices,
                    const std::optional<SigningSession>& session = std::nullopt) {
  Routed routed;
  if (!slices.live) {
    warn("route_two_slice_signoff: signoff payload missing <live-context> slice for {}; preserving existing "
         "live_context.md",
         self_id);
  } else {
    auto held = route_live_slot(self_id, *slices.live, session);
    routed.live = held.has_value();
    routed.all = routed.live;
    if (held) routed.brief_rows = std::move(*held);
  }
  if (slices.project) routed.all = route_project_slot(self_id, *slices.project, session) && routed.all;
  return routed;
}

// An echo_commune envelope's body as the brief was before event_body_escape: its "<br>" are the line
// breaks, since the escaped body holds no other "<".
std::string unescape_event_body(std::string_view body) {
  std::string text;
  text.reserve(body.size());
  constexpr std::string_view br = "<br>";
  for (std::size_t at = 0; at < body.size();) {
    if (body.substr(at).starts_with(br)) {
      text += '\n';
      at += br.size();
    } else {
      text += body[at++];
    }
  }
  return common::event_attr_unescape(text);
}

// The brief an echo commune envelope carries; nothing for any other text.
std::optional<std::string> echo_brief_of(std::string_view body) {
  constexpr std::string_view opening = "<EVENT type=\"echo_commune\" ";
  constexpr std::string_view closing = "</EVENT>";
  if (!body.starts_with(opening) || !body.ends_with(closing)) return std::nullopt;
  // The attribute values are escaped: the first ">" ends the opening tag.
  const std::size_t start = body.find('>') + 1;
  const std::size_t end = body.size() - closing.size();
  if (start > end) return std::nullopt;
  return unescape_event_body(body.substr(start, end - start));
}

// The message with its live slice replaced by `live`: the body of its <live-context> tag, or, for a
// message without tags, the whole message.
std::string with_live_slice(std::string_view message, std::string_view live) {
  constexpr std::string_view open = "<live-context>";
  constexpr std::string_view close = "</live-context>";
  const std::size_t open_at = message.find(open);
  const std::size_t close_at = open_at == std::string_view::npos ? open_at : message.find(close, open_at + open.size());
  if (close_at == std::string_view::npos) return std::string(live);
  std::string out(message.substr(0, open_at + open.size()));
  out += live;
  out += message.substr(close_at);
  return out;
}

// The final message as it is kept. A session that was shown the stored context has what the context
// gained since, and then the briefs that does not hold, kept with its words when they are written; one
// that was never shown it (or an older build's) has the briefs it was not shown folded into its live
// slice instead.
struct FinalWords {
  std::string message;
  common::TwoSlice slices;
  std::vector<std::int64_t> brief_rows;  // the spool rows of the briefs the folded live slice holds
  std::optional<SigningSession> session;
};

FinalWords final_words(std::string_view self_id, std::string_view message) {
  FinalWords words{std::string(message), common::parse_two_slice(message), {}, std::nullopt};
  if (auto session = own_session()) {
    words.session = SigningSession{*session, read_shown(self_id, *session), words.slices.live.value_or(""), {}};
  }
  // Without a live slice the stored live context stays as it is, the echoes' saves with it.
  if (!words.slices.live) return words;
  const auto briefs = unshown_echo_briefs(self_id);
  if (words.session && words.session->shown) {
    // Folded once the words are merged with the stored context, so that a brief whose point a save
    // holds is not kept a second time.
    words.session->briefs = briefs;
    return words;
  }
  if (briefs.empty()) return words;
  // The words replace the stored context, saves and all: a brief is then all that is left of its save.
  FoldedWords folded = fold_unshown_briefs(*words.slices.live, briefs, BriefsOfSaves::Folded);
  if (folded.live != *words.slices.live) words.message = with_live_slice(message, folded.live);
  words.slices.live = std::move(folded.live);
  words.brief_rows = std::move(folded.rows);
  return words;
}

// Routes the final words and then, with their live slice on disk, marks the briefs it holds delivered:
// a signoff ended between the two leaves them waiting, to be kept by the next one.
Routed keep_final_words(std::string_view self_id, const FinalWords& words) {
  const Routed routed = route_slices(self_id, words.slices, words.session);
  std::vector<std::int64_t> rows = words.brief_rows;
  rows.insert(rows.end(), routed.brief_rows.begin(), routed.brief_rows.end());
  if (routed.live && !rows.empty()) {
    platform::stop_at_test_step("signoff-briefs-kept");
    if (auto marked = common::mark_delivered(self_id, rows, common::zelkery_dir()); !marked) {
      warn("WARNING: the echo briefs kept with the final words of {} still wait in its spool: {}", self_id,
           marked.error().message);
    }
  }
  return routed;
}

// A session whose final words are in the stored context has nothing left for an echo commune to save:
// not even the reply it closes with, which would have a model rewrite those words. A session whose words
// were not all kept is left to be echoed, as its words are then only in its transcript.
void settle_signing_session(std::string_view self_id, const FinalWords& words, const Routed& routed) {
  if (!words.session) return;
  if (!routed.all) {
    warn("WARNING: session {} of {} is left to the agent's next echo commune, as its final words were not all kept",
         words.session->id, self_id);
    return;
  }
  if (!routed.live) return;
  if (auto recorded = zelk::record_signed_off(self_id, words.session->id); !recorded) {
    warn("WARNING: session {} of {} may be echoed again after its signoff: {}", words.session->id, self_id,
         recorded.error().message);
  }
}

// Ends the listener recorded in the Self perch's record, but only a live process of this program
// that is not us: a recycled pid belongs to someone else and is left running.
void end_self_listener(std::string_view self_id, const fs::path& perch) {
  auto record = common::read_perch_record(perch);
  if (!record) return;
  if (zelk::end_listener(*record) == zelk::ListenerEnd::NotOurs) {
    warn("signoff: pid {} recorded for {} is not a zelk process; left running", record->pid.as_number().value_or(0),
         self_id);
  }
}

std::atomic<bool> amend_commit_warned{false};

void warn_amend_commit_once(std::string_view self_id, const common::TrackedError& error) {
  if (amend_commit_warned.exchange(true)) return;
  warn("WARNING: tracked commit failed for {}: {} ({}; further failures silenced)", self_id, common::to_string(error),
       common::KEPT_UNVERSIONED);
}

// The folder that holds the agent's context: its worktree, else (git missing, store broken) the plain
// folder at the same place, which the store adopts once it can make the worktree.
common::Result<fs::path> amend_dir(std::string_view self_id) {
  auto worktree = common::ensure_agent_worktree(self_id);
  if (worktree) return *worktree;
  if (worktree.error().kind == common::TrackedErrorKind::InvalidId) return common::fail(fmt::format("INVALID_ID:{}", self_id));
  fs::path dir = common::agent_worktree_path(self_id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::error_code look;
  if (ec && !fs::is_directory(dir, look)) return common::fail(fmt::format("failed to create worktree dir: {}", ec.message()));
  warn_amend_commit_once(self_id, worktree.error());
  return dir;
}

common::Result<std::string> read_for_amend(const fs::path& path) {
  auto bytes = common::read_file_bytes(path);
  if (!bytes) return common::fail(fmt::format("failed to read context file: cannot read {}", common::path_to_utf8(path)));
  if (!common::is_valid_utf8(*bytes)) return common::fail("failed to read context file: stream did not contain valid UTF-8");
  return *std::move(bytes);
}

// The stored context with the amendment after it, under its dated heading and the stamp.
std::string amended_text(std::string_view old_text, std::string_view amendment) {
  std::string text(common::trim_end(old_text));
  text += fmt::format("\n\n## Post-Signoff Amendment ({})\n", common::now_local_rfc3339());
  text += common::stamp().yaml_frontmatter();
  text += amendment;
  text += "\n";
  return text;
}

}  // namespace

std::optional<bool> parse_has_psyche(const std::optional<std::string>& word) {
  if (!word) return true;
  std::string lower = ascii_lower(*word);
  for (std::string_view yes : {"yes", "true", "1", "y", "on"}) {
    if (lower == yes) return true;
  }
  for (std::string_view no : {"no", "false", "0", "n", "off"}) {
    if (lower == no) return false;
  }
  return std::nullopt;
}

std::string compose_init_signoff_payload(std::string_view self_id, std::string_view timestamp,
                                         const common::Stamp& stamp, const std::optional<std::string>& message) {
  std::string block = compose_context_block(self_id);
  std::string body = "Signoff initiated by Self<br><br>";
  for (char c : block) {
    if (c == '\n') {
      body += "<br>";
    } else {
      body += c;
    }
  }
  if (message) {
    body += "<br><br>FINAL COMMUNE:<br>";
    body += *message;
  }
  return fmt::format("<EVENT type=\"init_signoff\" timestamp=\"{}\"{}>{}</EVENT>", timestamp, stamp.event_attrs(),
                     body);
}

void route_two_slice_signoff(std::string_view self_id, std::string_view payload) {
  (void)route_slices(self_id, common::parse_two_slice(payload));
}

std::vector<UnshownBrief> unshown_echo_briefs(std::string_view self_id) {
  std::vector<UnshownBrief> briefs;
  if (!entry_exists(common::perch_dir(self_id) / "spool.db")) return briefs;
  auto rows = common::peek_all(self_id, common::zelkery_dir());
  if (!rows) {
    warn("WARNING: the spool of {} could not be read for echo briefs: {}", self_id, rows.error().message);
    return briefs;
  }
  const std::string psyche_id = psyche_perch_id(self_id);
  const zelk::SavedBriefs saved = zelk::read_saved_briefs(self_id);
  for (auto& row : *rows) {
    if (row.from_id != psyche_id) continue;
    if (auto text = echo_brief_of(row.body)) {
      briefs.push_back({row.id, row.created_at, std::move(*text), saved.holds(row.body)});
    }
  }
  return briefs;
}

FoldedWords fold_unshown_briefs(std::string_view live, const std::vector<UnshownBrief>& briefs,
                                BriefsOfSaves of_saves) {
  FoldedWords folded{std::string(live), {}};
  for (const auto& brief : briefs) {
    if (common::is_blank(brief.text)) continue;
    // A brief the words hold already (a repeated delivery, or one Self copied in) is not added again,
    // whichever line ends either was written with.
    const bool held = without_cr(folded.live).find(without_cr(brief.text)) != std::string::npos;
    if (!held && !(brief.of_save && of_saves == BriefsOfSaves::Kept)) {
      folded.live += dated_section(ECHO_BRIEF_LABEL, brief.created_at, brief.text);
    }
    folded.rows.push_back(brief.row);
  }
  return folded;
}

void emit_signoff_trigger(std::string_view self_id, std::string_view psyche_id) {
  auto state = common::read_wrapper_state(psyche_id);
  if (!state || state->session_uuid.empty()) {
    warn("WARNING: wrapper-state.json missing or empty session_uuid for signoff of {}; sessions.log row skipped",
         self_id);
    return;
  }
  if (auto appended = common::append_session_entry(self_id, state->session_uuid, "signoff"); !appended) {
    warn("WARNING: sessions log signoff append failed for {}: {} (continuing)", self_id,
         common::to_string(appended.error()));
  }
  auto names = common::derive_current_repo_names();
  std::string branch = common::head_branch_or_empty(current_dir_or_empty());
  (void)common::bump_tracked_agent_info(self_id, "signoff", names, branch);
}

common::Result<SignoffOutcome> signoff_result(std::string_view self_id, bool has_psyche,
                                              const std::optional<std::string>& message,
                                              std::chrono::milliseconds echo_budget) {
  if (auto ok = check_live_agent_id(self_id); !ok) return std::unexpected(ok.error());
  const std::string psyche_id = psyche_perch_id(self_id);
  SignoffOutcome outcome{.stopped = true, .has_psyche = has_psyche};
  const fs::path perch = common::perch_dir(self_id);
  // Self wrote its final words before it signed off: what its listener would print from here on reaches
  // it too late. Ended first, it leaves the briefs of the echoes below waiting, to be kept with the words.
  end_self_listener(self_id, perch);

  // The sessions the agent was taken from are echoed before anything else (so the psyche's last input
  // holds their words), under the echo-commune lock, which stays held until the final words are written:
  // an echo commune still running would otherwise write its answer, made from the context before them,
  // over them. The wait for the lock and the echo end within `echo_budget`; what they leave stays queued
  // for the agent's next echo commune. An agent without a perch has neither.
  std::optional<zelk::PendingEchoesDone> echoes;
  if (entry_exists(perch)) {
    echoes = zelk::finish_pending_echoes(self_id, psyche_id, std::chrono::steady_clock::now() + echo_budget);
    if (!echoes->lock) {
      // Echoed beside the commune that holds the lock, a session could be echoed twice.
      warn("WARNING: signing off {} while an echo commune may still run: {}; the sessions it was taken from "
           "are left to a later echo commune",
           self_id, echoes->lock.error().message);
    } else if (!echoes->all_echoed) {
      warn("WARNING: not every session {} was taken from was echoed in time; they stay queued for a later "
           "echo commune",
           self_id);
    }
  }

  std::optional<FinalWords> words;
  if (message) words = final_words(self_id, *message);
  std::optional<Routed> routed;
  const bool reachable = has_psyche && entry_exists(common::ready_file(psyche_id));
  if (reachable) {
    std::string envelope = compose_init_signoff_payload(
        self_id, common::format_timestamp(), common::stamp(),
        words ? std::optional<std::string>(words->message) : std::nullopt);
    const bool lost = zelk::deliver_message(psyche_id, "", envelope) == zelk::DeliveryRoad::Lost;
    if (lost) warn("WARNING: signoff envelope for {} was neither delivered nor stored", psyche_id);
    if (words) {
      routed = keep_final_words(self_id, *words);
      settle_signing_session(self_id, *words, *routed);
    }
    // With the envelope lost, the routed slices are all that is left of the final words.
    if (routed && !routed->all && lost) {
      outcome.words_not_kept = "the envelope was lost and its slices could not all be written (see the lines above)";
    }
    // Words not all kept leave what their session said to be echoed from the cursor as it stands.
    const bool words_all_kept = !routed || routed->all;
    if (words_all_kept && !zelk::advance_commune_cursor(self_id)) {
      warn("WARNING: the commune cursor of {} stays: a session it was taken from is still to be echoed", self_id);
    }
    emit_signoff_trigger(self_id, psyche_id);
    if (std::uint64_t n = common::sweep_own_orphaned_workers(self_id); n > 0) {
      warn("cleaned {} orphaned worker perches", n);
    }
  } else {
    // The normal end of an agent whose psyche has stopped: the SIGNED_OFF line says so, no warning.
    outcome.psyche_not_running = has_psyche;
    // Without a psyche to take them, the final words are kept by their routing alone.
    if (words) {
      routed = keep_final_words(self_id, *words);
      settle_signing_session(self_id, *words, *routed);
      outcome.words_kept = routed->all;
      if (!outcome.words_kept) outcome.words_not_kept = "its slices could not all be written (see the lines above)";
      // What was said before them is in them, as when a psyche takes them.
      if (outcome.words_kept) (void)zelk::advance_commune_cursor(self_id);
    }
  }

  // Its signoff turn ends here: words not all kept leave what the session said to the next echo.
  if (const auto session = own_session()) zelk::end_signoff_read(self_id, *session);
  common::soft_stop_perch(perch);
  return outcome;
}

}  // namespace live

namespace zelk {

namespace {

// Where a final message that no psyche took went: the stored contexts its slices name.
std::string kept_words_note(std::string_view message) {
  const common::TwoSlice slices = common::parse_two_slice(message);
  const char* where = slices.live && slices.project ? "the stored live and project context"
                      : slices.project                ? "the stored project context"
                      : slices.live                   ? "the stored live context"
                                                      : nullptr;
  if (where == nullptr) {
    return " (no psyche to tell, and the final message holds no <live-context> or <project-context> part: "
           "nothing was stored)";
  }
  return fmt::format(" (no psyche to tell: the final message was kept in {})", where);
}

}  // namespace

int run_live_signoff(const cli::LiveSignoffArgs& args) {
  if (auto ok = live::check_live_agent_id(args.id); !ok) {
    fmt::print(stderr, "{}\n", ok.error().message);
    return 1;
  }
  if (!live::is_known_agent(args.id)) {
    fmt::print(stderr, "{}: {}: no perch and no stored context; nothing to sign off\n", live::NO_AGENT_TAG, args.id);
    return 1;
  }
  auto has_psyche = live::parse_has_psyche(args.has_psyche);
  if (!has_psyche) {
    fmt::print(stderr, "INVALID_HAS_PSYCHE:{} (use yes or no)\n", *args.has_psyche);
    return 1;
  }
  auto outcome = live::signoff_result(args.id, *has_psyche, args.message);
  if (!outcome) {
    fmt::print(stderr, "{}\n", outcome.error().message);
    return 1;
  }
  if (!outcome->words_not_kept.empty()) {
    // Not signed off in any sense a caller could rely on: the final words are nowhere.
    fmt::print(stderr, "WARNING: the final message could not be kept: {}\n", outcome->words_not_kept);
    return 1;
  }
  const std::string note = outcome->words_kept          ? kept_words_note(*args.message)
                           : outcome->psyche_not_running ? fmt::format(" (no psyche to tell: {} is not running)",
                                                                       live::psyche_perch_id(args.id))
                                                         : std::string();
  fmt::print("SIGNED_OFF: {}{}\n", args.id, note);
  return 0;
}

}  // namespace zelk

namespace live {

common::Result<AmendSignoffOutcome> amend_signoff(std::string_view self_id, std::string_view body) {
  std::string_view trimmed = common::trim(body);
  if (trimmed.empty()) return common::fail("empty amendment body");
  if (auto ok = check_live_agent_id(self_id); !ok) return std::unexpected(ok.error());

  // From the read to the commit: a routing or another amendment in between would be erased by our write
  // or collide with our commit.
  auto lock = lock_or_warn(common::lock_agent_context(self_id), fmt::format("live context of {}", self_id));
  auto dir = amend_dir(self_id);
  if (!dir) return std::unexpected(dir.error());
  fs::path path = *dir / LIVE_CONTEXT_FILE;
  // The branch holds the memory while the worktree is the user's: amended there, the worktree left as it is.
  StoredSource stored = stored_source(*dir);
  if (stored.branch) {
    auto old_text = read_stored_text(stored, LIVE_CONTEXT_FILE);
    if (!old_text) {
      return common::fail(fmt::format("{}{} (nothing to amend \u2014 no stored context)", NO_CONTEXT_PREFIX, self_id));
    }
    std::string text = amended_text(*old_text, trimmed);
    (void)zelk::advance_commune_cursor(self_id);
    std::string subject = common::compose_commit_subject("amend-signoff", self_id, "live_context", trimmed);
    if (auto onto = save_onto_branch(stored, LIVE_CONTEXT_FILE, text, subject); onto && !*onto) {
      return common::fail(fmt::format("failed to commit the amended context onto {}: {}", *stored.branch,
                                      onto->error().message));
    }
    return AmendSignoffOutcome{true};
  }
  if (!entry_exists(path)) {
    return common::fail(fmt::format("{}{} (nothing to amend \u2014 no stored context)", NO_CONTEXT_PREFIX, self_id));
  }
  auto old_text = read_for_amend(path);
  if (!old_text) return std::unexpected(old_text.error());

  std::string text = amended_text(*old_text, trimmed);
  if (auto written = write_context_text(path, text); !written) {
    return common::fail(fmt::format("failed to write amended context: {}", written.error().message));
  }

  (void)zelk::advance_commune_cursor(self_id);
  auto names = common::derive_current_repo_names();
  std::string branch = common::head_branch_or_empty(current_dir_or_empty());
  std::vector<std::string> files{std::string(LIVE_CONTEXT_FILE)};
  if (common::bump_tracked_agent_info(self_id, "signoff", names, branch)) files.emplace_back("info.json");
  std::string subject = common::compose_commit_subject("amend-signoff", self_id, "live_context", trimmed);
  if (auto committed = common::commit_agent_payload(self_id, files, subject); !committed) {
    warn_amend_commit_once(self_id, committed.error());
  }
  return AmendSignoffOutcome{true};
}

}  // namespace live

namespace zelk {

// The message words, joined by one blank, are the amendment.
int run_live_amend_signoff(const cli::LiveAmendSignoffArgs& args) {
  if (live::refuse_unknown_agent(args.self_id, "amend")) return 1;
  std::string body;
  for (const std::string& word : args.message) {
    if (!body.empty()) body += ' ';
    body += word;
  }
  auto outcome = live::amend_signoff(args.self_id, body);
  if (!outcome) {
    fmt::print(stderr, "{}\n", outcome.error().message);
    return 1;
  }
  fmt::print("AMENDED: {}\n", args.self_id);
  return 0;
}

}  // namespace zelk
