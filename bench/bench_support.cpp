/*
 * Builds fixture homes by writing perch folders and spool rows through the program's own record
 * writer and spool. write_perch lays out one perch (inbox folder, info.json, then an empty ready
 * marker), and record fills the InfoJson passed to it; only live records get a working directory,
 * an agent id and one project history entry. The spool helpers point QEV_HOME at the home first.
 * They then insert either through common::spool_message, one message per call, or straight into
 * spool.db inside a single transaction. TempHome gives each benchmark a throwaway folder that its
 * destructor removes.
 */
#include "bench_support.hpp"

#include <fmt/core.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <stdexcept>
#include <vector>

#include "common/spool.hpp"
#include "common/sqlite.hpp"
#include "common/types.hpp"
#include "common/zelkery.hpp"

namespace bench_support {

namespace {

// Turns the failed Result of the atomic write into an exception, so a broken fixture stops the
// caller at once instead of leaving a half-written perch.
void write_text(const fs::path& path, std::string_view text) {
  if (auto ok = common::atomic_write_string(path, text); !ok) throw std::runtime_error(ok.error().message);
}

void write_perch(const fs::path& dir, const common::InfoJson& info) {
  fs::create_directories(dir / "inbox");
  write_text(dir / "info.json", info.to_json());
  // The empty ready marker is written after info.json, so a perch that has it already has its
  // record on disk.
  write_text(dir / "ready", "");
}

common::InfoJson record(std::string id, common::PerchState state, std::uint32_t pid, std::string session_id,
                        std::optional<std::uint32_t> parent_pid) {
  // Every record starts in mode listen; write_perches overrides the mode for nested workers.
  auto info = common::InfoJson::make(std::move(id), "listen", pid, std::move(session_id), state, parent_pid,
                                     state == common::PerchState::Live
                                         ? std::optional<std::string>("/home/dev/projects/zelk")
                                         : std::nullopt);
  if (state == common::PerchState::Live) {
    info.agent_id = "bench-agent";
    info.project_history.push_back(common::ProjectHistoryEntry{
        "zelk", "main", "2026-05-20T09:15:02Z", "2026-05-21T10:00:00Z"});
  }
  return info;
}

}  // namespace

TempHome::TempHome() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The name ends in eight hex digits taken from one random 32-bit draw. create_directory
    // returns false when the name already exists, so a clash just tries another name, up to 100
    // times.
    fs::path p = fs::temp_directory_path() / fmt::format("zelk-bench-{:08x}", rd());
    if (fs::create_directory(p)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempHome::~TempHome() {
  // The error_code overload keeps the destructor from throwing when the removal fails.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// The final argument 1 makes setenv overwrite any earlier QEV_HOME.
void use_home(const fs::path& home) { ::setenv("QEV_HOME", home.c_str(), 1); }

void write_perches(const fs::path& home, int count, std::uint32_t pid) {
  const fs::path zelkery = home / "zelkery";
  fs::create_directories(zelkery);
  std::string last_flat;
  for (int i = 0; i < count; ++i) {
    // Indices 4, 9, 14 and so on become workers nested under the flat perch written just before.
    // With count 10, agent-0003-w1 sits under agent-0003 and agent-0008-w1 under agent-0008.
    // Workers get pid 0 and no parent pid.
    if (i % 5 == 4 && !last_flat.empty()) {
      std::string id = fmt::format("{}-w1", last_flat);
      auto info = record(id, common::PerchState::Working, 0, fmt::format("session-{:04}", i), std::nullopt);
      info.mode = "working";
      info.parent_id = last_flat;
      write_perch(zelkery / last_flat / "nested" / id, info);
      continue;
    }
    last_flat = fmt::format("agent-{:04}", i);
    // Indices divisible by 3 are live and the rest are listeners, so 0, 3 and 6 are live. Each
    // flat perch's parent pid is 100000 plus its index.
    const auto state = i % 3 == 0 ? common::PerchState::Live : common::PerchState::Listener;
    write_perch(zelkery / last_flat,
                record(last_flat, state, pid, fmt::format("session-{:04}", i), 100000 + static_cast<std::uint32_t>(i)));
  }
}

void write_self_perch(const fs::path& home, std::string_view id, std::string_view session_id, std::uint32_t pid,
                      std::uint32_t parent_pid) {
  const fs::path zelkery = home / "zelkery";
  // 0 names no parent: a perch whose Claude Code process is not known, which any start of its session takes.
  const std::optional<std::uint32_t> parent = parent_pid == 0 ? std::nullopt : std::optional<std::uint32_t>(parent_pid);
  write_perch(zelkery / id, record(std::string(id), common::PerchState::Live, pid, std::string(session_id), parent));
  const std::string psyche = fmt::format("{}-psyche", id);
  // The psyche perch shares the self perch's pid and parent pid but has an empty session id.
  write_perch(zelkery / psyche, record(psyche, common::PerchState::Psyche, pid, "", parent));
}

std::string message_body(int n, std::size_t bytes) {
  std::string body = fmt::format("Message {}: the build on branch main passed; please review the change.\n", n);
  // The body is padded with kWords and then cut to exactly bytes. A small bytes cuts the header
  // itself: bytes 10 gives "Message 1:".
  static constexpr std::string_view kWords = "and then the tests & checks <all> pass again ";
  while (body.size() < bytes) body += kWords;
  body.resize(bytes);
  return body;
}

void spool_messages(const fs::path& home, std::string_view id, int count, std::size_t body_bytes) {
  use_home(home);
  // Senders cycle by index: i 0 is alice, 1 is bob, 2 is carol-psyche, 3 is the empty sender, and
  // 4 is alice again.
  const std::vector<std::string> senders = {"alice", "bob", "carol-psyche", ""};
  for (int i = 0; i < count; ++i) {
    const std::string& from = senders[static_cast<std::size_t>(i) % senders.size()];
    if (auto ok = common::spool_message(id, from, message_body(i, body_bytes), home / "zelkery"); !ok) {
      throw std::runtime_error(ok.error().message);
    }
  }
}

void add_rows(const fs::path& home, std::string_view id, int count, std::size_t body_bytes, bool delivered) {
  use_home(home);
  const fs::path zelkery = home / "zelkery";
  // pending_count is called for its side effect of creating the spool and its tables, so the raw
  // inserts below have tables to write to.
  if (auto made = common::pending_count(id, zelkery); !made) throw std::runtime_error(made.error().message);
  auto db = common::Db::open(zelkery / id / "spool.db", 5000);
  if (!db) throw std::runtime_error(db.error().message);
  const auto check = [](const common::Result<void>& r) {
    if (!r) throw std::runtime_error(r.error().message);
  };
  // BEGIN IMMEDIATE takes the write lock up front, and the one COMMIT covers every row, so no
  // message gets a sync of its own.
  check(db->exec("BEGIN IMMEDIATE"));
  auto row = db->prepare(
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred, delivered) VALUES (?1, ?2, ?3, 0, 0, ?4)");
  auto msg_id = db->prepare("INSERT INTO message_ids (msg_id, created_at) VALUES (?1, ?2)");
  if (!row || !msg_id) throw std::runtime_error("cannot prepare the inserts");
  const std::vector<std::string> senders = {"alice", "bob", "carol-psyche", ""};
  const std::int64_t now = std::time(nullptr);
  for (int i = 0; i < count; ++i) {
    // The statement must be reset before it is rebound and run again for the next message.
    row->reset();
    check(row->bind(1, senders[static_cast<std::size_t>(i) % senders.size()]));
    check(row->bind(2, message_body(i, body_bytes)));
    check(row->bind(3, now));
    check(row->bind(4, std::int64_t{delivered ? 1 : 0}));
    check(row->run());
    msg_id->reset();
    // Each message also leaves a fresh message id row with the same timestamp, as a send would.
    check(msg_id->bind(1, common::new_message_id()));
    check(msg_id->bind(2, now));
    check(msg_id->run());
  }
  check(db->exec("COMMIT"));
  // TRUNCATE folds the write-ahead log back into spool.db and empties it, so the fixture's rows
  // live in the database file itself.
  check(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
}

void rewait(const fs::path& home, std::string_view id, int count) {
  auto db = common::Db::open(home / "zelkery" / id / "spool.db", 5000);
  if (!db) throw std::runtime_error(db.error().message);
  // Like every connection of the program: the log stays beside the spool between processes.
  db->tune_for_short_use();
  auto update = db->prepare(
      "UPDATE messages SET delivered = 0 WHERE id IN (SELECT id FROM messages ORDER BY id DESC LIMIT ?1)");
  if (!update) throw std::runtime_error(update.error().message);
  if (auto r = update->bind(1, std::int64_t{count}); !r) throw std::runtime_error(r.error().message);
  if (auto r = update->run(); !r) throw std::runtime_error(r.error().message);
}

std::string sample_record(std::string_view id, std::uint32_t pid) {
  // The fixed session id and parent pid 4242 keep the sample text the same from run to run.
  return record(std::string(id), common::PerchState::Live, pid, "0f8fad5b-d9cb-469f-a165-70867728950e", 4242)
      .to_json();
}

}  // namespace bench_support
