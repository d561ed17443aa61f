#include "zelk/echo_commune.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/self_argv.hpp"
#include "common/agent_ids.hpp"
#include "common/context_lock.hpp"
#include "common/envelope.hpp"
#include "common/event.hpp"
#include "common/fire_echo.hpp"
#include "common/handoff.hpp"
#include "common/id_validate.hpp"
#include "common/json_scan.hpp"
#include "common/repo_names.hpp"
#include "common/time.hpp"
#include "common/tracked.hpp"
#include "common/utf8.hpp"
#include "common/whitespace.hpp"
#include "common/zelkery.hpp"
#include "live/context_block.hpp"
#include "live/context_files.hpp"
#include "live/frontmatter.hpp"
#include "live/psyches.hpp"
#include "live/wrapper/self_record.hpp"
#include "platform/fs.hpp"
#include "platform/spawn.hpp"
#include "zelk/hook_idle.hpp"
#include "zelk/send.hpp"

namespace zelk {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- Transcript excerpt ----

namespace {

bool is_object_of_type(const json& item, std::initializer_list<std::string_view> types) {
  if (!item.is_object()) return false;
  auto t = item.find("type");
  if (t == item.end() || !t->is_string()) return false;
  const auto& name = t->get_ref<const std::string&>();
  for (auto want : types) {
    if (name == want) return true;
  }
  return false;
}

bool keep_assistant(const json* content) {
  if (content == nullptr || !content->is_array()) return false;
  for (const auto& item : *content) {
    if (is_object_of_type(item, {"thinking", "text"})) return true;
  }
  return false;
}

bool keep_user(const json* content) {
  if (content == nullptr) return false;
  if (content->is_string() || content->is_object()) return true;
  if (!content->is_array()) return false;
  for (const auto& item : *content) {
    if (is_object_of_type(item, {"tool_result"})) return false;
  }
  return true;
}

const json* content_of(const json& line) {
  static const json::json_pointer pointer("/message/content");
  if (!line.contains(pointer)) return nullptr;
  return &line.at(pointer);
}

// ---- A cheap look at a line's top level, before a full parse ----
//
// Most lines of a long transcript are older than the cutoff, of a kind never kept, or tool output.
// Reading the top-level "timestamp" and "type", and the content items of a user line, with a scan that
// builds nothing drops those lines at a fraction of a full parse. Whatever the scan cannot read plainly
// (escapes in the names or values it reads, a repeated member, an unusual shape) is left to the full
// parse.

// Whether the raw "message" of a user line plainly holds a content array with a "tool_result" item:
// tool output travelling back to the model, never kept, and the longest lines of most transcripts.
bool carries_tool_result(std::string_view message) {
  using namespace common::json_scan;
  Member content;
  if (!each_member(message, recorder("content", content)) || content.seen != 1) return false;
  bool found = false;
  const bool read = each_item(content.raw, [&](std::string_view item) {
    Member type;
    if (each_member(item, recorder("type", type)) && type.seen == 1 && plain_text(type.raw) == "tool_result") {
      found = true;
    }
  });
  return read && found;
}

bool surely_dropped(std::string_view line, const common::PreciseTime& cutoff) {
  using namespace common::json_scan;
  Member timestamp;
  Member type;
  Member message;
  const bool read = each_member(line, [&](std::string_view name, std::string_view raw) {
    recorder("timestamp", timestamp)(name, raw);
    recorder("type", type)(name, raw);
    recorder("message", message)(name, raw);
  });
  if (!read || timestamp.seen > 1 || type.seen > 1 || message.seen > 1) return false;
  // A member that is missing or not a string drops the line; one with escapes is left to the full parse.
  if (timestamp.seen == 0 || timestamp.raw.front() != '"') return true;
  const auto stamp = plain_text(timestamp.raw);
  if (!stamp) return false;
  const auto at = common::parse_rfc3339_precise(*stamp);
  if (!at || *at <= cutoff) return true;
  if (type.seen == 0 || type.raw.front() != '"') return true;
  const auto kind = plain_text(type.raw);
  if (!kind) return false;
  if (*kind == "user") return message.seen == 0 || carries_tool_result(message.raw);
  return *kind != "assistant";
}

}  // namespace

bool keep_line(std::string_view line, const common::PreciseTime& cutoff) {
  if (surely_dropped(line, cutoff)) return false;
  json value = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return false;
  auto ts = value.find("timestamp");
  if (ts == value.end() || !ts->is_string()) return false;
  auto at = common::parse_rfc3339_precise(ts->get_ref<const std::string&>());
  if (!at || *at <= cutoff) return false;
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return false;
  const auto& kind = type->get_ref<const std::string&>();
  if (kind == "assistant") return keep_assistant(content_of(value));
  if (kind == "user") return keep_user(content_of(value));
  return false;
}

namespace {

// The tail is read in small blocks, as only its newest part is usually needed; the rest of the file is
// only checked for text that is not UTF-8, in larger blocks that take fewer reads.
constexpr std::size_t READ_BLOCK = 65536;
constexpr std::size_t CHECK_BLOCK = 1 << 20;

std::error_code last_io_error() { return {errno != 0 ? errno : EIO, std::generic_category()}; }

// Reads `size` bytes at `offset` into `out`, failing on a read error or a file that became shorter.
bool read_at(std::ifstream& in, std::uint64_t offset, std::size_t size, std::string& out) {
  out.resize(size);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(out.data(), static_cast<std::streamsize>(size));
  return in && static_cast<std::size_t>(in.gcount()) == size;
}

// The lines of the first `size` bytes of a file, newest first, read block by block from the end: only
// the tail of a long transcript matters when its kept lines fill the budget. Lines end at LF (the LF is
// not part of the line); a last line without LF counts, an empty piece after the last LF does not.
class LinesFromTheEnd {
 public:
  LinesFromTheEnd(std::ifstream& in, std::uint64_t size) : in_(in), window_start_(size), line_end_(size) {}

  // The next older line (valid until the next call), nothing at the start of the file, or the error.
  std::expected<std::optional<std::string_view>, std::error_code> next() {
    while (!done_) {
      const std::size_t rel_end = line_end_ - window_start_;
      const std::size_t lf = std::string_view(window_).substr(0, rel_end).rfind('\n');
      if (lf == std::string_view::npos && window_start_ > 0) {
        if (!grow()) return std::unexpected(last_io_error());
        continue;
      }
      const std::size_t rel_start = lf == std::string_view::npos ? 0 : lf + 1;
      const std::string_view line = std::string_view(window_).substr(rel_start, rel_end - rel_start);
      if (lf == std::string_view::npos) {
        done_ = true;
      } else {
        line_end_ = window_start_ + lf;
      }
      const bool after_last_lf = first_;
      first_ = false;
      if (after_last_lf && line.empty()) continue;
      return line;
    }
    return std::nullopt;
  }

