// The tracked store under faults that used to end versioning for good: a git that died holding its
// lock, a git ended by the store's own time-out, a home moved elsewhere, a worktree whose entry in the
// seed is gone, a damaged index. After each, the next signoff's commit lands and the store checks
// clean; `doctor` fails such a store and `doctor --fix` mends it. Real processes, real git.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/test_margin.hpp"
#include "common/tracked.hpp"
#include "common/zelkery.hpp"
#include "support/stand_in_claude.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::git_out;
using test_support::read_file;
using test_support::RunResult;
using test_support::StandInClaude;
using test_support::write_file;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The git the stand-in below hands every run to.
std::string real_git() {
  for (const char* candidate : {"/usr/bin/git", "/usr/local/bin/git", "/bin/git"}) {
    if (fs::exists(candidate)) return candidate;
  }
  return "";
}

// A home with agent "alpha" whose first signoff is committed, run from a project that is a git
// repository named `project_name`.
class StoreHome {
 public:
  // `home_name`, when given, is the home's own folder name (the sandbox's otherwise).
  explicit StoreHome(const std::string& project_name = "proj", const std::string& home_name = "")
      : project_(box_.root() / project_name) {
    box_.env()["COMPUTERNAME"] = "host1";
    home_ = home_name.empty() ? box_.home() : box_.root() / home_name;
    box_.env()["QEV_HOME"] = home_.string();
    fs::create_directories(project_);
    test_support::init_git_project(project_, "project start");
    test_support::make_perch(home_ / "zelkery" / "alpha", test_support::perch_record("alpha", "\"BUSY\"", "live"),
                             true);
  }

  fs::path tracked() const { return home_ / "psyches" / "tracked"; }
  fs::path seed() const { return tracked() / "seed"; }
  fs::path admin() const { return seed() / "worktrees" / "alpha"; }
  fs::path live_file() const { return tracked() / "agents" / "alpha" / "live_context.md"; }

  RunResult zelk(const std::vector<std::string>& args) {
    return test_support::run_process(box_.argv(args), "", box_.env(), project_);
  }
  RunResult signoff(const std::string& words) {
    return zelk({"live", "signoff", "alpha", "-m", "<live-context>" + words + "</live-context>"});
  }
  std::string last_subject() const { return git_out({"log", "-1", "--format=%s", "a-alpha"}, seed()); }

