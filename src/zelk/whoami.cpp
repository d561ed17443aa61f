/*
 * Finds which in-service perch belongs to the calling session. Perches are first filtered by their
 * state and their ready file. They are then matched by the session id in the environment and,
 * failing that, by the recorded parent pid. run_whoami prints the id, and given_or_own_perch_id
 * uses it as a command's default.
 */
#include "zelk/whoami.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "common/process.hpp"
#include "common/zelkery.hpp"
#include "platform/env.hpp"
#include "zelk/dispatch.hpp"

namespace zelk {

namespace {

// Perches that can speak for a session: in service, and not run by the psyche machinery or a subagent.
bool is_session_perch(const common::PerchEntry& entry) {
  switch (entry.info.state) {
    case common::PerchState::Psyche:
    case common::PerchState::Spine:
    case common::PerchState::Touch:
    case common::PerchState::Working:
      return false;
    default:
      break;
  }
  // A perch without its ready file is not in service, so it never matches.
  return common::exists_no_follow(common::ready_file_at(entry.path));
}

}  // namespace

std::optional<common::PerchEntry> find_own_perch() {
  std::vector<common::PerchEntry> candidates;
  for (common::PerchEntry& entry : common::enumerate_perches()) {
    if (is_session_perch(entry)) candidates.push_back(std::move(entry));
  }
  if (candidates.empty()) return std::nullopt;
  // A session id in the environment that matches no candidate falls through to the parent-pid
  // match rather than failing.
  if (const auto session = platform::get_env_nonempty("ZELK_SESSION_ID")) {
    for (const common::PerchEntry& entry : candidates) {
      if (entry.info.session_id == *session) return entry;
    }
  }
  auto owner = common::get_parent_pid();
  if (!owner) return std::nullopt;
  // When several candidates share the parent, the first in enumeration order wins.
  for (const common::PerchEntry& entry : candidates) {
    if (entry.info.parent_pid == owner) return entry;
  }
  return std::nullopt;
}

std::optional<std::string> given_or_own_perch_id(const std::optional<std::string>& given) {
  if (given) return given;
  if (auto own = find_own_perch()) return std::move(own->id);
  return std::nullopt;
}

int run_whoami(const cli::WhoamiArgs&) {
  auto own = find_own_perch();
  if (!own) {
    std::fputs("NO_PERCH: no active perch belongs to this session\n", stderr);
    return 1;
  }
  fmt::print("{}\n", own->id);
  return 0;
}

}  // namespace zelk