  // The bytes before the lines not yet returned: every line in them ends with LF.
  std::uint64_t unread_bytes() const { return done_ ? 0 : line_end_ + 1; }

 private:
  // Prepends the bytes before the window, keeping only the part of the window not yet returned. The
  // reads double with the part kept, so a line of many blocks is not copied over once per block.
  bool grow() {
    window_.resize(line_end_ - window_start_);
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(std::max(READ_BLOCK, window_.size()), window_start_));
    if (!read_at(in_, window_start_ - take, take, block_)) return false;
    window_.insert(0, block_);
    window_start_ -= take;
    return true;
  }

  std::ifstream& in_;
  std::string window_;  // the bytes from window_start_ on
  std::string block_;
  std::uint64_t window_start_;
  std::uint64_t line_end_;  // where the next line to return ends
  bool first_ = true;
  bool done_ = false;
};

bool is_ascii(std::string_view bytes) {
  unsigned char any = 0;
  for (const char c : bytes) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

// The lines of the first `size` bytes (each ending with LF) that are not UTF-8 text. Blocks of plain
// ASCII, the usual case, hold only good lines and need no look at each of them.
std::expected<std::uint64_t, std::error_code> count_unreadable(std::ifstream& in, std::uint64_t size) {
  std::uint64_t unreadable = 0;
  std::string block;
  std::string carry;  // the start of a line that runs on into the next block
  for (std::uint64_t offset = 0; offset < size; offset += block.size()) {
    if (!read_at(in, offset, static_cast<std::size_t>(std::min<std::uint64_t>(CHECK_BLOCK, size - offset)), block)) {
      return std::unexpected(last_io_error());
    }
    std::string_view part(block);
    if (is_ascii(part)) {
      const std::size_t first = part.find('\n');
      if (first == std::string_view::npos) {
        carry.append(part);
        continue;
      }
      // ASCII after a line's start neither mends nor breaks it.
      if (!common::is_valid_utf8(carry)) ++unreadable;
      carry.assign(part.substr(part.rfind('\n') + 1));
      continue;
    }
    for (std::size_t lf; (lf = part.find('\n')) != std::string_view::npos; part.remove_prefix(lf + 1)) {
      std::string_view line = part.substr(0, lf);
      if (!carry.empty()) line = carry.append(line);
      if (!common::is_valid_utf8(line)) ++unreadable;
      carry.clear();
    }
    carry.append(part);
  }
  return unreadable;
}

std::expected<void, std::error_code> write_excerpt(const fs::path& excerpt, const std::vector<std::string>& newest_first,
                                                   ExcerptStats& stats) {
  std::ofstream out(excerpt, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(last_io_error());
  for (auto l = newest_first.rbegin(); l != newest_first.rend(); ++l) {
    out.write(l->data(), static_cast<std::streamsize>(l->size()));
    out.put('\n');
    if (!out) return std::unexpected(last_io_error());
    ++stats.lines_written;
    stats.bytes_written += l->size() + 1;
  }
  out.flush();
  if (!out) return std::unexpected(last_io_error());
  return {};
}

}  // namespace

std::expected<ExcerptStats, std::error_code> extract_excerpt(const fs::path& transcript, const fs::path& excerpt,
                                                             const common::PreciseTime& cutoff,
                                                             std::uint64_t budget) {
  errno = 0;
  std::ifstream in(transcript, std::ios::binary);
  if (!in) return std::unexpected(last_io_error());
  std::error_code ec;
  if (fs::is_directory(transcript, ec)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  // Claude Code may be appending: the cut takes the transcript as long as it is now.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (!in || size < 0) return std::unexpected(last_io_error());

  // The newest kept lines that fit the budget survive, so the lines are judged from the newest back and
  // the judging stops at the first kept line that no longer fits: every older line would be dropped.
  ExcerptStats stats;
  std::vector<std::string> kept;  // newest first
  std::uint64_t kept_bytes = 0;
  LinesFromTheEnd lines(in, static_cast<std::uint64_t>(size));
  for (;;) {
    auto next = lines.next();
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    std::string_view line = **next;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!common::is_valid_utf8(line)) {
      ++stats.lines_unreadable;
      continue;
    }
    if (!keep_line(line, cutoff)) continue;
    if (kept_bytes + line.size() + 1 > budget) break;
    kept_bytes += line.size() + 1;
    kept.emplace_back(line);
  }
  // Lines left unread still count when they are not text.
  auto unreadable = count_unreadable(in, lines.unread_bytes());
  if (!unreadable) return std::unexpected(unreadable.error());
  stats.lines_unreadable += *unreadable;
  in.close();

  if (auto written = write_excerpt(excerpt, kept, stats); !written) return std::unexpected(written.error());
  return stats;
}

ExcerptSource classify_excerpt(const std::expected<ExcerptStats, std::error_code>& result) {
  if (result) return ExcerptOk{result->lines_written, result->bytes_written};
  if (result.error() == std::errc::no_such_file_or_directory) return ExcerptMissing{};
  return ExcerptIoErr{result.error().message()};
}

std::string_view excerpt_source_tag(const ExcerptSource& source) {
  static constexpr std::array<std::string_view, 3> tags = {"ok", "missing", "io_err"};
  return tags[source.index()];
}

bool excerpt_advances_cursor(const ExcerptSource& source) { return !std::holds_alternative<ExcerptMissing>(source); }

// ---- The model run ----

HaikuCmd build_haiku_cmd(const fs::path& cwd, std::string_view add_dir_1, std::string_view add_dir_2) {
  HaikuCmd cmd;
  cmd.program = "claude";
  cmd.args = {"-p",
              "--model",
              "haiku",
              "--effort",
              "low",
              "--output-format",
              "json",
              "--no-session-persistence",
              "--disable-slash-commands",
              "--allowed-tools",
              "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)",
              "--add-dir",
              std::string(add_dir_1),
              "--add-dir",
              std::string(add_dir_2)};
  cmd.cwd = cwd;
  cmd.env = common::environment_without({"ZELK_SESSION_ID", ECHO_COMMUNE_ENV});
  cmd.env.emplace_back(ECHO_COMMUNE_ENV, "1");
  return cmd;
}

common::Result<std::string> accept_haiku_answer(std::int32_t exit_code, std::string_view stdout_text) {
  json doc = json::parse(stdout_text.begin(), stdout_text.end(), nullptr, /*allow_exceptions=*/false);
  if (exit_code != 0) {
    // The CLI's own error object ("Not logged in ...") says why, when it printed one.
    const auto r = doc.is_object() ? doc.find("result") : doc.end();
    if (doc.is_object() && r != doc.end() && r->is_string()) {
      return common::fail(fmt::format("the model run exited with {}: {}", exit_code, r->get<std::string>()));
    }
    return common::fail(fmt::format("the model run exited with {}", exit_code));
  }
  if (!doc.is_object()) return common::fail("the model run printed no JSON result");
  if (auto e = doc.find("is_error"); e != doc.end() && e->is_boolean() && e->get<bool>()) {
    auto r = doc.find("result");
    return common::fail(fmt::format("the model run reported an error: {}",
                                    r != doc.end() && r->is_string() ? r->get<std::string>() : std::string("?")));
  }
  auto result = doc.find("result");
  if (result == doc.end() || !result->is_string()) return common::fail("the model run's JSON holds no result text");
  std::string answer = result->get<std::string>();
  if (answer.find("<live-context>") == std::string::npos && answer.find("<project-context>") == std::string::npos) {
    return common::fail("the model's answer holds no context tag");
  }
  return answer;
}

// ---- Routing ----

namespace {

void report(const std::string& line) { std::fprintf(stderr, "route_two_slice: %s\n", line.c_str()); }

// What a slot should hold after `slice`, or nothing when the slot is better left as it is.
std::optional<std::string> next_content(const std::optional<std::string>& old, const std::string& slice) {
  if (old && !common::is_blank(*old) && common::is_blank(slice)) return std::nullopt;
  return slice;
}

// What became of a slice: written into its file, left out (its file held it already, or it is left out
// on purpose), meant for the file but not in it, or not written because the file changed since the
// answer was made from it.
enum class SlotWrite { Written, Kept, Lost, Changed };

// Whether the file still holds what the answer was made from (`seen`; null: whatever it holds); told on
// stderr when not.
bool unchanged_since(const std::optional<std::string>& now, const std::optional<std::string>* seen,
                     const fs::path& path) {
  if (seen == nullptr || now == *seen) return true;
  report(fmt::format("{} changed since the answer was made from it; not replaced", common::path_to_utf8(path)));
  return false;
}

SlotWrite write_live_slot(std::string_view id, const std::string& slice, std::string_view kind, std::string_view subject,
                          const std::optional<std::string>* seen) {
  // Held from the read of the old file to the end of the commit, against the other writers of it.
  const auto lock = common::lock_agent_context(id);
  if (!lock) report(fmt::format("live context of {} written without its lock: {}", id, lock.error().message));
  fs::path dir;
  if (auto worktree = common::ensure_agent_worktree(id)) {
    dir = *worktree;
  } else if (worktree.error().kind == common::TrackedErrorKind::InvalidId) {
    report(fmt::format("ensure_agent_worktree({}) failed: {} (skipping live slot)", id, common::to_string(worktree.error())));
    return SlotWrite::Lost;
  } else {
    // What the excerpt covered must not be lost to a missing git: the plain folder keeps it, and the
    // store takes it into the worktree once it can make one.
    report(fmt::format("ensure_agent_worktree({}) failed: {} (writing unversioned)", id, common::to_string(worktree.error())));
    dir = common::agent_worktree_path(id);
  }
  const fs::path path = dir / live::LIVE_CONTEXT_FILE;
  live::StoredSource stored = live::stored_source(dir);
  const auto old = live::read_stored_text(stored, live::LIVE_CONTEXT_FILE);
  auto text = next_content(old, slice);
  if (!text) {
    report(fmt::format("empty <live-context> slice for {}; preserving existing live_context.md", id));
    return SlotWrite::Kept;
  }
  if (!unchanged_since(old, seen, path)) return SlotWrite::Changed;
  // The head frontmatter records the project state the context was written against; a slice without
  // one keeps it.
  if (old) {
    const auto body = live::strip_frontmatter(*old);
    if (body.size() != old->size() && live::strip_frontmatter(*text).size() == text->size()) {
      *text = old->substr(0, old->size() - body.size()) + *text;
    }
  }
  if (old == text) return SlotWrite::Kept;
  const auto commit_subject = common::compose_commit_subject(kind, id, "live_context", subject);
  if (auto onto = live::save_onto_branch(stored, live::LIVE_CONTEXT_FILE, *text, commit_subject)) {
    if (*onto) return SlotWrite::Written;
    report(fmt::format("commit onto the branch of {} failed: {} (not saved)", id, onto->error().message));
    return SlotWrite::Lost;
  }
  if (auto written = live::write_context_text(path, *text); !written) {
    report(fmt::format("write live_context.md for {} failed: {} (continuing)", id, written.error().message));
    return SlotWrite::Lost;
  }
  if (auto c = common::commit_agent_payload(id, {std::string(live::LIVE_CONTEXT_FILE)}, commit_subject); !c) {
    report(fmt::format("commit_agent_payload for {} failed: {} ({})", id, common::to_string(c.error()),
                       common::KEPT_UNVERSIONED));
  }
  return SlotWrite::Written;
}

// A slice that could not be written is told on stderr and left, as the live slice is what the answer is
// for.
SlotWrite write_project_slot(std::string_view id, const common::TwoSlice& slices, std::string_view kind,
                             std::string_view subject, const std::optional<std::string>* seen) {
  if (!slices.project) return SlotWrite::Kept;
  const auto names = common::derive_current_repo_names();
  if (names.empty()) return SlotWrite::Kept;
  const std::string& project = names.front();
  const fs::path dir = common::project_worktree_path(project);
  const auto lock = common::lock_project_context(project);
  if (!lock) {
    report(fmt::format("project context of {} written without its lock: {}", project, lock.error().message));
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    report(fmt::format("create project dir {} failed: {} (skipping project slot)", common::path_to_utf8(dir), ec.message()));
    return SlotWrite::Lost;
  }
  const std::string file = std::string(id) + ".md";
  const fs::path path = dir / common::path_from_utf8(file);
  live::StoredSource stored = live::stored_source(dir);
  const auto old = live::read_stored_text(stored, file);
  auto text = next_content(old, *slices.project);
  if (!text) {
    report(fmt::format("empty <project-context> slice for {}; preserving existing {}", id, common::path_to_utf8(path)));
    return SlotWrite::Kept;
  }
  if (!unchanged_since(old, seen, path)) return SlotWrite::Changed;
  if (old == text) return SlotWrite::Kept;
  const auto commit_subject = common::compose_commit_subject(kind, id, "project_context", subject);
  if (auto onto = live::save_onto_branch(stored, file, *text, commit_subject)) {
    if (*onto) return SlotWrite::Written;
    report(fmt::format("commit onto the branch of {}/{} failed: {} (not saved)", project, id, onto->error().message));
    return SlotWrite::Lost;
  }
  if (auto written = live::write_context_text(path, *text); !written) {
    report(fmt::format("write project file {} failed: {} (continuing)", common::path_to_utf8(path), written.error().message));
    return SlotWrite::Lost;
  }
  if (auto c = common::commit_project_payload(project, {file}, commit_subject); !c) {
    report(fmt::format("commit_project_payload for {}/{} failed: {} ({})", project, id, common::to_string(c.error()),
                       common::KEPT_UNVERSIONED));
  }
  return SlotWrite::Written;
}

}  // namespace

ContextSeen read_context_seen(std::string_view self_id) {
  ContextSeen seen;
  seen.live = live::read_stored_file(live::live_context_path(self_id));
  if (const auto names = common::derive_current_repo_names(); !names.empty()) {
    seen.project = live::read_stored_file(live::project_context_path(names.front(), self_id));
  }
  return seen;
}

common::Result<RouteOutcome> route_two_slice(std::string_view self_id, std::string_view answer, std::string_view kind,
                                             std::string_view subject, const std::optional<ContextSeen>& made_from) {
  if (self_id.empty()) return common::fail("route_two_slice: empty self_id");
  const auto slices = common::parse_two_slice(answer);
  const std::optional<std::string>* seen_live = made_from ? &made_from->live : nullptr;
  const std::optional<std::string>* seen_project = made_from ? &made_from->project : nullptr;
  SlotWrite live = SlotWrite::Kept;
  if (!slices.live) {
    report(fmt::format("psyche output missing <live-context> slice for {}; preserving existing live_context.md",
                       self_id));
  } else {
    live = write_live_slot(self_id, *slices.live, kind, subject, seen_live);
  }
  if (live == SlotWrite::Changed) return RouteOutcome::ContextChanged;
  const SlotWrite project = write_project_slot(self_id, slices, kind, subject, seen_project);
  if (live == SlotWrite::Lost) {
    return common::fail(fmt::format("route_two_slice: the live slice for {} was not stored", self_id));
  }
  if (project == SlotWrite::Changed) return RouteOutcome::ContextChanged;
  return live == SlotWrite::Written || project == SlotWrite::Written ? RouteOutcome::Stored : RouteOutcome::Unchanged;
}

std::vector<std::string> extract_briefs(std::string_view answer) {
  static constexpr std::string_view open = "<brief>";
  static constexpr std::string_view close = "</brief>";
  std::vector<std::string> briefs;
  for (std::size_t at = 0;;) {
    const auto start = answer.find(open, at);
    if (start == std::string_view::npos) break;
    const auto body = start + open.size();
    const auto end = answer.find(close, body);
    if (end == std::string_view::npos) break;
    briefs.emplace_back(answer.substr(body, end - body));
    at = end + close.size();
  }
  return briefs;
}

// ---- Dispatch ----

std::string compose_echo_commune(std::string_view from, std::string_view timestamp, const common::Stamp& stamp,
                                 std::string_view note, std::string_view body) {
  return fmt::format(R"(<EVENT type="echo_commune" from="{}" timestamp="{}"{} note="{}">{}</EVENT>)",
                     common::event_attr_escape(from), common::event_attr_escape(timestamp), stamp.event_attrs(),
                     common::event_attr_escape(note), common::event_body_escape(body));
}

void dispatch_commune_markers(std::string_view self_id, std::string_view psyche_id,
                              const std::vector<std::string>& briefs, std::string_view timestamp,
                              const common::Stamp& stamp, bool forward_to_self, const PsycheSink& to_psyche,
                              const SelfSink& to_self) {
  const std::string sender = fmt::format("{}-psyche", self_id);
  for (const auto& brief : briefs) {
    if (brief.empty()) continue;
    const auto envelope = compose_echo_commune(sender, timestamp, stamp, ECHO_COMMUNE_NOTE, brief);
    to_psyche(psyche_id, envelope);
    if (forward_to_self) to_self(self_id, sender, envelope);
  }
}

// ---- The command ----

namespace {

// The model run is ended when it takes longer than this.
constexpr std::chrono::seconds HAIKU_TIMEOUT{600};
// Excerpts older than this are leftovers of a run that was killed, and are removed.
constexpr std::int64_t STALE_EXCERPT_SECS = 3600;

void log(const std::string& line) { std::fprintf(stderr, "[echo-commune] %s\n", line.c_str()); }

std::optional<std::string> refusal(const cli::EchoCommuneArgs& a) {
  if (!common::is_claude_uuid_shape(a.session_uuid)) {
    return fmt::format("refused: session id {:?} is not a session UUID", a.session_uuid);
  }
  if (auto bad = common::validate_kept_agent_id(a.self_id); !bad) return fmt::format("refused: {}", bad.error().message());
  if (const std::string psyche = live::psyche_perch_id(a.self_id); a.psyche_id != psyche) {
    return fmt::format("refused: psyche id {:?} is not {:?}", a.psyche_id, psyche);
  }
  return std::nullopt;
}

// Where an agent's run names its excerpt, so that the agent's next run removes the excerpt of a run
// that was killed. The excerpts of all agents share one folder, and only this agent's runs, which never
// overlap, may judge which of them is left over.
fs::path excerpt_record(std::string_view self_id) { return common::perch_dir(self_id) / ".echo-commune.excerpt"; }

bool is_excerpt_name(std::string_view name) {
  constexpr std::string_view prefix = "echo-input-";
  constexpr std::string_view suffix = ".jsonl";
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  const std::string_view epoch = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const std::size_t digits_at = epoch.front() == '-' ? 1 : 0;
  return epoch.size() > digits_at && epoch.find_first_not_of("0123456789", digits_at) == std::string_view::npos;
}

// The excerpt that the agent's previous run left when it was killed. Called under the agent's commune
// lock, so that run has ended.
void remove_left_excerpt(std::string_view self_id, const fs::path& root) {
  const fs::path record = excerpt_record(self_id);
  const auto name = common::read_file_bytes(record);
  if (!name) return;
  std::error_code ec;
  if (is_excerpt_name(common::trim(*name))) fs::remove(root / std::string(common::trim(*name)), ec);
  fs::remove(record, ec);
}

// The excerpt file: created by this run alone, readable by its owner alone, and removed on every road out
// (a killed run's by the agent's next run).
class ExcerptFile {
 public:
  static common::Result<ExcerptFile> reserve(std::int64_t epoch, std::string_view self_id) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::path path = common::echo_input_path(epoch + attempt);
      auto created = platform::create_private_exclusive(path);
      if (!created) return std::unexpected(created.error());
      if (!*created) continue;
      // Named only once it is ours: a record of a name another run holds would have that run's file removed.
      fs::path record = excerpt_record(self_id);
      (void)common::atomic_write_string_unique(record, common::path_to_utf8(path.filename()));
      return ExcerptFile(std::move(path), std::move(record));
    }
    return common::fail("no free excerpt name");
  }
  ExcerptFile(ExcerptFile&& other) noexcept
      : path_(std::exchange(other.path_, {})), record_(std::exchange(other.record_, {})) {}
  ExcerptFile& operator=(ExcerptFile&&) = delete;
  ~ExcerptFile() {
    std::error_code ec;
    if (!path_.empty()) fs::remove(path_, ec);
    if (!record_.empty()) fs::remove(record_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  ExcerptFile(fs::path path, fs::path record) : path_(std::move(path)), record_(std::move(record)) {}
  fs::path path_;
  fs::path record_;
};

void remove_stale_excerpts(const fs::path& root, std::int64_t now) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string name = common::path_to_utf8(entry.path().filename());
    if (!name.starts_with("echo-input-") || !name.ends_with(".jsonl")) continue;
    auto modified = platform::modification_time(entry.path());
    if (!modified) continue;
    const auto age = now - std::chrono::duration_cast<std::chrono::seconds>(modified->time_since_epoch()).count();
    if (age > STALE_EXCERPT_SECS) fs::remove(entry.path(), ec);
  }
}

// The cursor as the model reads it: a whole-second cursor as that second, any other to the nanosecond.
std::string cursor_text(const common::PreciseTime& cursor) {
  const std::string whole = common::iso_utc_at(cursor.seconds);
  if (cursor.nanos == 999'999'999) return whole;
  return fmt::format("{}.{:09}Z", whole.substr(0, whole.size() - 1), cursor.nanos);
}

std::string compose_prompt(std::string_view self_id, const ExcerptSource& source, const fs::path& excerpt,
                           const fs::path& transcript, const common::PreciseTime& cutoff) {
  std::string where;
  if (std::holds_alternative<ExcerptOk>(source)) {
    where = fmt::format(
        "The file \"{}\" in your working directory holds the excerpt: JSON lines, oldest first, of what was said "
        "in the agent's own session since its last commune.",
        common::path_to_utf8(excerpt.filename()));
  } else {
    where = fmt::format(
        "The excerpt could not be cut ({}). Read the agent's session transcript \"{}\" instead (JSON lines); only "
        "the lines stamped after {} are new.",
        std::get<ExcerptIoErr>(source).message, common::to_forward_slash(transcript), cursor_text(cutoff));
  }
  return fmt::format(
      "You keep the durable memory of the live agent \"{}\". {}\n\n"
      "Here is what the agent's memory holds now:\n\n{}\n\n"
      "Fold what is new and lasting from the conversation into that memory; keep what still holds and drop what "
      "the conversation shows to be stale. Do not edit any file: answer with the new memory and it is written "
      "for you.\n\n"
      "Answer with the whole new live context between <live-context> and </live-context> (markdown, no "
      "frontmatter), then, when you know anything about the current project, the whole new project context "
      "between <project-context> and </project-context>. After them add up to three short briefs for the agent's "
      "psyche, each between <brief> and </brief>, on what it should follow up; none when nothing needs it.\n",
      self_id, where, live::compose_context_block(self_id));
}

std::string describe(const ExcerptSource& source) {
  if (const auto* ok = std::get_if<ExcerptOk>(&source)) {
    return fmt::format("excerpt ok: {} lines, {} bytes", ok->lines, ok->bytes);
  }
  if (const auto* err = std::get_if<ExcerptIoErr>(&source)) return fmt::format("excerpt io_err: {}", err->message);
  return "excerpt missing";
}

fs::path echo_queue_path(std::string_view self_id) { return common::perch_dir(self_id) / ".echo-queue"; }

// Held only while the queue file is read or rewritten, never across a model run: a start that queues a
// session must not wait for a commune.
common::Result<platform::FileLock> lock_echo_queue(std::string_view self_id) {
  return platform::lock_file(common::perch_dir(self_id) / ".echo-queue.lock", std::chrono::seconds(10));
}

fs::path signed_off_path(std::string_view self_id) { return common::perch_dir(self_id) / ".signed-off"; }
fs::path signoff_read_path(std::string_view self_id) { return common::perch_dir(self_id) / ".signoff-read"; }
fs::path saved_briefs_path(std::string_view self_id) { return common::perch_dir(self_id) / ".echo-saved-briefs"; }

std::vector<std::string> read_echo_queue(std::string_view self_id) {
  std::vector<std::string> ids;
  const auto text = common::read_file_bytes(echo_queue_path(self_id));
  if (!text) return ids;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = common::trim(rest.substr(0, lf));
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (common::is_claude_uuid_shape(line) && std::find(ids.begin(), ids.end(), line) == ids.end()) {
      ids.emplace_back(line);
    }
  }
  return ids;
}

