/*
 * Tells whether a live agent's psyche wrapper may still be running, and uses that to guard `live
 * clear-psyche`, beside a listing of psyche perches. A psyche perch is found by its id, the agent
 * id plus "-psyche", and counts as running when that perch is online or when the wrapper's pid
 * file names a live process of this program. Clearing resolves the id, checks it, refuses while
 * the wrapper may run, and only then removes two state files.
 */
#include "live/psyches.hpp"

#include <fmt/core.h>

#include <charconv>
#include <cstdio>
#include <system_error>

#include "common/id_validate.hpp"
#include "common/quoted.hpp"
#include "common/psyche_status.hpp"
#include "common/whitespace.hpp"
#include "common/zelkery.hpp"
#include "zelk/dispatch.hpp"
#include "zelk/stop.hpp"
#include "zelk/whoami.hpp"

namespace live {

namespace fs = std::filesystem;

namespace {

// Where `live start` keeps the wrapper's pid (decimal text) beside the agent's status file.
fs::path wrapper_pid_file(std::string_view self_id) {
  return common::status_dir() / fmt::format(".psyche-wrapper-{}.pid", self_id);
}

bool wrapper_pid_alive(std::string_view self_id) {
  auto text = common::read_file_bytes(wrapper_pid_file(self_id));
  if (!text) return false;
  // The text is trimmed first, so "1234\n" parses as 1234; an empty file, "12a" (the end check
  // fails) or a number too large for 32 bits each count as no wrapper.
  const std::string_view digits = common::trim(*text);
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return false;
  return zelk::is_own_program(pid);
}

}  // namespace

std::string psyche_perch_id(std::string_view self_id) { return fmt::format("{}-psyche", self_id); }

bool psyche_wrapper_running(std::string_view self_id) {
  const std::string psyche = psyche_perch_id(self_id);
  // The perch is checked first; the pid file covers a wrapper that runs while its perch is not
  // online.
  for (const auto& perch : common::enumerate_perches()) {
    if (perch.id == psyche && common::is_perch_online_at(perch.path, perch.info)) return true;
  }
  return wrapper_pid_alive(self_id);
}

}  // namespace live

namespace zelk {

namespace {

void remove_file_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  // Errors are swallowed, so an already missing file is no failure and the command still prints
  // CLEARED.
  std::filesystem::remove(path, ec);
}

}  // namespace

int run_live_list_psyches(const cli::LiveListPsychesArgs&) {
  bool any = false;
  for (const auto& perch : common::enumerate_perches()) {
    // Any perch whose id ends in "-psyche" is listed, whatever agent it names.
    if (!perch.id.ends_with("-psyche")) continue;
    any = true;
    std::printf("%s %s\n", perch.id.c_str(), common::is_perch_online_at(perch.path, perch.info) ? "online" : "offline");
  }
  if (!any) std::fputs("No psyche perches\n", stderr);
  return 0;
}

int run_live_clear_psyche(const cli::LiveClearPsycheArgs& args) {
  const auto given = given_or_own_perch_id(args.self_id);
  if (!given) {
    std::fputs("NO_PERCH: no active perch belongs to this session (give a SELF_ID)\n", stderr);
    return 1;
  }
  const std::string& self_id = *given;
  if (!common::validate_kept_agent_id(self_id)) {
    std::fprintf(stderr, "INVALID_ID:%s\n", common::escape_controls(self_id).c_str());
    return 1;
  }
  // A running wrapper would write its state straight back, and its psyche would lose track of the
  // session it is in the middle of.
  if (live::psyche_wrapper_running(self_id)) {
    std::fprintf(stderr, "PSYCHE_ONLINE:%s (stop it first)\n", live::psyche_perch_id(self_id).c_str());
    return 1;
  }
  // Both removals follow the running check: a wrapper still running would write this state
  // straight back.
  remove_file_quietly(common::psyche_status_path(self_id));
  remove_file_quietly(common::perch_dir(live::psyche_perch_id(self_id)) / "wrapper-state.json");
  std::printf("CLEARED: %s\n", self_id.c_str());
  return 0;
}

}  // namespace zelk
