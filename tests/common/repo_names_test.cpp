#include "common/repo_names.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "common/git.hpp"
#include "common/test_margin.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

using test_support::git_out;
using test_support::ScopedCwd;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;
using test_support::write_script;

using Names = std::vector<std::string>;

TEST(ParseRemoteBasename, Table) {
  struct Case {
    const char* url;
    std::optional<std::string> want;
  };
  // The name is the text after the last slash or colon, with one trailing .git cut and case kept.
  // Text that leaves nothing, only . or .., or a name holding a backslash gives nullopt.
  for (const auto& c : std::vector<Case>{
           {"https://github.com/org/repo", "repo"},
           {"https://github.com/org/repo.git", "repo"},
           {"git@host:org/repo.git", "repo"},
           {"git@host:repo.git", "repo"},
           {"ssh://git@host:22/org/repo.git", "repo"},
           {"/srv/git/repo.git", "repo"},
           {"repo", "repo"},
           {"", std::nullopt},
           {"https://host/org/", std::nullopt},
           {"https://host/org/repo.git.git", "repo.git"},
           {"https://host/org/.git", std::nullopt},
           {"https://host/org/Repo.GIT", "Repo.GIT"},
           {"git@host:", std::nullopt},
           // A name that could not name exactly one folder and one branch is no name.
           {"https://host/org/..", std::nullopt},
           {"https://host/org/...git", std::nullopt},
           {"https://host/org/.", std::nullopt},
           {"https://host/org\\..\\..", std::nullopt},
           {"git@host:org/a\\b.git", std::nullopt},
       }) {
    EXPECT_EQ(common::parse_remote_basename(c.url), c.want) << c.url;
  }
}

class RepoNames : public ::testing::Test {
 protected:
  // A repository in `folder` under the temp folder, with `origin` pointing at `url` when given.
  fs::path make_repo(const std::string& folder, const std::optional<std::string>& url) {
    fs::path repo = tmp_ / folder;
    // sub/deeper lets tests run from inside the repository, not only from its top.
    fs::create_directories(repo / "sub" / "deeper");
    git_out({"init", "-q"}, repo);
    if (url) git_out({"remote", "add", "origin", *url}, repo);
    return repo;
  }

  TempDir tmp_;
  // The global config points at /dev/null and the system config is turned off, so the user's and
  // the machine's settings, URL rewrites among them, cannot change the results.
  ScopedEnv global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
};

TEST_F(RepoNames, ForkFolderAndOriginName) {
  fs::path repo = make_repo("fork", "git@host:org/repo.git");
  {
    ScopedCwd in(repo);
    // The folder name comes first, then the origin's name.
    EXPECT_EQ(common::derive_current_repo_names(), (Names{"fork", "repo"}));
  }
  ScopedCwd in(repo / "sub" / "deeper");
  // From a subfolder the names are those of the repository's top, not of the folder the call runs
  // from.
  EXPECT_EQ(common::derive_current_repo_names(), (Names{"fork", "repo"}));
}

TEST_F(RepoNames, SameNameOnceAndNoOriginAlone) {
  fs::path same = make_repo("repo", "https://host/org/repo.git");
  {
    ScopedCwd in(same / "sub");
    // When the origin's name equals the folder's, it appears once.
    EXPECT_EQ(common::derive_current_repo_names(), (Names{"repo"}));
  }
  fs::path lone = make_repo("lone", std::nullopt);
  {
    ScopedCwd in(lone);
    EXPECT_EQ(common::derive_current_repo_names(), (Names{"lone"}));
  }
  fs::path unsafe = make_repo("safe", "https://host/org/..");
  ScopedCwd in(unsafe);
  // An origin whose name parse_remote_basename refuses is left out, leaving only the folder.
  EXPECT_EQ(common::derive_current_repo_names(), (Names{"safe"}));
}

