// Bad input at every boundary of the built binary: ids on the command line, hook payloads on stdin,
// wake frames on the loopback port and values that end up in the shell-sourced environment file.
// Whatever comes in, the program answers with a clear error or a soft skip, ends on its own, and
// touches no path the input names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/reliability_support.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using reliability::expect_clean_outcome;
using reliability::run_bounded;
using reliability::snapshot_tree;
using reliability::tree_diff;
using test_support::make_perch;
using test_support::perch_record;

// A command line with "{ID}" where the id goes; `words` of them are the command's own words, before
// which nothing positional comes (a "--" goes after them).
struct IdCommand {
  std::string name;
  std::vector<std::string> args;
  std::size_t words;
  std::string input;
};

// An id from outside. Structural ids name another place than a perch folder and must be refused
// without touching anything; the others are legal as far as the id rule goes but unusual.
struct BadId {
  std::string name;
  std::string id;
  bool structural;
};

std::vector<IdCommand> id_commands() {
  return {
      {"stop", {"stop", "{ID}"}, 1, ""},
      {"list-working", {"list-working", "{ID}"}, 1, ""},
  };
}

class BadIds : public ::testing::Test {
 protected:
  void SetUp() override {
    zelkery_ = box_.home() / "zelkery";
    make_perch(zelkery_ / "alpha", perch_record("alpha", R"("BUSY")", "listener"), true);
    // What a path-taking id would reach: a perch-like folder beside the home and one beside the sandbox.
    make_perch(box_.home() / "escape", perch_record("escape", R"("BUSY")", "listener"), true);
    make_perch(box_.root() / "escape", perch_record("escape", R"("BUSY")", "listener"), true);
  }

  std::vector<BadId> bad_ids() const {
    return {
        {"dot dot", "..", true},
        {"dot", ".", true},
        {"parent path", "../escape", true},
        {"two levels up", "../../escape", true},
        {"absolute path", (box_.root() / "escape").string(), true},
        {"slash", "alpha/nested", true},
        {"backslash", "..\\escape", true},
        {"colon", "a:b", true},
        // Not in the id rule, so the command decides: refused, or used as a folder name under the home.
        {"65 characters", std::string(65, 'a'), false},
        {"300 characters", std::string(300, 'b'), false},
        {"line break", "a\nb", false},
        {"shell text", "$(touch pwned)`id`;|&", false},
        {"not UTF-8", "a\xff\xfe", false},
    };
  }

  static std::vector<std::string> with_id(const IdCommand& c, const std::string& id, bool double_dash) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      if (double_dash && i == c.words) out.push_back("--");
      out.push_back(c.args[i] == "{ID}" ? id : c.args[i]);
    }
    return out;
  }

  test_support::ZelkSandbox box_;
  fs::path zelkery_;
};

// NUL cannot be part of a command-line word at all; the NUL cases live with the payloads and frames.
TEST_F(BadIds, EveryIdCommandRefusesPathsAndTouchesNothingOutsideTheHome) {
  for (const IdCommand& c : id_commands()) {
    for (const BadId& bad : bad_ids()) {
      const std::string what = c.name + " with " + bad.name;
      const auto before = snapshot_tree(box_.root());
      const auto r = run_bounded(box_, with_id(c, bad.id, false), c.input);
      expect_clean_outcome(r, what);
      const auto after = snapshot_tree(box_.root());
      if (bad.structural) {
        EXPECT_EQ(r.exit_code, 1) << what << "\n" << r.out;
        EXPECT_EQ(before, after) << what << " changed:\n" << tree_diff(before, after);
      } else {
        // Whatever it did, it did inside the home: the folders beside it are as they were.
        for (const auto& [path, state] : after) {
          if (path.starts_with("qev/")) continue;
          EXPECT_EQ(before.count(path), 1u) << what << " added " << path;
        }
        for (const auto& [path, state] : before) {
          if (path.starts_with("qev/")) continue;
          EXPECT_EQ(after.count(path) ? after.at(path) : "", state) << what << " changed " << path;
        }
      }
      EXPECT_FALSE(fs::exists(box_.root() / "pwned")) << what;
      EXPECT_FALSE(fs::exists(fs::current_path() / "pwned")) << what;
    }
  }
}

// An id with a leading dash is taken for an option unless "--" ends the options; after "--" it is an
// id like any other and must not change what the command does to other perches.
TEST_F(BadIds, LeadingDashIsAnOptionErrorOrAPlainId) {
  for (const IdCommand& c : id_commands()) {
    for (const std::string id : {"-x", "-", "-h", "--all"}) {
      const std::string what = c.name + " with " + id;
      if (id != "--all") {
        expect_clean_outcome(run_bounded(box_, with_id(c, id, false), c.input), what);
      }
      test_support::write_file(zelkery_ / "alpha" / "ready", "");
      const auto before = snapshot_tree(box_.root());
      const auto quoted = run_bounded(box_, with_id(c, id, true), c.input);
      expect_clean_outcome(quoted, what + " after --");
      const auto after = snapshot_tree(box_.root());
      EXPECT_TRUE(after.contains("qev/zelkery/alpha/ready")) << what << ": another perch was stopped\n"
                                                              << tree_diff(before, after);
    }
  }
}

}  // namespace
