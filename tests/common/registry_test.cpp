/*
 * Tests the registry of agents: a SQLite file named .registry in a given folder that maps each id
 * to an address with port, the registering process's pid and a local start stamp. The fixture's
 * helpers open the file directly through Db to inspect or change rows behind the registry
 * functions. Registering replaces an id's row, and lookups give nullopt for values that are absent
 * or of the wrong type. A missing folder is never created. A file that does not read, or a folder
 * standing in place of the registry or its lock, is renamed to a .bad- copy, and a fresh registry
 * starts.
 */
#include "common/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <optional>
#include <regex>

#include <functional>
#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using common::Db;
using test_support::TempDir;

// The CREATE statement exactly as SQLite keeps it in sqlite_master, indentation included, so the
// test pins the text the registry runs.
const std::string kSchemaAsStored =
    "CREATE TABLE agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

class Registry : public ::testing::Test {
 protected:
  // Opens the file directly through Db, outside the registry functions, so a test can read or
  // change rows behind them.
  Db raw() const {
    auto db = Db::open(dir_ / ".registry", 5000);
    EXPECT_TRUE(db) << db.error().message;
    return std::move(*db);
  }
  // Counts the rows; -1 means the count could not be read.
  std::int64_t rows() const {
    Db db = raw();
    auto sel = db.prepare("SELECT COUNT(*) FROM agents");
    EXPECT_TRUE(sel && sel->step().value_or(false));
    return sel->column_int(0).value_or(-1);
  }
  // The started column for the id, or empty text when it cannot be read.
  std::string started(const std::string& id) const {
    Db db = raw();
    auto sel = db.prepare("SELECT started FROM agents WHERE id = ?1");
    EXPECT_TRUE(sel && sel->bind(1, id) && sel->step().value_or(false));
    return sel->column_text(0).value_or("");
  }

  TempDir tmp_;
  // Each test works in its own temp folder, which already exists.
  fs::path dir_ = tmp_.path();
};

TEST_F(Registry, FirstLookupCreatesTheFileWithItsEmptyTable) {
  // A lookup alone on a fresh folder creates the file and its table.
  EXPECT_EQ(common::registry_lookup_pid("alpha", dir_), std::nullopt);
  EXPECT_EQ(common::registry_lookup_address("alpha", dir_), std::nullopt);
  ASSERT_TRUE(fs::exists(dir_ / ".registry"));
  Db db = raw();
  auto schema = db.prepare("SELECT sql FROM sqlite_master WHERE name = 'agents'");
  ASSERT_TRUE(schema && schema->step().value_or(false));
  EXPECT_EQ(schema->column_text(0), kSchemaAsStored);
  auto mode = db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && mode->step().value_or(false));
  // The registry puts the file in write-ahead logging, which is why the damage helper below
  // removes the -wal and -shm files.
  EXPECT_EQ(mode->column_text(0), "wal");
  EXPECT_EQ(rows(), 0);
}

TEST_F(Registry, RegisterLookUpReplaceUnregister) {
  ASSERT_TRUE(common::registry_register("alpha", "127.0.0.1", 40001, dir_));
  EXPECT_EQ(common::registry_lookup_address("alpha", dir_), "127.0.0.1:40001");
  // The stored pid is that of the process that registered.
  EXPECT_EQ(common::registry_lookup_pid("alpha", dir_), platform::current_pid());
  EXPECT_EQ(common::registry_lookup_address("beta", dir_), std::nullopt);

  ASSERT_TRUE(common::registry_register("beta", "127.0.0.1", 1, dir_));
  // Registering an existing id replaces its row rather than adding one: two ids, two rows.
  ASSERT_TRUE(common::registry_register("alpha", "127.0.0.1", 65535, dir_));
  EXPECT_EQ(common::registry_lookup_address("alpha", dir_), "127.0.0.1:65535");
  EXPECT_EQ(rows(), 2);

  ASSERT_TRUE(common::registry_unregister("alpha", dir_));
  EXPECT_EQ(common::registry_lookup_address("alpha", dir_), std::nullopt);
  EXPECT_EQ(common::registry_lookup_pid("alpha", dir_), std::nullopt);
  EXPECT_EQ(common::registry_lookup_address("beta", dir_), "127.0.0.1:1");
  // Unregistering an id that was never registered still succeeds.
  ASSERT_TRUE(common::registry_unregister("never-registered", dir_));
  EXPECT_EQ(rows(), 1);
}

TEST_F(Registry, IdsAreDataNotSql) {
  // The id is bound as a value, so this text matches no row and removes nothing.
  const std::string odd = "x' OR '1'='1";
  ASSERT_TRUE(common::registry_register("plain", "127.0.0.1", 7, dir_));
  EXPECT_EQ(common::registry_lookup_address(odd, dir_), std::nullopt);
  ASSERT_TRUE(common::registry_unregister(odd, dir_));
  EXPECT_EQ(rows(), 1);
}

