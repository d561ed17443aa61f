#pragma once
// Fixture homes shared by the in-process benchmarks and the whole-process fixture tool: perch folders
// with records written by the program's own record writer, and spools filled through its own spool.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace bench_support {

namespace fs = std::filesystem;

// A fresh folder under the system temp folder, removed with everything in it on destruction.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Points QEV_HOME at `home` for the rest of this process.
void use_home(const fs::path& home);

// Writes `count` perches into {home}/zelkery: every fifth one is a worker nested under the flat perch
// before it, the others are flat listeners and live agents with an inbox and a "ready" marker. Their
// records name `pid`, which should be a live process so that the perches count as online.
void write_perches(const fs::path& home, int count, std::uint32_t pid);

// Writes the perch `id` (flat, live, ready) with the given session id and Claude Code parent pid,
// and its psyche perch "{id}-psyche", so that every hook has a perch to act for.
void write_self_perch(const fs::path& home, std::string_view id, std::string_view session_id, std::uint32_t pid,
                      std::uint32_t parent_pid);

// Spools `count` messages for the perch `id` from a few senders, each body `body_bytes` long.
void spool_messages(const fs::path& home, std::string_view id, int count, std::size_t body_bytes);

// Appends `count` messages for the perch `id` (whose spool this makes when it has none) in one
// transaction, all delivered (a perch's history after a long life) or all waiting (a backlog): the rows
// and message ids that as many sends leave, without a sync for each.
void add_rows(const fs::path& home, std::string_view id, int count, std::size_t body_bytes, bool delivered);

// Puts the newest `count` messages of the perch `id` back to waiting, as if they had just come: the
// restore between timed runs of a hook on a spool too large to copy each time.
void rewait(const fs::path& home, std::string_view id, int count);

// A typical body of `bytes` bytes: words, punctuation and one line break.
std::string message_body(int n, std::size_t bytes);

// A typical perch record text, as the listener writes it.
std::string sample_record(std::string_view id, std::uint32_t pid);

}  // namespace bench_support
