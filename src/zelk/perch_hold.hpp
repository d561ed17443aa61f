#pragma once
// Who holds a perch. One poll at a time serves a perch: it takes the perch's poll lock before it binds
// and keeps it until it ends, however it ends. Beside the lock it notes its process id, so that `stop`
// and a refused second poll can name it. A process id from any of these places is acted on only when
// it is a poll of that very perch: alive, this program, and its command line polls that perch.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/fs.hpp"

namespace zelk {

// {perch}/poll.lock, taken by the perch's one poll; and {perch}/poll.pid, the id it noted there.
std::filesystem::path perch_lock_path(std::string_view id);
std::filesystem::path perch_holder_path(std::string_view id);

// Whether a command line (the program first) runs `poll` for perch `id`: its first word after the
// program that is not an option is "poll", and the first positional after that (options and their
// values passed over, or after a lone "--") is the id.
bool command_line_polls(const std::vector<std::string>& args, std::string_view id);

// Whether `pid` is a running poll of perch `id` by this program. Our own process never is.
bool is_poll_of(std::uint32_t pid, std::string_view id);

// Whether `pid` still hands out what it claimed in the spool of `perch_id`: it is this program, and
// either a poll of that perch or the `ring` whose reply perch it is (named after its process id).
// Judged as `stop` judges a poll, so that a claim whose process id another process has taken hides
// nothing.
bool claim_holder_reads(std::uint32_t pid, std::string_view perch_id);

// Takes the perch for this process: the lock, when no other process holds it (nothing then), with
// this process noted as its holder. An error when the lock cannot be had at all (a read-only home).
common::Result<std::optional<platform::FileLock>> hold_perch(std::string_view id);

// The poll that holds the perch, when one can be named: the holder noted beside the lock, else the
// registry's holder, each only when it is a poll of this perch.
std::optional<std::uint32_t> perch_holder(std::string_view id);

// Every poll of the perch that ending it must reach: the noted holder, the record's pid and the
// registry's, each once and only when it is a poll of this perch.
std::vector<std::uint32_t> polls_of_perch(std::string_view id, std::optional<std::uint32_t> record_pid);

// The poll of the perch that its record names although the session the record names with it has ended
// (its process is gone) and no Claude Code process runs above the poll any more: a poll left behind by
// a crashed session, which serves nobody. Nothing for a poll whose session lives or cannot be told.
std::optional<std::uint32_t> poll_of_ended_session(std::string_view id);

// "PERCH_BUSY: {id} is held by a running poll (pid N); stop it first with: zelk stop {id}" on stderr
// (without the pid when none can be named).
void report_perch_busy(std::string_view id, std::optional<std::uint32_t> holder);

}  // namespace zelk