common::Result<void> write_echo_queue(std::string_view self_id, const std::vector<std::string>& ids) {
  return common::write_record_lines(echo_queue_path(self_id), ids, ids.size());
}

void unqueue_echo_session(std::string_view self_id, std::string_view session_uuid) {
  auto lock = lock_echo_queue(self_id);
  if (!lock) {
    log(fmt::format("queue not updated: {}", lock.error().message));
    return;
  }
  auto ids = read_echo_queue(self_id);
  const auto gone = std::remove(ids.begin(), ids.end(), session_uuid);
  if (gone == ids.end()) return;
  ids.erase(gone, ids.end());
  if (auto written = write_echo_queue(self_id, ids); !written) {
    log(fmt::format("queue not updated: {}", written.error().message));
  }
}

// 64-bit FNV-1a of the envelope's bytes, as 16 hex digits: the same for every build that reads it.
std::string brief_mark(std::string_view envelope) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : envelope) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", hash);
}

// Test-only fault points: ZELK_TEST_FAULT="<step>:kill" ends the run at that step at once, with no
// clean-up of any kind, as after a SIGKILL. Unset, as it always is outside the tests, nothing happens.
// After a session's answer is committed, before its briefs go out:
constexpr std::string_view FAULT_ROUTED = "echo-routed";
// After its briefs went out, before its queue entry is removed or the cursor moves:
constexpr std::string_view FAULT_BRIEFED = "echo-briefed";

