#pragma once
// Process groups and requests to end, in the form Windows can give them: it has neither. A process's
// group is the process itself and a job that its children are placed in (their own children follow
// them in, except one started detached, which breaks away). A request to end is an event that a
// process watching for one waits on. Both are named after the process id and its start time, so that
// another process can find them from the id, and an object that an earlier holder of the id left
// behind is never taken for the present one's; both are made so that only this user can open them.
// For the win32 sources only.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/handle.hpp"

namespace platform::win32 {

// When process `pid` started, in the system's file-time units, read from the process itself; none
// when no process of that id can be opened.
std::optional<std::uint64_t> process_creation_time(std::uint32_t pid);

// The name of the group job of the process `pid` that started at `created`.
std::wstring group_job_name(std::uint32_t pid, std::uint64_t created);

// This process's group job, made on first use: a job that lets its processes start a child outside
// it. None when it cannot be made.
HANDLE own_group_job();

// The group job of process `leader` in its present life, opened to list and end its processes; none
// when no process of that id runs, it has no job, or the job of that name is not this user's.
Handle open_group_job(std::uint32_t leader);

// The processes of the job, those of the jobs nested in it included.
std::vector<std::uint32_t> job_processes(HANDLE job);

// This process's end-request event, not yet set; none when it cannot be made.
Handle create_end_event();

// The end-request event of process `pid` in its present life, opened to set it; none when no process
// of that id runs, it does not watch for such a request, or the event of that name is not this user's.
Handle open_end_event(std::uint32_t pid);

}  // namespace platform::win32
