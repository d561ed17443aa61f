#pragma once
// `live stop`: ends a live agent's psyche wrapper. The psyche perch is taken out of service first, so
// that nothing new is delivered to a psyche that is going away; then the wrapper's process group and
// its own children (the psyche's runs lead groups of their own) are ended. Only a wrapper that the pid
// file names and that is this program's wrapper of that agent is touched; detached echo communes are
// left to finish.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace live {

// Ends the processes of a verified wrapper: a request to end, then, when they are still there after
// `grace`, a forced end. Returns whether the wrapper is gone.
bool end_wrapper_processes(std::uint32_t wrapper_pid, std::chrono::milliseconds grace);

// A wrapper killed outright leaves its inner poll holding the psyche perch until its next pulse, where
// it would keep the perch from the next wrapper. Such a poll is this program's, of that perch, and serves
// nobody: each is asked to end (it puts back what it holds into the spool), then forced. Returns the
// pids of those that ended.
std::vector<std::uint32_t> end_leftover_psyche_polls(std::string_view psyche_id);

// Stops one agent under its start lock; prints its LIVE-STOP line. Returns the wrapper's pid when one
// was running.
std::optional<std::uint32_t> stop_live_agent(std::string_view self_id);

// The agents that have a wrapper pid file, in name order.
std::vector<std::string> agents_with_pid_files();

}  // namespace live
