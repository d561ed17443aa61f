/*
 * Builds the store paths of an agent's live context, memory-format document and per-project
 * context, and reads and writes those files. Reads go through a StoredSource: stored_source looks
 * once at whether the worktree is off its branch, and read_stored_text then takes either the file
 * on disk or the branch's tip, noting in `unread` when the tip could not be read. save_onto_branch
 * and off_branch_warning go by that same StoredSource, so a source's reads come before its save or
 * warning: an `unread` left by a read makes the save refuse and changes the warning's text.
 * write_context_text and append_context_text write to disk directly.
 */
#include "live/context_files.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/core.h>

#include "common/tracked.hpp"
#include "common/utf8.hpp"
#include "common/zelkery.hpp"
#include "platform/fs.hpp"

namespace live {

namespace fs = std::filesystem;

fs::path live_context_path(std::string_view self_id) {
  return common::agent_worktree_path(self_id) / LIVE_CONTEXT_FILE;
}

fs::path memformat_path(std::string_view self_id) { return common::agent_worktree_path(self_id) / MEMFORMAT_FILE; }

fs::path project_context_path(std::string_view project, std::string_view self_id) {
  return common::project_worktree_path(project) / (std::string(self_id) + ".md");
}

std::optional<std::string> read_context_text(const fs::path& path) {
  auto text = platform::read_file(path);
  // Bytes that are not valid UTF-8 read as a missing file, so callers only ever see text.
  if (!text || !common::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

StoredSource stored_source(const fs::path& worktree) {
  // `branch` stays empty for a settled worktree, and that sends every later read, save and warning
  // down the on-disk path.
  StoredSource source{worktree, std::nullopt, "", ""};
  if (auto off = common::worktree_off_its_branch(worktree)) {
    source.branch = std::move(off->branch);
    source.why = std::move(off->why);
  }
  return source;
}

std::optional<std::string> read_stored_file(const fs::path& path) {
  // The file's own folder is taken as its worktree: agents/<id>/live_context.md gives worktree
  // agents/<id> and file "live_context.md", so the path must lie directly in a worktree.
  StoredSource source = stored_source(path.parent_path());
  return read_stored_text(source, common::path_to_utf8(path.filename()));
}

std::optional<std::string> read_stored_text(StoredSource& source, std::string_view file) {
  const fs::path on_disk = source.worktree / common::path_from_utf8(file);
  if (!source.branch) return read_context_text(on_disk);
  // An error means the branch could not be read at all, and the disk copy is used instead; a read
  // that succeeds but finds no file is handled below.
  auto tip = common::branch_tip_file(source.worktree, file);
  if (!tip) {
    source.unread = common::to_string(tip.error());
    return read_context_text(on_disk);
  }
  // A missing or non-UTF-8 file at the tip gives nothing, without falling back to the worktree's
  // copy.
  if (!*tip || !common::is_valid_utf8(**tip)) return std::nullopt;
  return std::move(**tip);
}

std::optional<common::Result<void>> save_onto_branch(const StoredSource& source, std::string_view file,
                                                     std::string_view text, std::string_view subject) {
  if (!source.branch) return std::nullopt;
  // The text was made from the worktree's file, which may be an older memory or hold git's markers.
  if (!source.unread.empty()) {
    return common::Result<void>(common::fail(
        fmt::format("{} could not be read ({}), so nothing was saved onto it", *source.branch, source.unread)));
  }
  // The folder above the worktree picks the commit's trailers: agents/<id> gives Agent, anything
  // else, such as projects/<name>, gives Project.
  const auto scope = source.worktree.parent_path().filename() == "agents" ? common::TrailerScope::Agent
                                                                          : common::TrailerScope::Project;
  auto done = common::commit_onto_branch(source.worktree, {{std::string(file), std::string(text)}}, subject, scope);
  if (!done) return common::Result<void>(common::fail(common::to_string(done.error())));
  return common::Result<void>();
}

std::optional<std::string> off_branch_warning(const StoredSource& source) {
  if (!source.branch) return std::nullopt;
  const std::string worktree = common::path_to_utf8(source.worktree);
  if (!source.unread.empty()) {
    return fmt::format("WARNING: the store's worktree {} is not settled on its branch {} ({}), and {} could not be "
                       "read ({}), so sessions are given the worktree's files; run `zelk doctor --fix`: it puts the "
                       "worktree back on {}, or says what waits for you there",
                       worktree, *source.branch, source.why, *source.branch, source.unread, *source.branch);
  }
  return fmt::format("WARNING: the store's worktree {} is not settled on its branch {} ({}), so sessions are given "
                     "what {} holds and saves go there; run `zelk doctor --fix`: it puts the worktree back on {}, or "
                     "says what waits for you there",
                     worktree, *source.branch, source.why, *source.branch, *source.branch);
}

common::Result<void> write_context_text(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);  // a failure shows in the write below
  // The write's own error is passed on unchanged.
  if (auto written = common::atomic_write_string_unique(path, text); !written) return written;
  return {};
}

common::Result<void> append_context_text(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);  // a failure shows in the open below
  // The size is taken before opening, so a failed write can be cut back to it; an error here means
  // the file was not there yet.
  const auto old_size = fs::file_size(path, ec);
  const bool existed = !ec;
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) return common::fail(std::strerror(errno));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (out) return {};
  // errno is kept before close, which could change it.
  const std::string reason = std::strerror(errno);
  out.close();
  // A part of the text that reached the file would stand before the whole text of the next attempt.
  if (existed) {
    fs::resize_file(path, old_size, ec);
  } else {
    fs::remove(path, ec);
  }
  return common::fail(reason);
}

}  // namespace live