void fault_point(std::string_view step) {
  const auto wanted = platform::get_env("ZELK_TEST_FAULT");
  if (!wanted || *wanted != fmt::format("{}:kill", step)) return;
  log(fmt::format("[FAULT] killed at {}", step));
  std::_Exit(137);
}

// What a run made ready under the agent's lock: the cursor the excerpts start from, the time the run
// started (its own session's words up to then are its to echo), the tracked root, the excerpt file, and
// where the briefs go.
struct EchoRun {
  common::PreciseTime cutoff;
  common::PreciseTime started_at;
  fs::path root;
  ExcerptFile excerpt;
  std::string psyche_id;
  bool forward_to_self = false;
  std::size_t briefs_sent = 0;
  bool routed_any = false;
  // The queue's echo ends by then, its model runs included; what is left stays queued.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  std::chrono::milliseconds time_left() const {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::chrono::milliseconds(0);
    return std::min<std::chrono::milliseconds>(
        HAIKU_TIMEOUT, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
  }
};

enum class EchoPass { Routed, NothingNew, TranscriptMissing, LeftToSignoff, Failed };

// How often one run gives the model a session's words: a context that another writer changed while
// the model ran (a signoff that stopped waiting for this run) is echoed into once more, from what it
// then holds; changed again, the session is left to a later run.
constexpr int ECHO_ATTEMPTS = 2;

