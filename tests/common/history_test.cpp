/*
 * Checks how a perch's project history is kept in its info.json record. append_history_entry bumps
 * or adds name and branch records inside an array, and normalize_legacy_strings_to_objects turns
 * bare name strings into records. append_project_history and its _at form read the record under
 * QEV_HOME's zelkery folder, apply those edits and rewrite the file through a temporary path. The
 * PerchHistory fixture points QEV_HOME at a temporary folder, so each test owns its record. The
 * perch_has_*_repo_history queries are checked against both what the writer produces and
 * hand-written files, and failing inputs must leave the file unchanged.
 */
#include "common/history.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/types.hpp"
#include "common/zelkery.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

using common::Json;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

// Fixed timestamps one hour apart, in increasing order, are passed in as the clock so that every
// expected JSON text can be spelled out in full.
constexpr const char* T0 = "2026-05-20T00:00:00Z";
constexpr const char* T1 = "2026-05-20T01:00:00Z";
constexpr const char* T2 = "2026-05-20T02:00:00Z";

// The array is parsed from a literal and printed back compactly, so a whole result, key order
// included, compares as one string.
Json::array_t array_of(const std::string& json) { return Json::parse(json).get<Json::array_t>(); }
std::string text_of(const Json::array_t& entries) { return common::to_compact_json(Json(entries)); }

TEST(AppendHistoryEntry, Table) {
  struct Case {
    const char* name;
    std::string before;
    std::string entry;
    std::optional<std::string> branch;
    std::string now;
    std::string want;
  };
  // This one record serves both as prior state and as expected output; its first_seen and
  // last_seen both equal T0.
  const std::string foo_main = R"({"name":"foo","branch":"main","first_seen":"2026-05-20T00:00:00Z","last_seen":"2026-05-20T00:00:00Z"})";
  // A record matches only when it is an object whose name is a string equal to the entry; then
  // last_seen becomes now and branch is replaced only when one is given. An empty string counts as
  // a branch, unlike nullopt. When nothing matches, a record with both stamps set to now goes at
  // the end. In the partial record, last_seen and branch are appended after the existing keys, but
  // first_seen is not added.
  for (const auto& c : std::vector<Case>{
           {"first machine sighting has no branch key", "[]", "host1", std::nullopt, T0,
            R"([{"name":"host1","first_seen":"2026-05-20T00:00:00Z","last_seen":"2026-05-20T00:00:00Z"}])"},
           {"first project sighting", "[]", "foo", "main", T0, "[" + foo_main + "]"},
           {"empty branch is a branch", "[]", "foo", "", T0,
            R"([{"name":"foo","branch":"","first_seen":"2026-05-20T00:00:00Z","last_seen":"2026-05-20T00:00:00Z"}])"},
           {"bump without branch adds none",
            R"([{"name":"host1","first_seen":"2026-05-20T00:00:00Z","last_seen":"2026-05-20T00:00:00Z"}])", "host1",
            std::nullopt, T2,
            R"([{"name":"host1","first_seen":"2026-05-20T00:00:00Z","last_seen":"2026-05-20T02:00:00Z"}])"},
           {"bump without branch keeps the old one", "[" + foo_main + "]", "foo", std::nullopt, T1,
            R"([{"name":"foo","branch":"main","first_seen":"2026-05-20T00:00:00Z","last_seen":"2026-05-20T01:00:00Z"}])"},
           {"branch change bumps in place", "[" + foo_main + "]", "foo", "dev", T1,
            R"([{"name":"foo","branch":"dev","first_seen":"2026-05-20T00:00:00Z","last_seen":"2026-05-20T01:00:00Z"}])"},
           {"same sighting again changes nothing", "[" + foo_main + "]", "foo", "main", T0, "[" + foo_main + "]"},
           {"only the first of two records is bumped", "[" + foo_main + "," + foo_main + "]", "foo", "dev", T1,
            R"([{"name":"foo","branch":"dev","first_seen":"2026-05-20T00:00:00Z","last_seen":"2026-05-20T01:00:00Z"},)" +
                foo_main + "]"},
           {"missing keys are added last, unknown keys stay in place", R"([{"x":1,"name":"foo"}])", "foo", "b", T1,
            R"([{"x":1,"name":"foo","last_seen":"2026-05-20T01:00:00Z","branch":"b"}])"},
           {"new record goes last; other values are never matched", R"(["foo",7,null,{"name":1},{"Name":"foo"}])",
            "foo", "b", T1,
            R"(["foo",7,null,{"name":1},{"Name":"foo"},)"
            R"({"name":"foo","branch":"b","first_seen":"2026-05-20T01:00:00Z","last_seen":"2026-05-20T01:00:00Z"}])"},
           {"names compare exactly", "[" + foo_main + "]", "Foo", "main", T1,
            "[" + foo_main +
                R"(,{"name":"Foo","branch":"main","first_seen":"2026-05-20T01:00:00Z","last_seen":"2026-05-20T01:00:00Z"}])"},
       }) {
    // append_history_entry is expected to return true in every case here, the unchanged sighting
    // included; whether anything changed is judged only from the array text.
    Json::array_t entries = array_of(c.before);
    EXPECT_TRUE(common::append_history_entry(entries, c.entry, c.branch, c.now)) << c.name;
    EXPECT_EQ(text_of(entries), c.want) << c.name;
  }
}

