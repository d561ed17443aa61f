/*
 * Turns `live pulse-wait` into one listen-mode poll of the session's own perch, only while that
 * perch's state is Live.
 */
#include "live/pulse_wait.hpp"

#include <cstdio>

#include "common/types.hpp"
#include "zelk/dispatch.hpp"
#include "zelk/whoami.hpp"

namespace zelk {

int run_live_pulse_wait(const cli::LivePulseWaitArgs& args) {
  const auto own = find_own_perch();
  if (!own || own->info.state != common::PerchState::Live) {
    std::fputs("PULSE-WAIT-INVALID: no live perch for this session\n", stderr);
    return 1;
  }
  // once makes it a single wait; seconds becomes the pulse interval.
  return run_poll(cli::PollArgs{.id = own->id,
                                .mode = "listen",
                                .live = true,
                                .pulse_interval = args.seconds,
                                .once = true});
}

}  // namespace zelk