// What a routed answer leaves to send: its briefs, and whether it changed the stored context.
struct EchoAnswer {
  std::vector<std::string> briefs;
  bool saved = false;
};

// One session's words since the run's cursor, cut into its excerpt, distilled by the model and routed
// into the agent's context; the routed answer's briefs go to `answer`. The cursor is the caller's. A
// session whose final words a signoff kept has nothing left to echo.
EchoPass echo_session(std::string_view self, std::string_view session_uuid, const EchoRun& run, EchoAnswer& answer) {
  if (is_signed_off(self, session_uuid)) {
    log(fmt::format("session {} signed off: its final words hold what it said", session_uuid));
    return EchoPass::NothingNew;
  }
  if (left_to_signoff(self, session_uuid)) {
    log(fmt::format("session {} has read the memory for its signoff: its words are left to its final words; "
                    "cursor kept",
                    session_uuid));
    return EchoPass::LeftToSignoff;
  }
  const fs::path transcript = common::find_self_transcript(session_uuid, self).path;
  const auto source = classify_excerpt(extract_excerpt(transcript, run.excerpt.path(), run.cutoff, EXCERPT_BUDGET));
  log(describe(source));
  if (!excerpt_advances_cursor(source)) {
    log(fmt::format("transcript {} not found; cursor kept", common::path_to_utf8(transcript)));
    return EchoPass::TranscriptMissing;
  }
  if (const auto* ok = std::get_if<ExcerptOk>(&source); ok && ok->lines == 0) {
    log("nothing new since the last commune");
    return EchoPass::NothingNew;
  }

  const auto cmd =
      build_haiku_cmd(run.root, common::path_to_utf8(run.root), common::path_to_utf8(transcript.parent_path()));
  for (int attempt = 1;; ++attempt) {
    const auto time_left = run.time_left();
    if (time_left.count() <= 0) {
      log("no time left for the model run; nothing changed");
      return EchoPass::Failed;
    }
    // Read before the prompt is made, so that a write in between counts as a change.
    const ContextSeen seen = read_context_seen(self);
    auto text = run_haiku(cmd, compose_prompt(self, source, run.excerpt.path(), transcript, run.cutoff), time_left);
    if (!text) {
      log(fmt::format("{}; nothing changed", text.error().message));
      return EchoPass::Failed;
    }
    const auto routed = route_two_slice(self, *text, "echo", session_uuid, seen);
    if (!routed) {
      // The cursor stays, so that the next commune reads the same part of the transcript again.
      log(fmt::format("{}; cursor kept", routed.error().message));
      return EchoPass::Failed;
    }
    if (*routed != RouteOutcome::ContextChanged) {
      answer = {extract_briefs(*text), *routed == RouteOutcome::Stored};
      return EchoPass::Routed;
    }
    if (attempt == ECHO_ATTEMPTS) {
      log("the context changed again while the model ran; left to a later echo commune, cursor kept");
      return EchoPass::Failed;
    }
    log("the context changed while the model ran; echoing again from what it holds now");
  }
}

