#include "common/spool.hpp"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "common/sqlite.hpp"
#include "common/utf8.hpp"
#include "common/zelkery.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using common::Db;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Lt;

const std::string kSpoolSchemaAsStored =
    "CREATE TABLE messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A fresh home per test, with the spool base set to its zelkery directory as in production.
class Spool : public ::testing::Test {
 protected:
  void SetUp() override { base_ = common::zelkery_dir(); }

  fs::path db_path(const std::string& id = "p") const { return base_ / id / "spool.db"; }

  // A raw connection on a spool that an operation has created, for fixtures and inspection.
  Db raw(const std::string& id = "p") const {
    auto db = Db::open(db_path(id), 5000);
    EXPECT_TRUE(db) << db.error().message;
    return std::move(*db);
  }

  // Creates the spool through the module, then inserts a row with every column chosen; a claimed row
  // gets its claim's time row, as every claim has, saying that no time was kept (0).
  void put(const std::string& from, const std::string& body, std::int64_t created_at, std::int64_t ttl,
           std::int64_t delivered, std::int64_t deferred, const std::string& id = "p") {
    ASSERT_TRUE(common::pending_count(id, base_));
    Db db = raw(id);
    auto ins = db.prepare(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    ASSERT_TRUE(ins);
    ASSERT_TRUE(ins->bind(1, from));
    ASSERT_TRUE(ins->bind(2, body));
    ASSERT_TRUE(ins->bind(3, created_at));
    ASSERT_TRUE(ins->bind(4, ttl));
    ASSERT_TRUE(ins->bind(5, delivered));
    ASSERT_TRUE(ins->bind(6, deferred));
    ASSERT_TRUE(ins->run());
    if (delivered < 0) {
      ASSERT_TRUE(db.exec("INSERT OR REPLACE INTO claim_times (id, claimed_at) VALUES (last_insert_rowid(), 0)"));
    }
  }
  void put_waiting(const std::string& from, const std::string& body, std::int64_t deferred = 0) {
    put(from, body, now_secs(), 0, 0, deferred);
  }

  // The `delivered` column of every row, in id order.
  std::vector<std::int64_t> delivered_flags(const std::string& id = "p") const {
    Db db = raw(id);
    auto sel = db.prepare("SELECT delivered FROM messages ORDER BY id");
    std::vector<std::int64_t> out;
    while (sel && sel->step().value_or(false)) out.push_back(sel->column_int(0).value_or(-1));
    return out;
  }

  std::int64_t row_count(const std::string& id = "p") const {
    Db db = raw(id);
    auto sel = db.prepare("SELECT COUNT(*) FROM messages");
    EXPECT_TRUE(sel && sel->step().value_or(false));
    return sel->column_int(0).value_or(-1);
  }

  std::vector<std::string> peek_bodies(const std::string& id = "p") const {
    auto rows = common::peek_all(id, base_);
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.body);
    return out;
  }

  TempDir tmp_;
  test_support::ScopedEnv home_{"QEV_HOME", (tmp_ / "qev").string()};
  fs::path base_;
};

TEST_F(Spool, FirstInsertCreatesPerchFolderSchemaRowAndMarker) {
  ASSERT_FALSE(fs::exists(base_ / "fresh"));
  auto r = common::spool_message("fresh", "bob", "hi", base_);
  ASSERT_TRUE(r) << r.error().message;

  Db db = raw("fresh");
  auto schema = db.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'messages'");
  ASSERT_TRUE(schema && schema->step().value_or(false));
  EXPECT_EQ(schema->column_text(0), kSpoolSchemaAsStored);
  auto mode = db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && mode->step().value_or(false));
  EXPECT_EQ(mode->column_text(0), "wal");

  EXPECT_THAT(peek_bodies("fresh"), ElementsAre("hi"));
  EXPECT_TRUE(fs::is_regular_file(base_ / "fresh" / ".has-messages"));
  EXPECT_EQ(fs::file_size(base_ / "fresh" / ".has-messages"), 0u);
}

TEST_F(Spool, AReaderTakesTheLogOfASpoolInAFolderNamedOutsideAscii) {
  const fs::path base = tmp_ / common::path_from_utf8("Zo\xC3\xAB \xC5\x81ukasz");
  fs::create_directories(base / "p");
  // A second connection keeps the first one's close from folding the log into the file, so the
  // table stands only in the log, as it does while a poll holds its spool.
  auto holder = Db::open(base / "p" / "spool.db", 5000);
  ASSERT_TRUE(holder) << holder.error().message;
  ASSERT_TRUE(common::spool_message("p", "bob", "hi", base));
  auto held = common::spool_holds_undelivered(base / "p");
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_TRUE(*held);
}

TEST_F(Spool, SchemaAsTheCommandLineShellShowsIt) {
  ASSERT_TRUE(common::spool_message("p", "", "x", base_));
  auto run = test_support::run_process({"sqlite3", db_path().string(), ".schema messages"}, "",
                                       {{"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"}});
  if (run.exit_code == 127) GTEST_SKIP() << "sqlite3 shell not installed";
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, kSpoolSchemaAsStored +
                         ";\n"
                         "CREATE INDEX messages_waiting ON messages (delivered) WHERE delivered = 0;\n"
                         "CREATE INDEX messages_lifetime ON messages (ttl_seconds) WHERE ttl_seconds > 0;\n"
                         "CREATE TRIGGER claim_has_time AFTER UPDATE OF delivered ON messages WHEN NEW.delivered < 0 "
                         "BEGIN REPLACE INTO claim_times VALUES (NEW.id, 0); END;\n"
                         "CREATE TRIGGER claimed_insert_has_time AFTER INSERT ON messages WHEN NEW.delivered < 0 "
                         "BEGIN REPLACE INTO claim_times VALUES (NEW.id, 0); END;\n"
                         "CREATE TRIGGER settled_claim_has_no_time AFTER UPDATE OF delivered ON messages "
                         "WHEN OLD.delivered < 0 AND NEW.delivered >= 0 BEGIN DELETE FROM claim_times WHERE id = "
                         "NEW.id; END;\n");
}

TEST_F(Spool, InsertsStoreSenderBodyNowAndTheirDeferredFlag) {
  const std::int64_t before = now_secs();
  ASSERT_TRUE(common::spool_message("p", "alice", "line one\nline two", base_));
  ASSERT_TRUE(common::spool_message_deferred("p", "", "later", base_));
  const std::int64_t after = now_secs();

  Db db = raw();
  auto sel = db.prepare("SELECT from_id, body, created_at, ttl_seconds, delivered, deferred FROM messages ORDER BY id");
  ASSERT_TRUE(sel);
  struct Want {
    std::string from, body;
    std::int64_t deferred;
  };
  for (const Want& w : {Want{"alice", "line one\nline two", 0}, Want{"", "later", 1}}) {
    ASSERT_EQ(sel->step(), true);
    EXPECT_EQ(sel->column_text(0), w.from);
    EXPECT_EQ(sel->column_text(1), w.body);
    auto created = sel->column_int(2).value_or(-1);
    EXPECT_GE(created, before);
    EXPECT_LE(created, after);
    EXPECT_EQ(sel->column_int(3), 0);
    EXPECT_EQ(sel->column_int(4), 0);
    EXPECT_EQ(sel->column_int(5), w.deferred);
  }
  EXPECT_EQ(sel->step(), false);
}

TEST_F(Spool, InsertEmptiesAnExistingMarker) {
  fs::create_directories(base_ / "p");
  write_file(base_ / "p" / ".has-messages", "stale");
  ASSERT_TRUE(common::spool_message("p", "a", "b", base_));
  EXPECT_EQ(read_file(base_ / "p" / ".has-messages"), "");
}

TEST_F(Spool, MarkerFollowsTheZelkeryFolderNotTheBase) {
  const fs::path other = tmp_ / "elsewhere";
  ASSERT_TRUE(common::spool_message("p", "a", "b", other));
  EXPECT_TRUE(fs::exists(other / "p" / "spool.db"));
  EXPECT_FALSE(fs::exists(other / "p" / ".has-messages"));
  // The perch folder under the zelkery directory is not created just for the marker.
  EXPECT_FALSE(fs::exists(base_ / "p"));
  fs::create_directories(base_ / "p");
  ASSERT_TRUE(common::spool_message("p", "a", "b", other));
  EXPECT_TRUE(fs::exists(base_ / "p" / ".has-messages"));
}

TEST_F(Spool, RefusedIdsCreateNothing) {
  for (const char* id : {"", ".", "..", "a/b", "a\\b", "c:x"}) {
    auto r = common::spool_message(id, "s", "b", base_);
    EXPECT_FALSE(r) << "id '" << id << "'";
    EXPECT_FALSE(common::pending_count(id, base_)) << "id '" << id << "'";
    EXPECT_FALSE(common::drain_all(id, base_)) << "id '" << id << "'";
  }
  EXPECT_TRUE(fs::is_empty(base_));
  EXPECT_TRUE(fs::is_empty(tmp_ / "qev" / "zelkery"));
}

TEST_F(Spool, PerchPathThatIsAFileFailsWithoutMarker) {
  write_file(base_ / "p", "not a folder");
  auto r = common::spool_message("p", "s", "b", base_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("unable to open database file"));
  EXPECT_FALSE(common::drain_all("p", base_));
}

