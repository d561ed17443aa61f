/*
 * Tests the wrapper hand-off record: its exact JSON text, the strict rules for reading it back,
 * and its stream form. It also tests the file helpers that keep the record under the zelkery
 * folder of a per-test QEV_HOME. Writes must leave no temporary file behind, and a missing or
 * broken file reads as no state. Ids that would leave the zelkery are refused, and load_and_delete
 * hands a record over at most once.
 */
#include "common/wrapper_state.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/zelkery.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using common::WrapperHandoffState;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

// Shared record for round trips; gen 7 and the epoch are plain values that must come back
// unchanged.
const WrapperHandoffState SAMPLE{"e0616fa0-1234-5678-9abc-def012345678", 7, 1779264000};

class WrapperStateFile : public ::testing::Test {
 protected:
  TempDir tmp_;
  // Declared after tmp_, so the folder exists before QEV_HOME points at it, and members are
  // destroyed in reverse order, so the variable is put back before the folder goes.
  ScopedEnv home_{"QEV_HOME", (tmp_ / "qev").string()};
};

TEST(WrapperStateText, ExactFiveLines) {
  EXPECT_EQ(common::wrapper_state_to_json(SAMPLE),
            "{\n"
            "  \"session_uuid\": \"e0616fa0-1234-5678-9abc-def012345678\",\n"
            "  \"gen\": 7,\n"
            "  \"last_fresh_launch_epoch\": 1779264000\n"
            "}");
  // A quote inside the uuid is escaped, and a zero gen and a negative epoch are written as they
  // are.
  EXPECT_EQ(common::wrapper_state_to_json({"a\"b", 0, -5}),
            "{\n  \"session_uuid\": \"a\\\"b\",\n  \"gen\": 0,\n  \"last_fresh_launch_epoch\": -5\n}");
}

TEST(WrapperStateText, ReadingRules) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Keys may come in any order, with extra keys and surrounding white space. Each of the three
  // keys must appear exactly once with its own type: gen is an integer from 0 to 4294967295, and
  // the epoch fits a signed 64-bit integer. That is why 4294967296, 9223372036854775808, -1, 1.5
  // and a quoted epoch are refused, as is trailing text.
  for (const auto& c : std::vector<Case>{
           {R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":2})", true},
           {R"({"last_fresh_launch_epoch":2,"gen":1,"session_uuid":"u","extra":[1]})", true},
           {" \n{\"session_uuid\":\"u\",\"gen\":4294967295,\"last_fresh_launch_epoch\":-9223372036854775808}\n ", true},
           {R"({"session_uuid":"u","last_fresh_launch_epoch":2})", false},            // gen missing
           {R"({"session_uuid":"u","gen":1,"gen":1,"last_fresh_launch_epoch":2})", false},  // key twice
           {R"({"session_uuid":1,"gen":1,"last_fresh_launch_epoch":2})", false},
           {R"({"session_uuid":"u","gen":-1,"last_fresh_launch_epoch":2})", false},
           {R"({"session_uuid":"u","gen":1.5,"last_fresh_launch_epoch":2})", false},
           {R"({"session_uuid":"u","gen":4294967296,"last_fresh_launch_epoch":2})", false},
           {R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":9223372036854775808})", false},
           {R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":"2"})", false},
           {R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":2} x)", false},
           {R"(["u",1,2])", false},
           {"not valid json {{", false},
           {"", false},
       }) {
    EXPECT_EQ(common::parse_wrapper_state(c.text).has_value(), c.ok) << c.text;
  }
  // What the writer prints, the reader accepts and gives back equal.
  EXPECT_EQ(common::parse_wrapper_state(common::wrapper_state_to_json(SAMPLE)), SAMPLE);
}

TEST(WrapperStateText, PrintsItsFields) {
  std::ostringstream out;
  out << SAMPLE;
  EXPECT_EQ(out.str(),
            "WrapperHandoffState { session_uuid: \"e0616fa0-1234-5678-9abc-def012345678\", gen: 7, "
            "last_fresh_launch_epoch: 1779264000 }");
}

