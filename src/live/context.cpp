#include "live/context.hpp"

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/event.hpp"
#include "common/git.hpp"
#include "common/id_validate.hpp"
#include "common/repo_names.hpp"
#include "common/whitespace.hpp"
#include "common/zelkery.hpp"
#include "live/context_files.hpp"
#include "live/drift.hpp"
#include "live/frontmatter.hpp"
#include "live/live_id.hpp"
#include "live/pending.hpp"
#include "live/psyches.hpp"
#include "live/shown.hpp"
#include "live/signoff.hpp"
#include "platform/fs.hpp"
#include "zelk/dispatch.hpp"
#include "zelk/echo_commune.hpp"
#include "zelk/whoami.hpp"

namespace live {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPulseLogHeading = "## Pulse Log (gen";

// Equal when both are absent or both hold the same bytes.
bool drifted(const common::Stamp& stored, const common::Stamp& current) {
  return stored.branch != current.branch || stored.head_sha != current.head_sha || stored.machine != current.machine;
}

enum class BodyForm { AsStored, WithoutPulseLog };

// A stored file may lack its final line feed (an editor, an older writer): it gets one where it is
// printed, so that the next block starts on a line of its own. The file itself is left as it is.
void append_as_lines(std::string& out, std::string_view text) {
  out += text;
  if (!text.empty() && text.back() != '\n') out += '\n';
}

// The payload, and what it holds of the stored live context (the file as read, and the pending sections
// folded into it now) and of the agent's context for the current project: what the session it is
// printed into is shown of them. Empty texts for contexts the payload does not hold; no project outside
// one.
struct Payload {
  std::string text;
  std::string live;
  std::optional<ShownProject> project;
  bool content = false;  // it holds any stored context at all: printed only then
};

std::optional<Payload> build_payload(std::string_view self_id, BodyForm body_form) {
  if (!common::validate_kept_agent_id(self_id)) return std::nullopt;
  // Every path below hangs off the tracked root; a home that cannot be made gives no payload rather
  // than ending the process, since a hook injects this.
  if (!common::try_tracked_root()) return std::nullopt;

  std::string out;
  bool content = false;

  // Read as the agent's branch holds them when the worktree's files are not that (a HEAD moved off it, a
  // merge or a stash pop stopped on a conflict): a session works from its memory, never from an older
  // one or from git's conflict markers, and is told so.
  StoredSource agent = stored_source(common::agent_worktree_path(self_id));
  if (auto memformat = read_stored_text(agent, MEMFORMAT_FILE)) {
    out += "<memformat>\n";
    append_as_lines(out, *memformat);
    out += "</memformat>\n\n";
    content = true;
  }

  auto live_text = read_stored_text(agent, LIVE_CONTEXT_FILE);
  std::optional<common::Stamp> stored;
  if (live_text) stored = parse_frontmatter_text(*live_text);
  if (stored) out += fmt::format("<psyche-stamp{}/>\n", stored->event_attrs());

  const common::Stamp current = common::stamp();
  // A count git gave no answer for (a time-out) is left out: a 0 would tell the session there is none.
  std::optional<std::uint64_t> since = 0;
  if (stored && stored->head_sha) since = common::stamp_commits_since_cwd(*stored->head_sha);
  const std::optional<std::uint64_t> unpulled = common::stamp_commits_unpulled_cwd();
  out += fmt::format("<current{}", current.event_attrs());
  if (since) out += fmt::format(" commits_since=\"{}\"", *since);
  if (unpulled) out += fmt::format(" commits_unpulled=\"{}\"", *unpulled);
  out += "/>\n";

  // A session started in another project gets no directive: the stored stamp speaks of a different one.
  if (stored && stored->project == current.project && drifted(*stored, current) &&
      !is_suppressed(self_id, current.project)) {
    out += DRIFT_DIRECTIVE;
  }

  std::string live;
  if (live_text) {
    const std::string_view body = strip_frontmatter(*live_text);
    append_as_lines(out, body_form == BodyForm::WithoutPulseLog ? strip_pulse_log(body) : std::string(body));
    content = true;
    live = std::move(*live_text);
  }

  std::string warnings;
  if (auto warning = off_branch_warning(agent)) warnings += *warning + "\n";

  const auto names = common::derive_current_repo_names();
  std::optional<ShownProject> project;
  if (!names.empty()) {
    project = ShownProject{names.front(), ""};
    StoredSource project_source = stored_source(common::project_worktree_path(names.front()));
    if (auto project_text = read_stored_text(project_source, std::string(self_id) + ".md")) {
      // A folder name may hold a quote or an angle bracket; escaped, it cannot break the tag.
      out += fmt::format("<project-context-resolved name=\"{}\"/>\n", common::event_attr_escape(names.front()));
      append_as_lines(out, *project_text);
      content = true;
      project->text = std::move(*project_text);
    }
    if (auto warning = off_branch_warning(project_source)) warnings += *warning + "\n";
  }

  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) {
    const std::size_t before = out.size();
    if (append_pending_sections(out, cwd, self_id)) {
      content = true;
      live += std::string_view(out).substr(before);
    }
  }

