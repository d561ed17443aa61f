#include "live/shown.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/zelkery.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

constexpr std::int64_t kWritten = 1778832000;  // 2026-05-15T08:00:00Z
const std::string HEADING = "## Unseen Save (written 2026-05-15T08:00:00+00:00)\n";

// The final words are kept with what the stored context gained since the session was shown it; what it
// was shown, what its words hold, blank lines and the head block are not kept again.
TEST(KeepUnseen, KeepsWhatTheStoredContextGainedSinceTheSessionWasShownIt) {
  test_support::ScopedEnv tz{"TZ", "UTC0"};
  struct Case {
    std::string name;
    std::string words;
    std::string stored;
    std::string shown;
    std::string want;
  };
  const std::vector<Case> cases{
      {"nothing gained", "NEW", "A\nB\n", "A\nB\n", "NEW"},
      {"what it was shown and left out stays out", "B", "A\nB\n", "A\nB\n", "B"},
      {"a save it was not shown", "A\nWORDS", "A\nB\n\nC\n", "A\n", "A\nWORDS\n" + HEADING + "B\nC\n"},
      {"a line its words hold, and one gained twice", "X\n  B  \n", "B\nC\nC\r\nD\n", "", "X\n  B  \n\n" + HEADING + "C\nD\n"},
      {"a head block is no gained line", "W", "---\nmachine: m\n---\nA\nN\n", "---\nmachine: other\n---\nA\n",
       "W\n" + HEADING + "N\n"},
      {"lines that begin with a dated heading keep it",
       "W", "W\n## Unseen Save (written 2026-01-01T00:00:00+00:00)\nB\n", "W",
       "W\n## Unseen Save (written 2026-01-01T00:00:00+00:00)\nB\n"},
      {"a brief kept by an earlier signoff", "W", "V\n## Echo Commune Brief (written 2026-01-01T00:00:00+00:00)\nP\n", "V",
       "W\n## Echo Commune Brief (written 2026-01-01T00:00:00+00:00)\nP\n"},
      {"a dated heading inside what was gained is a line of it", "W", "V\nB\n## Pending Commune (written T)\nC\n", "V",
       "W\n" + HEADING + "B\n\n## Pending Commune (written T)\nC\n"},
      {"what a signoff kept, kept again", "W",
       "W\n" + HEADING + "B\n\n## Echo Commune Brief (written 2026-01-01T00:00:00+00:00)\nP\n", "W",
       "W\n" + HEADING + "B\n\n## Echo Commune Brief (written 2026-01-01T00:00:00+00:00)\nP\n"},
      {"an empty stored context", "W", "", "A\n", "W"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(live::keep_unseen(c.words, c.stored, c.shown, kWritten), c.want) << c.name;
  }
}

class ShownCopies : public ::testing::Test {
 protected:
  ShownCopies() { test_support::make_perch(common::perch_dir("alpha"), test_support::perch_record("alpha", "\"BUSY\"", "live"), true); }

  static std::string session(int n) { return "0b6a1c2e-3d4f-4a5b-8c6d-7e8f9a0b1c" + std::to_string(10 + n); }
  std::size_t copies() const {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(common::perch_dir("alpha") / ".shown", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }

  test_support::TrackedStoreEnv store_;
};

TEST_F(ShownCopies, EachSessionHasItsOwnCopyReplacedWhole) {
  live::record_shown("alpha", session(1), "A\n", std::nullopt);
  live::record_shown("alpha", session(2), "B\n", std::nullopt);
  live::record_shown("alpha", session(1), "C\n", std::nullopt);
  EXPECT_EQ(live::read_shown("alpha", session(1)), "C\n");
  EXPECT_EQ(live::read_shown("alpha", session(2)), "B\n");
  EXPECT_EQ(live::read_shown("alpha", session(3)), std::nullopt);
  EXPECT_EQ(read_file(live::shown_copy_path("alpha", session(1))), "C\n");
}

// An id or a session that could name another folder keeps nothing and reads nothing; an agent without
// a perch folder is given none.
// A copy that cannot be written is said on stderr and leaves nothing at its place, so that no older
// copy stands for what the session was shown, and the session counts as shown nothing until a copy of
// it is written again; so does a copy that is there but cannot be read.
TEST_F(ShownCopies, ACopyThatCannotBeWrittenOrReadStandsForNothingOlder) {
  struct Case {
    std::string name;
    std::function<void()> block;  // what stands in the copy's way
  };
  const fs::path folder = common::perch_dir("alpha") / ".shown";
  for (const auto& c : std::vector<Case>{
           {"the copies' folder is a file", [&] { write_file(folder, "in the way"); }},
           {"a folder where the copy goes", [&] { fs::create_directories(live::shown_copy_path("alpha", session(1))); }},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    c.block();
    testing::internal::CaptureStderr();
    live::record_shown("alpha", session(1), "A\n", std::nullopt);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("WARNING: what session " + session(1) + " was shown of alpha could not be noted"),
              std::string::npos)
        << err;
    EXPECT_FALSE(fs::exists(live::shown_copy_path("alpha", session(1))));
    testing::internal::CaptureStderr();
    EXPECT_EQ(live::read_shown("alpha", session(1)), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("could not be noted"), std::string::npos);
    EXPECT_EQ(live::read_shown("alpha", session(3)), std::nullopt) << "another session was never shown it";
  }
  fs::remove_all(folder);
  live::record_shown("alpha", session(1), "B\n", std::nullopt);
  EXPECT_EQ(live::read_shown("alpha", session(1)), "B\n") << "written again, the copy holds";
  live::record_shown("alpha", session(2), "A\n", std::nullopt);
  write_file(live::shown_copy_path("alpha", session(2)), "A\n\xff broken\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(live::read_shown("alpha", session(2)), "");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot be read"), std::string::npos);
}

TEST_F(ShownCopies, NothingIsKeptUnderANameThatIsNotAnIdOrASession) {
  for (const std::string& bad : {std::string("../x"), std::string("a/b"), std::string("not-a-session"),
                                 std::string("0b6a1c2e-3d4f-4a5b-8c6d-7e8f9a0b1c/d")}) {
    live::record_shown("alpha", bad, "A", std::nullopt);
    EXPECT_EQ(live::read_shown("alpha", bad), std::nullopt) << bad;
  }
  live::record_shown("../alpha", session(1), "A", std::nullopt);
  live::record_shown("beta", session(1), "A", std::nullopt);
  EXPECT_FALSE(fs::exists(common::perch_dir("beta")));
  EXPECT_EQ(copies(), 0u);
  EXPECT_FALSE(fs::exists(common::zelkery_dir() / ".shown"));
}

// Only the latest sessions of an agent keep their copies, each session's together: the oldest go first.
TEST_F(ShownCopies, TheOldestCopiesGoBeyondTheLimit) {
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int n = 0; n < static_cast<int>(live::SHOWN_COPIES_KEPT); ++n) {
    live::record_shown("alpha", session(n), "X", live::ShownProject{"proj", "P"});
    fs::last_write_time(live::shown_copy_path("alpha", session(n)), past + std::chrono::minutes(n));
    fs::last_write_time(live::shown_project_copy_path("alpha", session(n), "proj"), past + std::chrono::minutes(n));
  }
  live::record_shown("alpha", session(50), "new", std::nullopt);
  EXPECT_EQ(copies(), 2 * live::SHOWN_COPIES_KEPT - 1);
  EXPECT_FALSE(live::read_shown("alpha", session(0)));
  EXPECT_FALSE(fs::exists(live::shown_project_copy_path("alpha", session(0), "proj")));
  EXPECT_TRUE(live::read_shown("alpha", session(1)));
  EXPECT_EQ(live::read_shown_project("alpha", session(1), "proj"), "P");
  EXPECT_EQ(live::read_shown("alpha", session(50)), "new");
}