// After a pass whose answer is committed: its briefs go out before its session leaves the queue or the
// cursor moves past it, so that a run ended in between repeats them rather than loses them.
// The briefs to Self of an answer that saved are noted as its save's (see read_saved_briefs).
void send_briefs(std::string_view self, EchoRun& run, EchoPass pass, const EchoAnswer& answer) {
  if (pass != EchoPass::Routed) return;
  run.routed_any = true;
  fault_point(FAULT_ROUTED);
  dispatch_commune_markers(
      self, run.psyche_id, answer.briefs, common::now_local_rfc3339(), common::stamp(), run.forward_to_self,
      [](std::string_view target, std::string_view body) { deliver_body_anonymous(target, body); },
      [&](std::string_view target, std::string_view from, std::string_view body) {
        if (answer.saved) note_saved_brief(self, body);
        deliver_body(target, from, body);
      });
  run.briefs_sent += answer.briefs.size();
  fault_point(FAULT_BRIEFED);
}

}  // namespace

common::Result<void> queue_session_for_echo(std::string_view self_id, std::string_view session_uuid) {
  if (!common::is_claude_uuid_shape(session_uuid)) return common::fail("not a session UUID");
  std::error_code ec;
  fs::create_directories(common::perch_dir(self_id), ec);
  auto lock = lock_echo_queue(self_id);
  if (!lock) return std::unexpected(lock.error());
  if (is_signed_off(self_id, session_uuid)) return {};
  auto ids = read_echo_queue(self_id);
  if (std::find(ids.begin(), ids.end(), session_uuid) != ids.end()) return {};
  ids.emplace_back(session_uuid);
  return write_echo_queue(self_id, ids);
}

std::vector<std::string> queued_echo_sessions(std::string_view self_id) {
  auto lock = lock_echo_queue(self_id);
  if (!lock) return {};
  return read_echo_queue(self_id);
}

common::Result<std::string> run_haiku(const HaikuCmd& cmd, std::string prompt, std::chrono::milliseconds timeout) {
  platform::CaptureOptions options;
  options.timeout = timeout;
  options.cwd = cmd.cwd;
  options.input = std::move(prompt);
  auto run = platform::spawn_capture_no_inherit(cmd.program, cmd.args, cmd.env, options);
  if (!run) return common::fail(fmt::format("{} could not be started: {}", cmd.program, run.error().message));
  if (run->timed_out) return common::fail(fmt::format("the model run timed out after {} ms and was ended", timeout.count()));
  return accept_haiku_answer(run->exit_code, run->out);
}