TEST_F(RepoNames, GitFileCountsAndBrokenCheckoutGivesTheFolder) {
  // A worktree or submodule has a ".git" file; one that git cannot follow still names the folder.
  write_file(tmp_ / "wt" / ".git", "gitdir: /nowhere\n");
  fs::create_directories(tmp_ / "wt" / "inner");
  ScopedCwd in(tmp_ / "wt" / "inner");
  // The folder that holds .git gives the name, not inner, even though git cannot read this
  // checkout.
  EXPECT_EQ(common::derive_current_repo_names(), (Names{"wt"}));
}

TEST_F(RepoNames, OutsideARepositoryTheCurrentFolder) {
  fs::create_directories(tmp_ / "plain" / "leaf");
  ScopedCwd in(tmp_ / "plain" / "leaf");
  // With no .git above, the name is the leaf folder itself.
  EXPECT_EQ(common::derive_current_repo_names(), (Names{"leaf"}));
}

TEST_F(RepoNames, WithoutGitOrWithAHungGit) {
  fs::path repo = make_repo("fork", "git@host:org/repo.git");
  // An include could change the origin, so the configuration is not read and git is asked.
  git_out({"config", "include.path", "missing.inc"}, repo);
  ScopedCwd in(repo);
  TempDir bin;
  // PATH holds only an empty folder, so no git can be found and only the folder name is given.
  ScopedEnv path("PATH", bin.path().string());
  // With the program's own bound in force, the scripts below show that it lies between one second,
  // which is waited out, and thirty, which is not.
  ScopedEnv own_bounds(common::TEST_TIME_MARGIN_ENV, std::nullopt);  // the program's own bound, no margin
  EXPECT_EQ(common::derive_current_repo_names(), (Names{"fork"}));
  // A git that never answers is given up at the time-out.
  write_script(bin / "git", "#!/bin/sh\nexec /bin/sleep 30\n");
  EXPECT_EQ(common::derive_current_repo_names(), (Names{"fork"}));
  // One that is only slow, as on a loaded machine, still gives the origin's name.
  write_script(bin / "git", "#!/bin/sh\n/bin/sleep 1\necho git@host:org/repo.git\n");
  EXPECT_EQ(common::derive_current_repo_names(), (Names{"fork", "repo"}));
  // A git that answers with text that is not UTF-8 is ignored.
  write_script(bin / "git", "#!/bin/sh\nprintf 'git@host:org/r\\377.git\\n'\n");
  EXPECT_EQ(common::derive_current_repo_names(), (Names{"fork"}));
}

