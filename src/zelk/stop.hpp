#pragma once
// `stop`: takes perches out of service. The listener recorded in a perch's record is ended only when
// it is alive and is this program; the perch itself is soft-stopped, so its record and spool stay.
#include <cstdint>
#include <optional>
#include <string>

#include "cli/records.hpp"
#include "common/types.hpp"

namespace zelk {

// Whether `pid` is a running instance of this program: its executable (or first-argument) name is the
// running executable's own name. Id 0 and our own id never are.
bool is_own_program(std::uint32_t pid);

enum class ListenerEnd {
  None,     // no number in the record, or no such process: nothing to end
  Ended,    // the process was ours and has been told to end
  NotOurs,  // a live process of another program holds the pid: left alone
  Failed,   // ours, but the request to end it was refused
};

// Ends the process `pid` under the rule above.
ListenerEnd end_process(std::optional<std::uint32_t> pid);
// Ends the process named by the record's pid under the rule above.
ListenerEnd end_listener(const common::InfoJson& info);

// The process the listener registry names as the holder of the perch's wake listener, when it is a
// running instance of this program other than the caller: a poll still serving the perch.
std::optional<std::uint32_t> running_listener(std::string_view id);

// With --all every perch in service (a "ready" file); with an id that perch (flat or nested); with
// neither the calling session's own perch. Prints "STOPPED: {id}" per perch; exit code 1 when there is
// nothing by that id, no perch of the session, or an id that cannot name a perch.
int run_stop(const cli::StopArgs& options);

}  // namespace zelk