TEST_F(Spool, FailedInsertIsReportedAndLeavesNoMarker) {
  ASSERT_TRUE(common::pending_count("p", base_));
  {
    Db db = raw();
    ASSERT_TRUE(db.exec("CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'spool full'); END"));
  }
  for (auto insert : {common::spool_message, common::spool_message_deferred}) {
    auto r = insert("p", "s", "b", base_, {});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr("spool full"));
    EXPECT_THAT(r.error().message, HasSubstr("(code 1811)"));  // SQLITE_CONSTRAINT_TRIGGER
  }
  EXPECT_FALSE(fs::exists(base_ / "p" / ".has-messages"));
  EXPECT_EQ(row_count(), 0);
}

TEST_F(Spool, OldTableGainsDeliveredAndDeferredAndKeepsItsRows) {
  fs::create_directories(base_ / "old");
  {
    auto db = Db::open(db_path("old"), 5000);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
        "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)"));
    ASSERT_TRUE(db->exec("INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'one', 1), ('', 'two', 2)"));
  }
  auto n = common::pending_count_non_deferred("old", base_);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 2);

  Db db = raw("old");
  auto sel = db.prepare("SELECT body, delivered, deferred FROM messages ORDER BY id");
  ASSERT_TRUE(sel);
  for (const char* body : {"one", "two"}) {
    ASSERT_EQ(sel->step(), true);
    EXPECT_EQ(sel->column_text(0), body);
    EXPECT_EQ(sel->column_int(1), 0);
    EXPECT_EQ(sel->column_int(2), 0);
  }
  auto drained = common::drain_non_deferred("old", base_);
  ASSERT_TRUE(drained);
  EXPECT_THAT(*drained, ElementsAre("__REPLY_TO__:a\none", "two"));
}

// Spools of every earlier shape, made by earlier versions of the program, open with their rows, gain
// what they lack (the indexes of open rows too), are in WAL mode and carry the stamp that lets later
// opens skip the setup.
TEST_F(Spool, EveryEarlierShapeOpensWithItsRowsInWalModeAndStamped) {
  struct Shape {
    const char* name;
    const char* table;
    bool wal;
    const char* rest = "";  // what else that version made
  };
  const Shape shapes[] = {
      {"before delivered and deferred",
       "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
       "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)",
       false},
      {"before deferred",
       "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body TEXT NOT NULL, "
       "created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0)",
       true},
      {"today's table without the stamp", nullptr, true},
      {"the previous release's, without the indexes", nullptr, true,
       "CREATE TABLE message_ids (msg_id TEXT PRIMARY KEY, created_at INTEGER NOT NULL) WITHOUT ROWID;"
       "CREATE TABLE claim_times (id INTEGER PRIMARY KEY, claimed_at INTEGER NOT NULL);"
       "PRAGMA user_version = 3"},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const std::string id = fmt::format("old{}", &shape - shapes);
    fs::create_directories(base_ / id);
    {
      auto db = Db::open(db_path(id), 5000);
      ASSERT_TRUE(db);
      if (shape.wal) {
        ASSERT_TRUE(db->exec("PRAGMA journal_mode = WAL"));
      }
      ASSERT_TRUE(db->exec(shape.table ? shape.table : kSpoolSchemaAsStored.c_str()));
      ASSERT_TRUE(db->exec(shape.rest));
      ASSERT_TRUE(db->exec("INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'one', 1), ('', 'two', 2)"));
    }
    for (int open = 0; open < 2; ++open) {
      auto n = common::pending_count_non_deferred(id, base_);
      ASSERT_TRUE(n) << n.error().message;
      EXPECT_EQ(*n, 2);
    }
    Db db = raw(id);
    auto sel = db.prepare("SELECT delivered, deferred FROM messages ORDER BY id");
    ASSERT_TRUE(sel);
    for (int row = 0; row < 2; ++row) {
      ASSERT_EQ(sel->step(), true);
      EXPECT_EQ(sel->column_int(0), 0);
      EXPECT_EQ(sel->column_int(1), 0);
    }
    auto version = db.prepare("PRAGMA user_version");
    ASSERT_TRUE(version && version->step().value_or(false));
    EXPECT_EQ(version->column_int(0), 6);
    auto mode = db.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode && mode->step().value_or(false));
    EXPECT_EQ(mode->column_text(0), "wal");
    auto indexes = db.prepare(
        "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = 'index' AND "
        "tbl_name = 'messages' AND sql IS NOT NULL ORDER BY name)");
    ASSERT_TRUE(indexes && indexes->step().value_or(false));
    EXPECT_EQ(indexes->column_text(0), "messages_lifetime messages_waiting");
  }
}

// A program from before the stamp opens a spool with its whole sequence, every time; on a spool that
// this one made it changes nothing, reads what was sent and sends what this one then reads. Knowing
// nothing of the indexes, it marks and inserts rows all the same, and what this program then reads
// through them is what that one left.
TEST_F(Spool, AnEarlierProgramReadsAndWritesASpoolThisOneMade) {
  ASSERT_TRUE(common::spool_message("p", "s", "from today", base_));
  {
    Db earlier = raw();
    const std::string schema =
        "CREATE TABLE IF NOT EXISTS" + kSpoolSchemaAsStored.substr(std::string("CREATE TABLE").size());
    ASSERT_TRUE(earlier.exec("PRAGMA journal_mode = WAL"));
    ASSERT_TRUE(earlier.exec("PRAGMA busy_timeout = 5000"));
    ASSERT_TRUE(earlier.exec(schema.c_str()));
    EXPECT_FALSE(earlier.exec("ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0"));
    EXPECT_FALSE(earlier.exec("ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0"));
    auto waiting = earlier.prepare(
        "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)");
    ASSERT_TRUE(waiting && waiting->bind(1, now_secs()));
    ASSERT_EQ(waiting->step(), true);
    EXPECT_EQ(waiting->column_int(0), 1);
    ASSERT_TRUE(earlier.exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                             "VALUES ('t', 'from before', strftime('%s', 'now'), 0, 0)"));
  }
  auto drained = common::drain_all("p", base_);
  ASSERT_TRUE(drained) << drained.error().message;
  EXPECT_THAT(*drained, ElementsAre("__REPLY_TO__:s\nfrom today", "__REPLY_TO__:t\nfrom before"));

  ASSERT_TRUE(common::spool_message("p", "s", "marked by the earlier one", base_));
  ASSERT_TRUE(common::spool_message("p", "s", "left waiting", base_));
  {
    Db earlier = raw();
    ASSERT_TRUE(earlier.exec("UPDATE messages SET delivered = 1 WHERE body = 'marked by the earlier one'"));
    ASSERT_TRUE(earlier.exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                             "VALUES ('t', 'sent by the earlier one', strftime('%s', 'now'), 0, 1)"));
  }
  EXPECT_EQ(common::pending_count("p", base_).value_or(-1), 2);
  drained = common::drain_all("p", base_);
  ASSERT_TRUE(drained) << drained.error().message;
  EXPECT_THAT(*drained, ElementsAre("__REPLY_TO__:s\nleft waiting", "__REPLY_TO__:t\nsent by the earlier one"));
}

// The text of every statement that a connection of this process starts while the log lives. SQLite
// hands each new connection to its automatic extensions; this one only watches the statements.
class StatementLog {
 public:
  StatementLog() {
    active_ = this;
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&watch));
  }
  ~StatementLog() {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&watch));
    active_ = nullptr;
  }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;
  const std::set<std::string>& texts() const { return texts_; }

 private:
  static int watch(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &started, nullptr);
    return SQLITE_OK;
  }
  static int started(unsigned, void*, void* stmt, void*) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (active_ != nullptr && sql != nullptr) active_->texts_.insert(sql);
    return 0;
  }
  static inline StatementLog* active_ = nullptr;
  std::set<std::string> texts_;
};