// Each bare string becomes a record with an empty branch and both stamps set to the given time, in
// the string's place. A string whose name already has a record, before or after it, is dropped, as
// is a repeated string. Values that are not strings stay where they are.
TEST(NormalizeLegacyStrings, Table) {
  struct Case {
    std::string before;
    std::string want;
  };
  const std::string bar = R"({"name":"bar","branch":"main","first_seen":"a","last_seen":"b"})";
  const std::string foo_f = R"({"name":"foo","branch":"","first_seen":"F","last_seen":"F"})";
  for (const auto& c : std::vector<Case>{
           {"[]", "[]"},
           {R"(["foo",)" + bar + "]", "[" + foo_f + "," + bar + "]"},
           {R"(["foo",{"name":"foo","branch":"main","first_seen":"a","last_seen":"b"}])",
            R"([{"name":"foo","branch":"main","first_seen":"a","last_seen":"b"}])"},
           {R"([{"name":"foo","x":1},"foo"])", R"([{"name":"foo","x":1}])"},
           {R"(["foo","foo"])", "[" + foo_f + "]"},
           {R"([7,"foo"])", "[7," + foo_f + "]"},
           {R"([null,[],{"name":2},"foo",{}])", R"([null,[],{"name":2},)" + foo_f + ",{}]"},
           {R"([""])", R"([{"name":"","branch":"","first_seen":"F","last_seen":"F"}])"},
       }) {
    Json::array_t entries = array_of(c.before);
    common::normalize_legacy_strings_to_objects(entries, "F");
    EXPECT_EQ(text_of(entries), c.want) << c.before;
    // The second run uses a different time and must change nothing: no strings are left, and
    // existing records keep their stamps, so "F" never becomes "G".
    common::normalize_legacy_strings_to_objects(entries, "G");
    EXPECT_EQ(text_of(entries), c.want) << "second run " << c.before;
  }
}

// Each test gets its own QEV_HOME, so info() names the alpha perch's record inside a fresh
// temporary folder.
class PerchHistory : public ::testing::Test {
 protected:
  fs::path info() const { return tmp_ / "qev" / "zelkery" / "alpha" / "info.json"; }
  void write_info(const std::string& text) const { write_file(info(), text); }
  std::string history_text() const {
    // The file is read fresh on each call, so the result reflects the last write.
    return common::to_compact_json(Json::parse(read_file(info()))["project_history"]);
  }
  std::vector<std::string> history_names() const {
    std::vector<std::string> names;
    const Json root = Json::parse(read_file(info()));
    for (const Json& entry : root["project_history"]) names.push_back(entry["name"]);
    return names;
  }

  TempDir tmp_;
  // tmp_ is declared first, and members are built in declaration order, so the path is ready when
  // this initializer uses it.
  ScopedEnv home_{"QEV_HOME", (tmp_ / "qev").string()};
  // record_ is a full perch record with a nested unknown key, which each rewrite must carry
  // through unchanged.
  const std::string record_ = R"({"zelk_id":"alpha","started":"2026-05-20 10:00:00 PDT","mode":"listen","pid":7,)"
                              R"("session_id":"s","state":"listener","x":{"keep":[1,2]}})";
};