namespace {

// Called under the agent's lock.
common::Result<EchoRun> begin_echo_run(std::string_view self, std::string_view psyche_id, bool forward_to_self) {
  const common::PreciseTime cutoff = common::read_commune_cursor(self);
  // Taken before the transcript is read: whatever Self says from here on belongs to the next commune.
  const common::PreciseTime started_at = common::precise_now();
  fs::path root = common::tracked_root();
  remove_stale_excerpts(root, started_at.seconds);
  remove_left_excerpt(self, root);
  auto excerpt = ExcerptFile::reserve(started_at.seconds, self);
  if (!excerpt) return common::fail(fmt::format("cannot create the excerpt file: {}", excerpt.error().message));
  return EchoRun{.cutoff = cutoff,
                 .started_at = started_at,
                 .root = std::move(root),
                 .excerpt = std::move(*excerpt),
                 .psyche_id = std::string(psyche_id),
                 .forward_to_self = forward_to_self};
}

// The queued sessions but `skip`, oldest first, each from the run's cursor, which they leave where it
// is: it belongs to the agent's current session. Each is unqueued once echoed (and its briefs sent) or
// found to hold nothing new. False at the first one that fails: it and the later ones stay queued for
// the next commune.
bool echo_queue(std::string_view self, EchoRun& run, std::string_view skip) {
  for (const std::string& queued : queued_echo_sessions(self)) {
    if (queued == skip) continue;
    if (run.time_left().count() <= 0) {
      log(fmt::format("no time left to echo queued session {}; it stays queued", queued));
      return false;
    }
    log(fmt::format("echoing queued session {}", queued));
    EchoAnswer answer;
    const EchoPass pass = echo_session(self, queued, run, answer);
    if (pass == EchoPass::Failed) return false;
    if (pass == EchoPass::LeftToSignoff) continue;  // its words stay queued, should its signoff not come
    send_briefs(self, run, pass, answer);
    unqueue_echo_session(self, queued);
  }
  return true;
}

// Moves the cursor past what the run echoed of its own session, unless another session is queued: its
// words since the cursor are still to be echoed from it. The run's own session, queued while the run
// echoed it, does not hold the cursor back: what it said before the run began is echoed.
void advance_cursor_past_own(std::string_view self, std::string_view own, const common::PreciseTime& to) {
  auto lock = lock_echo_queue(self);
  if (!lock) {
    log(fmt::format("cursor kept: {}", lock.error().message));
    return;
  }
  const auto ids = read_echo_queue(self);
  if (std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return id != own; })) {
    log("cursor kept: a session queued meanwhile is still to be echoed from it");
    return;
  }
  common::write_commune_cursor(self, to);
}

bool is_queued(std::string_view self, std::string_view session_uuid) {
  const auto queued = queued_echo_sessions(self);
  return std::find(queued.begin(), queued.end(), session_uuid) != queued.end();
}

// After a run: when it routed anything, the registry notes the commune.
void finish_echo_run(std::string_view self, const EchoRun& run) {
  if (!run.routed_any) return;
  common::agent_ids::bump(common::agent_ids::LIVE_AGENT_IDS_PATH, self, common::agent_ids::BumpTrigger::EchoCommune);
  log(fmt::format("done: {} brief(s)", run.briefs_sent));
}

fs::path echo_commune_lock_path(std::string_view self_id) { return common::perch_dir(self_id) / ".echo-commune.lock"; }

}  // namespace

common::Result<platform::FileLock> lock_echo_commune(std::string_view self_id, std::chrono::milliseconds wait) {
  return platform::lock_file(echo_commune_lock_path(self_id), wait);
}

bool echo_queued_sessions(std::string_view self_id, std::string_view psyche_id, bool forward_to_self,
                          std::chrono::steady_clock::time_point deadline) {
  if (queued_echo_sessions(self_id).empty()) return true;
  if (echo_commune_guard_set()) return false;
  auto run = begin_echo_run(self_id, psyche_id, forward_to_self);
  if (!run) {
    log(run.error().message);
    return false;
  }
  run->deadline = deadline;
  const bool echoed = echo_queue(self_id, *run, {});
  finish_echo_run(self_id, *run);
  return echoed && queued_echo_sessions(self_id).empty();
}

PendingEchoesDone finish_pending_echoes(std::string_view self_id, std::string_view psyche_id,
                                        std::chrono::steady_clock::time_point deadline,
                                        const std::function<void()>& before_waiting) {
  bool told = false;
  const auto tell = [&] {
    if (!told && before_waiting) before_waiting();
    told = true;
  };
  auto lock = [&]() -> common::Result<platform::FileLock> {
    auto free_now = platform::try_lock_file(echo_commune_lock_path(self_id));
    if (free_now && *free_now) return std::move(**free_now);
    if (free_now) tell();  // a run holds it: its save is on its way
    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(deadline, now) - now);
    return lock_echo_commune(self_id, left);
  }();
  if (!lock) return {std::move(lock), false};
  if (!queued_echo_sessions(self_id).empty()) tell();
  const bool echoed = echo_queued_sessions(self_id, psyche_id, true, deadline);
  return {std::move(lock), echoed};
}

bool advance_commune_cursor(std::string_view self_id) {
  // Read and moved under the queue's lock: a session queued in between holds the cursor back.
  auto lock = lock_echo_queue(self_id);
  if (lock && !read_echo_queue(self_id).empty()) return false;
  common::write_commune_cursor(self_id, common::precise_now());
  return true;
}

void fire_queued_echo(std::string_view self_id, bool forward_to_self) {
  const auto queued = queued_echo_sessions(self_id);
  if (queued.empty()) return;
  const auto exe = platform::self_executable_path();
  if (!exe) {
    fmt::print(stderr, "WARNING: the echo commune of {}'s earlier sessions not started: {}\n", self_id,
               exe.error().message);
    return;
  }
  // The run echoes the queue alone: another fire may have echoed it by the time this one has the lock.
  const auto args =
      cli::build_queued_echo_args(queued.front(), self_id, live::psyche_perch_id(self_id), forward_to_self);
  if (auto started = platform::spawn_detached_no_inherit(*exe, args, {}); !started) {
    fmt::print(stderr, "WARNING: the echo commune of {}'s earlier sessions not started: {}\n", self_id,
               started.error().message);
  }
}

