/*
 * Implements `live list` on top of the general perch listing. collect_listing gathers grouped
 * perches for the chosen mode and filters, and run_live_list keeps only the groups whose flat row
 * has a perch record in state live. Each kept group is rendered on its own through render_listing.
 * In verbose mode a psyche summary line follows each group, built from the wrapper pid file, a
 * liveness check, the psyche status and the wrapper state.
 */
#include "live/list.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/psyche_status.hpp"
#include "common/repo_names.hpp"
#include "common/whitespace.hpp"
#include "common/wrapper_state.hpp"
#include "common/zelkery.hpp"
#include "live/start.hpp"
#include "live/wrapper/state.hpp"
#include "zelk/dispatch.hpp"
#include "zelk/list.hpp"

namespace live {

bool is_live_agent(const common::ListRow& row) {
  // A missing or unreadable record counts as not live.
  const auto record = common::read_perch_record(row.path);
  return record && record->state == common::PerchState::Live;
}

std::string psyche_summary_line(std::string_view self_id) {
  const auto pid_text = common::read_file_bytes(psyche_wrapper_pid_file(self_id));
  // A missing or blank pid file shows "-"; otherwise its trimmed text is shown as it stands,
  // without checking that it is a number.
  const std::string pid = pid_text && !common::is_blank(*pid_text) ? std::string(common::trim(*pid_text)) : "-";
  // alive comes from running_wrapper_pid and not from the pid text shown, so a stale pid file can
  // show a pid with alive=false.
  const bool alive = running_wrapper_pid(self_id).has_value();
  const auto status = common::read_psyche_status(self_id);
  // Wrapper state is read under the psyche's id, not the agent's.
  const auto state = common::read_wrapper_state(wrapper::psyche_id_of(self_id));
  return fmt::format("psyche: wrapper_pid={} alive={} gen={} session_uuid={}", pid, alive,
                     status ? fmt::format("{}", status->generation) : "-",
                     state && !state->session_uuid.empty() ? state->session_uuid : "-");
}

}  // namespace live

namespace zelk {

int run_live_list(const cli::LiveListArgs& args) {
  std::optional<std::vector<std::string>> here_names;
  // With --here, the listing is limited to the names derived for the current repository.
  if (args.here) here_names = common::derive_current_repo_names();
  const auto mode = common::list_mode_from_flags(args.all, args.offline);
  const common::GroupedPerches grouped = collect_listing(mode, args.verbose, here_names);
  std::string text;
  for (const common::PerchGroup& group : grouped.groups) {
    if (!live::is_live_agent(group.row)) continue;
    // In verbose mode, each group after the first is set apart by a blank line.
    if (args.verbose && !text.empty()) text += "\n";
    // Each group is rendered as a listing of one group, so render_listing's layout applies to each
    // agent separately.
    text += render_listing(common::GroupedPerches{{group}, {}}, args.verbose);
    if (args.verbose) text += fmt::format("  {}\n", live::psyche_summary_line(group.row.id));
  }
  // Having no live agents is not an error: the message goes to stderr and the exit code is 0.
  if (text.empty()) {
    fmt::print(stderr, "No live agents{}\n", args.here ? " for this repository" : "");
    return 0;
  }
  std::fputs(text.c_str(), stdout);
  return 0;
}

}  // namespace zelk
