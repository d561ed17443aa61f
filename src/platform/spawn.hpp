#pragma once
// Starting child processes. Arguments always travel as a vector, never through a shell. An
// executable given without a directory is looked up on PATH. An empty environment list means the
// child inherits ours; a non-empty one is the child's whole environment.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/env.hpp"

namespace platform {

struct CapturedOutput {
  std::string out;  // everything written to standard output, undecoded
  std::string err;  // the same for standard error
  // The exit status; 128 + the signal number when a signal ended the child; -1 when unknown or
  // when the run timed out.
  std::int32_t exit_code = -1;
  // The time-out passed and the child's process group was ended; out and err hold what arrived before.
  bool timed_out = false;
  // Why the given input did not reach the child whole (it closed its standard input early, or the run
  // ended first); none when it all went through or there was none.
  std::optional<std::string> input_error{};
};

struct CaptureOptions {
  // Bounds the whole run. On expiry the child's process group gets SIGTERM, then SIGKILL after a short
  // grace, so a grandchild that still holds the pipes cannot stretch the wait. With a time-out the child
  // leads a process group of its own.
  std::optional<std::chrono::milliseconds> timeout{};
  std::optional<std::filesystem::path> cwd{};  // default: ours
  // Bytes for the child's standard input, which is closed after them (empty: closed at once). Without
  // it the child reads the null device.
  std::optional<std::string> input{};
};

// Runs the child with only its own two output pipes (and its stdin) open, drains standard output and
// standard error together and returns after the child has ended and been reaped. Errors:
// "CreatePipe (stdout) failed", "CreatePipe (stderr) failed", "CreatePipe (stdin) failed" (only with
// input), and, as every spawn here says when the child could not be started, "cannot start <exe>: not
// found on PATH" for a bare name that no folder of PATH holds, else "cannot start <exe>: <the system's
// reason>".
common::Result<CapturedOutput> spawn_capture_no_inherit(const std::filesystem::path& exe,
                                                        const std::vector<std::string>& args,
                                                        const EnvVars& env, const CaptureOptions& options = {});

// The file a spawn of `exe` starts: `exe` itself when it holds a directory part, else the first
// executable regular file of that name in the folders of PATH; none when there is no such file.
std::optional<std::filesystem::path> find_executable(const std::filesystem::path& exe);

// Where find_executable finds nothing: a command script of that name (".cmd", ".bat") in the folders
// of PATH, which no spawn starts, as the system would hand it to its command interpreter, which reads
// arguments as commands. Always none on POSIX, which has no such kind of file.
std::optional<std::filesystem::path> find_command_script(const std::filesystem::path& exe);

// Starts the child in a session of its own, with standard streams on the null device and no other
// descriptor of ours, and returns its process id at once. The child is not our child, so it outlives
// us and never becomes our zombie. A child that cannot be started (missing executable, exec refused)
// is an error naming the cause.
common::Result<std::uint32_t> spawn_detached_no_inherit(const std::filesystem::path& exe,
                                                        const std::vector<std::string>& args, const EnvVars& env);

// Runs the child on our own standard input, output and error (no other descriptor) and waits for it.
// Returns its exit status (128 + signal when a signal ended it).
common::Result<int> run_inherit_stdio(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                      const EnvVars& env);

}  // namespace platform