TEST_F(WrapperStateFile, WriteThenReadKeepsTheFileAndLeavesNoTemp) {
  ASSERT_TRUE(common::write_wrapper_state("alpha-psyche", SAMPLE));
  fs::path file = common::zelkery_dir() / "alpha-psyche" / "wrapper-state.json";
  EXPECT_EQ(common::wrapper_state_path("alpha-psyche"), file);
  EXPECT_EQ(read_file(file), common::wrapper_state_to_json(SAMPLE));
  // The write goes through wrapper-state.json.tmp beside the target, which must be gone once the
  // write returns.
  EXPECT_FALSE(fs::exists(file.parent_path() / "wrapper-state.json.tmp"));
  // Reading leaves the file in place, so a second read gives the same record.
  EXPECT_EQ(common::read_wrapper_state("alpha-psyche"), SAMPLE);
  EXPECT_EQ(common::read_wrapper_state("alpha-psyche"), SAMPLE);
  EXPECT_TRUE(fs::exists(file));

  // A rewrite replaces the record whole.
  WrapperHandoffState next{"f1", 8, 1779264100};
  // write_atomic takes the full file path, where write_wrapper_state takes an id.
  ASSERT_TRUE(common::write_atomic(file, next));
  EXPECT_EQ(common::read_wrapper_state("alpha-psyche"), next);
}

TEST_F(WrapperStateFile, ReadersSeeNoStateWithoutAUsableFile) {
  EXPECT_EQ(common::read_wrapper_state("never-psyche"), std::nullopt);
  // A read for an unknown id creates no folder for it.
  EXPECT_FALSE(fs::exists(common::zelkery_dir() / "never-psyche"));

  fs::path file = common::wrapper_state_path("broken-psyche");
  write_file(file, "not valid json {{");
  EXPECT_EQ(common::read_wrapper_state("broken-psyche"), std::nullopt);
  // A broken file reads as no state and is left exactly as it was.
  EXPECT_EQ(read_file(file), "not valid json {{");
}

TEST_F(WrapperStateFile, IdsThatLeaveTheZelkeryAreRefused) {
  // A state file one level up, where "../x-psyche" would point.
  write_file(common::zelkery_dir().parent_path() / "x-psyche" / "wrapper-state.json",
             common::wrapper_state_to_json(SAMPLE));
  // A record really sits where "../x-psyche" would resolve, so a nullopt here shows the id was
  // refused, not just that no file exists there. Empty ids, "..", and either slash are refused
  // both ways.
  for (const char* id : {"../x-psyche", "a/b", "", "..", "a\\b"}) {
    EXPECT_EQ(common::read_wrapper_state(id), std::nullopt) << id;
    EXPECT_FALSE(common::write_wrapper_state(id, SAMPLE)) << id;
  }
  // The refused write for "a/b" made no folder on the way.
  EXPECT_FALSE(fs::exists(common::zelkery_dir() / "a"));
}

TEST_F(WrapperStateFile, LoadAndDeleteConsumesOnce) {
  fs::path dir = common::zelkery_dir() / "beta-psyche";
  fs::path file = dir / "wrapper-state.json";

  // Consuming a record that was never written gives nothing and creates no folder.
  EXPECT_EQ(common::load_and_delete(file), std::nullopt);
  EXPECT_FALSE(fs::exists(dir));

  ASSERT_TRUE(common::write_wrapper_state("beta-psyche", SAMPLE));
  EXPECT_EQ(common::load_and_delete(file), SAMPLE);
  EXPECT_FALSE(fs::exists(file));
  // The first load removed the file, so a second load of the same hand-off finds nothing.
  EXPECT_EQ(common::load_and_delete(file), std::nullopt);

  // A malformed hand-off file is removed too, so it cannot fail the next successor.
  write_file(file, "not json");
  // A file that does not parse gives no state but is still deleted.
  EXPECT_EQ(common::load_and_delete(file), std::nullopt);
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
