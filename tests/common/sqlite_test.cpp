#include "common/sqlite.hpp"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

using common::Db;
using test_support::TempDir;
using ::testing::HasSubstr;

Db open_db(const TempDir& tmp) {
  auto db = Db::open(tmp / "t.db", 5000);
  EXPECT_TRUE(db) << db.error().message;
  return std::move(*db);
}

TEST(Sqlite, BoundTextIsDataNotSql) {
  TempDir tmp;
  Db db = open_db(tmp);
  ASSERT_TRUE(db.exec("CREATE TABLE t (v TEXT)"));
  auto ins = db.prepare("INSERT INTO t (v) VALUES (?1)");
  ASSERT_TRUE(ins);
  const std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_TRUE(ins->bind(1, hostile));
  ASSERT_TRUE(ins->run());
  auto sel = db.prepare("SELECT v FROM t");
  ASSERT_TRUE(sel);
  ASSERT_EQ(sel->step(), true);
  EXPECT_EQ(sel->column_text(0), hostile);
  EXPECT_EQ(sel->step(), false);
}

TEST(Sqlite, AnEmptyViewWithoutStorageBindsTheEmptyText) {
  TempDir tmp;
  Db db = open_db(tmp);
  ASSERT_TRUE(db.exec("CREATE TABLE t (v TEXT NOT NULL)"));
  auto ins = db.prepare("INSERT INTO t (v) VALUES (?1)");
  ASSERT_TRUE(ins);
  ASSERT_TRUE(ins->bind(1, std::string_view{}));
  ASSERT_TRUE(ins->run());
  auto sel = db.prepare("SELECT v FROM t");
  ASSERT_TRUE(sel);
  ASSERT_EQ(sel->step(), true);
  EXPECT_EQ(sel->column_text(0), "");
}

TEST(Sqlite, ColumnsReadOnlyTheirOwnStorageType) {
  TempDir tmp;
  Db db = open_db(tmp);
  auto sel = db.prepare("SELECT 7, 'seven', X'41', 1.5, NULL, CAST(X'FF' AS TEXT), 'h\xC3\xA9'");
  ASSERT_TRUE(sel);
  ASSERT_EQ(sel->step(), true);
  EXPECT_EQ(sel->column_int(0), 7);
  EXPECT_EQ(sel->column_int(1), std::nullopt);
  EXPECT_EQ(sel->column_text(1), "seven");
  EXPECT_EQ(sel->column_text(0), std::nullopt);
  EXPECT_EQ(sel->column_text(2), std::nullopt);  // a blob is not text
  EXPECT_EQ(sel->column_int(3), std::nullopt);   // nor is a real an integer
  EXPECT_EQ(sel->column_text(4), std::nullopt);
  EXPECT_EQ(sel->column_text(5), std::nullopt);  // text that is not UTF-8
  EXPECT_EQ(sel->column_text(6), "h\xC3\xA9");
}

