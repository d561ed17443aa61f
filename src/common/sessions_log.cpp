#include "common/sessions_log.hpp"

#include <fmt/core.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/json.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "common/whitespace.hpp"
#include "common/zelkery.hpp"
#include "platform/fs.hpp"

namespace common {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> ROW_KEYS = {"ts", "session_uuid", "trigger"};

// Reads one line's JSON value event by event and keeps the three row keys of the outer object: how
// often each occurs and its value when that value is a string.
class RowReader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(number_integer_t) { return scalar(); }
  bool number_unsigned(number_unsigned_t) { return scalar(); }
  bool number_float(number_float_t, const string_t&) { return scalar(); }
  bool binary(binary_t&) { return scalar(); }
  bool string(string_t& value) {
    if (depth_ == 1 && current_ >= 0) values_[static_cast<std::size_t>(current_)] = value;
    return scalar();
  }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& name) {
    current_ = -1;
    if (depth_ != 1) return true;
    for (std::size_t i = 0; i < ROW_KEYS.size(); ++i) {
      if (name == ROW_KEYS[i]) {
        current_ = static_cast<int>(i);
        ++counts_[i];
        values_[i].reset();
      }
    }
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

  std::optional<SessionEntry> row() const {
    if (!top_is_object_) return std::nullopt;
    for (std::size_t i = 0; i < ROW_KEYS.size(); ++i) {
      if (counts_[i] != 1 || !values_[i]) return std::nullopt;
    }
    return SessionEntry{*values_[0], *values_[1], *values_[2]};
  }

 private:
  bool scalar() {
    current_ = -1;
    return depth_ > 0;  // a bare scalar is not a row: stop at once
  }
  bool open(bool object) {
    if (depth_ == 0) {
      if (!object) return false;
      top_is_object_ = true;
    }
    current_ = -1;  // an object or array as a row key's value is not a string
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool top_is_object_ = false;
  int current_ = -1;  // index of the row key whose value comes next at the outer level
  std::array<int, 3> counts_{};
  std::array<std::optional<std::string>, 3> values_;
};

std::optional<SessionEntry> parse_session_line(std::string_view line) {
  // The parser would skip a byte-order mark and stop at a NUL byte; neither belongs in a row.
  if (line.starts_with("\xEF\xBB\xBF") || line.find('\0') != std::string_view::npos) return std::nullopt;
  RowReader reader;
  try {
    if (!Json::sax_parse(line.begin(), line.end(), &reader, Json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return reader.row();
}

TrackedError io_error(std::string detail) { return {TrackedErrorKind::Io, std::move(detail)}; }

// The whole file; nothing when it does not exist; an error when it exists and cannot be read.
std::expected<std::optional<std::string>, std::string> read_if_present(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
  if (!fs::exists(status)) return std::optional<std::string>{};
  if (fs::is_directory(status)) return std::unexpected(fmt::format("{} is a directory", path_to_utf8(path)));
  auto text = read_file_bytes(path);
  if (!text) return std::unexpected(fmt::format("cannot read {}", path_to_utf8(path)));
  return std::optional<std::string>{*std::move(text)};
}

}  // namespace

// It lies beside the worktree, not in it, so it is never part of a commit.
TrackedResult<platform::FileLock> lock_session_log(const fs::path& worktree, std::string_view agent_id,
                                                   std::chrono::milliseconds wait) {
  fs::path lock_path = worktree.parent_path() / fmt::format(".{}.{}.lock", agent_id, SESSIONS_LOG_FILE);
  auto lock = platform::lock_file(lock_path, wait);
  if (!lock) return std::unexpected(io_error(lock.error().message));
  // Rows that a switch of the worktree's HEAD set aside and did not live to lay back go back first: a
  // holder that wrote before them would lose its row to them.
  if (auto laid = lay_back_own_files(worktree); !laid) return std::unexpected(io_error(laid.error().message));
  return std::move(*lock);
}

std::string compose_session_line(std::string_view ts, std::string_view session_uuid, std::string_view trigger) {
  Json row = Json::object();
  row["ts"] = std::string(ts);
  row["session_uuid"] = std::string(session_uuid);
  row["trigger"] = std::string(trigger);
  std::string line = to_compact_json(row);
  line += '\n';
  return line;
}

std::string compose_session_log(const std::vector<SessionEntry>& entries) {
  std::string text;
  for (const auto& entry : entries) text += compose_session_line(entry.ts, entry.session_uuid, entry.trigger);
  return text;
}

std::vector<SessionEntry> parse_session_lines(std::string_view text) {
  std::vector<SessionEntry> rows;
  while (true) {
    std::size_t end = text.find('\n');
    if (auto row = parse_session_line(text.substr(0, end))) rows.push_back(*std::move(row));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return rows;
}

bool validate_trigger(std::string_view trigger) {
  return trigger == "boot" || trigger == "pulse" || trigger == "commune" || trigger == "signoff";
}

TrackedResult<void> append_session_entry(std::string_view agent_id, std::string_view session_uuid,
                                         std::string_view trigger) {
  if (!validate_id_chars(agent_id)) return std::unexpected(TrackedError{TrackedErrorKind::InvalidId, std::string(agent_id)});
  if (!validate_trigger(trigger)) {
    return std::unexpected(TrackedError{TrackedErrorKind::InvalidTrigger, std::string(trigger)});
  }
  auto worktree = ensure_agent_worktree(agent_id);
  if (!worktree) return std::unexpected(worktree.error());
  auto lock = lock_session_log(*worktree, agent_id);
  if (!lock) return std::unexpected(lock.error());

  fs::path file = *worktree / SESSIONS_LOG_FILE;
  // A file that is there but cannot be read is left as it is: rewriting it would throw its rows away.
  auto text = read_if_present(file);
  if (!text) return std::unexpected(io_error(text.error()));
  std::vector<SessionEntry> rows = parse_session_lines(text->value_or(""));

  std::string now = now_iso_utc();
  bool found = false;
  for (auto& row : rows) {
    if (row.session_uuid == session_uuid && row.trigger == trigger) {
      row.ts = now;
      found = true;
      break;
    }
  }
  if (!found) rows.push_back(SessionEntry{now, std::string(session_uuid), std::string(trigger)});

  if (auto written = atomic_write_string_unique(file, compose_session_log(rows)); !written) {
    return std::unexpected(io_error(written.error().message));
  }
  return {};
}

namespace {

// The log as the branch's last commit holds it: tracked, nothing staged, nothing changed.
bool log_matches_branch(const fs::path& worktree) {
  auto changed = run_store_git(worktree, {"status", "--porcelain", "--untracked-files=all", "--", std::string(SESSIONS_LOG_FILE)},
                               GIT_QUERY_TIMEOUT);
  if (!changed || !changed->empty()) return false;
  auto tracked = run_store_git(worktree, {"ls-files", "--error-unmatch", "--", std::string(SESSIONS_LOG_FILE)},
                               GIT_QUERY_TIMEOUT);
  return tracked.has_value();
}

}  // namespace

TrackedResult<void> seal_and_rotate(std::string_view agent_id, std::uint32_t generation) {
  if (!validate_id_chars(agent_id)) return std::unexpected(TrackedError{TrackedErrorKind::InvalidId, std::string(agent_id)});
  auto worktree = ensure_agent_worktree(agent_id);
  if (!worktree) return std::unexpected(worktree.error());
  // Held from the read to the emptying: a row appended after the commit would otherwise be emptied
  // away with the committed ones.
  auto lock = lock_session_log(*worktree, agent_id);
  if (!lock) return std::unexpected(lock.error());

  fs::path file = *worktree / SESSIONS_LOG_FILE;
  auto text = read_if_present(file);
  // Unreadable or not UTF-8 counts as blank: such a file is no log of rows, and committing it would
  // put bytes in the branch that no reader can take back.
  if (!text || !*text || !is_valid_utf8(**text) || is_blank(**text)) return {};

  std::string subject = fmt::format("sessions: {} seal gen {}", agent_id, generation);
  // Rows not sealed stay in the file for the next seal, which commits them with the later ones: a save
  // left for another writer would seal them twice.
  if (auto committed = commit_agent_payload(agent_id, {std::string(SESSIONS_LOG_FILE)}, subject, IfUnsaved::Never);
      !committed) {
    // A seal cut short between its commit and the emptying leaves a log the branch already holds: it
    // is sealed, and committing it again could only fail.
    if (!log_matches_branch(*worktree)) return std::unexpected(committed.error());
  }
  if (auto emptied = atomic_write_string_unique(file, ""); !emptied) {
    return std::unexpected(io_error(emptied.error().message));
  }
  return {};
}

}  // namespace common
