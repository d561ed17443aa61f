/*
 * Implements `live fork`. fork_files_only checks both ids, refuses a new id that already has a
 * perch or stored context, and makes the tracked-store worktrees. It then copies the context files
 * into the new agent's folder, stamps the new agent's info record and commits the copy in its
 * branch. run_live_fork turns a refusal into a message and exit code 1, and otherwise prints
 * FORKED and starts the new agent. Once copying begins, only a failed live_context.md copy refuses
 * the fork; a failed memformat.xml copy or commit just prints a warning on stderr.
 */
#include "live/fork.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/git.hpp"
#include "common/id_validate.hpp"
#include "common/quoted.hpp"
#include "common/repo_names.hpp"
#include "common/tracked.hpp"
#include "common/tracked_info.hpp"
#include "common/utf8.hpp"
#include "common/zelkery.hpp"
#include "live/live_id.hpp"
#include "live/start.hpp"
#include "zelk/dispatch.hpp"

namespace live {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLiveContext = "live_context.md";
constexpr std::string_view kMemformat = "memformat.xml";

// Any error from the existence check, a denied permission for example, counts as absent.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

std::expected<void, std::string> fork_files_only(std::string_view src, std::string_view new_id) {
  // The source must pass the kept-agent id rule, while the new id goes through live_id_refusal,
  // which also turns away psyche and worker perch names.
  if (auto valid = common::validate_kept_agent_id(src); !valid) {
    return std::unexpected(fmt::format("INVALID_SRC:{} ({})", common::escape_controls(src), valid.error().message()));
  }
  if (auto refusal = live_id_refusal(new_id)) {
    return std::unexpected(fmt::format("INVALID_NEW_ID:{} ({})", common::escape_controls(new_id), *refusal));
  }
  // This is compared only after both ids pass their checks, so an invalid id is reported as
  // invalid rather than as equal ids.
  if (src == new_id) return std::unexpected(fmt::format("INVALID_FORK:{} src and new_id must differ", src));
  // A record in the new id's perch folder means the id is in use, whether or not it is running.
  if (path_exists(common::info_file(new_id))) {
    return std::unexpected(fmt::format("COLLISION:{} already has a perch (use a different new_id)", new_id));
  }
  const fs::path src_dir = common::agent_worktree_path(src);
  const fs::path new_dir = common::agent_worktree_path(new_id);
  // An agent whose perch was cleaned up still has its memory in the store; a fork must not replace it.
  if (path_exists(new_dir / kLiveContext)) {
    return std::unexpected(
        fmt::format("COLLISION:{} already has tracked context (use a different new_id)", new_id));
  }
  // The source's worktree may bring its files along (a migration); the new id's comes only once there is
  // something to copy, so a refused fork leaves no branch behind.
  (void)common::ensure_agent_worktree(src);
  // The source is checked only after its worktree is ensured, since that call may be what puts
  // live_context.md in place.
  if (!path_exists(src_dir / kLiveContext)) {
    return std::unexpected(
        fmt::format("NO_CONTEXT:{} (no agents/{}/live_context.md — nothing to fork)", src, src));
  }
  (void)common::ensure_agent_worktree(new_id);
  // This is checked again once the new id's worktree exists, because making it may bring files
  // along, as it can for the source, which the first check could not see.
  if (path_exists(new_dir / kLiveContext)) {
    return std::unexpected(
        fmt::format("COLLISION:{} already has tracked context (use a different new_id)", new_id));
  }
  std::error_code ec;
  // A failure to create the folder is cleared here, so the copy that follows fails and reports it
  // instead.
  fs::create_directories(new_dir, ec);
  ec.clear();
  // Only a file that appeared after the check above can be overwritten here, since live_context.md
  // was just found absent.
  fs::copy_file(src_dir / kLiveContext, new_dir / kLiveContext, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    return std::unexpected(fmt::format("COPY_FAILED:{} -> {} ({})", common::path_to_utf8(src_dir / kLiveContext),
                                       common::path_to_utf8(new_dir / kLiveContext), ec.message()));
  }
  // This is set only when memformat.xml really arrived, and only then does it join the commit list
  // and the subject.
  bool memformat = false;
  if (path_exists(src_dir / kMemformat)) {
    // The error code is clear here because the context copy above succeeded.
    fs::copy_file(src_dir / kMemformat, new_dir / kMemformat, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      fmt::print(stderr, "[fork] memformat copy failed (non-fatal): {}\n", ec.message());
    } else {
      memformat = true;
    }
  }

  // When the current directory cannot be read, the branch is looked up with an empty path instead.
  const fs::path here = fs::current_path(ec);
  // True means info.json was written for the new agent, so it joins the committed files.
  const bool stamped = common::bump_tracked_agent_info(new_id, "commune", common::derive_current_repo_names(),
                                                       common::head_branch_or_empty(ec ? fs::path() : here));
  std::vector<std::string> files{std::string(kLiveContext)};
  if (memformat) files.emplace_back(kMemformat);
  if (stamped) files.emplace_back("info.json");
  // The subject names memformat when that file came along, and live_context otherwise.
  const std::string subject =
      common::compose_commit_subject("context-save", new_id, memformat ? "memformat" : "live_context", "fork");
  // A failed commit still counts as a fork: the copied files stay on disk and success is returned.
  if (auto committed = common::commit_agent_payload(new_id, files, subject); !committed) {
    fmt::print(stderr, "[fork] tracked commit failed for {} (payload still on disk): {}\n", new_id,
               common::to_string(committed.error()));
  }
  return {};
}

}  // namespace live

namespace zelk {

int run_live_fork(const cli::LiveForkArgs& args) {
  // Both ids are judged before anything looks into the home.
  const bool ids_valid = common::validate_kept_agent_id(args.src).has_value() && !live::live_id_refusal(args.new_id);
  if (ids_valid && live::refuse_unknown_agent(args.src, "fork")) return 1;
  if (auto forked = live::fork_files_only(args.src, args.new_id); !forked) {
    fmt::print(stderr, "{}\n", forked.error());
    return 1;
  }
  fmt::print("FORKED: {} -> {}\n", args.src, args.new_id);
  // The new agent starts with the caller's period, and its exit code becomes the command's.
  return live::start_live_agent(args.new_id, args.period, live::StartKind::Start);
}

}  // namespace zelk