  return Payload{warnings + out, std::move(live), std::move(project), content};
}

// The payload as printed into `session`, which is then recorded as shown the stored context as it stood
// (a pulse log cut from the print included: it is not something the context gained since). A session
// told that nothing is stored was shown it empty: what is saved later is all new to it.
std::optional<std::string> payload_for(std::string_view self_id, BodyForm body_form,
                                       const std::optional<std::string>& session) {
  auto payload = build_payload(self_id, body_form);
  if (!payload) return std::nullopt;
  if (session) record_shown(self_id, *session, payload->live, payload->project);
  if (!payload->content) return std::nullopt;
  return std::move(payload->text);
}

}  // namespace

std::optional<std::string> download_payload(std::string_view self_id, const std::optional<std::string>& session) {
  return payload_for(self_id, BodyForm::AsStored, session);
}

std::optional<std::string> download_payload_for_injection(std::string_view self_id,
                                                          const std::optional<std::string>& session) {
  return payload_for(self_id, BodyForm::WithoutPulseLog, session);
}

std::string strip_pulse_log(std::string_view text) {
  for (std::size_t line = 0; line < text.size();) {
    if (text.substr(line).starts_with(kPulseLogHeading)) {
      std::string kept(common::trim_end(text.substr(0, line)));
      kept += '\n';
      return kept;
    }
    const std::size_t eol = text.find('\n', line);
    if (eol == std::string_view::npos) break;
    line = eol + 1;
  }
  return std::string(text);
}

namespace {

// The signoff's read waits for the saves on their way as the signoff would (signoff_result), so that
// the session writes its final words from them, in its own words, instead of the signoff keeping them
// beside the words. The lock is held until the memory is read: no echo commune writes it meanwhile.
std::optional<platform::FileLock> wait_for_saves(const std::string& id) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(common::perch_dir(id), ec))) return std::nullopt;
  const auto say_it_waits = [&] {
    fmt::print(stderr,
               "WAITING: saves of {}'s memory are on their way (echo communes queued or running); it is read once "
               "they are in, {} minutes at most\n",
               id, std::chrono::duration_cast<std::chrono::minutes>(SIGNOFF_ECHO_BUDGET).count());
    std::fflush(stderr);
  };
  const auto deadline = std::chrono::steady_clock::now() + SIGNOFF_ECHO_BUDGET;
  auto done = zelk::finish_pending_echoes(id, psyche_perch_id(id), deadline, say_it_waits);
  if (!done.lock) {
    fmt::print(stderr,
               "WARNING: the saves of {}'s memory on their way were not waited for ({}); the memory below may lack "
               "them, and the signoff keeps what they add after your final words\n",
               id, done.lock.error().message);
    return std::nullopt;
  }
  if (!done.all_echoed) {
    fmt::print(stderr,
               "WARNING: not every session {} was taken from was saved in time; the memory below lacks them, and "
               "they stay queued for a later echo commune\n",
               id);
  }
  return std::move(*done.lock);
}

}  // namespace

int run_download(const std::optional<std::string>& self_id, bool for_signoff) {
  std::string id;
  if (self_id) {
    id = *self_id;
  } else if (auto own = zelk::find_own_perch()) {
    id = own->id;
  } else {
    std::fputs("NO_PERCH: no active perch belongs to this session\n", stderr);
    return 1;
  }
  if (auto ok = check_live_agent_id(id); self_id && !ok) {
    std::fprintf(stderr, "%s\n", ok.error().message.c_str());
    return 1;
  }
  if (refuse_unknown_agent(id, "download")) return 1;
  std::optional<platform::FileLock> echo_lock;
  const auto session = own_session();
  if (for_signoff) {
    echo_lock = wait_for_saves(id);
    // Noted before the read, under the echo communes' lock: one that begins from here on is after it.
    if (session) zelk::note_signoff_read(id, *session);
  }
  const auto payload = download_payload(id, session);
  echo_lock.reset();
  if (!payload && for_signoff) {
    // Read by the session, whose tool would show an exit status other than 0 as a failed command.
    fmt::print("Nothing is stored for {} yet: its final words will be its whole memory.\n", id);
    return 0;
  }
  if (!payload) {
    std::fprintf(stderr, "%.*s%s (no stored context)\n", static_cast<int>(NO_CONTEXT_PREFIX.size()),
                 NO_CONTEXT_PREFIX.data(), id.c_str());
    return 1;
  }
  std::fwrite(payload->data(), 1, payload->size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace live

namespace zelk {

int run_live_psyche_download(const cli::LivePsycheDownloadArgs& args) {
  return live::run_download(args.self_id, args.for_signoff);
}

}  // namespace zelk