// How SQLite means to run `sql`: one line per step of its plan.
std::vector<std::string> query_plan(Db& db, const std::string& sql) {
  std::vector<std::string> steps;
  auto plan = db.prepare("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(plan) << sql << ": " << plan.error().message;
  while (plan && plan->step().value_or(false)) steps.push_back(plan->column_text(3).value_or(""));
  return steps;
}

// Delivered rows stay for good, so whatever a hook or a poll's check runs must find the open rows (and
// those with a lifetime) through an index, never by reading the perch's whole history. Every statement
// they run on a spool with a history, a claim of a gone reader and a row past its lifetime, is asked
// for its plan: none reads the messages table from end to end. Claims are found through their time
// rows, each message looked up by its id; so is every claim a reader's start takes back.
TEST_F(Spool, HooksAndPollsFindTheirRowsThroughAnIndexWhateverTheHistory) {
  ASSERT_TRUE(common::pending_count("p", base_));
  ASSERT_TRUE(raw().exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO messages (from_id, body, created_at, delivered) SELECT 'a', 'delivered long ago', 1, 1 FROM n"));
  put("a", "past its lifetime", 1, 60, 0, 0);
  // No process id is that large: the reader is gone.
  put("b", "claimed by a gone reader", now_secs(), 0, -(std::int64_t{1} << 33), 0);
  put_waiting("c", "waiting");
  put_waiting("d", "deferred", 1);

  std::set<std::string> statements;
  {
    StatementLog log;
    ASSERT_TRUE(common::drain_all_shown("p", base_, 10000, [](std::vector<common::HookRow> rows) {
      return common::HookShown{rows.size() - 1, false};  // the last one waits on
    }));
    for (const auto scope : {common::DrainScope::NonDeferred, common::DrainScope::All}) {
      ASSERT_TRUE(common::drain_each("p", base_, scope, 5, [](const common::DrainedMessage&) { return true; }));
    }
    ASSERT_TRUE(common::pending_count_non_deferred("p", base_));
    ASSERT_TRUE(common::return_all_claims("p", base_));
    statements = log.texts();
  }
  EXPECT_THAT(delivered_flags(), ::testing::Each(1));

  Db db = raw();
  std::set<std::string> seen;  // the kinds of statement that every reader runs first, and its search
  for (const std::string& sql : statements) {
    if (sql.find(" messages") == std::string::npos) continue;
    const std::vector<std::string> plan = query_plan(db, sql);
    for (const std::string& step : plan) {
      EXPECT_FALSE(step.starts_with("SCAN messages") || step == "SCAN m" || step.starts_with("SCAN m "))
          << sql << "\n  " << step;
    }
    if (sql.find("ttl_seconds > 0") != std::string::npos) seen.insert("purge");
    if (sql.find("delivered = 0") != std::string::npos) seen.insert("waiting");
    if (sql.find("delivered < 0") != std::string::npos) {
      seen.insert("claims");
      const bool by_id = std::ranges::any_of(plan, [](const std::string& step) {
        return step.find("USING INTEGER PRIMARY KEY") != std::string::npos;
      });
      std::string steps;
      for (const std::string& step : plan) steps += "\n  " + step;
      EXPECT_TRUE(by_id) << sql << steps;
      if (sql.starts_with("SELECT DISTINCT")) seen.insert("dead claims");
    }
  }
  EXPECT_THAT(seen, ElementsAre("claims", "dead claims", "purge", "waiting"));
}

// A drain marks each message in a commit of its own right after its line. A claimed row is in no
// index and its time row goes at the next claim, so that commit writes the row's page alone: between
// the lines of two messages of one claimed batch the log grows by one page.
TEST_F(Spool, AMarkWritesOnePage) {
  for (const char* body : {"one", "two", "three"}) ASSERT_TRUE(common::spool_message("p", "s", body, base_));
  std::int64_t page = 0;
  {
    Db db = raw();
    auto size = db.prepare("PRAGMA page_size");
    ASSERT_TRUE(size && size->step().value_or(false));
    page = size->column_int(0).value_or(0);
    // The drain's log starts empty, so it only grows.
    ASSERT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  const fs::path log = fs::path(db_path()) += "-wal";
  std::vector<std::uintmax_t> sizes;
  auto taken = common::drain_each("p", base_, common::DrainScope::NonDeferred, 3, [&](const common::DrainedMessage&) {
    std::error_code ec;
    sizes.push_back(fs::file_size(log, ec));
    return true;
  });
  ASSERT_TRUE(taken) << taken.error().message;
  ASSERT_EQ(*taken, 3u);
  ASSERT_EQ(sizes.size(), 3u);
  const std::uintmax_t frame = 24 + static_cast<std::uintmax_t>(page);  // a page and its frame header
  EXPECT_EQ(sizes[1] - sizes[0], frame);
  EXPECT_EQ(sizes[2] - sizes[1], frame);
  EXPECT_THAT(delivered_flags(), ElementsAre(1, 1, 1));
}

// A spool of the previous layout, whose index of open rows held claimed rows too, opens with the
// index of waiting rows in its place, and each claim without a time row (its program kept none) gets
// one that says so: claims are found through those rows, so a gone claimer's row waits again and a
// live claimer's stays claimed.
TEST_F(Spool, ASpoolWithTheIndexOfOpenRowsOpensWithTheIndexOfWaitingRows) {
  fs::create_directories(base_ / "p");
  {
    auto db = Db::open(db_path(), 5000);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("PRAGMA journal_mode = WAL"));
    ASSERT_TRUE(db->exec(
        (kSpoolSchemaAsStored +
         ";CREATE TABLE message_ids (msg_id TEXT PRIMARY KEY, created_at INTEGER NOT NULL) WITHOUT ROWID;"
         "CREATE TABLE claim_times (id INTEGER PRIMARY KEY, claimed_at INTEGER NOT NULL);"
         "CREATE INDEX messages_open ON messages (delivered) WHERE delivered = 0 OR delivered < 0;"
         "CREATE INDEX messages_lifetime ON messages (ttl_seconds) WHERE ttl_seconds > 0;"
         "PRAGMA user_version = 4;")
            .c_str()));
    ASSERT_TRUE(db->exec(fmt::format("INSERT INTO messages (from_id, body, created_at, delivered) VALUES "
                                     "('a', 'delivered', 1, 1), ('b', 'claimed by a gone reader', 1, {}), "
                                     "('c', 'claimed by this process', 1, {}), ('d', 'waiting', 1, 0)",
                                     -(std::int64_t{1} << 33), -static_cast<std::int64_t>(platform::current_pid()))
                             .c_str()));
  }
  EXPECT_EQ(common::pending_count("p", base_).value_or(-1), 2);
  Db db = raw();
  auto indexes = db.prepare(
      "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = 'index' AND "
      "tbl_name = 'messages' AND sql IS NOT NULL ORDER BY name)");
  ASSERT_TRUE(indexes && indexes->step().value_or(false));
  EXPECT_EQ(indexes->column_text(0), "messages_lifetime messages_waiting");
  auto times = db.prepare("SELECT group_concat(id || ':' || claimed_at, ' ') FROM claim_times");
  ASSERT_TRUE(times && times->step().value_or(false));
  EXPECT_EQ(times->column_text(0), "2:0 3:0");
  EXPECT_THAT(peek_bodies(), ElementsAre("claimed by a gone reader", "waiting"));
  EXPECT_THAT(delivered_flags(), ElementsAre(1, 0, -static_cast<std::int64_t>(platform::current_pid()), 0));
}

// Claims are found through their time rows, and builds from before those rows claim a row by writing
// minus their process id alone, in a drain or for a frame they hold. Such a claim has a time row all
// the same (saying that no time was kept) whenever it was made: sitting in a spool of the previous
// layout when this program first opens it, or made by an older program in a spool this one set up.
// So a gone claimer's row waits again for every reader and count, and a live claimer's stays claimed.
TEST_F(Spool, AClaimAnOlderProgramMadeWithoutATimeIsFound) {
  const std::int64_t gone = -(std::int64_t{1} << 33);  // no process id is that large
  const std::int64_t live = -static_cast<std::int64_t>(platform::current_pid());
  struct Case {
    const char* what;
    const char* previous_layout;  // the spool as the previous layout left it, or nothing: made here
    const char* claim;            // the older program's statement, ?1 its claim
    const char* earlier = "";     // what an earlier claim of the row left before the older one claimed it
  };
  const char* const layout5 =
      "CREATE TABLE message_ids (msg_id TEXT PRIMARY KEY, created_at INTEGER NOT NULL) WITHOUT ROWID;"
      "CREATE TABLE claim_times (id INTEGER PRIMARY KEY, claimed_at INTEGER NOT NULL);"
      "CREATE INDEX messages_waiting ON messages (delivered) WHERE delivered = 0;"
      "CREATE INDEX messages_lifetime ON messages (ttl_seconds) WHERE ttl_seconds > 0;"
      "PRAGMA user_version = 5;";
  const char* const claim_waiting = "UPDATE messages SET delivered = ?1 WHERE body = 'claimed' AND delivered = 0";
  int spools = 0;
  for (const Case& c : {Case{"left in a spool of the previous layout", layout5, claim_waiting},
                        Case{"left in a spool of the previous layout over an earlier claim's time row", layout5,
                             claim_waiting, "INSERT INTO claim_times (id, claimed_at) VALUES (2, 1)"},
                        Case{"a waiting row claimed", nullptr, claim_waiting},
                        Case{"a frame stored claimed", nullptr,
                             "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
                             "VALUES ('a', 'claimed', strftime('%s', 'now'), 0, ?1, 0)"}}) {
    for (const std::int64_t claim : {gone, live}) {
      SCOPED_TRACE(fmt::format("{}, claimer {}", c.what, claim == gone ? "gone" : "alive"));
      const std::string id = fmt::format("p{}", ++spools);
      fs::create_directories(base_ / id);
      {
        auto db = Db::open(db_path(id), 5000);
        ASSERT_TRUE(db);
        if (c.previous_layout) {
          ASSERT_TRUE(db->exec("PRAGMA journal_mode = WAL"));
          ASSERT_TRUE(db->exec((kSpoolSchemaAsStored + ";" + c.previous_layout).c_str()));
        }
      }
      if (!c.previous_layout) {
        ASSERT_TRUE(common::pending_count(id, base_));
      }
      {
        Db db = raw(id);
        ASSERT_TRUE(db.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'waiting', 1)"));
        if (std::string_view(c.claim).starts_with("UPDATE")) {
          ASSERT_TRUE(db.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'claimed', 1)"));
        }
        ASSERT_TRUE(db.exec(c.earlier));
        auto older = db.prepare(c.claim);
        ASSERT_TRUE(older && older->bind(1, claim));
        ASSERT_TRUE(older->run());
        ASSERT_EQ(db.changes(), 1);
      }
      const std::int64_t shown = claim == gone ? 2 : 1;
      EXPECT_EQ(common::pending_count(id, base_).value_or(-1), shown);
      EXPECT_EQ(common::spool_holds_undelivered(base_ / id).value_or(false), true);
      EXPECT_EQ(peek_bodies(id).size(), static_cast<std::size_t>(shown));
      std::vector<std::string> drained;
      ASSERT_TRUE(common::drain_each(id, base_, common::DrainScope::All, 10, [&](const common::DrainedMessage& m) {
        drained.push_back(m.body);
        return true;
      }));
      const std::vector<std::string> want =
          claim == gone ? std::vector<std::string>{"waiting", "claimed"} : std::vector<std::string>{"waiting"};
      EXPECT_EQ(drained, want);
      EXPECT_TRUE(common::drain_all(id, base_).value().empty()) << "handed out once";
    }
  }
}

// A program from before claim times that serves a perch for long claims and marks every message it
// hands out; the time rows its claims were given go with each claim it settles, marked or given back,
// so the few rows every hook reads do not grow with each message it hands out.
TEST_F(Spool, AClaimAnOlderProgramSettlesLeavesNoTimeRow) {
  ASSERT_TRUE(common::pending_count("p", base_));
  Db db = raw();
  ASSERT_TRUE(db.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'x', 1), ('a', 'y', 1), "
                      "('a', 'z', 1)"));
  const auto time_rows = [&] {
    auto sel = db.prepare("SELECT coalesce(group_concat(id, ' '), '') FROM claim_times");
    EXPECT_TRUE(sel && sel->step().value_or(false));
    return sel ? sel->column_text(0).value_or("?") : std::string("?");
  };
  ASSERT_TRUE(db.exec("UPDATE messages SET delivered = -4242"));
  EXPECT_EQ(time_rows(), "1 2 3");
  ASSERT_TRUE(db.exec("UPDATE messages SET delivered = 1 WHERE id = 1"));
  ASSERT_TRUE(db.exec("UPDATE messages SET delivered = 0 WHERE id = 2"));
  EXPECT_EQ(time_rows(), "3");
  ASSERT_TRUE(db.exec("UPDATE messages SET delivered = 1 WHERE id = 3"));
  EXPECT_EQ(time_rows(), "");
}

