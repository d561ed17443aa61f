#include "live/context_files.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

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
  if (!text || !common::is_valid_utf8(*text)) return std::nullopt;
  return text;
}

common::Result<void> write_context_text(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);  // a failure shows in the write below
  if (auto written = common::atomic_write_string_unique(path, text); !written) return written;
  return {};
}

common::Result<void> append_context_text(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);  // a failure shows in the open below
  const auto old_size = fs::file_size(path, ec);
  const bool existed = !ec;
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) return common::fail(std::strerror(errno));
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (out) return {};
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
