// `live psyche-download` and `live suppress-drift` run as processes in a real repository, against a
// sandboxed home whose tracked store the download itself bootstraps.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::git_out;
using test_support::read_file;
using test_support::RunResult;
using test_support::write_file;

// Runs the built binary as a child process inside a sandboxed home, with a git repository as the
// working directory and the machine name fixed to host1.
class LiveContextCommands : public ::testing::Test {
 protected:
  // HEAD ends one commit past first_, so a stored context stamped with first_ reports
  // commits_since of 1.
  LiveContextCommands() {
    box_.env()["COMPUTERNAME"] = "host1";
    fs::create_directories(repo_);
    test_support::init_git_project(repo_);
    first_ = git_out({"rev-parse", "HEAD"}, repo_);
    git_out({"commit", "-q", "--allow-empty", "-m", "second"}, repo_);
  }

  // Every run gets empty standard input and the sandbox environment, so the stubbed machine name
  // reaches the child.
  RunResult zelk(const std::vector<std::string>& args) {
    return test_support::run_process(box_.argv(args), "", box_.env(), repo_);
  }
  fs::path agent_dir() const { return box_.home() / "psyches" / "tracked" / "agents" / "alpha"; }
  // For example, drop("commune") is .claude/alpha-commune.md inside the repository.
  fs::path drop(const std::string& kind) const { return repo_ / ".claude" / ("alpha-" + kind + ".md"); }

  // box_ must stay declared before repo_, whose initializer reads box_.root().
  test_support::ZelkSandbox box_;
  fs::path repo_ = box_.root() / "proj";
  std::string first_;
};