// Every open reads the log back in, so a log that only grew would slow every later send and hook:
// closing leaves the log in place, yet it is copied into the database and starts over as it fills.
TEST_F(Spool, LogStaysSmallOverManyWritesAndLosesNothing) {
  constexpr int kMessages = 200;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(common::spool_message("p", "s", fmt::format("message {}", i), base_));
  }
  std::error_code ec;
  const auto log_size = fs::file_size(base_ / "p" / "spool.db-wal", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_LT(log_size, 512u * 1024u);
  EXPECT_EQ(common::pending_count("p", base_).value_or(-1), kMessages);
  auto drained = common::drain_all("p", base_);
  ASSERT_TRUE(drained);
  ASSERT_EQ(drained->size(), static_cast<size_t>(kMessages));
  EXPECT_EQ(drained->back(), fmt::format("__REPLY_TO__:s\nmessage {}", kMessages - 1));
}

// A drain marks each message in a commit of its own and copies the log into the database once, when
// it is done: the log it leaves is as small as the writes' own rule keeps it, and every mark is kept.
TEST_F(Spool, LongDrainLeavesTheLogSmallAndEveryRowMarked) {
  constexpr int kMessages = 200;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(common::spool_message("p", "s", fmt::format("message {}", i), base_));
  }
  int seen = 0;
  auto taken = common::drain_each("p", base_, common::DrainScope::NonDeferred, kMessages,
                                  [&](const common::DrainedMessage& m) {
                                    EXPECT_EQ(m.body, fmt::format("message {}", seen++));
                                    return true;
                                  });
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(*taken, static_cast<size_t>(kMessages));
  std::error_code ec;
  const auto log_size = fs::file_size(base_ / "p" / "spool.db-wal", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_LT(log_size, 128u * 1024u);
  EXPECT_EQ(common::pending_count("p", base_).value_or(-1), 0);
}

TEST_F(Spool, ReopeningIsHarmlessAndExplicitValuesReadBack) {
  ASSERT_TRUE(common::pending_count("p", base_));
  ASSERT_TRUE(common::pending_count("p", base_));
  put("s", "kept", 5, 0, 1, 1);
  Db db = raw();
  auto sel = db.prepare("SELECT delivered, deferred FROM messages");
  ASSERT_TRUE(sel && sel->step().value_or(false));
  EXPECT_EQ(sel->column_int(0), 1);
  EXPECT_EQ(sel->column_int(1), 1);
}

TEST_F(Spool, DrainOneTakesTheOldestAndFormsTheReplyHeader) {
  put_waiting("S", "T");
  put_waiting("other", "second");
  auto one = common::drain_one("p", base_);
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(*one, std::optional<std::string>("__REPLY_TO__:S\nT"));
  EXPECT_THAT(delivered_flags(), ElementsAre(1, 0));
}

TEST_F(Spool, DrainOneTakesADeferredRowAndAnsweresNoneWhenEmpty) {
  put_waiting("", "deferred first", 1);
  auto one = common::drain_one("p", base_);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::optional<std::string>("deferred first"));
  auto none = common::drain_one("p", base_);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

TEST_F(Spool, DrainAllTakesEverythingInArrivalOrderOnce) {
  put_waiting("d", "deferred", 1);
  put_waiting("n", "normal");
  put("x", "already", now_secs(), 0, 1, 0);
  auto first = common::drain_all("p", base_);
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, ElementsAre("__REPLY_TO__:d\ndeferred", "__REPLY_TO__:n\nnormal"));
  auto second = common::drain_all("p", base_);
  ASSERT_TRUE(second);
  EXPECT_THAT(*second, IsEmpty());
  EXPECT_THAT(delivered_flags(), ElementsAre(1, 1, 1));
}

// The hooks mark only what they showed whole; the rest keeps its place and becomes visible to poll.
TEST_F(Spool, DrainAllShownMarksTheShownFrontAndUndefersTheRest) {
  put_waiting("a", "one", 1);
  put_waiting("b", "two", 1);
  put_waiting("c", "three");
  std::vector<common::HookRow> seen;
  ASSERT_TRUE(common::drain_all_shown("p", base_, 1000, [&](std::vector<common::HookRow> rows) {
    seen = rows;
    return common::HookShown{1, false};
  }));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].from_id, "a");
  EXPECT_EQ(seen[0].body, "one");
  EXPECT_EQ(seen[2].from_id, "c");
  EXPECT_EQ(seen[2].body, "three");
  for (const auto& row : seen) EXPECT_EQ(row.cut, 0u);
  EXPECT_THAT(delivered_flags(), ElementsAre(1, 0, 0));
  auto stream = common::drain_non_deferred("p", base_);
  ASSERT_TRUE(stream);
  EXPECT_THAT(*stream, ElementsAre("__REPLY_TO__:b\ntwo", "__REPLY_TO__:c\nthree"));
  ASSERT_TRUE(common::drain_all_shown("p", base_, 1000, [&](std::vector<common::HookRow> rows) {
    EXPECT_THAT(rows, IsEmpty());
    return common::HookShown{5, true};  // more than it was given: nothing to mark
  }));
}

// The hooks read no more than they can show: senders and bodies count towards the limit, the row that
// reaches it comes cut (at a character's start) and ends the list.
TEST_F(Spool, DrainAllShownReadsOnlyUpToItsLimit) {
  const std::string accented = std::string(7, 'x') + "\xC3\xA9\xC3\xA9";  // 11 bytes, a character at 7..8
  struct Case {
    std::size_t limit;
    std::vector<std::pair<std::string, std::size_t>> want;  // body read and bytes left out, per row handed
  };
  for (const auto& c : std::vector<Case>{
           {1000, {{"one", 0}, {accented, 0}, {"three", 0}}},
           {4 + 12 + 6, {{"one", 0}, {accented, 0}, {"three", 0}}},  // exactly the three of them
           {4 + 12 + 4, {{"one", 0}, {accented, 0}, {"thr", 2}}},
           {4 + 9, {{"one", 0}, {"xxxxxxx", 4}}},  // 8 bytes would split the last character but one
           {4, {{"one", 0}, {"", 12}}},            // the limit reached: the next row comes empty, sender and all
           {2, {{"o", 2}}},
       }) {
    fs::remove_all(base_ / "p");
    put_waiting("a", "one");
    put_waiting("b", accented);
    put_waiting("c", "three");
    std::vector<std::pair<std::string, std::size_t>> got;
    ASSERT_TRUE(common::drain_all_shown("p", base_, c.limit, [&](std::vector<common::HookRow> rows) {
      for (const auto& row : rows) got.emplace_back(row.body, row.cut);
      return common::HookShown{};
    }));
    EXPECT_EQ(got, c.want) << "limit " << c.limit;
  }
}

// A row shown by its head is never handed to the hooks again; it waits whole for a poll, and is
// forgotten once delivered.
TEST_F(Spool, ARowShownByItsHeadIsLeftToPoll) {
  // The hooks read 17 bytes of it, in place.
  const std::string big(1u << 20, 'B');
  put_waiting("big", big, 1);
  put_waiting("s", "small");
  const auto hand = [&](std::size_t limit, common::HookShown shown) {
    std::vector<std::string> bodies;
    EXPECT_TRUE(common::drain_all_shown("p", base_, limit, [&](std::vector<common::HookRow> rows) {
      for (const auto& row : rows) bodies.push_back(row.body);
      return shown;
    }));
    return bodies;
  };
  EXPECT_THAT(hand(20, {0, true}), ElementsAre(std::string(17, 'B')));
  EXPECT_TRUE(fs::exists(base_ / "p" / ".hook-heads"));
  EXPECT_THAT(hand(100, {1, false}), ElementsAre("small"));
  EXPECT_THAT(hand(100, {}), IsEmpty());
  EXPECT_THAT(delivered_flags(), ElementsAre(0, 1));
  // No longer deferred: a poll hands it out whole.
  auto stream = common::drain_non_deferred("p", base_);
  ASSERT_TRUE(stream);
  ASSERT_EQ(stream->size(), 1u);
  EXPECT_TRUE(stream->front() == "__REPLY_TO__:big\n" + big);
  EXPECT_THAT(hand(100, {}), IsEmpty());
  EXPECT_FALSE(fs::exists(base_ / "p" / ".hook-heads"));
}

