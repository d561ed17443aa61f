/*
 * Checks and makes what the live-agent workflow needs, one SetupItem per check, each "ok" when
 * found, "created" when made now, or "FAILED" with a reason. prepare_gsd runs the helpers in a
 * fixed order and keeps going past failures, and run_gsd_setup prints the items and turns any
 * failure into exit code 1.
 */
#include "zelk/gsd_setup.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/tracked.hpp"
#include "common/utf8.hpp"
#include "common/zelkery.hpp"
#include "live/wrapper/claude.hpp"
#include "platform/fs.hpp"
#include "platform/spawn.hpp"
#include "zelk/dispatch.hpp"

namespace zelk {

namespace fs = std::filesystem;

namespace {

// Success is judged by a fresh is_directory check, not by the error from create_directories; that
// error only supplies the failure message, with "not a folder" when there was none.
SetupItem ensure_folder(std::string name, const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {"ok", std::move(name), common::path_to_utf8(dir)};
  fs::create_directories(dir, ec);
  std::error_code look;
  if (!fs::is_directory(dir, look)) {
    return {"FAILED", std::move(name), fmt::format("{}: {}", common::path_to_utf8(dir), ec ? ec.message() : "not a folder")};
  }
  return {"created", std::move(name), common::path_to_utf8(dir)};
}

// The project's .claude: made with the user's own modes, as it belongs to the project, and refused when
// it is a link, which the program never writes through.
SetupItem ensure_project_folder(const fs::path& dir) {
  std::error_code ec;
  const auto status = fs::symlink_status(dir, ec);
  if (fs::is_symlink(status)) return {"FAILED", ".claude", fmt::format("{}: a symbolic link, not a folder", common::path_to_utf8(dir))};
  if (fs::is_directory(status)) return {"ok", ".claude", common::path_to_utf8(dir)};
  if (auto made = platform::create_project_folders(dir); !made) return {"FAILED", ".claude", made.error().message};
  return {"created", ".claude", common::path_to_utf8(dir)};
}

// Whether HEAD existed is looked up before ensure_seed runs, so the outcome tells a seed that was
// already there from one made now; HEAD is checked without following links.
SetupItem ensure_tracked_seed() {
  const fs::path seed = common::seed_path();
  const bool had = common::exists_no_follow(seed / "HEAD");
  auto made = common::ensure_seed();
  if (!made) return {"FAILED", "seed", fmt::format("{}: {}", common::path_to_utf8(seed), common::to_string(made.error()))};
  return {had ? "ok" : "created", "seed", common::path_to_utf8(*made)};
}

// When claude is not on PATH, a note from command_script_note, if there is one, replaces the
// install hint.
SetupItem find_claude() {
  if (auto found = platform::find_executable("claude")) return {"ok", "claude", common::path_to_utf8(*found)};
  if (auto note = live::wrapper::command_script_note("claude")) return {"FAILED", "claude", "not on PATH; " + *note};
  return {"FAILED", "claude", "not on PATH; install Claude Code"};
}

}  // namespace

std::vector<SetupItem> prepare_gsd() {
  std::vector<SetupItem> items;
  auto home = common::try_qev_home();
  // Without a home, one FAILED item stands for all the home folders and the seed, while the
  // project folder and claude are still checked.
  if (!home) {
    items.push_back({"FAILED", "home", home.error().message});
  } else {
    items.push_back(ensure_folder("zelkery", *home / "zelkery"));
    items.push_back(ensure_folder("status", *home / "status"));
    items.push_back(ensure_folder("pulses", *home / "pulses"));
    items.push_back(ensure_folder("psyches/tracked", *home / "psyches" / "tracked"));
    // The seed is looked at only when psyches/tracked is a folder, whether found or just made.
    if (items.back().outcome != "FAILED") items.push_back(ensure_tracked_seed());
  }
  std::error_code ec;
  items.push_back(ensure_project_folder(fs::current_path(ec) / ".claude"));
  items.push_back(find_claude());
  return items;
}

int run_gsd_setup(const cli::GsdSetupArgs&) {
  bool failed = false;
  for (const SetupItem& item : prepare_gsd()) {
    fmt::print("{} {}: {}\n", item.outcome, item.name, item.detail);
    // Every item is printed even after a failure, and one failure is enough for exit code 1.
    failed = failed || item.outcome == "FAILED";
  }
  return failed ? 1 : 0;
}

}  // namespace zelk