  // Starts the agent's psyche (with a stand-in claude) and stops it again, as a session that takes the
  // agent up and one that ends it do: the start seals the session rows kept since the last start into
  // the branch and writes the new psyche session's row and the agent's record into the worktree.
  void run_psyche_once() {
    if (!claude_) {
      claude_ = std::make_unique<StandInClaude>(box_.root() / "claude");
      box_.env()["PATH"] = claude_->path_value();
    }
    RunResult started = zelk({"live", "start", "alpha", "--period", "600"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    RunResult stopped = zelk({"live", "stop", "alpha"});
    ASSERT_EQ(stopped.exit_code, 0) << stopped.err;
  }

  // Moves the whole home to another folder and points the program there.
  void move_home() {
    fs::path moved = box_.root() / "qev-moved";
    fs::rename(home_, moved);
    home_ = moved;
    box_.env()["QEV_HOME"] = moved.string();
  }

  // A `git` first on PATH that, at its first commit, takes the worktree's index lock and then hangs
  // deaf to SIGTERM, as a git blocked on a slow disk does; every other run is the real git's.
  void install_hanging_git() {
    fs::path bin = box_.root() / "slow-bin";
    fs::create_directories(bin);
    test_support::write_script(
        bin / "git",
        "#!/bin/sh\n"
        "for a in \"$@\"; do\n"
        "  if [ \"$a\" = commit ] && [ ! -e \"$HANG_MARK\" ]; then\n"
        "    : > \"$HANG_MARK\"; : > \"$HANG_ADMIN/index.lock\"; trap '' TERM; sleep 30; exit 1\n"
        "  fi\n"
        "done\n"
        "exec " + real_git() + " \"$@\"\n");
    box_.env()["HANG_MARK"] = (box_.root() / "hung-once").string();
    box_.env().erase(common::TEST_TIME_MARGIN_ENV);  // the store's own bound ends it, with no margin
    box_.env()["HANG_ADMIN"] = admin().string();
    box_.env()["PATH"] = bin.string() + ":" + box_.env()["PATH"];
  }

  test_support::ZelkSandbox box_;
  fs::path home_;
  fs::path project_;
  std::unique_ptr<StandInClaude> claude_;
};

void age(const fs::path& file) {
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::minutes(5));
}

void expect_fsck_clean(const fs::path& seed) {
  RunResult fsck = test_support::run_git({"fsck", "--no-dangling"}, seed);
  EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;
}

struct StoreFault {
  std::string name;
  std::function<void(StoreHome&)> break_it;
};

std::vector<StoreFault> store_faults() {
  return {
      {"a lock left by a killed git",
       [](StoreHome& h) {
         write_file(h.admin() / "index.lock", "");
         age(h.admin() / "index.lock");
         write_file(h.seed() / "refs" / "heads" / "a-alpha.lock", "");
         age(h.seed() / "refs" / "heads" / "a-alpha.lock");
       }},
      {"a commit ended at its time-out",
       [](StoreHome& h) {
         h.install_hanging_git();
         RunResult slow = h.signoff("hung");
         // The words are on disk, and the command says they are not versioned.
         EXPECT_THAT(slow.err, HasSubstr("kept unversioned")) << slow.err;
         EXPECT_EQ(read_file(h.live_file()), "hung");
         EXPECT_FALSE(fs::exists(h.admin() / "index.lock")) << "the ended git's lock is left";
       }},
      {"a home moved to another folder", [](StoreHome& h) { h.move_home(); }},
      {"a worktree entry removed", [](StoreHome& h) { fs::remove_all(h.admin()); }},
      {"a garbage index", [](StoreHome& h) { write_file(h.admin() / "index", "garbage, not an index"); }},
      // A crash or a disk fault can leave the worktree's HEAD cut short or filled with other bytes; git
      // then refuses to run in that worktree at all.
      {"an empty worktree HEAD", [](StoreHome& h) { write_file(h.admin() / "HEAD", ""); }},
      {"a garbage worktree HEAD", [](StoreHome& h) { write_file(h.admin() / "HEAD", "garbage\n"); }},
      // Still a ref git reads, of a branch that does not exist: the next commit would start it afresh.
      {"a worktree HEAD cut short inside its branch's name",
       [](StoreHome& h) { write_file(h.admin() / "HEAD", "ref: refs/heads/a-al"); }},
  };
}

TEST(StoreRepair, AfterEachFaultTheNextSignoffCommits) {
  if (real_git().empty()) GTEST_SKIP() << "no git in the system folders";
  for (const auto& fault : store_faults()) {
    SCOPED_TRACE(fault.name);
    StoreHome h;
    RunResult first = h.signoff("v1");
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_THAT(h.last_subject(), StartsWith("signoff: alpha live_context \u2014 v1"));

    fault.break_it(h);

    RunResult next = h.signoff("v2");
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_THAT(next.out, StartsWith("SIGNED_OFF: alpha"));
    EXPECT_THAT(next.err, Not(HasSubstr("failed"))) << next.err;
    EXPECT_EQ(read_file(h.live_file()), "v2");
    EXPECT_THAT(h.last_subject(), StartsWith("signoff: alpha live_context \u2014 v2"));
    // Nothing committed before the fault is lost.
    EXPECT_THAT(git_out({"log", "--format=%s", "a-alpha"}, h.seed()), HasSubstr("\u2014 v1"));
    EXPECT_EQ(git_out({"status", "--porcelain"}, h.tracked() / "agents" / "alpha"), "");
    expect_fsck_clean(h.seed());
  }
}

// The first save of a home is killed in the seed's bootstrap, in the middle of its first `config`, as a
// git killed there leaves it: the seed is half made and its configuration locked. The next save
// finishes the bootstrap and commits, with no `doctor --fix` in between.
TEST(StoreRepair, ABootstrapKilledAtItsFirstConfigDoesNotBlockTheNextSave) {
  if (real_git().empty()) GTEST_SKIP() << "no git in the system folders";
  StoreHome h;
  const fs::path bin = h.box_.root() / "dying-bin";
  fs::create_directories(bin);
  test_support::write_script(bin / "git",
                             "#!/bin/sh\n"
                             "in_seed=; config=\n"
                             "for a in \"$@\"; do\n"
                             "  [ \"$a\" = \"$DIE_SEED\" ] && in_seed=1\n"
                             "  [ \"$a\" = config ] && config=1\n"
                             "done\n"
                             "if [ -n \"$in_seed\" ] && [ -n \"$config\" ] && [ ! -e \"$DIE_MARK\" ]; then\n"
                             "  : > \"$DIE_MARK\"; : > \"$DIE_SEED/config.lock\"; kill -9 $$\n"
                             "fi\n"
                             "exec " + real_git() + " \"$@\"\n");
  const std::string plain_path = h.box_.env()["PATH"];
  h.box_.env()["DIE_MARK"] = (h.box_.root() / "died-once").string();
  h.box_.env()["DIE_SEED"] = h.seed().string();
  h.box_.env()["PATH"] = bin.string() + ":" + plain_path;

  RunResult cut = h.signoff("v1");
  EXPECT_THAT(cut.err, HasSubstr("kept unversioned")) << cut.err;
  ASSERT_TRUE(fs::exists(h.seed() / "config.lock"));
  ASSERT_TRUE(fs::exists(h.seed() / "HEAD")) << "the bootstrap died before it made the seed";
  age(h.seed() / "config.lock");
  h.box_.env()["PATH"] = plain_path;

  RunResult next = h.signoff("v2");
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_THAT(next.err, Not(HasSubstr("failed"))) << next.err;
  EXPECT_THAT(h.last_subject(), StartsWith("signoff: alpha live_context \u2014 v2"));
  EXPECT_EQ(git_out({"log", "--format=%s", "main"}, h.seed()), "init: tracked seed");
  EXPECT_EQ(git_out({"config", "gc.worktreePruneExpire"}, h.seed()), "never");
  EXPECT_EQ(git_out({"config", "core.eol"}, h.seed()), "lf");
  EXPECT_FALSE(fs::exists(h.seed() / "config.lock"));
  EXPECT_EQ(git_out({"status", "--porcelain"}, h.tracked() / "agents" / "alpha"), "");
  expect_fsck_clean(h.seed());
}

TEST(StoreRepair, DoctorFailsEachBrokenStoreAndFixMendsIt) {
  if (real_git().empty()) GTEST_SKIP() << "no git in the system folders";
  struct Case {
    std::string name;
    std::function<void(StoreHome&)> break_it;
    std::string fail_row;
  };
  const std::vector<Case> cases = {
      {"stale lock",
       [](StoreHome& h) {
         write_file(h.admin() / "index.lock", "");
         age(h.admin() / "index.lock");
       },
       "Fail  tracked  stale lock "},
      {"entry removed", [](StoreHome& h) { fs::remove_all(h.admin()); },
       "Fail  tracked:agent:alpha  alpha cannot commit: its .git leads to no worktree of the seed"},
      {"home moved", [](StoreHome& h) { h.move_home(); },
       "Fail  tracked:agent:alpha  alpha cannot commit: its .git leads to no worktree of the seed"},
      {"HEAD unresolvable", [](StoreHome& h) { write_file(h.admin() / "HEAD", "ref: refs/heads/nowhere\n"); },
       "Fail  tracked:agent:alpha  alpha cannot commit: it does not answer git rev-parse HEAD"},
      {"HEAD empty", [](StoreHome& h) { write_file(h.admin() / "HEAD", ""); },
       "Fail  tracked:agent:alpha  alpha cannot commit: it does not answer git rev-parse HEAD"},
      {"HEAD garbage", [](StoreHome& h) { write_file(h.admin() / "HEAD", "garbage\n"); },
       "Fail  tracked:agent:alpha  alpha cannot commit: it does not answer git rev-parse HEAD"},
      {"garbage index", [](StoreHome& h) { write_file(h.admin() / "index", "garbage, not an index"); },
       "Fail  tracked:agent:alpha  alpha cannot commit: its index cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHome h;
    ASSERT_EQ(h.signoff("v1").exit_code, 0);
    c.break_it(h);

    RunResult looked = h.zelk({"doctor"});
    EXPECT_EQ(looked.exit_code, 1) << looked.out;
    EXPECT_THAT(looked.out, HasSubstr(c.fail_row)) << looked.out;

    RunResult fixed = h.zelk({"doctor", "--fix"});
    EXPECT_THAT(fixed.out, Not(HasSubstr("Fail  tracked"))) << fixed.out;
    RunResult again = h.zelk({"doctor"});
    EXPECT_THAT(again.out, Not(HasSubstr("Fail  tracked"))) << again.out;
    EXPECT_THAT(again.out, HasSubstr("Pass  tracked:agent:alpha  alpha \u2192 a-alpha \u2192 ")) << again.out;
    EXPECT_EQ(git_out({"log", "-1", "--format=%s", "a-alpha"}, h.seed()).find("signoff: alpha"), 0u);
    expect_fsck_clean(h.seed());
  }
}

// A `git` first on PATH that acts at the first `commit` only (a mark file says it did) and hands every
// other run to the real git; `first_commit` is the shell text run there, "$REAL" being the real git.
void install_git_at_first_commit(StoreHome& h, const std::string& first_commit) {
  const fs::path bin = h.box_.root() / "commit-bin";
  fs::create_directories(bin);
  test_support::write_script(bin / "git",
                             "#!/bin/sh\n"
                             "REAL=" + real_git() + "\n"
                             "for a in \"$@\"; do\n"
                             "  if [ \"$a\" = commit ] && [ ! -e \"$COMMIT_MARK\" ]; then\n"
                             "    : > \"$COMMIT_MARK\"\n" +
                                 first_commit +
                                 "\n"
                                 "  fi\n"
                                 "done\n"
                                 "exec \"$REAL\" \"$@\"\n");
  h.box_.env()["COMMIT_MARK"] = (h.box_.root() / "first-commit-seen").string();
  h.box_.env()["PATH"] = bin.string() + ":" + h.box_.env()["PATH"];
}

// The store's bound on git tells what happened to a save: a commit that landed before its git was ended
// is reported committed; one that did not land is kept on disk, said so, and committed, with its own
// message, by the next writer of that context before it writes its own words.
TEST(StoreRepair, ASaveThatDidNotLandReachesHistoryBeforeTheNextOne) {
  if (real_git().empty()) GTEST_SKIP() << "no git in the system folders";
  struct Case {
    std::string name;
    std::string first_commit;  // what the stand-in does at the first commit
    bool lands;
  };
  const std::vector<Case> cases = {
      // Under load: the commit is made, and git is still at work when its time is up.
      {"landed, then ended at the time-out", "\"$REAL\" \"$@\"; sleep 30; exit 0", true},
      {"ended at the time-out before it began", "sleep 30", false},
      {"killed", "kill -9 $$", false},
      {"failed", "echo 'fatal: cannot lock ref' >&2; exit 128", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHome h;
    ASSERT_EQ(h.signoff("v0").exit_code, 0);
    const std::string plain_path = h.box_.env()["PATH"];
    install_git_at_first_commit(h, c.first_commit);
    // The first save meets the store's own bound, with no margin.
    const auto margin = h.box_.env().extract(common::TEST_TIME_MARGIN_ENV);

    RunResult first = h.signoff("v1");
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(read_file(h.live_file()), "v1");
    const fs::path mark = h.tracked() / "agents" / ".alpha.unsaved";
    if (c.lands) {
      EXPECT_THAT(first.err, Not(HasSubstr("kept unversioned"))) << first.err;
      EXPECT_THAT(first.err, Not(HasSubstr("failed"))) << first.err;
      EXPECT_FALSE(fs::exists(mark));
    } else {
      EXPECT_THAT(first.err, HasSubstr("kept unversioned")) << first.err;
      EXPECT_TRUE(fs::exists(mark));
    }

    h.box_.env()["PATH"] = plain_path;
    if (!margin.empty()) h.box_.env()[margin.key()] = margin.mapped();
    RunResult next = h.signoff("v2");
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_THAT(next.err, Not(HasSubstr("failed"))) << next.err;
    // Both saves, each once, in the order they were made.
    EXPECT_EQ(git_out({"log", "--format=%s", "a-alpha"}, h.seed()),
              "signoff: alpha live_context \u2014 v2\n"
              "signoff: alpha live_context \u2014 v1\n"
              "signoff: alpha live_context \u2014 v0\n"
              "init: tracked seed");
    EXPECT_EQ(git_out({"show", "a-alpha~1:live_context.md"}, h.seed()), "v1");
    EXPECT_EQ(git_out({"log", "-1", "--skip=1", "--format=%(trailers:key=Machine,valueonly)", "a-alpha"}, h.seed()),
              "host1");
    EXPECT_FALSE(fs::exists(mark));
    EXPECT_EQ(git_out({"status", "--porcelain"}, h.tracked() / "agents" / "alpha"), "");
    expect_fsck_clean(h.seed());
  }
}

// The program's own files in alpha's worktree, as they stand.
struct OwnFiles {
  std::string log;
  std::string record;
  std::string both() const { return log + record; }
};

OwnFiles own_files_of(StoreHome& h) {
  const fs::path wt = h.tracked() / "agents" / "alpha";
  return {read_file(wt / "sessions.log"), read_file(wt / "info.json")};
}

// Detaches alpha's HEAD at an older commit of its branch and has the program write its own files there:
// the session rows of a first psyche are sealed into the branch by the second's start, which leaves its
// own row in the worktree; HEAD is then moved back to before the seal, dropping that row, and a third
// psyche writes its row and the agent's record there, where HEAD has neither as they stand. Answers them.
OwnFiles detach_where_own_files_differ(StoreHome& h) {
  const fs::path wt = h.tracked() / "agents" / "alpha";
  h.run_psyche_once();
  h.run_psyche_once();
  git_out({"checkout", "-q", "-f", "--detach", "HEAD~1"}, wt);
  h.run_psyche_once();
  EXPECT_THAT(read_file(wt / "sessions.log"), HasSubstr("\"trigger\":\"boot\""));
  EXPECT_TRUE(fs::exists(wt / "info.json"));
  return own_files_of(h);
}

// Runs a command a line of output gives in backticks as a user at a shell would, with a git identity of
// the user's own.
RunResult run_as_typed(StoreHome& h, const std::string& command) {
  auto env = h.box_.env();
  env["GIT_AUTHOR_NAME"] = env["GIT_COMMITTER_NAME"] = "user";
  env["GIT_AUTHOR_EMAIL"] = env["GIT_COMMITTER_EMAIL"] = "user@example.org";
  return test_support::run_process({"/bin/sh", "-c", command}, "", env, h.project_);
}

// The commands a line of output gives in backticks, as written.
std::vector<std::string> quoted_commands(const std::string& text) {
  std::vector<std::string> commands;
  for (std::size_t open = text.find('`'); open != std::string::npos; open = text.find('`', open + 1)) {
    const std::size_t close = text.find('`', open + 1);
    if (close == std::string::npos) break;
    commands.push_back(text.substr(open + 1, close - open - 1));
    open = close;
  }
  return commands;
}

// A worktree HEAD moved off its branch (a `git checkout` in the store's folder) takes every later save
// off the branch's history. `doctor` fails it; `--fix` puts HEAD back on the branch and loses no commit
// and no uncommitted change. What --fix cannot decide (commits the branch lacks, changes the branch would
// overwrite) it leaves, saying what to do, and never tells the user to run --fix again.
TEST(StoreRepair, AHeadOffItsBranchIsFailedAndPutBack) {
  if (real_git().empty()) GTEST_SKIP() << "no git in the system folders";
  const auto wt = [](StoreHome& h) { return h.tracked() / "agents" / "alpha"; };
  const auto commit_here = [&](StoreHome& h, const std::string& subject) {
    git_out({"-c", "user.name=u", "-c", "user.email=u@x", "commit", "-q", "--allow-empty", "-m", subject}, wt(h));
    return git_out({"rev-parse", "HEAD"}, wt(h));
  };
  struct Case {
    std::string name;
    // Moves HEAD off the branch; answers the commit that must stay reachable ("" for none).
    std::function<std::string(StoreHome&)> move_off;
    std::string fail_row;
    bool fix_puts_back;
    std::string fix_row;
    // What else the fix must have kept or said; nothing for most rows.
    std::function<void(StoreHome&, const RunResult&)> after_fix = nullptr;
    std::string fail_also = "";  // more of the row that `doctor` fails it with
  };
  // How --fix and doctor say to keep the user's changes that are in the way.
  const auto keep_advice = [&](StoreHome& h) {
    const std::string at = wt(h).string();
    return "to keep them, commit them where they are (`git -C " + at + " add live_context.md` and `git -C " + at +
           " commit -m \"keep my changes\"`), then run `zelk doctor --fix`, which merges a-alpha into them; not `git "
           "stash`: its pop onto a-alpha would leave git's conflict markers in the stored context";
  };
  std::string own_files;  // the program's own files as a row left them before the fix
  const std::vector<Case> cases = {
      {"detached, then saved on",
       [&](StoreHome& h) {
         git_out({"checkout", "-q", "--detach"}, wt(h));
         return commit_here(h, "saved while detached");
       },
       "Fail  tracked:agent:alpha  alpha is off its branch: its HEAD is detached at ", true,
       "Pass  tracked  pointed HEAD of agents/alpha at refs/heads/a-alpha again (a-alpha moved up to "},
      {"detached at an older commit, then saved on",
       [&](StoreHome& h) {
         git_out({"checkout", "-q", "--detach", "HEAD~1"}, wt(h));
         return commit_here(h, "saved on an old base");
       },
       "Fail  tracked:agent:alpha  alpha is off its branch: its HEAD is detached at ", true,
       "Pass  tracked  pointed HEAD of agents/alpha at refs/heads/a-alpha again (it was detached at ",
       [&](StoreHome&, const RunResult& fixed) {
         EXPECT_THAT(fixed.out, HasSubstr(", which holds commits that a-alpha lacks; merged a-alpha into it and moved "
                                          "a-alpha up to the merge)"))
             << fixed.out;
       },
       ", which holds commits that a-alpha lacks, so saves go onto a-alpha and not into it (run --fix: it merges a-alpha into "
       "that HEAD and moves a-alpha up to the merge; should both sides have changed a file, it leaves that file for "
       "you to settle and says how)"},
      {"detached at an older commit, then saved on, with an edit the merge would overwrite",
       [&](StoreHome& h) {
         git_out({"checkout", "-q", "--detach", "HEAD~1"}, wt(h));
         const std::string off = commit_here(h, "saved on an old base");
         write_file(h.live_file(), "USER-EDIT");
         return off;
       },
       "Fail  tracked:agent:alpha  alpha is off its branch: its HEAD is detached at ", false,
       "Fail  tracked  could not point HEAD of agents/alpha at refs/heads/a-alpha: it is detached at ",
       [&](StoreHome& h, const RunResult& fixed) {
         EXPECT_THAT(fixed.out, HasSubstr(", which holds commits that a-alpha lacks, and merging a-alpha into it would "
                                          "overwrite uncommitted changes to live_context.md; left as it is: " +
                                          keep_advice(h) + "; or undo them\n"))
             << fixed.out;
         EXPECT_EQ(read_file(h.live_file()), "USER-EDIT");
         EXPECT_FALSE(fs::exists(h.tracked() / "agents" / ".alpha.aside"));
       }},
      {"detached at an older commit, with an uncommitted edit",
       [&](StoreHome& h) {
         git_out({"checkout", "-q", "--detach", "HEAD~1"}, wt(h));
         write_file(wt(h) / "user-notes.md", "keep me\n");
         return git_out({"rev-parse", "HEAD"}, wt(h));
       },
       "Fail  tracked:agent:alpha  alpha is off its branch: its HEAD is detached at ", true,
       "Pass  tracked  pointed HEAD of agents/alpha at refs/heads/a-alpha again (it was detached at ",
       [&](StoreHome& h, const RunResult& fixed) {
         EXPECT_THAT(fixed.out, HasSubstr(", an older commit of a-alpha; checked a-alpha out, uncommitted changes "
                                          "carried along)"));
         EXPECT_EQ(read_file(wt(h) / "user-notes.md"), "keep me\n");
       },
       ", an older commit of a-alpha, so saves go onto a-alpha and not into it (run --fix to repair it)"},
      {"detached at an older commit, with an edit the branch would overwrite",
       [&](StoreHome& h) {
         EXPECT_EQ(h.signoff("v2").exit_code, 0);
         git_out({"checkout", "-q", "--detach", "HEAD~1"}, wt(h));
         write_file(h.live_file(), read_file(h.live_file()) + " USER-EDIT");
         return git_out({"rev-parse", "HEAD"}, wt(h));
       },
       "Fail  tracked:agent:alpha  alpha is off its branch: its HEAD is detached at ", false,
       "Fail  tracked  could not point HEAD of agents/alpha at refs/heads/a-alpha: it is detached at ",
       [&](StoreHome& h, const RunResult& fixed) {
         EXPECT_THAT(fixed.out, HasSubstr(", an older commit of a-alpha, and checking a-alpha out would overwrite "
                                          "uncommitted changes to live_context.md; left as it is: " +
                                          keep_advice(h) + "; or undo them\n"))
             << fixed.out;
         EXPECT_THAT(fixed.out, Not(HasSubstr("run --fix"))) << fixed.out;
         EXPECT_EQ(read_file(h.live_file()), "v1 USER-EDIT");
         // Until the edit is kept or undone, `doctor` says so rather than "run --fix".
         const std::string again = h.zelk({"doctor"}).out;
         EXPECT_THAT(again, HasSubstr(", so saves go onto a-alpha and not into it (checking a-alpha out would overwrite "
                                      "uncommitted changes to live_context.md: " + keep_advice(h) +
                                      "; or undo them, then run --fix)"))
             << again;
         EXPECT_THAT(again, Not(HasSubstr("run --fix to repair it"))) << again;
       },
       ", so saves go onto a-alpha and not into it (checking a-alpha out would overwrite uncommitted changes to live_context.md: " +
           std::string("to keep them, commit them where they are")},
      {"detached at an older commit, with the program's own files changed since",
       [&](StoreHome& h) {
         own_files = detach_where_own_files_differ(h).both();
         write_file(wt(h) / "user-notes.md", "keep me\n");
         return git_out({"rev-parse", "HEAD"}, wt(h));
       },
       "Fail  tracked:agent:alpha  alpha is off its branch: its HEAD is detached at ", true,
       "Pass  tracked  pointed HEAD of agents/alpha at refs/heads/a-alpha again (it was detached at ",
       [&](StoreHome& h, const RunResult& fixed) {
         EXPECT_THAT(fixed.out, HasSubstr(", an older commit of a-alpha; checked a-alpha out, uncommitted changes "
                                          "carried along)"))
             << fixed.out;
         EXPECT_EQ(read_file(wt(h) / "user-notes.md"), "keep me\n");
         EXPECT_EQ(read_file(wt(h) / "sessions.log") + read_file(wt(h) / "info.json"), own_files)
             << "the row and the record written while detached are kept for the branch";
       },
       ", an older commit of a-alpha, so saves go onto a-alpha and not into it (run --fix to repair it)"},
      {"detached, then saved on, while a git at work holds the branch's ref",
       [&](StoreHome& h) {
         git_out({"checkout", "-q", "--detach"}, wt(h));
         const std::string off = commit_here(h, "saved while detached");
         // Dated ahead, so that it never counts as left by a git that died.
         const fs::path lock = h.seed() / "refs" / "heads" / "a-alpha.lock";
         write_file(lock, "");
         fs::last_write_time(lock, fs::file_time_type::clock::now() + std::chrono::hours(1));
         return off;
       },
       "Fail  tracked:agent:alpha  alpha is off its branch: its HEAD is detached at ", false,
       "Fail  tracked  could not point HEAD of agents/alpha at refs/heads/a-alpha: it is detached at ",
       [&](StoreHome&, const RunResult& fixed) {
         // Git's refusal, every line of it, on the one row, as plain text.
         EXPECT_THAT(fixed.out, Not(HasSubstr("\\u{"))) << fixed.out;
         const auto rows = test_support::lines_of(fixed.out);
         const auto row = std::find_if(rows.begin(), rows.end(), [](const std::string& line) {
           return line.starts_with("Fail  tracked  could not point HEAD of agents/alpha");
         });
         ASSERT_NE(row, rows.end()) << fixed.out;
         EXPECT_THAT(*row, HasSubstr(", ahead of a-alpha; git failed: fatal: update_ref failed for ref "
                                     "'refs/heads/a-alpha': cannot lock ref 'refs/heads/a-alpha': Unable to create '"));
         EXPECT_THAT(*row, HasSubstr("a-alpha.lock': File exists. Another git process seems to be running in this "
                                     "repository, e.g. an editor opened by 'git commit'."));
         EXPECT_TRUE(row->ends_with(" remove the file manually to continue.")) << *row;
       }},
      {"on another branch",
       [&](StoreHome& h) {
         git_out({"checkout", "-q", "main"}, wt(h));
         return std::string();
       },
       "Fail  tracked:agent:alpha  alpha is off its branch: its HEAD is on refs/heads/main, not on a-alpha, so saves go onto a-alpha and not into it", true,
       "Pass  tracked  pointed HEAD of agents/alpha at refs/heads/a-alpha again (it was on refs/heads/main; checked "
       "a-alpha out, uncommitted changes carried along)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHome h;
    ASSERT_EQ(h.signoff("v1").exit_code, 0);
    const std::string off = c.move_off(h);
    const std::string tip = git_out({"rev-parse", "a-alpha"}, h.seed());

    RunResult looked = h.zelk({"doctor"});
    EXPECT_EQ(looked.exit_code, 1) << looked.out;
    EXPECT_THAT(looked.out, HasSubstr(c.fail_row)) << looked.out;
    EXPECT_THAT(looked.out, HasSubstr(c.fail_also)) << looked.out;

    RunResult fixed = h.zelk({"doctor", "--fix"});
    EXPECT_THAT(fixed.out, HasSubstr(c.fix_row)) << fixed.out;
    if (c.after_fix) c.after_fix(h, fixed);
    // No commit is lost: the one made off the branch stays reachable from a ref or from HEAD.
    if (!off.empty()) {
      EXPECT_EQ(test_support::run_git({"merge-base", "--is-ancestor", off, "a-alpha"}, h.seed()).exit_code == 0 ||
                    git_out({"rev-parse", "HEAD"}, wt(h)) == off,
                true);
    }
    expect_fsck_clean(h.seed());
    if (!c.fix_puts_back) {
      EXPECT_EQ(fixed.exit_code, 1) << fixed.out;
      EXPECT_EQ(git_out({"rev-parse", "HEAD"}, wt(h)), off) << "the detached commits were dropped";
      EXPECT_EQ(git_out({"rev-parse", "a-alpha"}, h.seed()), tip);
      continue;
    }
    RunResult again = h.zelk({"doctor"});
    EXPECT_THAT(again.out, Not(HasSubstr("Fail  tracked"))) << again.out;
    EXPECT_EQ(git_out({"symbolic-ref", "HEAD"}, wt(h)), "refs/heads/a-alpha");
    EXPECT_EQ(read_file(h.live_file()), "v1") << "the stored context is not on disk again";
    // The next save lands on the branch, above what was there, with every file of the branch kept.
    RunResult next = h.signoff("v2");
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_THAT(h.last_subject(), StartsWith("signoff: alpha live_context \u2014 v2"));
    EXPECT_EQ(test_support::run_git({"merge-base", "--is-ancestor", off.empty() ? tip : off, "a-alpha"}, h.seed()).exit_code,
              0);
    EXPECT_EQ(git_out({"diff", "--stat", tip, "a-alpha", "--", ".", ":!live_context.md"}, h.seed()), "");
    expect_fsck_clean(h.seed());
  }
}

// `doctor --fix` switching a HEAD detached at an older commit back to its branch is killed at each of its
// steps, with the program's own files set aside: the next command (a `doctor`, `doctor --fix`, or a start
// that seals the session rows and writes new ones) finds them as they stood before, the switch ends on the
// branch, and the next seal takes the rows into the branch's history.
TEST(StoreRepair, ASwitchBackKilledAtAnyStepLosesNoSessionRowAndNoRecord) {
  if (real_git().empty()) GTEST_SKIP() << "no git in the system folders";
  const auto wt = [](StoreHome& h) { return h.tracked() / "agents" / "alpha"; };
  struct Case {
    std::string step;                  // where the switch is killed
    std::vector<std::string> next;     // the next command; empty for a start of the agent
  };
  const std::vector<Case> cases = {
      {"own-files-copied", {"doctor"}},
      {"own-files-reset", {"doctor"}},
      {"own-files-reset", {"doctor", "--fix"}},
      {"branch-checked-out", {"doctor"}},
      {"branch-checked-out", {"doctor", "--fix"}},
      {"branch-checked-out", {}},
      {"own-files-laid-back", {"doctor", "--fix"}},
  };
  for (const auto& c : cases) {
    std::string next_name = "a start";
    if (!c.next.empty()) next_name = c.next.size() == 1 ? "doctor" : "doctor --fix";
    SCOPED_TRACE(c.step + ", then " + next_name);
    StoreHome h;
    ASSERT_EQ(h.signoff("v1").exit_code, 0);
    const OwnFiles before = detach_where_own_files_differ(h);
    {
      auto env = h.box_.env();
      env["ZELK_TEST_STOP_AT"] = c.step;
      test_support::BackgroundProcess fix(h.box_.argv({"doctor", "--fix"}), env, h.project_);
      ASSERT_TRUE(test_support::eventually([&] { return test_support::process_stopped(fix.pid()); },
                                           std::chrono::seconds(60)))
          << fix.stderr_text();
      fix.kill(SIGKILL);
      fix.wait();
    }

    if (c.next.empty()) {
      // Its seal commits the rows as the log holds them, and its own row goes after the seal; its record
      // is the one kept, brought up to date, not a fresh one.
      h.run_psyche_once();
      const std::string seen = before.record.substr(before.record.find("\"first_seen\""), 35);
      EXPECT_THAT(read_file(wt(h) / "info.json"), HasSubstr(seen));
    } else {
      RunResult next = h.zelk(c.next);
      EXPECT_EQ(own_files_of(h).both(), before.both()) << next.out;
    }
    if (git_out({"rev-parse", "--abbrev-ref", "HEAD"}, wt(h)) == "HEAD") {
      RunResult fixed = h.zelk({"doctor", "--fix"});
      EXPECT_THAT(fixed.out, HasSubstr("; checked a-alpha out, uncommitted changes carried along)")) << fixed.out;
    }
    EXPECT_EQ(git_out({"symbolic-ref", "HEAD"}, wt(h)), "refs/heads/a-alpha");
    RunResult again = h.zelk({"doctor"});
    EXPECT_THAT(again.out, Not(HasSubstr("Fail  tracked"))) << again.out;
    if (!c.next.empty()) {
      EXPECT_EQ(own_files_of(h).both(), before.both());
      h.run_psyche_once();
    }
    // The rows written while detached reach the branch, and the start's own row waits for the next seal.
    EXPECT_EQ(git_out({"show", "a-alpha:sessions.log"}, h.seed()) + "\n", before.log);
    const std::string log = read_file(wt(h) / "sessions.log");
    EXPECT_EQ(test_support::lines_of(log).size(), 1u) << log;
    EXPECT_THAT(log, HasSubstr("\"trigger\":\"boot\""));
    EXPECT_THAT(before.log, Not(HasSubstr(log)));
    EXPECT_FALSE(fs::exists(h.tracked() / "agents" / ".alpha.aside")) << "the files set aside are left there";
    expect_fsck_clean(h.seed());
  }
}

// `doctor --fix` merging the branch into a HEAD detached with saves of its own is killed at each of its
// steps, with the program's own files set aside: the next command finds them as they stood, a `--fix`
// after ends on the branch with every commit kept, and the next seal takes the rows into the branch.
TEST(StoreRepair, AMergeBackKilledAtAnyStepLosesNoSessionRowAndNoRecord) {
  if (real_git().empty()) GTEST_SKIP() << "no git in the system folders";
  for (const std::string step : {"own-files-copied", "branch-merged", "own-files-laid-back"}) {
    SCOPED_TRACE(step);
    StoreHome h;
    const fs::path wt = h.tracked() / "agents" / "alpha";
    ASSERT_EQ(h.signoff("v1").exit_code, 0);
    const std::string base = git_out({"rev-parse", "a-alpha"}, h.seed());
    h.run_psyche_once();
    h.run_psyche_once();
    git_out({"checkout", "-q", "-f", "--detach", base}, wt);
    h.run_psyche_once();
    write_file(h.live_file(), "v3");
    git_out({"-c", "user.name=u", "-c", "user.email=u@x", "commit", "-q", "-m", "mine", "--", "live_context.md"}, wt);
    const std::string off = git_out({"rev-parse", "HEAD"}, wt);
    const std::string tip = git_out({"rev-parse", "a-alpha"}, h.seed());
    const OwnFiles before = own_files_of(h);
    {
      auto env = h.box_.env();
      env["ZELK_TEST_STOP_AT"] = step;
      test_support::BackgroundProcess fix(h.box_.argv({"doctor", "--fix"}), env, h.project_);
      ASSERT_TRUE(test_support::eventually([&] { return test_support::process_stopped(fix.pid()); },
                                           std::chrono::seconds(60)))
          << fix.stderr_text();
      fix.kill(SIGKILL);
      fix.wait();
    }
    RunResult looked = h.zelk({"doctor"});
    EXPECT_EQ(own_files_of(h).both(), before.both()) << looked.out;
    RunResult fixed = h.zelk({"doctor", "--fix"});
    EXPECT_EQ(git_out({"symbolic-ref", "HEAD"}, wt), "refs/heads/a-alpha") << fixed.out;
    EXPECT_EQ(own_files_of(h).both(), before.both()) << fixed.out;
    for (const auto& commit : {tip, off}) {
      EXPECT_EQ(test_support::run_git({"merge-base", "--is-ancestor", commit, "a-alpha"}, h.seed()).exit_code, 0);
    }
    EXPECT_EQ(read_file(h.live_file()), "v3");
    EXPECT_THAT(h.zelk({"doctor"}).out, Not(HasSubstr("Fail  tracked")));
    h.run_psyche_once();
    EXPECT_EQ(git_out({"show", "a-alpha:sessions.log"}, h.seed()) + "\n", before.log);
    EXPECT_FALSE(fs::exists(h.tracked() / "agents" / ".alpha.aside")) << "the files set aside are left there";
    expect_fsck_clean(h.seed());
  }
}

// A save made while the worktree's HEAD is off its branch (a user's checkout of an older memory) goes
// onto the branch, each save on the one before, and leaves the worktree as the user has it: its HEAD, its
// index and its files. `doctor --fix` then puts the worktree back on the branch with the newest save on
// disk, and the program's own files come through as they stood, also when HEAD is older than the
// branch's first seal of the session rows; the next seal takes those rows into the branch.
TEST(StoreRepair, ASaveWhileTheWorktreeIsOffItsBranchGoesOntoTheBranchAndLeavesTheWorktree) {
  if (real_git().empty()) GTEST_SKIP() << "no git in the system folders";
  struct Case {
    std::string name;
    bool detached;
    bool branch_sealed;  // the branch sealed session rows after the commit HEAD is detached at
  };
  const std::vector<Case> cases = {
      {"on its branch", false, false},
      {"detached at an older commit", true, false},
      {"detached at an older commit, older than the first seal", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHome h;
    const fs::path wt = h.tracked() / "agents" / "alpha";
    ASSERT_EQ(h.signoff("v1").exit_code, 0);
    const std::string base = git_out({"rev-parse", "a-alpha"}, h.seed());
    if (c.branch_sealed) {
      h.run_psyche_once();
      h.run_psyche_once();
    }
    ASSERT_EQ(h.signoff("v2").exit_code, 0);
    if (c.detached) {
      git_out({"checkout", "-q", "-f", "--detach", base}, wt);
      // Rows and a record written while detached, which no commit holds yet.
      if (c.branch_sealed) h.run_psyche_once();
    }
    const std::string head = git_out({"rev-parse", "HEAD"}, wt);
    const std::string status = git_out({"status", "--porcelain"}, wt);
    const std::string on_disk = read_file(h.live_file());

    RunResult saved = h.signoff("v3");
    EXPECT_EQ(saved.exit_code, 0) << saved.err;
    EXPECT_THAT(saved.err, Not(HasSubstr("WARNING"))) << saved.err;
    EXPECT_EQ(git_out({"show", "a-alpha:live_context.md"}, h.seed()), "v3");
    if (!c.detached) {
      EXPECT_EQ(git_out({"rev-parse", "a-alpha"}, h.seed()), git_out({"rev-parse", "HEAD"}, wt));
      continue;
    }
    RunResult again = h.signoff("v4");
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(git_out({"log", "-2", "--format=%s", "a-alpha"}, h.seed()),
              "signoff: alpha live_context \u2014 v4\nsignoff: alpha live_context \u2014 v3");
    EXPECT_EQ(git_out({"rev-parse", "HEAD"}, wt), head) << "the worktree's HEAD moved";
    EXPECT_EQ(git_out({"status", "--porcelain"}, wt), status) << "the worktree's index or files changed";
    EXPECT_EQ(read_file(h.live_file()), on_disk);
    const OwnFiles own = own_files_of(h);

    RunResult fixed = h.zelk({"doctor", "--fix"});
    EXPECT_EQ(fixed.exit_code, 0) << fixed.out;
    EXPECT_EQ(git_out({"symbolic-ref", "HEAD"}, wt), "refs/heads/a-alpha");
    EXPECT_EQ(read_file(h.live_file()), "v4");
    EXPECT_EQ(own_files_of(h).both(), own.both()) << "the program's own files are laid back as they stood";
    RunResult clean = h.zelk({"doctor"});
    EXPECT_THAT(clean.out, Not(HasSubstr("Fail  tracked"))) << clean.out;
    if (c.branch_sealed) {
      h.run_psyche_once();
      EXPECT_EQ(git_out({"show", "a-alpha:sessions.log"}, h.seed()) + "\n", own.log);
    }
    expect_fsck_clean(h.seed());
  }
}

// The files a process holds open whose names end in ".lock".
std::vector<std::string> open_lock_files(int pid) {
  std::vector<std::string> locks;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code gone;
    const std::string target = fs::read_symlink(it->path(), gone).string();
    if (!gone && target.ends_with(".lock")) locks.push_back(target);
  }
  return locks;
}

// Whether `waiter` has a lock file open that `holder` has open too: stopped, the holder holds the lock,
// and the waiter waits for it.
bool waits_on_a_lock_of(int waiter, int holder) {
  const auto held = open_lock_files(holder);
  for (const auto& lock : open_lock_files(waiter)) {
    if (std::find(held.begin(), held.end(), lock) != held.end()) return true;
  }
  return false;
}

// `doctor --fix` puts back a HEAD the user detached and committed on, and a save of the agent's memory
// comes just as --fix has moved the branch up to that commit and before it points HEAD at the branch:
// --fix is stopped there, the save started, and --fix let go once the save has ended or waits for a lock
// that --fix holds. The save never lands between those two steps: afterwards it is on the branch's tip,
// HEAD names the branch, the worktree's file and index equal the tip, --fix has passed, and the next save
// (an amendment, made to the worktree's file) keeps the earlier save's words.
TEST(StoreRepair, ASaveNeverLandsBetweenTheStepsOfDoctorFix) {
  if (real_git().empty()) GTEST_SKIP() << "no git in the system folders";
  StoreHome h;
  const fs::path wt = h.tracked() / "agents" / "alpha";
  ASSERT_EQ(h.signoff("FACT-ONE").exit_code, 0);
  git_out({"checkout", "-q", "--detach"}, wt);
  write_file(wt / "notes.md", "USER-LINE\n");
  git_out({"add", "notes.md"}, wt);
  git_out({"-c", "user.name=u", "-c", "user.email=u@x", "commit", "-q", "-m", "mine"}, wt);
  const std::string mine = git_out({"rev-parse", "HEAD"}, wt);

  auto stop_env = h.box_.env();
  stop_env["ZELK_TEST_STOP_AT"] = "branch-moved-up";
  test_support::BackgroundProcess fix(h.box_.argv({"doctor", "--fix"}), stop_env, h.project_);
  ASSERT_TRUE(test_support::eventually([&] { return test_support::process_stopped(fix.pid()); },
                                       std::chrono::seconds(60)))
      << fix.stderr_text();
  ASSERT_EQ(git_out({"rev-parse", "a-alpha"}, h.seed()), mine) << "stopped before the branch was moved up";
  test_support::BackgroundProcess save(
      h.box_.argv({"live", "signoff", "alpha", "-m", "<live-context>FACT-TWO</live-context>"}), h.box_.env(),
      h.project_);
  bool waited = false;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        waited = waits_on_a_lock_of(save.pid(), fix.pid());
        return waited || !test_support::process_running(save.pid());
      },
      std::chrono::seconds(60)));
  ASSERT_EQ(::kill(fix.pid(), SIGCONT), 0);
  EXPECT_TRUE(waited) << "the save did not wait for --fix to end: it landed between --fix's steps";
  EXPECT_EQ(save.wait(std::chrono::seconds(120)), 0) << save.stderr_text();
  const auto fixed_code = fix.wait(std::chrono::seconds(120));
  std::string fixed;
  while (auto line = fix.next_line()) fixed += *line + "\n";
  EXPECT_EQ(fixed_code, 0) << fixed;
  EXPECT_THAT(fixed, HasSubstr("Pass  tracked  pointed HEAD of agents/alpha at refs/heads/a-alpha again")) << fixed;

  EXPECT_EQ(git_out({"show", "a-alpha:live_context.md"}, h.seed()), "FACT-TWO");
  EXPECT_EQ(test_support::run_git({"merge-base", "--is-ancestor", mine, "a-alpha"}, h.seed()).exit_code, 0);
  EXPECT_EQ(git_out({"symbolic-ref", "HEAD"}, wt), "refs/heads/a-alpha");
  EXPECT_EQ(read_file(h.live_file()), git_out({"show", "a-alpha:live_context.md"}, h.seed()));
  EXPECT_EQ(git_out({"status", "--porcelain", "--", "live_context.md", "notes.md"}, wt), "");
  RunResult looked = h.zelk({"doctor"});
  EXPECT_THAT(looked.out, Not(HasSubstr("Fail  tracked"))) << looked.out;

  RunResult next = h.zelk({"live", "amend-signoff", "alpha", "FACT-THREE"});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  const std::string memory = git_out({"show", "a-alpha:live_context.md"}, h.seed());
  EXPECT_THAT(memory, HasSubstr("FACT-TWO")) << memory;
  EXPECT_THAT(memory, HasSubstr("FACT-THREE")) << memory;
  expect_fsck_clean(h.seed());
}

// A store whose worktree is not its branch's tip, each way a user can leave it so, and what the branch
// holds against what the worktree holds instead.
struct MovedStore {
  std::string name;
  std::function<void(StoreHome&)> move_off;
  std::string tip;                     // what the branch holds, as a line of what is printed
  std::vector<std::string> not_given;  // what the worktree holds instead
};

std::vector<MovedStore> moved_stores() {
  const auto agent_wt = [](StoreHome& h) { return h.tracked() / "agents" / "alpha"; };
  const auto saved = [](StoreHome& h, const std::string& words) {
    RunResult r = h.signoff(words);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  };
  return {
      {"detached at an ancestor",
       [=](StoreHome& h) {
         saved(h, "MEM-ONE");
         saved(h, "MEM-TWO");
         git_out({"checkout", "-q", "--detach", "HEAD~1"}, agent_wt(h));
       },
       "MEM-TWO", {"MEM-ONE"}},
      {"a merge left waiting by doctor --fix",
       [=](StoreHome& h) {
         saved(h, "MEM-ONE");
         const std::string base = git_out({"rev-parse", "a-alpha"}, h.seed());
         saved(h, "MEM-TWO");
         git_out({"checkout", "-q", "-f", "--detach", base}, agent_wt(h));
         write_file(h.live_file(), "MEM-OFF");
         git_out({"-c", "user.name=u", "-c", "user.email=u@x", "commit", "-q", "-m", "mine", "--", "live_context.md"},
                 agent_wt(h));
         EXPECT_EQ(h.zelk({"doctor", "--fix"}).exit_code, 1);
         ASSERT_THAT(read_file(h.live_file()), HasSubstr("<<<<<<<"));
       },
       "MEM-TWO", {"MEM-OFF"}},
      {"unmerged after a stash pop",
       [=](StoreHome& h) {
         saved(h, "MEM-ONE");
         saved(h, "MEM-TWO");
         git_out({"checkout", "-q", "--detach", "HEAD~1"}, agent_wt(h));
         write_file(h.live_file(), "MEM-ONE USER-EDIT");
         git_out({"stash", "-q"}, agent_wt(h));
         h.zelk({"doctor", "--fix"});
         ASSERT_EQ(git_out({"symbolic-ref", "HEAD"}, agent_wt(h)), "refs/heads/a-alpha");
         EXPECT_NE(test_support::run_git({"stash", "pop", "-q"}, agent_wt(h)).exit_code, 0);
         ASSERT_THAT(read_file(h.live_file()), HasSubstr("<<<<<<<"));
       },
       "MEM-TWO", {"USER-EDIT", "MEM-ONE"}},
      {"the project's worktree detached at an ancestor",
       [=](StoreHome& h) {
         for (const std::string project : {"PROJ-ONE", "PROJ-TWO"}) {
           RunResult r = h.zelk({"live", "signoff", "alpha", "-m",
                                 "<live-context>MEM-ONE</live-context><project-context>" + project + "</project-context>"});
           EXPECT_EQ(r.exit_code, 0) << r.err;
         }
         git_out({"checkout", "-q", "--detach", "HEAD~1"}, h.tracked() / "projects" / "proj");
         ASSERT_EQ(read_file(h.tracked() / "projects" / "proj" / "alpha.md"), "PROJ-ONE");
       },
       "PROJ-TWO", {"PROJ-ONE"}},
  };
}

// Whatever prints the stored context into a session (the download, the session resume) and the start
// that leads a session to it give the branch's memory, whatever the worktree holds when its HEAD has
// moved off the branch's tip: never an older memory, never git's conflict markers. One warning says so
// and names `zelk doctor --fix`, and the copy kept of what the session was shown is the branch's text.
TEST(StoreRepair, ASessionIsGivenItsBranchsMemoryWhereverTheWorktreeStands) {
  if (real_git().empty()) GTEST_SKIP() << "no git in the system folders";
  const std::vector<MovedStore> states = moved_stores();
  constexpr const char* kSession = "11111111-2222-4333-8444-000000000076";
  for (const auto& state : states) {
    for (const std::string road : {"download", "session-resume", "start"}) {
      SCOPED_TRACE(state.name + ", " + road);
      StoreHome h;
      ASSERT_NO_FATAL_FAILURE(state.move_off(h));
      if (road == "start") {
        h.claude_ = std::make_unique<StandInClaude>(h.box_.root() / "claude");
        h.box_.env()["PATH"] = h.claude_->path_value();
      }
      // The signoffs took the agent out of service; a session that has taken it up again holds it.
      if (road == "session-resume") write_file(h.home_ / "zelkery" / "alpha" / "ready", "");
      auto env = h.box_.env();
      env["ZELK_SESSION_ID"] = kSession;
      const std::vector<std::string> args = road == "download"         ? std::vector<std::string>{"live", "psyche-download", "alpha"}
                                            : road == "session-resume" ? std::vector<std::string>{"session-resume"}
                                                                       : std::vector<std::string>{"live", "start", "alpha", "--period", "600"};
      const RunResult r = test_support::run_process(h.box_.argv(args), "", env, h.project_);
      if (road == "start") h.zelk({"live", "stop", "alpha"});
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      std::size_t warnings = 0;
      for (const auto& line : test_support::lines_of(r.out + r.err)) {
        EXPECT_FALSE(line.starts_with("<<<<<<<") || line.starts_with("=======") || line.starts_with(">>>>>>>"))
            << r.out << r.err;
        if (line.starts_with("WARNING")) {
          ++warnings;
          EXPECT_THAT(line, HasSubstr("`zelk doctor --fix`"));
        }
      }
      EXPECT_EQ(warnings, 1u) << r.out << r.err;
      if (road == "start") {
        EXPECT_THAT(r.out, HasSubstr("CONTEXT: alpha has stored context")) << r.out;
        continue;
      }
      const auto printed = test_support::lines_of(r.out);
      EXPECT_NE(std::find(printed.begin(), printed.end(), state.tip), printed.end()) << r.out;
      for (const auto& older : state.not_given) EXPECT_THAT(r.out, Not(HasSubstr(older))) << r.out;
      // What the session is recorded as shown is what it was given.
      const fs::path shown = h.home_ / "zelkery" / "alpha" / ".shown";
      const std::string copy = read_file(shown / (std::string(kSession) + ".md")) +
                               read_file(shown / (std::string(kSession) + ".project-proj.md"));
      EXPECT_THAT(copy, HasSubstr(state.tip));
      for (const auto& older : state.not_given) EXPECT_THAT(copy, Not(HasSubstr(older)));
    }
  }
}

// A session given the branch's memory then signs off: its final words are what it keeps, measured
// against what it was given, so nothing the worktree held instead (an older memory, git's conflict
// markers) comes back as a line it "was not shown".
TEST(StoreRepair, ASignoffAfterTheBranchsMemoryKeepsNothingTheWorktreeHeldInstead) {
  if (real_git().empty()) GTEST_SKIP() << "no git in the system folders";
  constexpr const char* kSession = "11111111-2222-4333-8444-000000000077";
  for (const auto& state : moved_stores()) {
    SCOPED_TRACE(state.name);
    StoreHome h;
    ASSERT_NO_FATAL_FAILURE(state.move_off(h));
    write_file(h.home_ / "zelkery" / "alpha" / "ready", "");
    auto env = h.box_.env();
    env["ZELK_SESSION_ID"] = kSession;
    const RunResult given = test_support::run_process(h.box_.argv({"live", "psyche-download", "alpha"}), "", env,
                                                      h.project_);
    ASSERT_EQ(given.exit_code, 0) << given.err;
    const RunResult signed_off = test_support::run_process(
        h.box_.argv({"live", "signoff", "alpha", "-m",
                     "<live-context>MEM-FINAL</live-context><project-context>PROJ-FINAL</project-context>"}),
        "", env, h.project_);
    EXPECT_EQ(signed_off.exit_code, 0) << signed_off.err;
    EXPECT_EQ(git_out({"show", "a-alpha:live_context.md"}, h.seed()), "MEM-FINAL");
    EXPECT_EQ(git_out({"show", "p-proj:alpha.md"}, h.seed()), "PROJ-FINAL");
  }
}

bool is_marker_line(std::string_view line) {
  return line.starts_with("<<<<<<<") || line.starts_with("=======") || line.starts_with(">>>>>>>");
}

// Settles a file git left its conflict markers in as a user does: both sides kept, the markers gone.
void settle_by_hand(const fs::path& file) {
  std::string settled;
  for (const auto& line : test_support::lines_of(read_file(file))) {
    if (!is_marker_line(line)) settled += line + "\n";
  }
  write_file(file, settled);
}

// A state a user can leave the agent's worktree in by hand, and the line of the user's own it holds
// ("" for none), which must reach the branch once the user follows `doctor --fix`'s advice.
struct UsersWorktree {
  std::string name;
  std::function<void(StoreHome&)> leave;
  std::string users_line;
};

std::vector<UsersWorktree> users_worktrees() {
  const auto wt = [](StoreHome& h) { return h.tracked() / "agents" / "alpha"; };
  const auto users_commit = [=](StoreHome& h, const std::string& subject) {
    git_out({"-c", "user.name=u", "-c", "user.email=u@example.org", "commit", "-q", "-m", subject, "--",
             "live_context.md"},
            wt(h));
  };
  const auto add_users_line = [](StoreHome& h) {
    write_file(h.live_file(), read_file(h.live_file()) + "\nUSER-LINE: my own line\n");
  };
  return {
      {"detached at an older commit", [=](StoreHome& h) { git_out({"checkout", "-q", "--detach", "HEAD~1"}, wt(h)); },
       ""},
      {"detached at an older commit, with an uncommitted edit",
       [=](StoreHome& h) {
         git_out({"checkout", "-q", "--detach", "HEAD~1"}, wt(h));
         add_users_line(h);
       },
       "USER-LINE"},
      {"on another branch", [=](StoreHome& h) { git_out({"checkout", "-q", "-b", "mine", "HEAD~1"}, wt(h)); }, ""},
      {"detached with a commit of the user's own",
       [=](StoreHome& h) {
         git_out({"checkout", "-q", "--detach", "HEAD~1"}, wt(h));
         add_users_line(h);
         users_commit(h, "my own line");
       },
       "USER-LINE"},
      {"a merge left waiting by doctor --fix",
       [=](StoreHome& h) {
         git_out({"checkout", "-q", "--detach", "HEAD~1"}, wt(h));
         add_users_line(h);
         users_commit(h, "my own line");
         EXPECT_EQ(h.zelk({"doctor", "--fix"}).exit_code, 1);
         ASSERT_THAT(read_file(h.live_file()), HasSubstr("<<<<<<<"));
       },
       "USER-LINE"},
      {"a merge of the user's own stopped on a conflict on the branch",
       [=](StoreHome& h) {
         git_out({"checkout", "-q", "-b", "side", "HEAD~1"}, wt(h));
         add_users_line(h);
         users_commit(h, "my own line");
         git_out({"checkout", "-q", "a-alpha"}, wt(h));
         EXPECT_NE(test_support::run_git({"merge", "-q", "side"}, wt(h)).exit_code, 0);
         ASSERT_THAT(read_file(h.live_file()), HasSubstr("<<<<<<<"));
       },
       "USER-LINE"},
      {"a merge of the user's own on the branch, settled and not committed",
       [=](StoreHome& h) {
         git_out({"checkout", "-q", "-b", "side", "HEAD~1"}, wt(h));
         add_users_line(h);
         users_commit(h, "my own line");
         git_out({"checkout", "-q", "a-alpha"}, wt(h));
         EXPECT_NE(test_support::run_git({"merge", "-q", "side"}, wt(h)).exit_code, 0);
         settle_by_hand(h.live_file());
         git_out({"add", "live_context.md"}, wt(h));
       },
       "USER-LINE"},
      {"files left unmerged by a git stash pop",
       [=](StoreHome& h) {
         git_out({"checkout", "-q", "--detach", "HEAD~1"}, wt(h));
         add_users_line(h);
         git_out({"stash", "-q"}, wt(h));
         git_out({"checkout", "-q", "a-alpha"}, wt(h));
         EXPECT_NE(test_support::run_git({"stash", "pop", "-q"}, wt(h)).exit_code, 0);
         ASSERT_THAT(read_file(h.live_file()), HasSubstr("<<<<<<<"));
       },
       "USER-LINE"},
  };
}

// The one rule of the store: the branch a-<id> is the memory, and the worktree the user's while it is off
// the branch or mid-merge. In each state a user can leave the worktree in, the whole road a user meets
// (a take-up: `live start`, then `session-resume`; the signoff's read and the signoff; the next take-up;
// `doctor`; `doctor --fix` and its advice followed word for word until it passes; the take-up after)
// gives every session the newest save, with exactly one WARNING naming `zelk doctor --fix` while the
// worktree is the user's and none after, and never an older memory or git's conflict markers; every
// session's words and the user's own line end on the branch, and the store checks clean.
TEST(StoreRepair, EverySessionIsGivenTheNewestSaveWhateverTheUserLeavesInTheWorktree) {
  if (real_git().empty()) GTEST_SKIP() << "no git in the system folders";
  for (const auto& state : users_worktrees()) {
    SCOPED_TRACE(state.name);
    StoreHome h;
    const fs::path wt = h.tracked() / "agents" / "alpha";
    ASSERT_EQ(h.signoff("MEM-ONE").exit_code, 0);
    ASSERT_EQ(h.signoff("MEM-TWO").exit_code, 0);
    ASSERT_NO_FATAL_FAILURE(state.leave(h));
    h.claude_ = std::make_unique<StandInClaude>(h.box_.root() / "claude");
    h.box_.env()["PATH"] = h.claude_->path_value();

    // One command of a session: what it printed, checked for markers and for its WARNING lines.
    const auto in_session = [&](const std::string& session, const std::vector<std::string>& args,
                                std::size_t warnings_expected) {
      auto env = h.box_.env();
      env["ZELK_SESSION_ID"] = session;
      const RunResult r = test_support::run_process(h.box_.argv(args), "", env, h.project_);
      EXPECT_EQ(r.exit_code, 0) << args[0] << " " << args.back() << "\n" << r.out << r.err;
      std::size_t warnings = 0;
      for (const auto& line : test_support::lines_of(r.out + r.err)) {
        EXPECT_FALSE(is_marker_line(line)) << r.out << r.err;
        if (!line.starts_with("WARNING")) continue;
        ++warnings;
        EXPECT_THAT(line, HasSubstr("`zelk doctor --fix`"));
      }
      EXPECT_EQ(warnings, warnings_expected) << args[0] << " " << args.back() << "\n" << r.out << r.err;
      return r;
    };
    // A session takes the agent up, and is given the newest save and nothing the worktree holds instead.
    const auto take_up = [&](const std::string& session, const std::string& newest, std::size_t warnings) {
      in_session(session, {"live", "start", "alpha", "--period", "600"}, warnings);
      write_file(h.home_ / "zelkery" / "alpha" / "ready", "");
      const RunResult given = in_session(session, {"session-resume"}, warnings);
      EXPECT_THAT(given.out, HasSubstr(newest)) << given.out;
      EXPECT_THAT(given.out, Not(HasSubstr("USER-LINE"))) << "the worktree's own line is the user's" << given.out;
      return given;
    };
    const std::string s3 = "11111111-2222-4333-8444-000000000301";
    take_up(s3, "MEM-TWO", 1);
    const RunResult read = in_session(s3, {"live", "psyche-download", "alpha"}, 1);
    EXPECT_THAT(read.out, HasSubstr("MEM-TWO")) << read.out;
    in_session(s3, {"live", "signoff", "alpha", "-m", "<live-context>MEM-TWO\nS3-WORDS\n</live-context>"}, 0);
    h.zelk({"live", "stop", "alpha"});

    const std::string s4 = "11111111-2222-4333-8444-000000000302";
    take_up(s4, "S3-WORDS", 1);
    h.zelk({"live", "stop", "alpha"});

    RunResult looked = h.zelk({"doctor"});
    EXPECT_EQ(looked.exit_code, 1) << looked.out;
    EXPECT_THAT(looked.out, HasSubstr("Fail  tracked:agent:alpha")) << looked.out;

    // `doctor --fix`, and what it says to do, as written: every file left with git's markers settled by
    // hand, then the commands it gives in the store's worktree, then `zelk doctor --fix` again.
    RunResult fixed = h.zelk({"doctor", "--fix"});
    for (int round = 0; fixed.exit_code != 0 && round < 4; ++round) {
      const std::size_t at = fixed.out.find("Fail  tracked  ");
      ASSERT_NE(at, std::string::npos) << fixed.out;
      const std::string advice = fixed.out.substr(at, fixed.out.find('\n', at) - at);
      if (advice.find("conflict markers") != std::string::npos) settle_by_hand(h.live_file());
      bool again = false;
      for (const auto& command : quoted_commands(advice)) {
        if (command == "zelk doctor --fix") {
          again = true;
          break;
        }
        if (!command.starts_with("git -C ")) continue;  // named, not given to run (`git stash`)
        RunResult done = run_as_typed(h, command);
        EXPECT_EQ(done.exit_code, 0) << command << "\n" << done.out << done.err;
      }
      ASSERT_TRUE(again) << advice;
      fixed = h.zelk({"doctor", "--fix"});
    }
    EXPECT_EQ(fixed.exit_code, 0) << fixed.out;
    EXPECT_EQ(git_out({"symbolic-ref", "HEAD"}, wt), "refs/heads/a-alpha");
    EXPECT_THAT(h.zelk({"doctor"}).out, Not(HasSubstr("Fail  tracked")));

    const std::string tip = git_out({"show", "a-alpha:live_context.md"}, h.seed());
    EXPECT_THAT(tip, HasSubstr("S3-WORDS"));
    if (!state.users_line.empty()) {
      EXPECT_THAT(tip, HasSubstr(state.users_line)) << tip;
    }
    for (const auto& line : test_support::lines_of(tip)) EXPECT_FALSE(is_marker_line(line)) << tip;

    const std::string s5 = "11111111-2222-4333-8444-000000000303";
    auto env = h.box_.env();
    env["ZELK_SESSION_ID"] = s5;
    in_session(s5, {"live", "start", "alpha", "--period", "600"}, 0);
    write_file(h.home_ / "zelkery" / "alpha" / "ready", "");
    const RunResult last = in_session(s5, {"session-resume"}, 0);
    EXPECT_THAT(last.out, HasSubstr("S3-WORDS")) << last.out;
    if (!state.users_line.empty()) {
      EXPECT_THAT(last.out, HasSubstr(state.users_line)) << last.out;
    }
    h.zelk({"live", "stop", "alpha"});
    EXPECT_EQ(git_out({"stash", "list"}, wt), "");
    expect_fsck_clean(h.seed());
  }
}

// The store in order gives a session its memory from the files on disk, with no git run against the
// store: the download and the session resume. Only a worktree the user moved off its branch costs git
// (the branch's text is read), which shows that the count below sees the store's runs.
TEST(StoreRepair, AStoreInOrderRunsNoGitToGiveASessionItsMemory) {
  if (real_git().empty()) GTEST_SKIP() << "no git in the system folders";
  StoreHome h;
  ASSERT_EQ(h.signoff("MEM-ONE").exit_code, 0);
  ASSERT_EQ(h.signoff("MEM-TWO").exit_code, 0);
  write_file(h.home_ / "zelkery" / "alpha" / "ready", "");
  const fs::path bin = h.box_.root() / "logging-bin";
  const fs::path log = h.box_.root() / "git.log";
  fs::create_directories(bin);
  test_support::write_script(bin / "git", "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec " + real_git() +
                                              " \"$@\"\n");
  auto env = h.box_.env();
  env["PATH"] = bin.string() + ":" + env["PATH"];
  env["ZELK_SESSION_ID"] = "11111111-2222-4333-8444-000000000304";
  const auto store_runs = [&](const std::vector<std::string>& args) {
    fs::remove(log);
    const RunResult r = test_support::run_process(h.box_.argv(args), "", env, h.project_);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("MEM-TWO")) << r.out;
    std::size_t runs = 0;
    for (const auto& line : test_support::lines_of(fs::exists(log) ? read_file(log) : "")) {
      runs += line.find(h.tracked().string()) != std::string::npos;
    }
    return runs;
  };
  for (const auto& args : {std::vector<std::string>{"live", "psyche-download", "alpha"},
                           std::vector<std::string>{"session-resume"}}) {
    SCOPED_TRACE(args.back());
    EXPECT_EQ(store_runs(args), 0u);
  }
  git_out({"checkout", "-q", "--detach", "HEAD~1"}, h.tracked() / "agents" / "alpha");
  EXPECT_GT(store_runs({"live", "psyche-download", "alpha"}), 0u);
}