TEST_F(Spool, StreamDrainsLeaveDeferredRowsForTheHooks) {
  put_waiting("S", "normal");
  put_waiting("hooks", "[WORKING_PERCH_NOTICE] noise", 1);
  put_waiting("S2", "normal two");
  auto texts = common::drain_non_deferred("p", base_);
  ASSERT_TRUE(texts);
  EXPECT_THAT(*texts, ElementsAre("__REPLY_TO__:S\nnormal", "__REPLY_TO__:S2\nnormal two"));
  EXPECT_THAT(peek_bodies(), ElementsAre("[WORKING_PERCH_NOTICE] noise"));
  auto hooks = common::drain_all("p", base_);
  ASSERT_TRUE(hooks);
  EXPECT_THAT(*hooks, ElementsAre("__REPLY_TO__:hooks\n[WORKING_PERCH_NOTICE] noise"));
}

TEST_F(Spool, DrainWithMetadataKeepsSenderApartAndSkipsDeferred) {
  put("other", "[WORKING_PERCH_NOTICE] noise", 100, 0, 0, 1);
  put("S", "B", 1234, 0, 0, 0);
  auto msgs = common::drain_non_deferred_with_metadata("p", base_);
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_EQ((*msgs)[0].from_id, "S");
  EXPECT_EQ((*msgs)[0].body, "B");
  EXPECT_EQ((*msgs)[0].created_at, 1234);
  EXPECT_THAT(peek_bodies(), ElementsAre("[WORKING_PERCH_NOTICE] noise"));
}

TEST_F(Spool, OnlyDeferredRowsGiveTheStreamNothing) {
  put_waiting("a", "x", 1);
  put_waiting("b", "y", 1);
  for (int i = 0; i < 2; ++i) {
    auto texts = common::drain_non_deferred("p", base_);
    ASSERT_TRUE(texts);
    EXPECT_THAT(*texts, IsEmpty());
    auto msgs = common::drain_non_deferred_with_metadata("p", base_);
    ASSERT_TRUE(msgs);
    EXPECT_THAT(*msgs, IsEmpty());
  }
  EXPECT_EQ(common::pending_count("p", base_).value_or(-1), 2);
  EXPECT_EQ(common::pending_count_non_deferred("p", base_).value_or(-1), 0);
}

TEST_F(Spool, DrainedTextForms) {
  struct Case {
    std::string from, body, want;
  };
  for (const Case& c : std::vector<Case>{
           {"", "bare body", "bare body"},
           {"", "", ""},
           {"S", "", "__REPLY_TO__:S\n"},
           {"S", "a\nb\n", "__REPLY_TO__:S\na\nb\n"},
           {"", "__REPLY_TO__:fake\nx", "__REPLY_TO__:fake\nx"},
           {"a<b>&\"", "<x>&amp;", "__REPLY_TO__:a<b>&\"\n<x>&amp;"},
       }) {
    put_waiting(c.from, c.body);
    auto texts = common::drain_all("p", base_);
    ASSERT_TRUE(texts);
    EXPECT_THAT(*texts, ElementsAre(c.want)) << "from '" << c.from << "' body '" << c.body << "'";
  }
}

TEST_F(Spool, PeekMarksNothingAndMarkDeliveredTouchesOnlyItsIds) {
  put_waiting("a", "one");
  put_waiting("", "two", 1);
  put_waiting("c", "three");
  auto first = common::peek_all("p", base_);
  auto again = common::peek_all("p", base_);
  ASSERT_TRUE(first && again);
  ASSERT_EQ(first->size(), 3u);
  ASSERT_EQ(again->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*first)[i].id, (*again)[i].id);
    EXPECT_EQ((*first)[i].body, (*again)[i].body);
    if (i > 0) {
      EXPECT_LT((*first)[i - 1].id, (*first)[i].id);
    }
  }
  EXPECT_EQ((*first)[0].from_id, "a");
  EXPECT_EQ((*first)[1].from_id, "");
  EXPECT_THAT(delivered_flags(), ElementsAre(0, 0, 0));

  EXPECT_TRUE(common::mark_delivered("p", std::vector<std::int64_t>{}, base_));
  EXPECT_THAT(delivered_flags(), ElementsAre(0, 0, 0));
  // The middle row goes; an unknown id and a repeated one are no error.
  const std::vector<std::int64_t> ids{(*first)[1].id, 999, (*first)[1].id};
  ASSERT_TRUE(common::mark_delivered("p", ids, base_));
  EXPECT_THAT(peek_bodies(), ElementsAre("one", "three"));
  EXPECT_THAT(delivered_flags(), ElementsAre(0, 1, 0));
}

TEST_F(Spool, MarkDeliveredWithNoIdsCreatesNoSpool) {
  ASSERT_TRUE(common::mark_delivered("ghost", std::vector<std::int64_t>{}, base_));
  EXPECT_FALSE(fs::exists(base_ / "ghost"));
}

TEST_F(Spool, Counts) {
  put_waiting("a", "1");
  put_waiting("b", "2", 1);
  put_waiting("c", "3");
  EXPECT_EQ(common::pending_count("p", base_).value_or(-1), 3);
  EXPECT_EQ(common::pending_count_non_deferred("p", base_).value_or(-1), 2);
  auto rows = common::peek_all("p", base_);
  ASSERT_TRUE(rows);
  ASSERT_TRUE(common::mark_delivered("p", std::vector<std::int64_t>{rows->front().id}, base_));
  EXPECT_EQ(common::pending_count("p", base_).value_or(-1), 2);
  EXPECT_EQ(common::pending_count_non_deferred("p", base_).value_or(-1), 1);
}

TEST_F(Spool, ExpiryByLifetime) {
  const std::int64_t now = now_secs();
  struct Case {
    const char* body;
    std::int64_t created_at, ttl, delivered;
    bool survives;
  };
  const std::vector<Case> cases{
      {"no lifetime, ancient", 1, 0, 0, true},
      {"negative lifetime", 1, -5, 0, true},
      {"lifetime left", now - 10, 3600, 0, true},
      {"ran out", now - 100, 10, 0, false},
      {"ran out, delivered", now - 100, 10, 1, false},
      {"delivered, no lifetime", 1, 0, 1, true},
  };
  for (const Case& c : cases) put("s", c.body, c.created_at, c.ttl, c.delivered, 0);

  // Counts skip the expired waiting row but delete nothing.
  EXPECT_EQ(common::pending_count("p", base_).value_or(-1), 3);
  EXPECT_EQ(row_count(), 6);
  // A peek purges.
  EXPECT_THAT(peek_bodies(), ElementsAre("no lifetime, ancient", "negative lifetime", "lifetime left"));
  EXPECT_EQ(row_count(), 4);
}

TEST_F(Spool, EveryDrainPurgesExpiredRowsWithoutHandingThemOut) {
  using DrainFn = std::function<std::vector<std::string>(const std::string&)>;
  auto texts = [](auto r) {
    EXPECT_TRUE(r);
    return r ? *r : std::remove_cvref_t<decltype(*r)>{};
  };
  const std::vector<std::pair<const char*, DrainFn>> drains{
      {"drain_all", [&](const std::string& id) { return texts(common::drain_all(id, base_)); }},
      {"drain_non_deferred", [&](const std::string& id) { return texts(common::drain_non_deferred(id, base_)); }},
      {"drain_non_deferred_with_metadata",
       [&](const std::string& id) {
         std::vector<std::string> out;
         for (auto& m : texts(common::drain_non_deferred_with_metadata(id, base_))) out.push_back(m.body);
         return out;
       }},
      {"drain_one",
       [&](const std::string& id) {
         auto one = common::drain_one(id, base_);
         EXPECT_TRUE(one);
         return one && *one ? std::vector<std::string>{**one} : std::vector<std::string>{};
       }},
  };
  for (const auto& [name, drain] : drains) {
    const std::string id = fmt::format("p-{}", name);
    put("", "expired", now_secs() - 100, 10, 0, 0, id);
    put("", "fresh", now_secs(), 60, 0, 0, id);
    EXPECT_THAT(drain(id), ElementsAre("fresh")) << name;
    EXPECT_EQ(row_count(id), 1) << name;
  }
}

// The boundary second: a row whose lifetime ends exactly now still counts. The clock is read
// around the call and the attempt repeated when a second boundary fell inside it.
TEST_F(Spool, LifetimeEndingExactlyNowIsStillPending) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::string id = fmt::format("edge{}", attempt);
    const std::int64_t t0 = now_secs();
    put("", "edge", t0 - 30, 30, 0, 0, id);
    auto n = common::pending_count(id, base_);
    auto rows = common::peek_all(id, base_);
    if (now_secs() != t0) continue;
    ASSERT_TRUE(n && rows);
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(rows->size(), 1u);
    return;
  }
  GTEST_SKIP() << "the clock kept crossing a second boundary";
}

TEST_F(Spool, NoSpoolYetReadsEmptyAndCreatesIt) {
  EXPECT_EQ(common::pending_count("a", base_).value_or(-1), 0);
  EXPECT_EQ(common::pending_count_non_deferred("b", base_).value_or(-1), 0);
  EXPECT_THAT(common::drain_all("c", base_).value_or(std::vector<std::string>{"err"}), IsEmpty());
  EXPECT_THAT(common::drain_non_deferred("d", base_).value_or(std::vector<std::string>{"err"}), IsEmpty());
  EXPECT_TRUE(common::drain_non_deferred_with_metadata("e", base_).value_or(std::vector<common::DrainedMessage>(1)).empty());
  EXPECT_TRUE(common::peek_all("f", base_).value_or(std::vector<common::SpoolRow>(1)).empty());
  auto one = common::drain_one("g", base_);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::nullopt);
  for (const char* id : {"a", "b", "c", "d", "e", "f", "g"}) EXPECT_TRUE(fs::exists(db_path(id))) << id;
  EXPECT_FALSE(fs::exists(base_ / "a" / ".has-messages"));
}

