#include "zelk/cleanup.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <vector>

#include "common/hook_output.hpp"
#include "common/json.hpp"
#include "common/spool.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/zelkery.hpp"
#include "platform/env.hpp"
#include "zelk/dispatch.hpp"
#include "zelk/hook_payload.hpp"
#include "zelk/plugin_session_start.hpp"
#include "zelk/stop.hpp"

namespace zelk {

namespace {

namespace fs = std::filesystem;

bool is_dir_entry(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec) && !ec;
}

// Every flat perch folder in listing order, each followed by the folders of its "nested" folder.
std::vector<fs::path> candidate_folders(const fs::path& zelkery) {
  std::vector<fs::path> folders;
  std::error_code ec;
  fs::directory_iterator top(zelkery, ec);
  if (ec) return folders;
  for (auto it = top; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!is_dir_entry(*it)) continue;
    folders.push_back(it->path());
    std::error_code nested_ec;
    fs::directory_iterator nested(it->path() / "nested", nested_ec);
    if (nested_ec) continue;
    for (auto child = nested; child != fs::directory_iterator(); child.increment(nested_ec)) {
      if (nested_ec) break;
      if (is_dir_entry(*child)) folders.push_back(child->path());
    }
  }
  return folders;
}

// Whether the perch's spool has a message waiting, or cannot tell (then it is kept all the same).
bool holds_waiting_messages(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder / "spool.db", ec)) return false;
  const std::string id = common::path_to_utf8(folder.filename());
  if (!common::is_valid_utf8(id)) return true;
  const auto waiting = common::pending_count(id, folder.parent_path());
  return !waiting || *waiting > 0;
}

// Whether the perch was the session's and has been taken down.
bool clean_one(const fs::path& folder, std::string_view session_id, std::string_view needle) {
  auto text = common::read_file_bytes(common::info_file_at(folder));
  if (!text || !common::is_valid_utf8(*text)) return false;
  if (text->find(needle) == std::string::npos) return false;
  const std::string id = common::to_lossy_utf8(common::path_to_utf8(folder.filename()));
  auto info = common::InfoJson::from_json(*text);
  if (info) {
    if (info->state == common::PerchState::Psyche) return false;
    // The needle names the session only where the writer put it; a record whose own session differs
    // carries the text somewhere else and belongs to another session.
    if (info->session_id != session_id) return false;
    (void)end_listener(*info);
  }
  // A record cut short (a crash or a full disk while it was written) tells nothing about the perch:
  // its spool may hold messages nobody has seen yet, and those are kept with the folder.
  const bool unread_messages = !info && holds_waiting_messages(folder);
  if ((!info || info->state == common::PerchState::Working) && !unread_messages) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  } else {
    common::soft_stop_perch(folder);
  }
  std::fputs(cleaned_line(id).c_str(), stderr);
  return true;
}

// A worker perch nested under a perch that was just taken down goes with it, whichever session its own
// record names: a /clear moves the session's perch to the new session id, but not the workers its
// subagents were given before.
void clean_worker_of_cleaned(const fs::path& folder, const std::vector<fs::path>& cleaned) {
  const fs::path nested = folder.parent_path();
  if (nested.filename() != "nested" || std::ranges::find(cleaned, nested.parent_path()) == cleaned.end()) return;
  const auto info = common::read_perch_record(folder);
  if (!info || info->state != common::PerchState::Working) return;
  (void)end_listener(*info);
  std::error_code ec;
  fs::remove_all(folder, ec);
  std::fputs(cleaned_line(common::to_lossy_utf8(common::path_to_utf8(folder.filename()))).c_str(), stderr);
}

}  // namespace

std::optional<std::string> cleanup_session_id(const std::optional<std::string>& argument) {
  if (argument && !argument->empty()) return *argument;
  auto env = platform::get_env_nonempty("ZELK_SESSION_ID");
  if (env && common::is_valid_utf8(*env)) return env;
  return std::nullopt;
}

std::string session_id_needle(std::string_view session_id) {
  return fmt::format("\"session_id\":{}", common::to_compact_json(common::Json(std::string(session_id))));
}

std::string cleaned_line(std::string_view perch_id) {
  return fmt::format("\x1b[36m\xE2\x9C\x96 CLEANED:{} (session cleanup)\x1b[0m\n", perch_id);
}

void cleanup(const std::optional<std::string>& session_id) {
  common::clear_session_cache();
  if (!session_id || session_id->empty()) return;
  const std::string needle = session_id_needle(*session_id);
  // The whole list comes first: removing a perch must not disturb the listing that finds the others.
  std::vector<fs::path> cleaned;
  for (const fs::path& folder : candidate_folders(common::zelkery_dir())) {
    if (clean_one(folder, *session_id, needle)) {
      cleaned.push_back(folder);
    } else {
      clean_worker_of_cleaned(folder, cleaned);
    }
  }
}

int run_cleanup_session(const cli::CleanupSessionArgs& args) {
  cleanup(cleanup_session_id(args.session_id));
  return 0;
}

std::optional<std::string> ended_session(std::string_view payload) {
  // Read as strictly as every hook reads its payload.
  auto parsed = common::parse_json_strict(payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const common::Json* session = common::find_member(*parsed, "session_id");
  if (session == nullptr || !session->is_string() || session->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  const common::Json* reason = common::find_member(*parsed, "reason");
  if (reason != nullptr && reason->is_string() && reason->get_ref<const std::string&>() == "clear") return std::nullopt;
  return session->get<std::string>();
}

int run_hook_session_end(const cli::HookSessionEndArgs&) {
  try {
    // Never ZELK_SESSION_ID here: a hook inherits it from whatever started Claude Code, which may be
    // another session's shell.
    auto payload = read_hook_input();
    auto session = payload ? ended_session(*payload) : std::nullopt;
    // A print-mode session is resumed by whoever runs it, each run ending it: its perches stay for the
    // next run, which finds them by the session id. A session a user attends is over when it ends.
    if (!session || !plugin_session_start::session_attended() || !hook_zelkery_dir()) return 0;
    (void)common::resolve_session_perch(*session);
    cleanup(*session);
  } catch (const std::exception&) {
    // The session is over whatever happened here.
  }
  return 0;
}

}  // namespace zelk