TEST_F(Registry, StartedIsTheLocalStampForm) {
  struct Case {
    const char* tz;
    const char* label;
  };
  // Each case pairs a TZ setting with the zone label that the stamp must end with, after a date
  // and a time to the second.
  for (const Case& c : {Case{"PST8", "PST"}, Case{"PDT7", "PDT"}, Case{"UTC0", "PT"}}) {
    std::optional<test_support::ScopedEnv> zone(std::in_place, "TZ", c.tz);
    // tzset makes the C library reread TZ. It runs again after the variable is restored, so later
    // tests see the original zone.
    tzset();
    ASSERT_TRUE(common::registry_register("alpha", "127.0.0.1", 9, dir_));
    const std::string text = started("alpha");
    EXPECT_TRUE(std::regex_match(
        text, std::regex(std::string(R"(20[0-9][0-9]-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] )") + c.label)))
        << c.tz << ": " << text;
    // The optional lets the variable be restored inside the iteration, before the second tzset.
    zone.reset();
    tzset();
  }
}

TEST_F(Registry, PidLookupAcceptsOnlyUnsigned32BitIntegers) {
  ASSERT_TRUE(common::registry_register("alpha", "127.0.0.1", 9, dir_));
  struct Case {
    const char* sql_value;
    std::optional<std::uint32_t> want;
  };
  // Values written straight into the pid column. Only integers from 0 to 4294967295 read back;
  // negatives, values past 32 bits, text, reals and blobs read as nullopt.
  for (const Case& c : std::vector<Case>{{"0", 0u},
                                         {"4294967295", 4294967295u},
                                         {"-1", std::nullopt},
                                         {"4294967296", std::nullopt},
                                         {"'abc'", std::nullopt},
                                         {"1.5", std::nullopt},
                                         {"X'01'", std::nullopt}}) {
    {
      Db db = raw();
      // The values are fixed literals of this test, so they are written into the statement.
      ASSERT_TRUE(db.exec(("UPDATE agents SET pid = " + std::string(c.sql_value) + " WHERE id = 'alpha'").c_str()));
    }
    EXPECT_EQ(common::registry_lookup_pid("alpha", dir_), c.want) << c.sql_value;
  }
}

TEST_F(Registry, AddressThatIsNotTextReadsAsNone) {
  ASSERT_TRUE(common::registry_register("alpha", "127.0.0.1", 9, dir_));
  {
    Db db = raw();
    // A blob in the address column is refused because it is not text, whatever its bytes.
    ASSERT_TRUE(db.exec("UPDATE agents SET address = X'3132' WHERE id = 'alpha'"));
  }
  EXPECT_EQ(common::registry_lookup_address("alpha", dir_), std::nullopt);
}

TEST_F(Registry, ReopeningKeepsRows) {
  ASSERT_TRUE(common::registry_register("alpha", "127.0.0.1", 9, dir_));
  for (int i = 0; i < 3; ++i) {
    // Opening an existing registry again must neither recreate nor empty it, however often it is
    // opened.
    auto db = common::open_registry(dir_);
    ASSERT_TRUE(db) << db.error().message;
  }
  EXPECT_EQ(common::registry_lookup_address("alpha", dir_), "127.0.0.1:9");
}

TEST_F(Registry, MissingFolderIsNeverCreated) {
  const fs::path gone = dir_ / "no-such-zelkery";
  // Registering against a folder that does not exist fails with SQLite's open error rather than
  // making the folder.
  auto reg = common::registry_register("alpha", "127.0.0.1", 9, gone);
  ASSERT_FALSE(reg);
  EXPECT_THAT(reg.error().message, ::testing::HasSubstr("unable to open database file"));
  EXPECT_FALSE(common::registry_unregister("alpha", gone));
  EXPECT_EQ(common::registry_lookup_pid("alpha", gone), std::nullopt);
  EXPECT_EQ(common::registry_lookup_address("alpha", gone), std::nullopt);
  // None of the four calls created the folder.
  EXPECT_FALSE(fs::exists(gone));
}

}  // namespace

