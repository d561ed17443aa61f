/*
 * Keeps drift suppression markers in the home's suppressions folder, one file per agent and
 * project, named by joining the two ids with "__". is_suppressed uses try_qev_home, so a missing
 * home yields false instead of failing, while suppressions_dir, and through it the writers, uses
 * qev_home. Every path lookup also creates the folder when it is absent.
 */
#include "live/drift.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <system_error>

#include "common/id_validate.hpp"
#include "common/quoted.hpp"
#include "common/utf8.hpp"
#include "common/zelkery.hpp"
#include "live/live_id.hpp"
#include "zelk/dispatch.hpp"

namespace live {

namespace fs = std::filesystem;

namespace {

fs::path marker_name(std::string_view self_id, std::string_view project) {
  // With self "a" and project "b" the name is "a__b.marker"; neither id is checked here.
  return common::path_from_utf8(fmt::format("{}__{}.marker", self_id, project));
}

fs::path make_suppressions_dir(const fs::path& home) {
  fs::path dir = home / "suppressions";
  std::error_code ec;
  // A failed create is dropped here; it shows later, as an exists that returns false or an open
  // that fails.
  if (!fs::exists(fs::status(dir, ec))) fs::create_directories(dir, ec);
  return dir;
}

}  // namespace

fs::path suppressions_dir() { return make_suppressions_dir(common::qev_home()); }

fs::path suppression_marker_path(std::string_view self_id, std::string_view project) {
  return suppressions_dir() / marker_name(self_id, project);
}

bool is_suppressed(std::string_view self_id, std::string_view project) {
  // Both ids are checked before any path is built, so a value outside the rule never forms a
  // marker name.
  if (!common::validate_kept_agent_id(self_id) || !common::validate_kept_agent_id(project)) return false;
  // The download payload asks this on its way to a hook: a broken home means no marker, never an exit.
  auto home = common::try_qev_home();
  if (!home) return false;
  std::error_code ec;
  // symlink_status makes a link count as a marker even when its target is gone.
  return fs::exists(fs::symlink_status(make_suppressions_dir(*home) / marker_name(self_id, project), ec));
}

std::expected<void, std::string> suppress_drift_result(std::string_view self_id, std::string_view project) {
  if (!common::validate_kept_agent_id(self_id)) return std::unexpected("INVALID_ID:" + common::escape_controls(self_id));
  if (!common::validate_kept_agent_id(project)) return std::unexpected("INVALID_ID:" + common::escape_controls(project));
  const fs::path dir = suppressions_dir();
  std::error_code ec;
  // Creating the folder a second time gives this call its own error code, so a failure can be
  // reported with its reason.
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("failed to create suppression dir: " + ec.message());
  const fs::path marker = suppression_marker_path(self_id, project);
  // trunc leaves an existing marker empty as well; only its existence is read.
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(std::string("failed to write suppression marker: ") + std::strerror(errno));
  return {};
}

}  // namespace live

namespace zelk {

int run_live_suppress_drift(const cli::LiveSuppressDriftArgs& args) {
  // Both ids are checked first, so that a bad one is named as such.
  if (common::validate_kept_agent_id(args.project) && live::refuse_unknown_agent(args.self_id, "suppress drift for")) {
    return 1;
  }
  auto done = live::suppress_drift_result(args.self_id, args.project);
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace zelk