// The same command fails twice with different messages: with no perch the id is unknown, and once
// alpha-psyche's perch exists the agent is known but has nothing stored.
TEST_F(LiveContextCommands, NoStoredContextIsReportedOnStderrOnly) {
  const auto r = zelk({"live", "psyche-download", "alpha"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "NO_AGENT: alpha: no perch and no stored context; nothing to download\n");
  // A known agent without stored context: its psyche perch is there.
  test_support::make_perch(box_.home() / "zelkery" / "alpha-psyche",
                           test_support::perch_record("alpha-psyche", "\"BUSY\""), false);
  const auto known = zelk({"live", "psyche-download", "alpha"});
  EXPECT_EQ(known.exit_code, 1);
  EXPECT_EQ(known.err, "NO-CONTEXT:alpha (no stored context)\n");
}

// The read /qev:signoff makes is read by a session, whose tool shows a status other than 0 as a failed
// command: nothing stored yet is an answer there, given in words. An id that names no agent still fails.
TEST_F(LiveContextCommands, TheSignoffsReadOfAnAgentWithNothingStoredSaysSoInWords) {
  test_support::make_perch(box_.home() / "zelkery" / "alpha-psyche",
                           test_support::perch_record("alpha-psyche", "\"BUSY\""), false);
  // With --for-signoff, having nothing stored exits 0 with a sentence on stdout, while an id with
  // no perch still exits 1.
  const auto read = zelk({"live", "psyche-download", "alpha", "--for-signoff"});
  EXPECT_EQ(read.exit_code, 0);
  EXPECT_EQ(read.out, "Nothing is stored for alpha yet: its final words will be its whole memory.\n");
  EXPECT_EQ(read.err, "");
  const auto nobody = zelk({"live", "psyche-download", "beta", "--for-signoff"});
  EXPECT_EQ(nobody.exit_code, 1);
  EXPECT_EQ(nobody.err, "NO_AGENT: beta: no perch and no stored context; nothing to download\n");
}

TEST_F(LiveContextCommands, DownloadPrintsThePayloadAndFoldsPendingDrops) {
  // The front matter names head_sha first_, one commit behind HEAD, so the download's current line
  // shows one commit since the stamp and none unpulled.
  write_file(agent_dir() / "live_context.md",
             "---\nmachine: host1\nproject: proj\nbranch: main\nhead_sha: " + first_ + "\n---\n# Live\n");
  write_file(drop("commune"), "commune text\n");
  write_file(drop("signoff"), "signoff text");
  write_file(box_.root() / "private", "secret\n");
  // A drop named for beta that is a symlink to a file outside the repository, used below to show
  // only alpha's drops are folded.
  fs::create_symlink(box_.root() / "private", repo_ / ".claude" / "beta-commune.md");

  const auto r = zelk({"live", "psyche-download", "alpha"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("<psyche-stamp machine=\"host1\" project=\"proj\" branch=\"main\" head_sha=\"" +
                                first_ + "\"/>\n<current machine=\"host1\" project=\"proj\" branch=\"main\" "))
      << r.out;
  EXPECT_NE(r.out.find("commits_since=\"1\" commits_unpulled=\"0\"/>\n<!-- ATTENTION SELF"), std::string::npos);
  // Finding both markers checks their order: the commune section follows the stored body, and the
  // signoff section follows the commune text.
  const auto commune = r.out.find("-->\n# Live\n\n## Pending Commune (written ");
  const auto signoff = r.out.find("\ncommune text\n\n## Pending Signoff (written ");
  ASSERT_NE(commune, std::string::npos) << r.out;
  ASSERT_NE(signoff, std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(")\nsignoff text\n")) << r.out;
  // Folded drops are removed from .claude and appended to the stored context, so a later download
  // does not fold them again.
  EXPECT_FALSE(fs::exists(drop("commune")));
  EXPECT_FALSE(fs::exists(drop("signoff")));
  const std::string stored = read_file(agent_dir() / "live_context.md");
  EXPECT_NE(stored.find("# Live\n\n## Pending Commune (written "), std::string::npos) << stored;
  EXPECT_TRUE(stored.ends_with(")\nsignoff text\n")) << stored;

  // Another agent's drop next to it, a link to a private file, was neither read nor moved.
  const auto beta = zelk({"live", "psyche-download", "beta"});
  EXPECT_EQ(beta.err, "NO_AGENT: beta: no perch and no stored context; nothing to download\n");
  EXPECT_TRUE(fs::is_symlink(repo_ / ".claude" / "beta-commune.md"));
  EXPECT_FALSE(fs::exists(box_.home() / "psyches" / "tracked" / "agents" / "beta" / "live_context.md"));
}

TEST_F(LiveContextCommands, SuppressDriftSilencesTheDirective) {
  // A stamp without a branch still yields the drift directive on download.
  write_file(agent_dir() / "live_context.md",
             "---\nmachine: host1\nproject: proj\nhead_sha: " + first_ + "\n---\nbody\n");
  ASSERT_NE(zelk({"live", "psyche-download", "alpha"}).out.find("<!-- ATTENTION SELF"), std::string::npos);

  // The marker is an empty file named agent__project under the suppressions folder.
  const auto r = zelk({"live", "suppress-drift", "alpha", "proj"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(fs::file_size(box_.home() / "suppressions" / "alpha__proj.marker"), 0u);

  const auto after = zelk({"live", "psyche-download", "alpha"});
  EXPECT_EQ(after.exit_code, 0);
  EXPECT_EQ(after.out.find("<!-- ATTENTION"), std::string::npos) << after.out;
  // With the directive gone, the current line is followed directly by the stored body.
  EXPECT_TRUE(after.out.ends_with("commits_unpulled=\"0\"/>\nbody\n")) << after.out;
}

TEST_F(LiveContextCommands, RefusedIdsCreateNothing) {
  // An id of 65 characters is among those refused.
  const std::string long_id(65, 'a');
  struct Case {
    std::string self_id;
    std::string project;
    std::string bad;
  };
  // Each case records which of the two arguments the error must name, checking the agent id and
  // the project name separately.
  for (const auto& c : std::vector<Case>{{"../x", "proj", "../x"},
                                         {"a/b", "proj", "a/b"},
                                         {long_id, "proj", long_id},
                                         {"alpha", "../x", "../x"},
                                         {"alpha", "a/b", "a/b"},
                                         {"alpha", long_id, long_id}}) {
    const auto r = zelk({"live", "suppress-drift", c.self_id, c.project});
    EXPECT_EQ(r.exit_code, 1) << c.self_id << " " << c.project;
    EXPECT_EQ(r.err, "INVALID_ID:" + c.bad + "\n");
  }
  for (const std::string& id : {std::string("../x"), std::string("a/b"), long_id}) {
    const auto r = zelk({"live", "psyche-download", id});
    EXPECT_EQ(r.exit_code, 1) << id;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "INVALID_ID:" + id + "\n");
  }
  // No refused id created the suppressions folder, the agents folder or a path outside the home,
  // which "../x" would have reached.
  EXPECT_FALSE(fs::exists(box_.home() / "suppressions"));
  EXPECT_FALSE(fs::exists(box_.home() / "psyches" / "tracked" / "agents"));
  EXPECT_FALSE(fs::exists(box_.root() / "x"));
}

TEST_F(LiveContextCommands, WithoutAnIdTheSessionsPerchNamesTheAgent) {
  // With no id, the agent is taken from this session's perch, and the sandbox has none, so the
  // command fails with NO_PERCH.
  const auto r = zelk({"live", "psyche-download"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "NO_PERCH: no active perch belongs to this session\n");
}

}  // namespace