TEST_F(Spool, UnreadableRowsAreSkippedByListsAndLeftWaiting) {
  put_waiting("a", "first");
  {
    Db db = raw();
    ASSERT_TRUE(db.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('b', X'41', 1)"));
    ASSERT_TRUE(db.exec("INSERT INTO messages (from_id, body, created_at) VALUES (CAST(X'FF' AS TEXT), 'x', 1)"));
    ASSERT_TRUE(db.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('c', 'when', 'not a number')"));
  }
  put_waiting("d", "last");
  // The created_at column is read only where the statement selects it.
  auto texts = common::drain_all("p", base_);
  ASSERT_TRUE(texts);
  EXPECT_THAT(*texts, ElementsAre("__REPLY_TO__:a\nfirst", "__REPLY_TO__:c\nwhen", "__REPLY_TO__:d\nlast"));
  EXPECT_THAT(delivered_flags(), ElementsAre(1, 0, 0, 1, 1));
}

TEST_F(Spool, DrainOneReportsAnUnreadableOldestRowAndMarksNothing) {
  {
    ASSERT_TRUE(common::pending_count("p", base_));
    Db db = raw();
    ASSERT_TRUE(db.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('b', X'41', 1)"));
  }
  put_waiting("a", "readable");
  EXPECT_FALSE(common::drain_one("p", base_));
  EXPECT_THAT(delivered_flags(), ElementsAre(0, 0));
}

// A drain whose marking fails part-way hands out nothing and leaves every row waiting, so no
// message is marked delivered without having been returned.
TEST_F(Spool, FailedMarkingMarksNothing) {
  put_waiting("a", "one");
  put_waiting("b", "two");
  put_waiting("c", "three");
  {
    Db db = raw();
    ASSERT_TRUE(db.exec(
        "CREATE TRIGGER jam BEFORE UPDATE OF delivered ON messages WHEN NEW.body = 'two' "
        "BEGIN SELECT RAISE(ABORT, 'jammed'); END"));
  }
  auto all = common::drain_all("p", base_);
  ASSERT_FALSE(all);
  EXPECT_THAT(all.error().message, HasSubstr("jammed"));
  EXPECT_FALSE(common::drain_non_deferred("p", base_));
  EXPECT_FALSE(common::drain_non_deferred_with_metadata("p", base_));
  auto rows = common::peek_all("p", base_);
  ASSERT_TRUE(rows);
  std::vector<std::int64_t> ids;
  for (const auto& r : *rows) ids.push_back(r.id);
  EXPECT_FALSE(common::mark_delivered("p", ids, base_));
  EXPECT_THAT(delivered_flags(), ElementsAre(0, 0, 0));
  // The row in front of the jam still drains alone.
  auto one = common::drain_one("p", base_);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::optional<std::string>("__REPLY_TO__:a\none"));
}

#ifndef _WIN32  // the writers and drainers are forked
// Real processes: writers insert while a stream drainer, a poll's drainer and a hook drainer run; every
// message must come out exactly once, the stream drainers must never take a deferred one, none is lost.
TEST_F(Spool, ConcurrentWritersAndDrainersHandOutEveryRowOnce) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 250;
  ASSERT_TRUE(common::pending_count("p", base_));
  const fs::path stop = tmp_ / "stop";

  auto spawn = [](const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
  };
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(spawn([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        const bool deferred = i % 5 == 0;
        const std::string from = fmt::format("w{}", w);
        const std::string body = fmt::format("{}:{}-{}", deferred ? "D" : "N", w, i);
        auto r = deferred ? common::spool_message_deferred("p", from, body, base_)
                          : common::spool_message("p", from, body, base_);
        if (!r) {
          fprintf(stderr, "insert failed: %s\n", r.error().message.c_str());
          return 1;
        }
      }
      return 0;
    }));
  }
  // Each drainer writes what it got as NUL-separated texts; it stops after the first empty drain
  // that follows the stop signal, so it sees everything the writers stored.
  enum class Kind { Stream, Poll, Hooks };
  auto drainer = [&](const fs::path& out_path, Kind kind) {
    return spawn([&, out_path, kind] {
      std::ofstream out(out_path, std::ios::binary);
      common::SpoolDrain poll("p", base_, common::DrainScope::NonDeferred);
      for (unsigned round = 0;; ++round) {
        const bool stopping = fs::exists(stop);
        std::vector<std::string> got;
        if (kind == Kind::Poll) {
          auto r = poll.take(std::numeric_limits<std::size_t>::max(), [&](const common::DrainedMessage& m) {
            got.push_back(fmt::format("__REPLY_TO__:{}\n{}", m.from_id, m.body));
            return true;
          });
          if (!r) {
            fprintf(stderr, "poll drain failed: %s\n", r.error().message.c_str());
            return 2;
          }
        } else if (kind == Kind::Stream) {
          auto r = common::drain_non_deferred("p", base_);
          if (!r) {
            fprintf(stderr, "stream drain failed: %s\n", r.error().message.c_str());
            return 2;
          }
          got = std::move(*r);
        } else if (round % 3 == 0) {
          auto r = common::drain_one("p", base_);
          if (!r) {
            fprintf(stderr, "hook drain_one failed: %s\n", r.error().message.c_str());
            return 2;
          }
          if (*r) got.push_back(**r);
        } else {
          auto r = common::drain_all("p", base_);
          if (!r) {
            fprintf(stderr, "hook drain failed: %s\n", r.error().message.c_str());
            return 2;
          }
          got = std::move(*r);
        }
        for (const auto& t : got) out << t << '\0';
        out.flush();
        if (stopping && got.empty()) return 0;
      }
    });
  };
  const pid_t stream = drainer(tmp_ / "stream.out", Kind::Stream);
  const pid_t polls = drainer(tmp_ / "poll.out", Kind::Poll);
  const pid_t hooks = drainer(tmp_ / "hooks.out", Kind::Hooks);

  auto reap = [](pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  };
  for (pid_t w : writers) EXPECT_EQ(reap(w), 0);
  write_file(stop, "");
  EXPECT_EQ(reap(stream), 0);
  EXPECT_EQ(reap(polls), 0);
  EXPECT_EQ(reap(hooks), 0);

  auto split = [](const std::string& blob) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t at; (at = blob.find('\0', start)) != std::string::npos; start = at + 1) {
      out.push_back(blob.substr(start, at - start));
    }
    return out;
  };
  std::map<std::string, int> seen;
  for (const char* stream_out : {"stream.out", "poll.out"}) {
    for (const auto& t : split(read_file(tmp_ / stream_out))) {
      EXPECT_EQ(t.find("\nD:"), std::string::npos) << stream_out << " took a deferred message: " << t;
      ++seen[t];
    }
  }
  for (const auto& t : split(read_file(tmp_ / "hooks.out"))) ++seen[t];

  int missing = 0, doubled = 0;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kPerWriter; ++i) {
      const std::string text = fmt::format("__REPLY_TO__:w{}\n{}:{}-{}", w, i % 5 == 0 ? "D" : "N", w, i);
      auto it = seen.find(text);
      if (it == seen.end()) {
        ++missing;
      } else if (it->second != 1) {
        ++doubled;
      }
    }
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(doubled, 0);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kPerWriter));
  EXPECT_EQ(row_count(), kWriters * kPerWriter);
  EXPECT_EQ(common::pending_count("p", base_).value_or(-1), 0);
}
#endif

TEST_F(Spool, DrainOneNonDeferredTakesTheOldestPlainRowOnly) {
  put("hooks", "deferred first", 100, 0, 0, 1);
  put("S", "one", 200, 0, 0, 0);
  put("T", "two", 300, 0, 0, 0);
  auto first = common::drain_one_non_deferred("p", base_);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->from_id, "S");
  EXPECT_EQ((*first)->body, "one");
  EXPECT_EQ((*first)->created_at, 200);
  EXPECT_THAT(peek_bodies(), ElementsAre("deferred first", "two"));
  auto second = common::drain_one_non_deferred("p", base_);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->body, "two");
  auto none = common::drain_one_non_deferred("p", base_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_THAT(peek_bodies(), ElementsAre("deferred first"));
}