// However many other sessions printed the agent's context since (a download runs in any session), the
// session its record names holds the agent and keeps its copies.
TEST_F(ShownCopies, TheSessionThatHoldsTheAgentKeepsItsCopies) {
  std::string record = test_support::perch_record("alpha", "\"BUSY\"", "live");
  const std::string no_session = "\"session_id\":\"\"";
  record.replace(record.find(no_session), no_session.size(), "\"session_id\":\"" + session(0) + "\"");
  write_file(common::perch_dir("alpha") / "info.json", record);
  live::record_shown("alpha", session(0), "HELD", live::ShownProject{"proj", "P"});
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(live::shown_copy_path("alpha", session(0)), past);
  fs::last_write_time(live::shown_project_copy_path("alpha", session(0), "proj"), past);
  for (int n = 1; n <= static_cast<int>(live::SHOWN_COPIES_KEPT) + 1; ++n) {
    live::record_shown("alpha", session(n), "X", std::nullopt);
  }
  EXPECT_EQ(live::read_shown("alpha", session(0)), "HELD");
  EXPECT_EQ(live::read_shown_project("alpha", session(0), "proj"), "P");
  EXPECT_EQ(copies(), live::SHOWN_COPIES_KEPT + 2);
}

// A session keeps a copy of each project's context it was shown, the last one shown of it: a print in
// another project, or outside any, leaves the session's copies of the others, as it still holds them. A
// project it was never shown is one it was shown nothing of. A signoff replaces one part's copy and
// leaves the other's.
TEST_F(ShownCopies, EachProjectCopyIsTheLastTheSessionWasShownOfIt) {
  EXPECT_EQ(live::read_shown_project("alpha", session(1), "proj"), std::nullopt) << "never shown anything";
  live::record_shown("alpha", session(1), "L", live::ShownProject{"proj", "P"});
  EXPECT_EQ(live::read_shown_project("alpha", session(1), "proj"), "P");
  EXPECT_EQ(live::read_shown_project("alpha", session(1), "other"), "");
  live::record_shown("alpha", session(1), "L", live::ShownProject{"other", "O"});
  EXPECT_EQ(live::read_shown_project("alpha", session(1), "proj"), "P");
  EXPECT_EQ(live::read_shown_project("alpha", session(1), "other"), "O");
  live::record_shown("alpha", session(1), "L2", std::nullopt);
  EXPECT_EQ(live::read_shown("alpha", session(1)), "L2");
  EXPECT_EQ(live::read_shown_project("alpha", session(1), "proj"), "P");
  EXPECT_EQ(live::read_shown_project("alpha", session(1), "other"), "O");
  live::record_shown("alpha", session(1), "L", live::ShownProject{"other", "O2"});
  EXPECT_EQ(live::read_shown_project("alpha", session(1), "proj"), "P");
  EXPECT_EQ(live::read_shown_project("alpha", session(1), "other"), "O2");
  EXPECT_EQ(copies(), 3u);

  live::record_shown("alpha", session(1), "L", live::ShownProject{"proj", "P"});
  live::replace_shown_project("alpha", session(1), {"proj", "W"});
  live::replace_shown_live("alpha", session(1), "X");
  EXPECT_EQ(live::read_shown("alpha", session(1)), "X");
  EXPECT_EQ(live::read_shown_project("alpha", session(1), "proj"), "W");

  // A folder name that is no file name is kept under its store name, inside the copies' folder.
  const std::string odd = "../my proj/\u00e4";
  live::record_shown("alpha", session(2), "L", live::ShownProject{odd, "Q"});
  EXPECT_EQ(live::shown_project_copy_path("alpha", session(2), odd).parent_path(),
            common::perch_dir("alpha") / ".shown");
  EXPECT_EQ(live::read_shown_project("alpha", session(2), odd), "Q");
}

}  // namespace