common::Result<void> record_signed_off(std::string_view self_id, std::string_view session_uuid) {
  if (!common::is_claude_uuid_shape(session_uuid)) return common::fail("not a session UUID");
  // Without a perch there is no record to name the session, and nothing to echo it from.
  std::error_code ec;
  if (!fs::is_directory(common::perch_dir(self_id), ec)) return {};
  auto lock = lock_echo_queue(self_id);
  if (!lock) return std::unexpected(lock.error());
  auto ids = common::read_record_lines(signed_off_path(self_id));
  std::erase(ids, session_uuid);
  ids.emplace_back(session_uuid);
  return common::write_record_lines(signed_off_path(self_id), std::move(ids), SIGNED_OFF_KEPT);
}

bool is_signed_off(std::string_view self_id, std::string_view session_uuid) {
  const auto ids = common::read_record_lines(signed_off_path(self_id));
  return std::find(ids.begin(), ids.end(), session_uuid) != ids.end();
}

void forget_signed_off(std::string_view self_id, std::string_view session_uuid) {
  if (!is_signed_off(self_id, session_uuid)) return;
  auto lock = lock_echo_queue(self_id);
  if (!lock) {
    fmt::print(stderr, "WARNING: session {} of {} still counts as signed off: {}\n", session_uuid, self_id,
               lock.error().message);
    return;
  }
  auto ids = common::read_record_lines(signed_off_path(self_id));
  std::erase(ids, session_uuid);
  if (auto written = common::write_record_lines(signed_off_path(self_id), std::move(ids), SIGNED_OFF_KEPT); !written) {
    fmt::print(stderr, "WARNING: session {} of {} still counts as signed off: {}\n", session_uuid, self_id,
               written.error().message);
  }
}

void note_signoff_read(std::string_view self_id, std::string_view session_uuid) {
  if (!common::is_claude_uuid_shape(session_uuid)) return;
  // Only the session the agent's record names is noted: another's read would take its place.
  const auto record = common::read_perch_record(common::perch_dir(self_id));
  if (!record || record->session_id != session_uuid) return;
  if (auto written = common::atomic_write_string_unique(signoff_read_path(self_id), fmt::format("{}\n", session_uuid));
      !written) {
    fmt::print(stderr, "WARNING: an echo commune of session {} begun from now on may save beside its final words: {}\n",
               session_uuid, written.error().message);
  }
}

bool left_to_signoff(std::string_view self_id, std::string_view session_uuid) {
  const auto noted = common::read_file_bytes(signoff_read_path(self_id));
  if (!noted || common::trim(*noted) != session_uuid) return false;
  const fs::path perch = common::perch_dir(self_id);
  const auto record = common::read_perch_record(perch);
  return record && record->session_id == session_uuid && live::wrapper::held_by_a_session(perch, *record);
}

void end_signoff_read(std::string_view self_id, std::string_view session_uuid) {
  const fs::path path = signoff_read_path(self_id);
  const auto noted = common::read_file_bytes(path);
  if (!noted || common::trim(*noted) != session_uuid) return;
  std::error_code ec;
  fs::remove(path, ec);
}

void note_saved_brief(std::string_view self_id, std::string_view envelope) {
  auto marks = common::read_record_lines(saved_briefs_path(self_id));
  marks.push_back(brief_mark(envelope));
  if (auto written = common::write_record_lines(saved_briefs_path(self_id), std::move(marks), SAVED_BRIEFS_KEPT); !written) {
    log(fmt::format("the brief to Self is not noted as its save's: {}", written.error().message));
  }
}

bool SavedBriefs::holds(std::string_view envelope) const {
  return std::find(marks.begin(), marks.end(), brief_mark(envelope)) != marks.end();
}

SavedBriefs read_saved_briefs(std::string_view self_id) { return {common::read_record_lines(saved_briefs_path(self_id))}; }

int run_echo_commune(const cli::EchoCommuneArgs& args) {
  if (auto why = refusal(args)) {
    log(*why);
    return 1;
  }
  // Inside an echo commune's own model run nothing may start another.
  if (echo_commune_guard_set()) {
    log("inside an echo commune run; nothing to do");
    return 0;
  }
  const std::string& self = args.self_id;
  std::error_code ec;
  fs::create_directories(common::perch_dir(self), ec);
  auto lock = lock_echo_commune(self, ECHO_COMMUNE_LOCK_WAIT);
  if (!lock) {
    log(fmt::format("another echo commune of {} is still running: {}", self, lock.error().message));
    return 1;
  }
  // A fire for the queue alone that comes after another echoed it finds nothing left to do.
  if (args.queued && queued_echo_sessions(self).empty()) {
    log("no session queued; nothing to do");
    return 0;
  }
  auto run = begin_echo_run(self, args.psyche_id, args.forward_to_self);
  if (!run) {
    log(run.error().message);
    return 1;
  }
  if (args.queued) {
    const bool echoed = echo_queue(self, *run, {});
    finish_echo_run(self, *run);
    return echoed ? 0 : 1;
  }
  // The session that holds the agent as the run begins. One that is not the session the run names (the
  // session before a /clear, whose echo came late) has its words since the cursor still to be echoed.
  const auto holder = live::wrapper::read_self_session_uuid_from_info(self);
  // Sessions that lost the agent to a later one before they were echoed come first, from the same
  // cursor. A run that names one of them (the start that took the agent from it, or a stop) echoes
  // just the queue: the cursor stays the current session's.
  const bool names_queued = is_queued(self, args.session_uuid);
  const bool echoed = echo_queue(self, *run, names_queued ? std::string_view() : std::string_view(args.session_uuid));
  if (echoed && !names_queued) {
    // The session was not queued when this run read the queue: an entry for it now was made while the
    // run went on (a take-up of the agent), for words this run has not seen, and it stays.
    EchoAnswer answer;
    const EchoPass own = echo_session(self, args.session_uuid, *run, answer);
    if (own == EchoPass::Failed) {
      finish_echo_run(self, *run);
      return 1;
    }
    // Queued now, the session was taken up while this run echoed it (only a take-up queues a session),
    // and the session that took the agent up was shown the context from before this save: it hears
    // the briefs as well as the psyche, as the take-up's own echo would have told it.
    if (own == EchoPass::Routed && !run->forward_to_self && is_queued(self, args.session_uuid)) {
      run->forward_to_self = true;
    }
    send_briefs(self, *run, own, answer);
    if (own == EchoPass::Routed && holder && *holder != args.session_uuid) {
      log(fmt::format("cursor kept: session {} held the agent as this run began, and what it said since the "
                      "cursor is still to be echoed",
                      *holder));
    } else if (own == EchoPass::Routed) {
      advance_cursor_past_own(self, args.session_uuid, run->started_at);
    }
  }
  finish_echo_run(self, *run);
  return echoed ? 0 : 1;
}

}  // namespace zelk