// A row that cannot be read is skipped, as by the list drains: it must not hide the rows behind it
// from a one-shot poll.
TEST_F(Spool, DrainOneNonDeferredSkipsAnUnreadableOldestRow) {
  ASSERT_TRUE(common::pending_count("p", base_));
  {
    Db db = raw();
    ASSERT_TRUE(db.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('b', X'41', 1)"));
  }
  put("S", "readable", 200, 0, 0, 0);
  auto first = common::drain_one_non_deferred("p", base_);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->body, "readable");
  EXPECT_THAT(delivered_flags(), ElementsAre(0, 1));
  auto none = common::drain_one_non_deferred("p", base_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace

#ifndef _WIN32  // the drainers are forked and killed by a signal
namespace {

// Runs `body` in a child process and gives how it ended: its exit code, or 128 + the signal.
int in_child(const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

}  // namespace
#endif

TEST_F(Spool, DrainEachStopsAtTheFirstRefusalAndKeepsScopeAndLimit) {
  put_waiting("a", "one");
  put_waiting("b", "deferred", 1);
  put_waiting("c", "two");
  put_waiting("d", "three");
  std::vector<std::string> seen;
  auto taken = common::drain_each("p", base_, common::DrainScope::NonDeferred, 10, [&](const common::DrainedMessage& m) {
    seen.push_back(m.body);
    return m.body != "two";
  });
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 1u);
  EXPECT_THAT(seen, ElementsAre("one", "two"));
  EXPECT_THAT(delivered_flags(), ElementsAre(1, 0, 0, 0));

  seen.clear();
  taken = common::drain_each("p", base_, common::DrainScope::All, 2, [&](const common::DrainedMessage& m) {
    seen.push_back(m.body);
    return true;
  });
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 2u);
  EXPECT_THAT(seen, ElementsAre("deferred", "two"));
  EXPECT_THAT(delivered_flags(), ElementsAre(1, 1, 1, 0));
}

TEST_F(Spool, DrainEachPassesOverUnreadableRows) {
  put_waiting("a", "first");
  {
    Db db = raw();
    ASSERT_TRUE(db.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('b', X'41', 1)"));
  }
  put_waiting("d", "last");
  std::vector<std::string> seen;
  auto taken = common::drain_each("p", base_, common::DrainScope::All, 10, [&](const common::DrainedMessage& m) {
    seen.push_back(m.body);
    return true;
  });
  ASSERT_TRUE(taken);
  EXPECT_THAT(seen, ElementsAre("first", "last"));
  EXPECT_THAT(delivered_flags(), ElementsAre(1, 0, 1));
}

// While a drainer hands a row out it holds no lock: senders and the hooks go on at once, and the hooks
// pass over the row in hand while they take what waits behind it.
TEST_F(Spool, DrainEachHoldsNoLockWhileItHandsARowOut) {
  put_waiting("a", "in hand");
  put_waiting("b", "behind it");
  std::vector<std::string> hooks_saw;
  auto taken = common::drain_each("p", base_, common::DrainScope::NonDeferred, 1, [&](const common::DrainedMessage&) {
    EXPECT_TRUE(common::spool_message("p", "c", "sent meanwhile", base_));
    EXPECT_TRUE(common::drain_all_shown("p", base_, 10000, [&](std::vector<common::HookRow> rows) {
      for (const auto& row : rows) hooks_saw.push_back(row.from_id + ": " + row.body);
      return common::HookShown{rows.size(), false};
    }));
    return true;
  });
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_EQ(*taken, 1u);
  EXPECT_THAT(hooks_saw, ElementsAre("b: behind it", "c: sent meanwhile"));
  EXPECT_THAT(delivered_flags(), ElementsAre(1, 1, 1));
}

// A lock that another process holds for longer than a normal hold (as a reader stopped in the middle
// of a claim holds it): a send keeps its message beside the spool, and the next send does too once the
// lock is free, so the fold keeps their order; the hooks' drain shows nothing and marks nothing.
TEST_F(Spool, UnderAHeldLockSendsWaitBesideTheSpoolInOrderAndHooksShowNothing) {
  ASSERT_TRUE(common::spool_message("p", "s", "stored", base_));
  const fs::path overflow = base_ / "p" / ".overflow";
  const auto entries = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(overflow, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  {
    Db holder = raw();
    ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(common::spool_message("p", "s", "first", base_));
    EXPECT_EQ(entries(), 1u);
    bool shown = false;
    auto hook = common::drain_all_shown("p", base_, 10000, [&](std::vector<common::HookRow>) {
      shown = true;
      return common::HookShown{};
    });
    ASSERT_FALSE(hook);
    EXPECT_TRUE(common::is_busy(hook.error())) << hook.error().message;
    EXPECT_FALSE(shown);
  }
  ASSERT_TRUE(common::spool_message("p", "s", "second", base_));
  EXPECT_EQ(entries(), 2u);
  EXPECT_THAT(delivered_flags(), ElementsAre(0));
  auto drained = common::drain_all("p", base_);
  ASSERT_TRUE(drained) << drained.error().message;
  EXPECT_THAT(*drained, ElementsAre("__REPLY_TO__:s\nstored", "__REPLY_TO__:s\nfirst", "__REPLY_TO__:s\nsecond"));
  EXPECT_EQ(entries(), 0u);
  // With nothing beside the spool, a send stores into it again.
  ASSERT_TRUE(common::spool_message("p", "s", "third", base_));
  EXPECT_EQ(entries(), 0u);
  EXPECT_THAT(delivered_flags(), ElementsAre(1, 1, 1, 0));
}

// A send that finds the lock held and cannot write beside the spool either fails, and says both why.
TEST_F(Spool, ASendThatCanKeepItsMessageNowhereNamesBothCauses) {
  ASSERT_TRUE(common::spool_message("p", "s", "stored", base_));
  write_file(base_ / "p" / ".overflow", "a file where the folder goes");
  Db holder = raw();
  ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));
  auto r = common::spool_message("p", "s", "kept nowhere", base_);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, ::testing::StartsWith("beside the spool: cannot create "));
  EXPECT_THAT(r.error().message, ::testing::EndsWith("; in it: database is locked (code 5)"));
  EXPECT_TRUE(common::is_busy(r.error()));
}

// A send killed while it wrote its overflow entry leaves a hidden file, whole or not, whose sender was
// never told the message was kept. The next fold removes such a file once no send can still be writing
// it, leaves a young one to its writer, and folds the real entries beside them as ever.
TEST_F(Spool, TheFoldRemovesOverflowFilesThatKilledSendsLeft) {
  ASSERT_TRUE(common::pending_count("p", base_));  // creates the spool
  {
    Db holder = raw();
    ASSERT_TRUE(holder.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(common::spool_message("p", "s", "kept beside the spool", base_));
  }
  const fs::path overflow = base_ / "p" / ".overflow";
  const std::string whole_entry = R"({"msg_id":")" + common::new_message_id() +
                                  R"(","from_id":"s","body":"never acknowledged","created_at":1,"deferred":false})";
  const fs::path abandoned = overflow / ".00000000000000000001-a.json";
  const fs::path cut_short = overflow / ".00000000000000000002-b.json";
  const fs::path being_written = overflow / ".00000000000000000003-c.json";
  write_file(abandoned, whole_entry);
  write_file(cut_short, whole_entry.substr(0, 20));
  write_file(being_written, whole_entry);
  for (const fs::path& file : {abandoned, cut_short}) {
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::minutes(2));
  }
  EXPECT_THAT(common::abandoned_overflow_files(base_ / "p"), ::testing::UnorderedElementsAre(abandoned, cut_short));

  auto drained = common::drain_all("p", base_);
  ASSERT_TRUE(drained) << drained.error().message;
  EXPECT_THAT(*drained, ElementsAre("__REPLY_TO__:s\nkept beside the spool"));
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_FALSE(fs::exists(cut_short));
  EXPECT_TRUE(fs::exists(being_written));
  EXPECT_THAT(common::abandoned_overflow_files(base_ / "p"), IsEmpty());
}

// A drainer that cannot hand a row out (its output is gone) puts it back to waiting.
TEST_F(Spool, ARefusedRowWaitsAgainUnclaimed) {
  put_waiting("a", "refused");
  auto taken = common::drain_each("p", base_, common::DrainScope::All, 5, [](const common::DrainedMessage&) {
    return false;
  });
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 0u);
  EXPECT_THAT(delivered_flags(), ElementsAre(0));
}

#ifndef _WIN32  // the claims name forked or parent processes
// A row claimed by a process that is gone waits again for every reader.
TEST_F(Spool, EveryReaderTakesAClaimOfAGoneProcessAsWaiting) {
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  struct Reader {
    const char* name;
    std::function<std::vector<std::string>()> read;
  };
  const auto bodies_of = [](const auto& texts) {
    std::vector<std::string> out;
    for (const auto& t : texts) out.push_back(t.substr(t.find('\n') + 1));
    return out;
  };
  const std::vector<Reader> readers = {
      {"peek_all", [&] { return peek_bodies(); }},
      {"drain_all", [&] { return bodies_of(common::drain_all("p", base_).value()); }},
      {"drain_one", [&] { return bodies_of(std::vector{common::drain_one("p", base_).value().value_or("")}); }},
      {"drain_non_deferred", [&] { return bodies_of(common::drain_non_deferred("p", base_).value()); }},
      {"drain_all_shown",
       [&] {
         std::vector<std::string> shown;
         EXPECT_TRUE(common::drain_all_shown("p", base_, 10000, [&](std::vector<common::HookRow> rows) {
           for (const auto& row : rows) shown.push_back(row.body);
           return common::HookShown{rows.size(), false};
         }));
         return shown;
       }},
      {"drain_each",
       [&] {
         std::vector<std::string> seen;
         EXPECT_TRUE(common::drain_each("p", base_, common::DrainScope::All, 10, [&](const common::DrainedMessage& m) {
           seen.push_back(m.body);
           return true;
         }));
         return seen;
       }},
  };
  for (const Reader& reader : readers) {
    SCOPED_TRACE(reader.name);
    ASSERT_TRUE(common::pending_count("p", base_));
    ASSERT_TRUE(raw().exec("DELETE FROM messages"));
    put("a", "left by a dead reader", now_secs(), 0, -static_cast<std::int64_t>(gone), 0);
    EXPECT_THAT(reader.read(), ElementsAre("left by a dead reader"));
  }
  // A live claimer's row is out of every drain.
  ASSERT_TRUE(raw().exec("DELETE FROM messages"));
  put("a", "in a live reader's hands", now_secs(), 0, -static_cast<std::int64_t>(getppid()), 0);
  EXPECT_THAT(peek_bodies(), IsEmpty());
  EXPECT_THAT(common::drain_all("p", base_).value(), IsEmpty());
}

