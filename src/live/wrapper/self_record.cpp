#include "live/wrapper/self_record.hpp"

#include <chrono>
#include <system_error>

#include "common/process.hpp"
#include "common/types.hpp"
#include "common/utf8.hpp"
#include "common/zelkery.hpp"
#include "platform/process.hpp"
#include "zelk/perch_hold.hpp"

namespace live::wrapper {

namespace fs = std::filesystem;

bool self_alive(std::string_view self_id) {
  if (!common::exists_no_follow(common::ready_file(self_id))) return false;
  const auto info = common::read_perch_record(common::perch_dir(self_id));
  if (!info) return true;
  if (info->parent_pid) return platform::is_process_alive(*info->parent_pid);
  if (const auto pid = info->pid.as_number()) return platform::is_process_alive(*pid);
  return true;
}

namespace {

// Whether process `pid` began after the record of `perch` was last written: the session that record
// names was running when it was written, so such a process took its id later (another Claude Code
// session after a restart). The time is the file's own: the record's `started` is local time under a
// zone label that does not always name the zone. Any later write of the record only moves it on.
bool started_after_record(const fs::path& perch, std::uint32_t pid) {
  std::error_code ec;
  const auto written = fs::last_write_time(common::info_file_at(perch), ec);
  if (ec) return false;
  return common::process_started_after(pid, std::chrono::file_clock::to_sys(written));
}

}  // namespace

std::optional<std::uint32_t> holding_process(const fs::path& perch, const common::InfoJson& record) {
  if (!common::is_perch_online_at(perch, record)) return std::nullopt;
  // A pid read from the record may belong to another process by now (a restart, ids handed out again):
  // only a Claude Code process that was running when the record was written counts as the session, and
  // only a poll of the perch as its listener.
  if (const auto session = record.parent_pid) {
    if (!platform::is_process_alive(*session)) return std::nullopt;
    // One that began after the record is another session: the one named has ended.
    if (common::is_claude_process(*session)) {
      return started_after_record(perch, *session) ? std::nullopt : session;
    }
  }
  const auto listener = record.pid.as_number();
  if (listener && zelk::is_poll_of(*listener, record.zelk_id)) return listener;
  return std::nullopt;
}

bool held_by_a_session(const fs::path& perch, const common::InfoJson& record) {
  return holding_process(perch, record).has_value();
}

std::optional<std::uint32_t> held_by_another_session(const fs::path& perch, const common::InfoJson& record,
                                                     const std::optional<std::string>& our_session,
                                                     std::optional<std::uint32_t> our_process) {
  const auto holder = holding_process(perch, record);
  if (!holder) return std::nullopt;
  if (our_session && *our_session == record.session_id) return std::nullopt;
  if (our_process && record.parent_pid == our_process) return std::nullopt;
  return holder;
}

bool held_by_a_session(std::string_view self_id) {
  const fs::path perch = common::perch_dir(self_id);
  const auto record = common::read_perch_record(perch);
  return record && held_by_a_session(perch, *record);
}

std::optional<std::string> read_self_session_uuid_from_info(std::string_view self_id) {
  const auto info = common::read_perch_record(common::perch_dir(self_id));
  if (!info || info->session_id.empty()) return std::nullopt;
  return info->session_id;
}

fs::path self_project_dir(std::string_view self_id) {
  if (const auto info = common::read_perch_record(common::perch_dir(self_id)); info && info->cwd && !info->cwd->empty()) {
    return common::path_from_utf8(*info->cwd);
  }
  std::error_code ec;
  return fs::current_path(ec);
}

fs::path transcript_path(const fs::path& project_dir, std::string_view session_uuid) {
  return common::claude_projects_root() / common::encode_project_path(project_dir) /
         (std::string(session_uuid) + ".jsonl");
}

}  // namespace live::wrapper
