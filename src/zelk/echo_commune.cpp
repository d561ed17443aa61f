#include "zelk/echo_commune.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <deque>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/agent_ids.hpp"
#include "common/context_lock.hpp"
#include "common/envelope.hpp"
#include "common/event.hpp"
#include "common/fire_echo.hpp"
#include "common/handoff.hpp"
#include "common/id_validate.hpp"
#include "common/repo_names.hpp"
#include "common/time.hpp"
#include "common/tracked.hpp"
#include "common/utf8.hpp"
#include "common/whitespace.hpp"
#include "common/zelkery.hpp"
#include "live/context_block.hpp"
#include "live/context_files.hpp"
#include "live/frontmatter.hpp"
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

}  // namespace

bool keep_line(std::string_view line, std::int64_t cutoff) {
  json value = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return false;
  auto ts = value.find("timestamp");
  if (ts == value.end() || !ts->is_string()) return false;
  auto seconds = common::parse_rfc3339(ts->get_ref<const std::string&>());
  if (!seconds || *seconds <= cutoff) return false;
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return false;
  const auto& kind = type->get_ref<const std::string&>();
  if (kind == "assistant") return keep_assistant(content_of(value));
  if (kind == "user") return keep_user(content_of(value));
  return false;
}

std::expected<ExcerptStats, std::error_code> extract_excerpt(const fs::path& transcript, const fs::path& excerpt,
                                                             std::int64_t cutoff, std::uint64_t budget) {
  std::FILE* in = std::fopen(transcript.string().c_str(), "rb");
  if (in == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::array<char, 8192> buffer{};
  std::setvbuf(in, buffer.data(), _IOFBF, buffer.size());

  // The budget is applied while reading: dropping the oldest kept lines as soon as the sum passes it
  // leaves the same newest lines as trimming at the end, and holds no more than the budget in memory.
  ExcerptStats stats;
  std::deque<std::string> kept;
  std::uint64_t kept_bytes = 0;
  auto take = [&](std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!common::is_valid_utf8(line)) {
      ++stats.lines_unreadable;
    } else if (keep_line(line, cutoff)) {
      kept_bytes += line.size() + 1;
      kept.push_back(std::move(line));
      while (kept_bytes > budget && !kept.empty()) {
        kept_bytes -= kept.front().size() + 1;
        kept.pop_front();
      }
    }
    line.clear();
  };

  std::string line;
  std::array<char, 8192> chunk{};
  bool pending = false;
  // fread stops for good at end of file or at a read error, so a failing disk cannot keep the scan going;
  // a read error fails the cut as a whole.
  for (std::size_t got; (got = std::fread(chunk.data(), 1, chunk.size(), in)) > 0;) {
    std::string_view part(chunk.data(), got);
    for (std::size_t nl; (nl = part.find('\n')) != std::string_view::npos; part.remove_prefix(nl + 1)) {
      line.append(part.substr(0, nl));
      take(line);
      pending = false;
    }
    line.append(part);
    pending = pending || !part.empty();
  }
  if (std::ferror(in)) {
    const int err = errno != 0 ? errno : EIO;
    std::fclose(in);
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  std::fclose(in);
  if (pending) take(line);

  std::ofstream out(excerpt, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
  for (const auto& l : kept) {
    out.write(l.data(), static_cast<std::streamsize>(l.size()));
    out.put('\n');
    if (!out) return std::unexpected(std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
    ++stats.lines_written;
    stats.bytes_written += l.size() + 1;
  }
  out.flush();
  if (!out) return std::unexpected(std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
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

void write_live_slot(std::string_view id, const std::string& slice, std::string_view kind, std::string_view subject) {
  // Held from the read of the old file to the end of the commit, against the other writers of it.
  const auto lock = common::lock_agent_context(id);
  if (!lock) report(fmt::format("live context of {} written without its lock: {}", id, lock.error().message));
  auto worktree = common::ensure_agent_worktree(id);
  if (!worktree) {
    report(fmt::format("ensure_agent_worktree({}) failed: {} (skipping live slot)", id, common::to_string(worktree.error())));
    return;
  }
  const fs::path path = *worktree / live::LIVE_CONTEXT_FILE;
  const auto old = live::read_context_text(path);
  auto text = next_content(old, slice);
  if (!text) {
    report(fmt::format("empty <live-context> slice for {}; preserving existing live_context.md", id));
    return;
  }
  // The head frontmatter records the project state the context was written against; a slice without
  // one keeps it.
  if (old) {
    const auto body = live::strip_frontmatter(*old);
    if (body.size() != old->size() && live::strip_frontmatter(*text).size() == text->size()) {
      *text = old->substr(0, old->size() - body.size()) + *text;
    }
  }
  if (old == text) return;
  if (auto written = live::write_context_text(path, *text); !written) {
    report(fmt::format("write live_context.md for {} failed: {} (continuing)", id, written.error().message));
    return;
  }
  const auto commit_subject = common::compose_commit_subject(kind, id, "live_context", subject);
  if (auto c = common::commit_agent_payload(id, {std::string(live::LIVE_CONTEXT_FILE)}, commit_subject); !c) {
    report(fmt::format("commit_agent_payload for {} failed: {} (payload on disk)", id, common::to_string(c.error())));
  }
}

void write_project_slot(std::string_view id, const common::TwoSlice& slices, std::string_view kind,
                        std::string_view subject) {
  if (!slices.project) return;
  const auto names = common::derive_current_repo_names();
  if (names.empty()) return;
  const std::string& project = names.front();
  const fs::path dir = common::project_worktree_path(project);
  const auto lock = common::lock_project_context(project);
  if (!lock) {
    report(fmt::format("project context of {} written without its lock: {}", project, lock.error().message));
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    report(fmt::format("create project dir {} failed: {} (skipping project slot)", dir.string(), ec.message()));
    return;
  }
  const std::string file = std::string(id) + ".md";
  const fs::path path = dir / file;
  const auto old = live::read_context_text(path);
  auto text = next_content(old, *slices.project);
  if (!text) {
    report(fmt::format("empty <project-context> slice for {}; preserving existing {}", id, path.string()));
    return;
  }
  if (old == text) return;
  if (auto written = live::write_context_text(path, *text); !written) {
    report(fmt::format("write project file {} failed: {} (continuing)", path.string(), written.error().message));
    return;
  }
  const auto commit_subject = common::compose_commit_subject(kind, id, "project_context", subject);
  if (auto c = common::commit_project_payload(project, {file}, commit_subject); !c) {
    report(fmt::format("commit_project_payload for {}/{} failed: {} (payload on disk)", project, id,
                       common::to_string(c.error())));
  }
}

}  // namespace

common::Result<void> route_two_slice(std::string_view self_id, std::string_view answer, std::string_view kind,
                                     std::string_view subject) {
  if (self_id.empty()) return common::fail("route_two_slice: empty self_id");
  const auto slices = common::parse_two_slice(answer);
  if (!slices.live) {
    report(fmt::format("psyche output missing <live-context> slice for {}; preserving existing live_context.md",
                       self_id));
  } else {
    write_live_slot(self_id, *slices.live, kind, subject);
  }
  write_project_slot(self_id, slices, kind, subject);
  return {};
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

// A second echo commune of the same agent waits this long for the first to finish.
constexpr std::chrono::minutes LOCK_WAIT{15};
// The model run is ended when it takes longer than this.
constexpr std::chrono::seconds HAIKU_TIMEOUT{600};
// Excerpts older than this are leftovers of a run that was killed, and are removed.
constexpr std::int64_t STALE_EXCERPT_SECS = 3600;

void log(const std::string& line) { std::fprintf(stderr, "[echo-commune] %s\n", line.c_str()); }

std::optional<std::string> refusal(const cli::EchoCommuneArgs& a) {
  if (!common::is_claude_uuid_shape(a.session_uuid)) {
    return fmt::format("refused: session id {:?} is not a session UUID", a.session_uuid);
  }
  if (auto bad = common::validate_agent_id(a.self_id); !bad) return fmt::format("refused: {}", bad.error().message());
  if (a.psyche_id != a.self_id + "-psyche") {
    return fmt::format("refused: psyche id {:?} is not {:?}", a.psyche_id, a.self_id + "-psyche");
  }
  return std::nullopt;
}

// The commune cursor; a missing or unreadable one counts from the beginning.
std::int64_t read_cursor(std::string_view self_id) {
  auto text = common::read_file_bytes(common::last_commune_epoch_path(self_id));
  if (!text) return 0;
  const std::string_view trimmed = common::trim(*text);
  const std::size_t digits_at = !trimmed.empty() && trimmed[0] == '-' ? 1 : 0;
  if (trimmed.size() == digits_at || trimmed.find_first_not_of("0123456789", digits_at) != std::string_view::npos) {
    return 0;
  }
  std::int64_t value = 0;
  auto [end, err] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  return err == std::errc() && end == trimmed.data() + trimmed.size() ? value : 0;
}

// The excerpt file: created by this run alone, readable by its owner alone, and removed on every road out.
class ExcerptFile {
 public:
  static common::Result<ExcerptFile> reserve(std::int64_t epoch) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::path path = common::echo_input_path(epoch + attempt);
      auto created = platform::create_private_exclusive(path);
      if (!created) return std::unexpected(created.error());
      if (*created) return ExcerptFile(std::move(path));
    }
    return common::fail("no free excerpt name");
  }
  ExcerptFile(ExcerptFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ExcerptFile& operator=(ExcerptFile&&) = delete;
  ~ExcerptFile() {
    std::error_code ec;
    if (!path_.empty()) fs::remove(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ExcerptFile(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

void remove_stale_excerpts(const fs::path& root, std::int64_t now) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("echo-input-") || !name.ends_with(".jsonl")) continue;
    auto modified = platform::modification_time(entry.path());
    if (!modified) continue;
    const auto age = now - std::chrono::duration_cast<std::chrono::seconds>(modified->time_since_epoch()).count();
    if (age > STALE_EXCERPT_SECS) fs::remove(entry.path(), ec);
  }
}

// Self's transcript: in the projects folder of Self's recorded working directory, else of ours, else in
// whichever project folder holds it. When none does, the first candidate, which reads as missing.
fs::path find_transcript(std::string_view session_uuid, std::string_view self_id) {
  const fs::path root = common::claude_projects_root();
  const std::string file = std::string(session_uuid) + ".jsonl";
  std::vector<fs::path> candidates;
  if (auto info = common::read_perch_record(common::perch_dir(self_id)); info && info->cwd) {
    candidates.push_back(root / common::encode_project_path(*info->cwd) / file);
  }
  std::error_code ec;
  candidates.push_back(root / common::encode_project_path(fs::current_path(ec)) / file);
  for (const auto& c : candidates) {
    if (fs::is_regular_file(c, ec)) return c;
  }
  for (const auto& dir : fs::directory_iterator(root, ec)) {
    if (fs::is_regular_file(dir.path() / file, ec)) return dir.path() / file;
  }
  return candidates.front();
}

std::string compose_prompt(std::string_view self_id, const ExcerptSource& source, const fs::path& excerpt,
                           const fs::path& transcript, std::int64_t cutoff) {
  std::string where;
  if (std::holds_alternative<ExcerptOk>(source)) {
    where = fmt::format(
        "The file \"{}\" in your working directory holds the excerpt: JSON lines, oldest first, of what was said "
        "in the agent's own session since its last commune.",
        excerpt.filename().string());
  } else {
    where = fmt::format(
        "The excerpt could not be cut ({}). Read the agent's session transcript \"{}\" instead (JSON lines); only "
        "the lines stamped after {} are new.",
        std::get<ExcerptIoErr>(source).message, common::to_forward_slash(transcript), common::iso_utc_at(cutoff));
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

}  // namespace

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
  auto lock = platform::lock_file(common::perch_dir(self) / ".echo-commune.lock", LOCK_WAIT);
  if (!lock) {
    log(fmt::format("another echo commune of {} is still running: {}", self, lock.error().message));
    return 1;
  }

  const std::int64_t cutoff = read_cursor(self);
  // Taken before the transcript is read: whatever Self says from here on belongs to the next commune.
  const std::int64_t started = common::unix_now();
  const fs::path root = common::tracked_root();
  remove_stale_excerpts(root, started);
  auto excerpt = ExcerptFile::reserve(started);
  if (!excerpt) {
    log(fmt::format("cannot create the excerpt file: {}", excerpt.error().message));
    return 1;
  }
  const fs::path transcript = find_transcript(args.session_uuid, self);
  const auto source = classify_excerpt(extract_excerpt(transcript, excerpt->path(), cutoff, EXCERPT_BUDGET));
  log(describe(source));
  if (!excerpt_advances_cursor(source)) {
    log(fmt::format("transcript {} not found; cursor kept", transcript.string()));
    return 0;
  }
  if (const auto* ok = std::get_if<ExcerptOk>(&source); ok && ok->lines == 0) {
    log("nothing new since the last commune");
    return 0;
  }

  const auto cmd = build_haiku_cmd(root, root.string(), transcript.parent_path().string());
  auto answer = run_haiku(cmd, compose_prompt(self, source, excerpt->path(), transcript, cutoff), HAIKU_TIMEOUT);
  if (!answer) {
    log(fmt::format("{}; nothing changed", answer.error().message));
    return 1;
  }

  (void)route_two_slice(self, *answer, "echo", args.session_uuid);
  common::write_last_commune_epoch(self, started);
  common::agent_ids::bump(common::agent_ids::LIVE_AGENT_IDS_PATH, self, common::agent_ids::BumpTrigger::EchoCommune);
  const auto briefs = extract_briefs(*answer);
  dispatch_commune_markers(
      self, args.psyche_id, briefs, common::now_local_rfc3339(), common::stamp(), args.forward_to_self,
      [](std::string_view target, std::string_view body) { deliver_body_anonymous(target, body); },
      [](std::string_view target, std::string_view from, std::string_view body) { deliver_body(target, from, body); });
  log(fmt::format("done: {} brief(s)", briefs.size()));
  return 0;
}

}  // namespace zelk