// A claim keeps its time: a live process under the claimer's pid that began after it holds only a reused
// id, and the row waits again. One running since before the claim holds it; so does a live claimer of a
// row whose time was never kept.
TEST_F(Spool, AClaimerThatStartedAfterTheClaimHoldsNothing) {
  const std::int64_t before_start = now_secs();
  const pid_t claimer = fork();
  if (claimer == 0) {
    for (;;) pause();
  }
  struct EndClaimer {
    pid_t pid;
    ~EndClaimer() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } end_claimer{claimer};
  const auto started = platform::process_start_time(static_cast<std::uint32_t>(claimer));
  ASSERT_TRUE(started);
  const std::int64_t after_start =
      std::chrono::duration_cast<std::chrono::seconds>(started->time_since_epoch()).count() + 2;
  struct Case {
    const char* what;
    std::int64_t claimed_at;
    bool waits;
  };
  for (const Case& c : {Case{"claimed long before it began", before_start - 60, true},
                        Case{"claimed seconds before it began", before_start - 3, true},
                        Case{"claimed after it began", after_start, false},
                        Case{"claimed with no time kept", 0, false}}) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(common::pending_count("p", base_));
    ASSERT_TRUE(raw().exec("DELETE FROM messages"));
    put("a", "claimed", now_secs(), 0, -static_cast<std::int64_t>(claimer), 0);
    ASSERT_TRUE(raw().exec("DELETE FROM claim_times"));
    ASSERT_TRUE(raw().exec(
        fmt::format("INSERT INTO claim_times (id, claimed_at) SELECT id, {} FROM messages", c.claimed_at).c_str()));
    EXPECT_EQ(common::pending_count("p", base_).value(), c.waits ? 1 : 0);
    EXPECT_EQ(peek_bodies().size(), c.waits ? 1u : 0u);
  }
}

// A row stored claimed carries the time of the claim, and loses it when it waits again.
TEST_F(Spool, AClaimRecordsItsTime) {
  const std::int64_t before = now_secs();
  {
    auto stored = common::spool_claimed("p", "bob", "frame text", base_);
    ASSERT_TRUE(stored && *stored);
    Db db = raw();
    auto sel = db.prepare("SELECT claimed_at FROM claim_times");
    ASSERT_TRUE(sel && sel->step().value_or(false));
    EXPECT_GE(sel->column_int(0).value_or(0), before);
    EXPECT_LE(sel->column_int(0).value_or(0), now_secs() + 1);
  }
  ASSERT_TRUE(common::return_all_claims("p", base_));
  {
    Db db = raw();
    auto sel = db.prepare("SELECT delivered, (SELECT COUNT(*) FROM claim_times) FROM messages");
    ASSERT_TRUE(sel && sel->step().value_or(false));
    EXPECT_EQ(sel->column_int(0).value_or(-1), 0);
    EXPECT_EQ(sel->column_int(1).value_or(-1), 0);
  }
  // A drain's claim, read while its row is in hand.
  std::vector<std::int64_t> times;
  ASSERT_TRUE(common::drain_each("p", base_, common::DrainScope::All, 10, [&](const common::DrainedMessage& m) {
    Db db = raw();
    auto sel = db.prepare("SELECT claimed_at FROM claim_times WHERE id = ?1");
    EXPECT_TRUE(sel && sel->bind(1, m.id));
    times.push_back(sel && sel->step().value_or(false) ? sel->column_int(0).value_or(0) : -1);
    return true;
  }));
  ASSERT_EQ(times.size(), 1u);
  EXPECT_GE(times[0], before);
  EXPECT_LE(times[0], now_secs() + 1);
}

// A frame kept in the spool while its line goes out: claimed on insert and out of every drain, then
// dropped once out (or withdrawn by its sender), or given back to wait like a spooled message; the one
// holder of a perch takes back every claim at its start.
TEST_F(Spool, ClaimedRowIsDroppedOrGivenBack) {
  struct Case {
    const char* name;
    bool give_back;
    std::vector<std::int64_t> flags_after;  // empty: the row is gone
    bool marker_after;
  };
  for (const Case& c : std::vector<Case>{{"dropped", false, {}, false}, {"given back", true, {0}, true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(common::pending_count("p", base_));
    ASSERT_TRUE(raw().exec("DELETE FROM messages"));
    fs::remove(base_ / "p" / ".has-messages");
    auto stored = common::spool_claimed("p", "bob", "frame text", base_);
    ASSERT_TRUE(stored) << stored.error().message;
    ASSERT_TRUE(*stored);
    auto& row = *stored;
    EXPECT_THAT(peek_bodies(), IsEmpty()) << "a claimed row is out of every drain";
    EXPECT_THAT(delivered_flags(), ElementsAre(-static_cast<std::int64_t>(getpid())));
    ASSERT_TRUE(c.give_back ? row->give_back() : row->drop());
    EXPECT_EQ(delivered_flags(), c.flags_after);
    EXPECT_EQ(fs::exists(base_ / "p" / ".has-messages"), c.marker_after);
    EXPECT_FALSE(row->drop()) << "a row is settled once";
  }
  // Another process's claim is taken back by return_all_claims, and only by it or its end.
  ASSERT_TRUE(raw().exec("DELETE FROM messages"));
  put("a", "claimed elsewhere", now_secs(), 0, -static_cast<std::int64_t>(getppid()), 0);
  EXPECT_THAT(peek_bodies(), IsEmpty());
  ASSERT_TRUE(common::return_all_claims("p", base_));
  EXPECT_THAT(delivered_flags(), ElementsAre(0));
}
#endif

#ifndef _WIN32  // the drainers are forked and killed by a signal
// A drainer killed while it holds a message (as a poll killed between printing a line and recording it)
// loses nothing: what it had not recorded waits for the next drain, and only the row in its hands is
// handed out again.
TEST_F(Spool, DrainerKilledMidDrainLeavesTheRestWaiting) {
  for (const char* body : {"one", "two", "three", "four"}) put_waiting("a", body);
  EXPECT_EQ(in_child([&] {
              (void)common::drain_each("p", base_, common::DrainScope::NonDeferred, 10,
                                       [](const common::DrainedMessage& m) {
                                         if (m.body == "three") raise(SIGKILL);
                                         return true;
                                       });
            }),
            128 + SIGKILL);
  // The row in hand when it died, and the one claimed with it, are still claimed by it; every reader
  // takes those claims as gone.
  EXPECT_THAT(delivered_flags(), ElementsAre(1, 1, Lt(0), Lt(0)));
  // The hooks' drain: killed while it shows its block, it has marked nothing.
  EXPECT_EQ(in_child([&] {
              (void)common::drain_all_shown("p", base_, 10000, [](std::vector<common::HookRow>) -> common::HookShown {
                raise(SIGKILL);
                return {};
              });
            }),
            128 + SIGKILL);
  EXPECT_THAT(delivered_flags(), ElementsAre(1, 1, Lt(0), Lt(0)));
  // Neither left a lock behind: the next drain takes the rest, the dead drainer's claim included.
  EXPECT_THAT(peek_bodies(), ElementsAre("three", "four"));
  EXPECT_THAT(delivered_flags(), ElementsAre(1, 1, 0, 0));
  auto rest = common::drain_all("p", base_);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 2u);
}

// A drainer claims a few rows at a time. Killed while it hands out any of them, it has marked each row
// it handed out before, holds the row in hand and the rest of that batch, and has not touched the
// batches behind: the next reader hands out the row in hand again and every later row once, in order.
TEST_F(Spool, ADrainerKilledInAnyBatchLeavesTheNextReaderEachRowItHadNotMarked) {
  constexpr std::int64_t kBatch = common::SPOOL_CLAIM_BATCH;
  const std::int64_t rows = 2 * kBatch + 2;
  struct Case {
    const char* where;
    std::int64_t killed_at;  // the row in hand, counted from 0
  };
  for (const Case& c : {Case{"first row of the first batch", 0}, Case{"last row of the first batch", kBatch - 1},
                        Case{"first row of the second batch", kBatch}, Case{"in the last batch", 2 * kBatch + 1}}) {
    SCOPED_TRACE(c.where);
    ASSERT_TRUE(common::pending_count("p", base_));
    ASSERT_TRUE(raw().exec("DELETE FROM messages"));
    for (std::int64_t i = 0; i < rows; ++i) put_waiting("a", fmt::format("m{}", i));
    const std::string in_hand = fmt::format("m{}", c.killed_at);
    EXPECT_EQ(in_child([&] {
                (void)common::drain_each("p", base_, common::DrainScope::NonDeferred, 100,
                                         [&](const common::DrainedMessage& m) {
                                           if (m.body == in_hand) raise(SIGKILL);
                                           return true;
                                         });
              }),
              128 + SIGKILL);
    const std::int64_t batch_end = std::min(rows, (c.killed_at / kBatch + 1) * kBatch);
    const std::vector<std::int64_t> flags = delivered_flags();
    ASSERT_EQ(static_cast<std::int64_t>(flags.size()), rows);
    for (std::int64_t i = 0; i < rows; ++i) {
      const std::int64_t want = i < c.killed_at ? 1 : i < batch_end ? -1 : 0;  // -1: claimed
      EXPECT_EQ(flags[i] < 0 ? -1 : flags[i], want) << "row " << i;
    }
    std::vector<std::string> next;
    ASSERT_TRUE(common::drain_each("p", base_, common::DrainScope::NonDeferred, 100,
                                   [&](const common::DrainedMessage& m) {
                                     next.push_back(m.body);
                                     return true;
                                   }));
    std::vector<std::string> want;
    for (std::int64_t i = c.killed_at; i < rows; ++i) want.push_back(fmt::format("m{}", i));
    EXPECT_EQ(next, want);
    EXPECT_THAT(delivered_flags(), ::testing::Each(1));
  }
}
#endif