TEST_F(PerchHistory, FirstSightingBumpAndBranchChange) {
  write_info(record_);
  ASSERT_TRUE(common::append_project_history_at("alpha", {"foo"}, "main", T0));
  // When the record has no history, project_history is appended as its last key. The expected text
  // is therefore the record without its closing brace, followed by the new key.
  const std::string first = record_.substr(0, record_.size() - 1) +
                            R"(,"project_history":[{"name":"foo","branch":"main","first_seen":"2026-05-20T00:00:00Z",)"
                            R"("last_seen":"2026-05-20T00:00:00Z"}]})";
  EXPECT_EQ(read_file(info()), first);
  // After a successful write, the temporary path that atomic_temp_path gives for info.json must no
  // longer exist.
  EXPECT_FALSE(fs::exists(common::atomic_temp_path(info())));
  // The program's own reader takes what this wrote.
  auto parsed = common::InfoJson::from_json(read_file(info()));
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->project_history, (std::vector<common::ProjectHistoryEntry>{{"foo", "main", T0, T0}}));

  // The same sighting within the same second changes nothing and writes nothing.
  const auto stamp = fs::last_write_time(info());
  // false means nothing changed, and the unchanged modification time shows that the file was not
  // rewritten.
  EXPECT_FALSE(common::append_project_history_at("alpha", {"foo"}, "main", T0));
  EXPECT_EQ(read_file(info()), first);
  EXPECT_EQ(fs::last_write_time(info()), stamp);

  ASSERT_TRUE(common::append_project_history_at("alpha", {"foo"}, "dev", T1));
  EXPECT_EQ(history_text(),
            R"([{"name":"foo","branch":"dev","first_seen":"2026-05-20T00:00:00Z","last_seen":"2026-05-20T01:00:00Z"}])");

  // foo is bumped and bar added, then bar is bumped and baz added; records stay in first-seen
  // order, foo, bar, baz.
  ASSERT_TRUE(common::append_project_history_at("alpha", {"foo", "bar"}, "dev", T1));
  ASSERT_TRUE(common::append_project_history_at("alpha", {"bar", "baz"}, "dev", T2));
  EXPECT_EQ(history_names(), (std::vector<std::string>{"foo", "bar", "baz"}));
}

TEST_F(PerchHistory, HistoryKeepsItsPlaceAndOtherKeysSurvive) {
  // A project_history that is not an array is replaced by a fresh array at the same key position,
  // and the keys around it survive.
  write_info(R"({"a":1,"project_history":"junk","z":[true,null]})");
  ASSERT_TRUE(common::append_project_history_at("alpha", {"p"}, "b", T0));
  EXPECT_EQ(read_file(info()),
            R"({"a":1,"project_history":[{"name":"p","branch":"b","first_seen":"2026-05-20T00:00:00Z",)"
            R"("last_seen":"2026-05-20T00:00:00Z"}],"z":[true,null]})");
}

TEST_F(PerchHistory, LegacyStringsAreConvertedAndTheRecordStillReads) {
  write_info(record_.substr(0, record_.size() - 1) + R"(,"project_history":["foo","old"]})");
  // Both legacy strings are converted at the sighting's time. foo's new record is then bumped to
  // branch main, and old keeps an empty branch.
  ASSERT_TRUE(common::append_project_history_at("alpha", {"foo"}, "main", T1));
  EXPECT_EQ(history_text(),
            R"([{"name":"foo","branch":"main","first_seen":"2026-05-20T01:00:00Z","last_seen":"2026-05-20T01:00:00Z"},)"
            R"({"name":"old","branch":"","first_seen":"2026-05-20T01:00:00Z","last_seen":"2026-05-20T01:00:00Z"}])");
  EXPECT_TRUE(common::InfoJson::from_json(read_file(info())));
}

TEST_F(PerchHistory, WithoutBranchTheRecordStillReads) {
  write_info(record_);
  // Without a branch the record gets no branch key, yet the reader still fills ProjectHistoryEntry
  // with an empty branch.
  ASSERT_TRUE(common::append_project_history_at("alpha", {"foo"}, std::nullopt, T0));
  EXPECT_EQ(history_text(), R"([{"name":"foo","first_seen":"2026-05-20T00:00:00Z","last_seen":"2026-05-20T00:00:00Z"}])");
  auto parsed = common::InfoJson::from_json(read_file(info()));
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(parsed->project_history, (std::vector<common::ProjectHistoryEntry>{{"foo", "", T0, T0}}));
  EXPECT_TRUE(common::perch_has_repo_history("alpha", "foo"));
}

