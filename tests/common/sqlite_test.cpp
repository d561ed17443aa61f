#include "common/sqlite.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