namespace {

// The names in the folder that start with ".registry.bad-".
std::vector<fs::path> set_aside_copies(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Sidecar files named after a set-aside copy are skipped, so each copy counts once.
    if (name.starts_with(".registry.bad-") && !name.ends_with("-wal") && !name.ends_with("-shm")) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// A registry of many rows, written out in full and then cut to half its size.
std::string truncated_registry(const fs::path& dir) {
  // 400 rows with padded ids make a file of many pages, so cutting it in half leaves a file that
  // no longer reads whole.
  for (int i = 0; i < 400; ++i) {
    EXPECT_TRUE(common::registry_register("perch-" + std::to_string(i) + std::string(60, 'x'), "127.0.0.1",
                                          static_cast<std::uint16_t>(1000 + i), dir));
  }
  {
    auto db = Db::open(dir / ".registry", 5000);
    // The TRUNCATE checkpoint moves every row from the write-ahead log into the main file and
    // empties the log, so the cut below hits the rows themselves.
    EXPECT_TRUE(db && db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  // The log and shared-memory files are removed so that nothing beside the main file can supply
  // the missing half.
  fs::remove(dir / ".registry-wal");
  fs::remove(dir / ".registry-shm");
  const auto size = fs::file_size(dir / ".registry");
  fs::resize_file(dir / ".registry", size / 2);
  // The cut bytes are returned so the test can check that the set-aside copy keeps them exactly.
  return test_support::read_file(dir / ".registry");
}

}  // namespace

// An older program let perches take the registry's names: a perch folder standing as the registry or as
// its lock is set aside like a damaged registry, and registering goes on.
TEST_F(Registry, PerchFoldersInTheRegistrysPlaceAreSetAside) {
  // Each name gets a fresh folder in which a folder holding a file stands where the registry or
  // its lock should be.
  for (const char* name : {".registry", ".registry.lock"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    // The lock is taken only to set a damaged registry aside.
    if (std::string_view(name) == ".registry.lock") test_support::write_file(dir.path() / ".registry", std::string(3000, 'j'));
    // Writing info.json creates the folder of that name around it.
    test_support::write_file(dir.path() / name / "info.json", "{}");
    ASSERT_TRUE(common::registry_register("alpha", "127.0.0.1", 4242, dir.path()));
    EXPECT_EQ(common::registry_lookup_address("alpha", dir.path()), "127.0.0.1:4242");
    bool kept = false;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string file = e.path().filename().string();
      // The folder must be kept, renamed with .bad- after its name, and with its content inside.
      if (file.starts_with(std::string(name) + ".bad-") && fs::exists(e.path() / "info.json")) kept = true;
    }
    EXPECT_TRUE(kept);
  }
}

// A damaged registry holds nothing a running listener does not register again: whichever operation
// finds it so sets it aside, keeping its bytes, and works on a fresh one.
TEST_F(Registry, DamagedRegistryIsSetAsideAndAFreshOneStarts) {
  // Each kind of damage is crossed with each operation, so both register and lookup must recover
  // from both kinds.
  struct Damage {
    const char* name;
    std::function<std::string(const fs::path&)> make;
  };
  struct Operation {
    const char* name;
    std::function<void(const fs::path&)> run_and_check;
  };
  const std::vector<Damage> damages = {
      {"garbage", [](const fs::path& dir) {
         std::string junk(3000, 'j');
         test_support::write_file(dir / ".registry", junk);
         return junk;
       }},
      {"cut to half", truncated_registry},
  };
  const std::vector<Operation> operations = {
      {"register", [](const fs::path& dir) {
         ASSERT_TRUE(common::registry_register("alpha", "127.0.0.1", 4242, dir));
         EXPECT_EQ(common::registry_lookup_address("alpha", dir), "127.0.0.1:4242");
       }},
      {"lookup", [](const fs::path& dir) {
         // A row that was in the damaged file is not found, because the fresh registry starts
         // empty.
         EXPECT_EQ(common::registry_lookup_pid("perch-1" + std::string(60, 'x'), dir), std::nullopt);
         ASSERT_TRUE(common::registry_register("alpha", "127.0.0.1", 4242, dir));
         EXPECT_EQ(common::registry_lookup_pid("alpha", dir), std::optional<std::uint32_t>(getpid()));
       }},
  };
  for (const Damage& damage : damages) {
    for (const Operation& operation : operations) {
      SCOPED_TRACE(std::string(damage.name) + " / " + operation.name);
      TempDir dir;
      const std::string bytes = damage.make(dir.path());
      operation.run_and_check(dir.path());
      const auto copies = set_aside_copies(dir.path());
      // Exactly one copy: the first call set the file aside, and the calls after it found a
      // registry that reads well.
      ASSERT_EQ(copies.size(), 1u);
      // The copy's name carries a UTC stamp: eight digits of date, T, six digits of time and Z.
      EXPECT_TRUE(std::regex_match(copies[0].filename().string(), std::regex(R"(\.registry\.bad-[0-9]{8}T[0-9]{6}Z)")))
          << copies[0];
      // The copy holds the damaged bytes unchanged.
      EXPECT_EQ(test_support::read_file(copies[0]), bytes);
      // A registry that reads well is never set aside.
      auto again = common::set_aside_damaged_registry(dir.path());
      // The result is an expected of bool: success with false means that the registry read well
      // and nothing was moved.
      ASSERT_TRUE(again) << again.error().message;
      EXPECT_FALSE(*again);
    }
  }
}