TEST_F(PerchHistory, FailuresWriteNothing) {
  // No record exists for alpha yet, and the failed append must not create the perch folder either.
  EXPECT_FALSE(common::append_project_history("alpha", {"foo"}, "main"));
  EXPECT_FALSE(fs::exists(info().parent_path()));

  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> names;
  };
  // Each bad input must fail before anything is written: an empty name list, unparsable JSON, a
  // root that is not an object, a duplicate key or invalid UTF-8. The file text must stay exactly
  // as written, with no temporary file left.
  for (const auto& c : std::vector<Case>{
           {"empty names", record_, {}},
           {"not JSON", "{not valid json", {"foo"}},
           {"root is an array", "[1]", {"foo"}},
           {"duplicate key", R"({"a":1,"a":2})", {"foo"}},
           {"not UTF-8", "{\"a\":\"\xFF\"}", {"foo"}},
       }) {
    write_info(c.text);
    EXPECT_FALSE(common::append_project_history("alpha", c.names, "main")) << c.name;
    EXPECT_EQ(read_file(info()), c.text) << c.name;
    EXPECT_FALSE(fs::exists(common::atomic_temp_path(info()))) << c.name;
  }
  // Ids that are empty, dot entries, or hold a separator do not name a single folder inside
  // zelkery, and each is refused.
  for (const char* bad : {"", ".", "..", "../alpha", "a/b"}) {
    EXPECT_FALSE(common::append_project_history(bad, {"foo"}, "main")) << bad;
  }
}

TEST_F(PerchHistory, QueriesMatchRecordsAndLegacyStrings) {
  // The queries accept legacy bare strings as well as records. Names compare case-sensitively, an
  // empty list matches nothing, and a perch without a record answers false.
  write_info(R"({"project_history":["A","B"]})");
  EXPECT_TRUE(common::perch_has_repo_history("alpha", "B"));
  EXPECT_FALSE(common::perch_has_repo_history("alpha", "b"));
  EXPECT_FALSE(common::perch_has_repo_history("alpha", "C"));
  EXPECT_TRUE(common::perch_has_any_repo_history("alpha", {"X", "B"}));
  EXPECT_FALSE(common::perch_has_any_repo_history("alpha", {"X", "Y"}));
  EXPECT_FALSE(common::perch_has_any_repo_history("alpha", {}));
  EXPECT_FALSE(common::perch_has_repo_history("nobody", "A"));
  EXPECT_FALSE(common::perch_has_any_repo_history("nobody", {"A"}));

  // What the program writes itself is found too.
  write_info(record_);
  ASSERT_TRUE(common::append_project_history_at("alpha", {"foo"}, "main", T0));
  EXPECT_TRUE(common::perch_has_repo_history("alpha", "foo"));
  EXPECT_FALSE(common::perch_has_repo_history("alpha", "bar"));
  // The _at form takes the perch folder directly instead of an id.
  EXPECT_TRUE(common::perch_has_any_repo_history_at(info().parent_path(), {"bar", "foo"}));

  struct Case {
    const char* text;
    bool want;
  };
  // Only object elements whose name is the string foo match; other elements are skipped, not
  // fatal. A history that is not an array, a missing key, a root that is not an object, a
  // duplicate key or bad JSON all answer false.
  for (const auto& c : std::vector<Case>{
           {R"({"project_history":[7,null,{"name":"foo"}]})", true},
           {R"({"project_history":[{"name":["foo"]},{"Name":"foo"},["foo"]]})", false},
           {R"({"project_history":"foo"})", false},
           {R"({"project_history":{"name":"foo"}})", false},
           {R"({"other":["foo"]})", false},
           {R"(["foo"])", false},
           {R"({"project_history":["foo"],"project_history":[]})", false},
           {"{not json", false},
       }) {
    write_info(c.text);
    EXPECT_EQ(common::perch_has_repo_history("alpha", "foo"), c.want) << c.text;
  }
}

}  // namespace