TEST(Sqlite, ErrorsCarryMessageAndExtendedCode) {
  TempDir tmp;
  Db db = open_db(tmp);
  ASSERT_TRUE(db.exec("CREATE TABLE t (v TEXT NOT NULL)"));
  auto bad = db.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, HasSubstr("syntax error"));
  EXPECT_THAT(bad.error().message, HasSubstr("(code 1)"));
  auto ins = db.prepare("INSERT INTO t (v) VALUES (NULL)");
  ASSERT_TRUE(ins);
  auto r = ins->run();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("NOT NULL"));
  EXPECT_THAT(r.error().message, HasSubstr("(code 1299)"));  // SQLITE_CONSTRAINT_NOTNULL

  auto missing = Db::open(tmp / "no" / "such" / "dir.db", 5000);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, HasSubstr("unable to open database file"));
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  TempDir tmp;
  Db db = open_db(tmp);
  ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER)"));
  {
    auto tx = common::Transaction::begin_immediate(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
  }
  {
    auto tx = common::Transaction::begin_immediate(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
  }
  auto sel = db.prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(sel);
  ASSERT_EQ(sel->step(), true);
  EXPECT_EQ(sel->column_text(0), "2");
}

TEST(Sqlite, StatementRunsAgainAfterReset) {
  TempDir tmp;
  Db db = open_db(tmp);
  ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER)"));
  auto ins = db.prepare("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(ins);
  for (std::int64_t v : {1, 2, 3}) {
    ins->reset();
    ASSERT_TRUE(ins->bind(1, v));
    ASSERT_TRUE(ins->run());
    EXPECT_EQ(db.changes(), 1);
  }
  auto sel = db.prepare("SELECT sum(v) FROM t");
  ASSERT_TRUE(sel);
  ASSERT_EQ(sel->step(), true);
  EXPECT_EQ(sel->column_int(0), 6);
}

// The first integer of the first row of `sql`, or -1.
std::int64_t first_number(Db& db, const char* sql) {
  auto sel = db.prepare(sql);
  if (!sel || !sel->step().value_or(false)) return -1;
  return sel->column_int(0).value_or(-1);
}

std::string first_text(Db& db, const char* sql) {
  auto sel = db.prepare(sql);
  if (!sel || !sel->step().value_or(false)) return "";
  return sel->column_text(0).value_or("");
}

// A layout whose setup leaves a row behind each time it runs, so a test sees how often it ran. Its index
// names the column that the migration adds to an older file.
constexpr const char* kCountingSetup[] = {"CREATE TABLE IF NOT EXISTS runs (n INTEGER)", "INSERT INTO runs VALUES (1)"};
constexpr const char* kAddColumn[] = {"ALTER TABLE runs ADD COLUMN later INTEGER NOT NULL DEFAULT 0"};
constexpr const char* kLaterIndex[] = {"CREATE INDEX IF NOT EXISTS runs_later ON runs (later)"};

common::Layout counting_layout(std::int64_t version) {
  return common::Layout{.version = version, .setup = kCountingSetup, .migrations = kAddColumn, .indexes = kLaterIndex};
}

TEST(Sqlite, LayoutRunsOnNewAndOlderFilesAndTheStampSkipsItAfterwards) {
  struct Case {
    const char* name;
    std::int64_t stamp;  // the file's stamp before the open; -1: no file yet
    std::int64_t runs;   // runs of the setup expected by the open
    std::int64_t stamp_after;
  };
  const std::array cases{
      Case{"new file", -1, 1, 2},
      Case{"current file", 2, 0, 2},
      Case{"older file", 1, 1, 2},
      Case{"file of a later version", 3, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    if (c.stamp >= 0) {
      Db db = open_db(tmp);
      ASSERT_TRUE(db.exec("PRAGMA journal_mode = WAL"));
      ASSERT_TRUE(db.exec("CREATE TABLE runs (n INTEGER)"));
      ASSERT_TRUE(db.exec(fmt::format("PRAGMA user_version = {}", c.stamp).c_str()));
    }
    for (int open = 0; open < 2; ++open) {
      Db db = open_db(tmp);
      auto r = db.ensure_layout(counting_layout(2));
      ASSERT_TRUE(r) << r.error().message;
    }
    Db db = open_db(tmp);
    EXPECT_EQ(first_number(db, "SELECT COUNT(*) FROM runs"), c.runs);  // the second open never ran it
    EXPECT_EQ(first_number(db, "PRAGMA user_version"), c.stamp_after);
    EXPECT_EQ(first_text(db, "PRAGMA journal_mode"), "wal");
    if (c.runs > 0) {
      EXPECT_EQ(first_number(db, "SELECT COUNT(later) FROM runs"), c.runs);
      EXPECT_EQ(first_number(db, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'runs_later'"), 1);
    }
  }
}

// A migration may fail only as "already there"; any other failure fails the open and leaves the file
// unstamped and unchanged, so the next open tries again instead of trusting a half-done file.
TEST(Sqlite, LayoutFailureOtherThanAlreadyThereLeavesTheFileUnstamped) {
  TempDir tmp;
  {
    Db db = open_db(tmp);
    ASSERT_TRUE(db.exec("CREATE TABLE strict (v INTEGER NOT NULL)"));
  }
  constexpr const char* kRefused[] = {"INSERT INTO strict VALUES (NULL)"};
  {
    Db db = open_db(tmp);
    auto r = db.ensure_layout(common::Layout{.version = 1, .setup = kCountingSetup, .migrations = kRefused, .indexes = {}});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message, HasSubstr("(code 1299)"));  // SQLITE_CONSTRAINT_NOTNULL
  }
  Db db = open_db(tmp);
  EXPECT_EQ(first_number(db, "PRAGMA user_version"), 0);
  EXPECT_EQ(first_number(db, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'runs'"), 0);
  auto r = db.ensure_layout(counting_layout(1));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(first_number(db, "PRAGMA user_version"), 1);
}

// A connection that makes many commits in a row copies its log into the database seldom, yet once the
// log holds some megabytes: however long the run, the log stays that small, every commit is kept, and
// the connection leaves the log empty when it closes.
TEST(Sqlite, ALongRunOfCommitsCopiesItsLogSeldomAndKeepsItBounded) {
  TempDir tmp;
  constexpr int kCommits = 12000;  // a page each: 48 MB of log if it were never copied
  Db db = open_db(tmp);
  ASSERT_TRUE(db.ensure_layout(counting_layout(1)));
  db.tune_for_short_use();
  db.copy_log_seldom();
  ASSERT_TRUE(db.exec("PRAGMA synchronous = NORMAL"));
  auto bump = db.prepare("UPDATE runs SET later = later + 1");
  ASSERT_TRUE(bump);
  std::uintmax_t largest = 0;
  for (int i = 0; i < kCommits; ++i) {
    bump->reset();
    ASSERT_TRUE(bump->run());
    std::error_code ec;
    largest = std::max(largest, std::filesystem::file_size(tmp / "t.db-wal", ec));
  }
  EXPECT_GT(largest, 1'000'000u) << "copied as often as a connection of a single write";
  EXPECT_LT(largest, 20'000'000u);
  db = open_db(tmp);
  EXPECT_EQ(std::filesystem::file_size(tmp / "t.db-wal"), 0u);
  EXPECT_EQ(first_number(db, "SELECT later FROM runs"), kCommits);
}

// Processes that open a new file at the same moment all succeed, and the setup runs once: whoever
// gets the write lock second finds the stamp of the first.
#ifndef _WIN32  // the processes are forked
TEST(Sqlite, ProcessesOpeningANewFileAtOnceAllSucceedAndSetItUpOnce) {
  constexpr int kRounds = 10;
  constexpr int kProcesses = 8;
  for (int round = 0; round < kRounds; ++round) {
    TempDir tmp;
    const auto go = tmp / "go";
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        while (access(go.c_str(), F_OK) != 0) usleep(100);
        auto db = Db::open(tmp / "t.db", 5000);
        if (!db) _exit(2);
        auto r = db->ensure_layout(counting_layout(1));
        if (!r) {
          fprintf(stderr, "open failed: %s\n", r.error().message.c_str());
          _exit(3);
        }
        _exit(db->exec("CREATE TABLE IF NOT EXISTS seen (v INTEGER); INSERT INTO seen VALUES (1)") ? 0 : 4);
      }
      children.push_back(pid);
    }
    test_support::write_file(go, "");
    for (pid_t pid : children) {
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << ", status " << status;
    }
    Db db = open_db(tmp);
    EXPECT_EQ(first_number(db, "SELECT COUNT(*) FROM runs"), 1) << "round " << round;
    EXPECT_EQ(first_number(db, "SELECT COUNT(*) FROM seen"), kProcesses) << "round " << round;
  }
}
#endif

}  // namespace