// The origin and the branch come from the repository's own files, giving what git gives, and git is
// asked only where those files cannot tell for sure. A stand-in git on PATH notes its arguments and
// runs the real one.
TEST_F(RepoNames, ReadFromTheFilesAsGitGivesThemAndGitOnlyWhereTheyCannotTell) {
  // The environment for running the real git: a fixed system PATH and no global or system config.
  const test_support::EnvMap git_env = {
      {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  std::string real_git = test_support::run_process({"/bin/sh", "-c", "command -v git"}, "", git_env).out;
  while (!real_git.empty() && real_git.back() == '\n') real_git.pop_back();
  ASSERT_FALSE(real_git.empty());
  // A repository on main with one commit, and `origin` pointing at `url` when given.
  const auto repo_at = [&](const std::string& name, const std::optional<std::string>& url) {
    const fs::path repo = tmp_ / name;
    test_support::init_git_project(repo);
    if (url) git_out({"remote", "add", "origin", *url}, repo);
    return repo;
  };
  // A home of the case's own whose ~/.gitconfig holds `text`.
  const auto home_with = [&](const std::string& name, const std::string& text) {
    write_file(tmp_ / name / ".gitconfig", text);
    return (tmp_ / name).string();
  };
  struct Case {
    const char* name;
    std::function<fs::path()> make;  // the folder to look from
    Names names;
    // What git symbolic-ref --short gives: empty for a detached HEAD, or heads/main when a tag
    // shares the branch's name.
    std::string branch;
    int git_runs;
    // Variables set (or, without a value, unset) for the case, for git and the reader alike.
    std::vector<std::pair<std::string, std::optional<std::string>>> env = {};
  };
  const std::vector<Case> cases = {
      {"a repository on main", [&] { return repo_at("r1", "git@host:org/one.git") / "sub"; },
       {"r1", "one"}, "main", 0},
      {"no origin, a branch of no commit yet",
       [&] {
         fs::path repo = repo_at("r2", std::nullopt);
         // HEAD points at a branch with no commit, so no ref exists for it and only HEAD's own
         // text names the branch.
         git_out({"symbolic-ref", "HEAD", "refs/heads/feature/x"}, repo);
         return repo;
       },
       {"r2"}, "feature/x", 0},
      {"a quoted URL with a comment, and a key on the header's line",
       [&] {
         fs::path repo = repo_at("r3", std::nullopt);
         // This adds a remote before origin, an origin header with a key on its own line, an
         // upper-case URL key with a quoted value and a trailing comment, and a second url. The
         // first url of origin must win, and key names match in any case, as in git.
         std::ofstream(repo / ".git" / "config", std::ios::app)
             << "[remote \"upstream\"]\n\turl = git@host:org/not-this.git\n"
             << "[remote \"origin\"] fetch = +refs/heads/*:refs/remotes/origin/*\n"
             << "  URL = \"git@host:org/three.git\"  ; the first URL counts\n\turl = git@host:org/second.git\n";
         return repo;
       },
       {"r3", "three"}, "main", 0},
      {"a worktree, detached",
       [&] {
         fs::path repo = repo_at("r4", "https://host/org/four.git");
         // A worktree has its own HEAD, while the origin lives in the main repository's config;
         // when detached, the branch is empty.
         git_out({"worktree", "add", "-q", "--detach", (tmp_ / "wt4").string()}, repo);
         return tmp_ / "wt4";
       },
       {"wt4", "four"}, "", 0},
      {"a worktree on a branch",
       [&] {
         fs::path repo = repo_at("r5", "https://host/org/five.git");
         git_out({"worktree", "add", "-q", "-b", "side", (tmp_ / "wt5").string()}, repo);
         return tmp_ / "wt5";
       },
       {"wt5", "five"}, "side", 0},
      {"a tag of the branch's name, and a rewritten URL: git asked for both",
       [&] {
         fs::path repo = repo_at("r6", "gh:org/six");
         // A tag named main makes the short branch name ambiguous, so git gives heads/main, and
         // the insteadOf rule changes the origin URL. The files cannot settle either, so git runs
         // twice.
         git_out({"tag", "main"}, repo);
         git_out({"config", "url.https://host/org/renamed.git.insteadOf", "gh:org/six"}, repo);
         return repo;
       },
       {"r6", "renamed"}, "heads/main", 2},
      {"HEAD a link, as git's earliest versions made it",
       [&] {
         fs::path repo = repo_at("r7", "git@host:org/seven.git");
         fs::remove(repo / ".git" / "HEAD");
         // HEAD is a symbolic link rather than a text file, so the branch is left to one run of
         // git.
         fs::create_symlink("refs/heads/main", repo / ".git" / "HEAD");
         return repo;
       },
       {"r7", "seven"}, "main", 1},
      {"a rewrite of the origin's URL in the user's own ~/.gitconfig: git asked for the origin",
       [&] { return repo_at("r8", "short:def"); }, {"r8", "global-rewritten"}, "main", 1,
       {{"GIT_CONFIG_GLOBAL", std::nullopt},
        {"XDG_CONFIG_HOME", std::nullopt},
        {"HOME", home_with("home8", "[url \"https://host/org/global-rewritten.git\"]\n\tinsteadOf = short:def\n")}}},
      {"the XDG configuration including a file that rewrites it",
       [&] {
         // An includeIf that matches any git folder pulls in the rewrite, so git is asked for the
         // origin once.
         write_file(tmp_ / "xdg9" / "git" / "config", "[includeIf \"gitdir:/\"]\n\tpath = rewrite.inc\n");
         write_file(tmp_ / "xdg9" / "git" / "rewrite.inc", "[url \"git@host:org/nine-rewritten.git\"]\n\tinsteadOf = short:nine\n");
         return repo_at("r9", "short:nine");
       },
       {"r9", "nine-rewritten"}, "main", 1,
       {{"GIT_CONFIG_GLOBAL", std::nullopt}, {"HOME", home_with("home9", "")},
        {"XDG_CONFIG_HOME", (tmp_ / "xdg9").string()}}},
      {"the system's configuration naming the origin remote",
       [&] {
         // The system file, named by GIT_CONFIG_SYSTEM once GIT_CONFIG_NOSYSTEM is unset, gives
         // origin a url that git reads before the repository's own, so system-ten wins.
         write_file(tmp_ / "system10", "[remote \"origin\"]\n\turl = https://host/org/system-ten.git\n");
         return repo_at("r10", "https://host/org/ten.git");
       },
       {"r10", "system-ten"}, "main", 1,
       {{"GIT_CONFIG_NOSYSTEM", std::nullopt}, {"GIT_CONFIG_SYSTEM", (tmp_ / "system10").string()}}},
      {"a user's configuration that changes no URL: read from the files",
       [&] { return repo_at("r11", "git@host:org/eleven.git"); }, {"r11", "eleven"}, "main", 0,
       {{"GIT_CONFIG_GLOBAL", std::nullopt},
        {"HOME", home_with("home11", "[user]\n\tname = A User\n[push]\n\tautoSetupRemote = true\n"
                                     "[credential \"https://host\"]\n\thelper = store\n[remote \"upstream\"]\n"
                                     "\turl = git@host:org/not-this.git\n")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path here = c.make();
    // The first case looks from a sub folder that its make does not create.
    fs::create_directories(here);
    // A fresh bin for each case, so the log counts only that case's runs.
    TempDir bin;
    const fs::path log = bin / "git.log";
    write_script(bin / "git", "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec " + real_git + " \"$@\"\n");
    test_support::EnvMap case_env = git_env;
    // A list holds each ScopedEnv where it was built, with no move as it grows.
    std::list<ScopedEnv> scoped;
    // Each override goes into the environment given to the real git and into this process's
    // environment alike, so the reference checks and the code under test see the same settings.
    for (const auto& [name, value] : c.env) {
      if (value) {
        case_env[name] = *value;
      } else {
        case_env.erase(name);
      }
      scoped.emplace_back(name, value);
    }
    const auto git_says = [&](const std::vector<std::string>& argv) {
      std::string out = test_support::run_process(argv, "", case_env, here).out;
      while (!out.empty() && out.back() == '\n') out.pop_back();
      return out;
    };
    // The two checks marked "the case itself" confirm, with git as the reference, that each case
    // sets up what it claims.
    EXPECT_EQ(git_says({"git", "symbolic-ref", "--short", "-q", "HEAD"}), c.branch) << "the case itself";
    // The expected names are rebuilt the same way: the folder first, then the origin's name if it
    // differs.
    Names from_git = {c.names.front()};
    const auto origin = common::parse_remote_basename(git_says({"git", "remote", "get-url", "origin"}));
    if (origin && *origin != from_git.front()) from_git.push_back(*origin);
    EXPECT_EQ(from_git, c.names) << "the case itself";
    ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    ScopedCwd in(here);
    EXPECT_EQ(common::derive_current_repo_names(), c.names);
    EXPECT_EQ(common::head_branch_or_empty(here), c.branch);
    const std::string runs = fs::exists(log) ? test_support::read_file(log) : "";
    EXPECT_EQ(static_cast<int>(std::count(runs.begin(), runs.end(), '\n')), c.git_runs) << runs;
  }
}

}  // namespace
