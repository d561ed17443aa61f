#include "live/touch_loop.hpp"

#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "cli/self_argv.hpp"
#include "common/listener.hpp"
#include "common/zelkery.hpp"
#include "live/boot_spine.hpp"
#include "live/start.hpp"
#include "live/stop.hpp"
#include "live/wrapper/log.hpp"
#include "platform/process.hpp"
#include "zelk/dispatch.hpp"
#include "zelk/send.hpp"

namespace live {

namespace fs = std::filesystem;

namespace {

// How often the touch looks at the wrappers, and how far apart its two looks at a missing one are.
constexpr auto kCheckEvery = std::chrono::seconds(5);
constexpr auto kRecheckAfter = std::chrono::seconds(2);
constexpr auto kSleepStep = std::chrono::milliseconds(250);

bool in_service(std::string_view id) {
  std::error_code ec;
  return fs::exists(common::ready_file(id), ec);
}

}  // namespace

std::optional<std::string> dead_psyche_of(std::string_view self_id, std::chrono::milliseconds recheck_after) {
  const std::string psyche_id = fmt::format("{}-psyche", self_id);
  if (!in_service(psyche_id) || running_wrapper_pid(self_id)) return std::nullopt;
  std::this_thread::sleep_for(recheck_after);
  if (!in_service(psyche_id) || running_wrapper_pid(self_id)) return std::nullopt;
  return psyche_id;
}

}  // namespace live

namespace zelk {

namespace fs = std::filesystem;

int run_touch_wrapper(const cli::TouchWrapperArgs& args) {
  const std::string& spine_id = args.spine_id;
  const std::string& touch_id = args.touch_id;
  if (!common::check_perch_id(spine_id) || !common::check_perch_id(touch_id)) {
    fmt::print(stderr, "TOUCH-INVALID: bad perch ids\n");
    return 1;
  }
  const fs::path log_path = common::perch_dir(touch_id) / "touch.log";
  // The touch's perch names the touch, so that `stop` of the touch perch ends it.
  (void)common::edit_perch_record(common::info_file(touch_id), common::Json{{"pid", platform::current_pid()}});
  live::wrapper::log_to(log_path, fmt::format("[TOUCH] started (pid {}) for spine {}", platform::current_pid(), spine_id));

  // The wrapper pid (as its file holds it) of each agent whose death the spine has been told of: a
  // revived wrapper that dies before the next look is a new death with a new pid.
  std::map<std::string, std::string> reported;
  const auto running = [&] { return live::in_service(spine_id) && live::in_service(touch_id); };
  live::LoopHandover handover{.args = cli::touch_wrapper_args(spine_id, touch_id),
                              .pid_file = live::touch_pid_file(spine_id),
                              .log = log_path,
                              .log_prefix = "[TOUCH]"};
  while (running()) {
    if (live::hand_over_loop(handover)) return 0;
    for (const std::string& self_id : live::agents_with_pid_files()) {
      if (live::live_id_refusal(self_id)) continue;
      const auto dead = live::dead_psyche_of(self_id, live::kRecheckAfter);
      if (!dead) {
        reported.erase(self_id);
        continue;
      }
      const std::string dead_pid = common::read_file_bytes(live::psyche_wrapper_pid_file(self_id)).value_or("");
      if (auto at = reported.find(self_id); at != reported.end() && at->second == dead_pid) continue;
      reported[self_id] = dead_pid;
      deliver_body(spine_id, touch_id, fmt::format("{}{}", live::PSYCHE_DEAD_MARKER, *dead));
      live::wrapper::log_to(log_path, fmt::format("[TOUCH] reported {} to {}", *dead, spine_id));
    }
    const auto next = std::chrono::steady_clock::now() + live::kCheckEvery;
    while (running() && std::chrono::steady_clock::now() < next) std::this_thread::sleep_for(live::kSleepStep);
  }
  live::wrapper::log_to(log_path, "[TOUCH] spine or touch perch stopped, exiting");
  if (auto mine = live::running_loop_pid(live::touch_pid_file(spine_id), "_touch-wrapper", spine_id);
      mine == platform::current_pid()) {
    std::error_code ec;
    fs::remove(live::touch_pid_file(spine_id), ec);
  }
  return 0;
}

}  // namespace zelk