// `doctor --fix` never takes git's conflict markers into the branch: a merge whose file was added as git
// left it (the settle step skipped), or a commit of the user's that holds them, is left as it is, and
// --fix and `doctor` name the file and how to settle it.
TEST(StoreRepair, DoctorFixNeverCommitsGitsConflictMarkers) {
  if (real_git().empty()) GTEST_SKIP() << "no git in the system folders";
  const auto wt = [](StoreHome& h) { return h.tracked() / "agents" / "alpha"; };
  struct Case {
    std::string name;
    std::function<void(StoreHome&)> skip_the_settling;
    std::string said;  // what --fix says after "live_context.md still holds git's conflict markers; settle ..."
  };
  const std::vector<Case> cases = {
      {"the merge --fix left, added as git left it",
       [&](StoreHome& h) { git_out({"add", "live_context.md"}, wt(h)); },
       " add live_context.md`, then `zelk doctor --fix`"},
      {"the merge --fix left, committed as git left it",
       [&](StoreHome& h) {
         git_out({"-c", "user.name=u", "-c", "user.email=u@x", "commit", "-qam", "merged"}, wt(h));
       },
       " add live_context.md` and `git -C " /* the worktree */},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreHome h;
    ASSERT_EQ(h.signoff("MEM-ONE").exit_code, 0);
    ASSERT_EQ(h.signoff("MEM-TWO").exit_code, 0);
    git_out({"checkout", "-q", "--detach", "HEAD~1"}, wt(h));
    write_file(h.live_file(), "MEM-ONE\nUSER-LINE\n");
    git_out({"-c", "user.name=u", "-c", "user.email=u@x", "commit", "-qam", "mine"}, wt(h));
    ASSERT_EQ(h.zelk({"doctor", "--fix"}).exit_code, 1);
    ASSERT_THAT(read_file(h.live_file()), HasSubstr("<<<<<<<"));
    const std::string tip = git_out({"rev-parse", "a-alpha"}, h.seed());
    c.skip_the_settling(h);
    const std::string head = git_out({"rev-parse", "HEAD"}, wt(h));

    RunResult fixed = h.zelk({"doctor", "--fix"});
    EXPECT_EQ(fixed.exit_code, 1) << fixed.out;
    const std::string named = "live_context.md still holds git's conflict markers; settle live_context.md (keep what "
                              "holds of both sides, without the markers), then run `git -C " + wt(h).string();
    EXPECT_THAT(fixed.out, HasSubstr(named + c.said)) << fixed.out;
    EXPECT_EQ(git_out({"rev-parse", "a-alpha"}, h.seed()), tip) << "the branch took the markers";
    EXPECT_EQ(git_out({"rev-parse", "HEAD"}, wt(h)), head) << "--fix committed the markers";
    EXPECT_THAT(h.zelk({"doctor"}).out, HasSubstr(named)) << "doctor does not name the file";
    expect_fsck_clean(h.seed());
  }
}

