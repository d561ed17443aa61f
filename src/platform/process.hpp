#pragma once
// Facts about running processes: ids, parents, names, liveness, and ending one. Nothing here
// prints; an unreadable or vanished process is an absent value.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

std::uint32_t current_pid();

// The parent process id as the system reports it; 0 when it gives none. Absent when the process is gone.
std::optional<std::uint32_t> parent_of(std::uint32_t pid);

// The file name of the process's executable as the system records it (no directory).
std::optional<std::string> process_name(std::uint32_t pid);

// The base name of the process's first argument. A program can rename itself this way (a script host
// that sets its title), so an ancestry check looks at both names.
std::optional<std::string> process_argv0_name(std::uint32_t pid);

// When the process started, by the wall clock. Linux reckons it from the boot time, which it keeps in
// whole seconds: compare it with a second of slack. Absent when the process is gone or unreadable.
std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid);

// True when `pid` names a running process, one we may not signal included. Id 0, ids above the largest
// signed 32-bit value and processes that have ended but not been reaped are never alive.
bool is_process_alive(std::uint32_t pid);

// Ends the process at once, as a forced termination. Refuses id 0, our own id and any id that would
// address a group of processes; returns whether the request was delivered.
bool terminate(std::uint32_t pid);

// The process's arguments, its first (the program) included; absent when they cannot be read or the
// process has none (it has ended).
std::optional<std::vector<std::string>> process_command_line(std::uint32_t pid);

// The id of the process group the process belongs to. A child started detached leads a group of its
// own; one started by a spawn that waits for it is in its parent's group, unless a time-out gave it
// its own (POSIX).
std::optional<std::uint32_t> process_group_of(std::uint32_t pid);

// Every process the system lists now (some may end before the caller looks at them).
std::vector<std::uint32_t> running_processes();

// The running processes whose parent is `pid`. A child started detached is nobody's child.
std::vector<std::uint32_t> children_of(std::uint32_t pid);

// Asks every process of the group to end (gracefully) or ends them at once (forced). A graceful request
// is what watch_termination_signals() (platform/signals.hpp) lets a process notice; one that does not
// watch for it is ended by it. Refuses group 0, our own group and ids out of range; returns whether the
// request was delivered.
bool signal_group(std::uint32_t pgid, bool forced);

// The same for one process; refuses id 0 and our own id.
bool request_end(std::uint32_t pid, bool forced);

}  // namespace platform
