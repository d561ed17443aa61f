#pragma once
// `stop`: takes perches out of service. Every poll of a perch is ended: asked first, so that it releases
// what it holds (its registry row, queued frames), then forced after a grace. A process is ended only
// when it is a poll of that perch (alive, this program, its command line polling that perch); the perch
// itself is soft-stopped, so its record and spool stay.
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
  None,     // no number, or no such process: nothing to end
  Ended,    // the poll ended when asked
  Forced,   // the poll did not end when asked within the grace and was ended by force
  NotOurs,  // a live process that is not a poll of this perch holds the pid: left alone
  Failed,   // a poll of this perch that could not be ended
};

// Ends the poll `pid` of perch `id` under the rules above. A poll ended by force cannot release its
// registry row itself, so its row goes here.
ListenerEnd end_process(std::optional<std::uint32_t> pid, std::string_view id);
// Ends the poll named by the record's pid, the record's own id being the perch.
ListenerEnd end_listener(const common::InfoJson& info);

// The process the listener registry names as the holder of the perch's wake listener, when it is a
// poll of that perch other than the caller: a poll still serving the perch.
std::optional<std::uint32_t> running_listener(std::string_view id);

// With --all every perch in service (a "ready" file); with an id that perch (flat or nested); with
// neither the calling session's own perch. Prints "STOPPED: {id}" per perch, followed by what it ended;
// exit code 1 when there is nothing by that id, no perch of the session, an id that cannot name a perch,
// or a poll that could not be ended.
int run_stop(const cli::StopArgs& options);

}  // namespace zelk