// A drop of words left for the agent (`.claude/alpha-commune.md`) is folded into the memory by the next
// download; while the user holds the worktree it goes onto the branch, the worktree's file untouched.
TEST(StoreRepair, ADropFoldedWhileTheUserHoldsTheWorktreeGoesOntoTheBranch) {
  if (real_git().empty()) GTEST_SKIP() << "no git in the system folders";
  StoreHome h;
  const fs::path wt = h.tracked() / "agents" / "alpha";
  ASSERT_EQ(h.signoff("MEM-ONE").exit_code, 0);
  ASSERT_EQ(h.signoff("MEM-TWO").exit_code, 0);
  git_out({"checkout", "-q", "--detach", "HEAD~1"}, wt);
  write_file(h.live_file(), "MEM-ONE\nUSER-LINE\n");
  write_file(h.project_ / ".claude" / "alpha-commune.md", "DROPPED-WORDS\n");
  const RunResult r = h.zelk({"live", "psyche-download", "alpha"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("DROPPED-WORDS")) << r.out;
  const std::string tip = git_out({"show", "a-alpha:live_context.md"}, h.seed());
  EXPECT_THAT(tip, HasSubstr("MEM-TWO")) << tip;
  EXPECT_THAT(tip, HasSubstr("## Pending Commune")) << tip;
  EXPECT_THAT(tip, HasSubstr("DROPPED-WORDS")) << tip;
  EXPECT_EQ(read_file(h.live_file()), "MEM-ONE\nUSER-LINE\n");
  EXPECT_FALSE(fs::exists(h.project_ / ".claude" / "alpha-commune.md"));
}

// The agent's record (`info.json`, the program's own file, written beside the memory) is brought up to
// date from what the branch holds while the user holds the worktree at an older commit, whose record is
// older: nothing the branch's record held is lost.
TEST(StoreRepair, TheRecordIsBumpedFromTheBranchWhileTheUserHoldsTheWorktree) {
  if (real_git().empty()) GTEST_SKIP() << "no git in the system folders";
  StoreHome h;
  const fs::path wt = h.tracked() / "agents" / "alpha";
  ASSERT_EQ(h.signoff("MEM-ONE").exit_code, 0);
  for (const std::string kept : {"OLD", "BRANCH"}) {
    write_file(wt / "info.json", "{\"agent_id\":\"alpha\",\"kept\":\"" + kept + "\"}");
    git_out({"add", "info.json"}, wt);
    git_out({"-c", "user.name=u", "-c", "user.email=u@x", "commit", "-q", "-m", kept}, wt);
  }
  git_out({"checkout", "-q", "--detach", "HEAD~1"}, wt);
  h.run_psyche_once();
  const std::string record = read_file(wt / "info.json");
  EXPECT_THAT(record, HasSubstr("\"kept\":\"BRANCH\"")) << record;
  EXPECT_THAT(record, HasSubstr("\"last_started\"")) << record;
}

// Uncommitted changes that switching back to the branch would overwrite are kept the way `doctor --fix`
// says when it refuses: committed where they are, with the commands it gives, after which --fix brings
// them into the branch (here both sides changed the context, so the merge waits for the user with the
// steps that conclude it) and nothing of theirs is lost.
TEST(StoreRepair, ChangesInTheWayAreKeptTheWayTheRefusalSays) {
  if (real_git().empty()) GTEST_SKIP() << "no git in the system folders";
  // In a home whose path holds blanks, as many Windows home folders do: the commands still run as typed.
  StoreHome h("proj", "my qev home");
  const fs::path wt = h.tracked() / "agents" / "alpha";
  ASSERT_EQ(h.signoff("v1").exit_code, 0);
  ASSERT_EQ(h.signoff("v2").exit_code, 0);
  git_out({"checkout", "-q", "--detach", "HEAD~1"}, wt);
  write_file(h.live_file(), "v1 USER-EDIT");
  RunResult refused = h.zelk({"doctor", "--fix"});
  EXPECT_EQ(refused.exit_code, 1) << refused.out;
  const std::size_t at = refused.out.find("left as it is: to keep them");
  ASSERT_NE(at, std::string::npos) << refused.out;
  const std::string advice = refused.out.substr(at, refused.out.find('\n', at) - at);
  EXPECT_THAT(advice, HasSubstr("not `git stash`")) << advice;
  const auto commands = quoted_commands(advice);
  ASSERT_GE(commands.size(), 3u) << advice;
  for (const auto& command : {commands[0], commands[1]}) {
    RunResult done = run_as_typed(h, command);
    EXPECT_EQ(done.exit_code, 0) << command << "\n" << done.out << done.err;
  }
  const std::string kept = git_out({"rev-parse", "HEAD"}, wt);
  EXPECT_EQ(git_out({"show", "HEAD:live_context.md"}, wt), "v1 USER-EDIT");
  ASSERT_EQ(commands[2], "zelk doctor --fix");
  RunResult merged = h.zelk({"doctor", "--fix"});
  EXPECT_THAT(merged.out, HasSubstr("the merge of a-alpha into it waits for you: both sides changed live_context.md"))
      << merged.out;
  EXPECT_EQ(test_support::run_git({"merge-base", "--is-ancestor", kept, "HEAD"}, wt).exit_code, 0);
  EXPECT_THAT(read_file(h.live_file()), HasSubstr("v1 USER-EDIT"));
  expect_fsck_clean(h.seed());
}

// A branch of the user's may hold braces in its name: the refusal names it as it is.
TEST(StoreRepair, ChangesInTheWayOnABranchWithBracesInItsNameAreRefusedInWords) {
  if (real_git().empty()) GTEST_SKIP() << "no git in the system folders";
  StoreHome h;
  const fs::path wt = h.tracked() / "agents" / "alpha";
  ASSERT_EQ(h.signoff("v1").exit_code, 0);
  ASSERT_EQ(h.signoff("v2").exit_code, 0);
  git_out({"checkout", "-q", "-b", "wip{1}", "HEAD~1"}, wt);
  write_file(h.live_file(), "v1 USER-EDIT");
  RunResult refused = h.zelk({"doctor", "--fix"});
  EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
  EXPECT_THAT(refused.out, HasSubstr("to keep them, commit them on wip{1} (`git -C")) << refused.out;
  EXPECT_EQ(read_file(h.live_file()), "v1 USER-EDIT");
}

// A `git stash pop` (or a merge) that stopped on a conflict leaves files unmerged on the worktree's own
// branch, git's conflict markers in them: `doctor` fails it with the steps that settle them, `--fix`
// cannot and says so with the same steps, and those steps followed as given put the settled text on the
// branch, after which the store checks clean and the next save lands on top.
TEST(StoreRepair, FilesLeftUnmergedOnTheBranchFailDoctorWithTheStepsThatSettleThem) {
  if (real_git().empty()) GTEST_SKIP() << "no git in the system folders";
  StoreHome h;
  const fs::path wt = h.tracked() / "agents" / "alpha";
  ASSERT_EQ(h.signoff("MEM-ONE").exit_code, 0);
  ASSERT_EQ(h.signoff("MEM-TWO").exit_code, 0);
  git_out({"checkout", "-q", "--detach", "HEAD~1"}, wt);
  write_file(h.live_file(), "MEM-ONE USER-EDIT");
  git_out({"stash", "-q"}, wt);
  h.zelk({"doctor", "--fix"});
  ASSERT_EQ(git_out({"symbolic-ref", "HEAD"}, wt), "refs/heads/a-alpha");
  ASSERT_NE(test_support::run_git({"stash", "pop", "-q"}, wt).exit_code, 0);
  const std::string tip = git_out({"rev-parse", "a-alpha"}, h.seed());

  const std::string steps =
      "settle live_context.md (keep what holds of both sides, without git's conflict markers), then run `git -C " +
      wt.string() + " add live_context.md` and `git -C " + wt.string() +
      " commit -m \"settle live_context.md\"`; when they came from a `git stash pop`, git kept that stash: drop it "
      "once they are settled with `git -C " + wt.string() + " stash drop`";
  RunResult looked = h.zelk({"doctor"});
  EXPECT_EQ(looked.exit_code, 1) << looked.out;
  EXPECT_THAT(looked.out, HasSubstr("Fail  tracked:agent:alpha  alpha has files left unmerged: live_context.md holds "
                                    "git's conflict markers, and sessions are given what a-alpha holds until it is "
                                    "settled (" + steps + ")"))
      << looked.out;
  RunResult fixed = h.zelk({"doctor", "--fix"});
  EXPECT_EQ(fixed.exit_code, 1) << fixed.out;
  EXPECT_THAT(fixed.out, HasSubstr("Fail  tracked  could not settle what is left unmerged in agents/alpha: " + steps))
      << fixed.out;
  EXPECT_EQ(git_out({"rev-parse", "a-alpha"}, h.seed()), tip) << "--fix settled nothing of the user's";

  write_file(h.live_file(), "MEM-TWO\nUSER-EDIT\n");
  // The add, the commit and the drop of the stash; the third names the pop that stopped.
  const auto commands = quoted_commands(steps);
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[2], "git stash pop");
  for (const auto& command : {commands[0], commands[1], commands[3]}) {
    RunResult done = run_as_typed(h, command);
    EXPECT_EQ(done.exit_code, 0) << command << "\n" << done.out << done.err;
  }
  EXPECT_EQ(git_out({"show", "a-alpha:live_context.md"}, h.seed()), "MEM-TWO\nUSER-EDIT");
  EXPECT_EQ(git_out({"stash", "list"}, wt), "");
  RunResult clean = h.zelk({"doctor"});
  EXPECT_THAT(clean.out, Not(HasSubstr("Fail  tracked"))) << clean.out;
  RunResult next = h.signoff("MEM-THREE");
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_THAT(next.err, Not(HasSubstr("WARNING"))) << next.err;
  EXPECT_EQ(git_out({"show", "a-alpha:live_context.md"}, h.seed()), "MEM-THREE");
  expect_fsck_clean(h.seed());
}

// Every name a user's folder can have gets its project context committed, under a branch whose name
// is derived from the folder's; a plain name keeps its own.
TEST(StoreRepair, EveryProjectFolderNameIsVersioned) {
  if (real_git().empty()) GTEST_SKIP() << "no git in the system folders";
  for (const std::string& name : {std::string("my.app"), std::string("my app"), std::string("proj\u00e9"),
                                  std::string("-lead"), std::string(220, 'x') + ".d", std::string("plain-name_2")}) {
    SCOPED_TRACE(name);
    StoreHome h(name);
    RunResult r = h.zelk({"live", "signoff", "alpha", "-m",
                          "<live-context>L</live-context><project-context>P of " + name + "</project-context>"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("failed"))) << r.err;
    const std::string stored = common::project_store_name(name);
    if (name == "plain-name_2") {
      EXPECT_EQ(stored, name);
    }
    EXPECT_EQ(read_file(h.tracked() / "projects" / stored / "alpha.md"), "P of " + name);
    EXPECT_EQ(git_out({"log", "-1", "--format=%s", "p-" + stored}, h.seed()),
              "signoff: alpha project_context \u2014 " + common::cap_short_50("P of " + name));
    EXPECT_EQ(git_out({"show", "p-" + stored + ":alpha.md"}, h.seed()), "P of " + name);
  }
}

TEST(StoreRepair, ASignoffThatKeptNothingDoesNotSayItSignedOff) {
  StoreHome h;
  ASSERT_EQ(h.signoff("v1").exit_code, 0);
  // A folder where the context file stands: the final words cannot be written anywhere.
  fs::remove(h.live_file());
  fs::create_directories(h.live_file() / "blocker");
  RunResult r = h.signoff("lost words");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, Not(HasSubstr("SIGNED_OFF")));
  EXPECT_THAT(r.err, HasSubstr("the final message could not be kept"));
}

}  // namespace
