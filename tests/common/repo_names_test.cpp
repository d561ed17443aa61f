#include "common/repo_names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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
    fs::create_directories(repo / "sub" / "deeper");
    git_out({"init", "-q"}, repo);
    if (url) git_out({"remote", "add", "origin", *url}, repo);
    return repo;
  }

  TempDir tmp_;
  ScopedEnv global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
};

TEST_F(RepoNames, ForkFolderAndOriginName) {
  fs::path repo = make_repo("fork", "git@host:org/repo.git");
  {
    ScopedCwd in(repo);
    EXPECT_EQ(common::derive_current_repo_names(), (Names{"fork", "repo"}));
  }
  ScopedCwd in(repo / "sub" / "deeper");
  EXPECT_EQ(common::derive_current_repo_names(), (Names{"fork", "repo"}));
}

TEST_F(RepoNames, SameNameOnceAndNoOriginAlone) {
  fs::path same = make_repo("repo", "https://host/org/repo.git");
  {
    ScopedCwd in(same / "sub");
    EXPECT_EQ(common::derive_current_repo_names(), (Names{"repo"}));
  }
  fs::path lone = make_repo("lone", std::nullopt);
  {
    ScopedCwd in(lone);
    EXPECT_EQ(common::derive_current_repo_names(), (Names{"lone"}));
  }
  fs::path unsafe = make_repo("safe", "https://host/org/..");
  ScopedCwd in(unsafe);
  EXPECT_EQ(common::derive_current_repo_names(), (Names{"safe"}));
}

TEST_F(RepoNames, GitFileCountsAndBrokenCheckoutGivesTheFolder) {
  // A worktree or submodule has a ".git" file; one that git cannot follow still names the folder.
  write_file(tmp_ / "wt" / ".git", "gitdir: /nowhere\n");
  fs::create_directories(tmp_ / "wt" / "inner");
  ScopedCwd in(tmp_ / "wt" / "inner");
  EXPECT_EQ(common::derive_current_repo_names(), (Names{"wt"}));
}

TEST_F(RepoNames, OutsideARepositoryTheCurrentFolder) {
  fs::create_directories(tmp_ / "plain" / "leaf");
  ScopedCwd in(tmp_ / "plain" / "leaf");
  EXPECT_EQ(common::derive_current_repo_names(), (Names{"leaf"}));
}

TEST_F(RepoNames, WithoutGitOrWithAHungGit) {
  fs::path repo = make_repo("fork", "git@host:org/repo.git");
  ScopedCwd in(repo);
  TempDir bin;
  ScopedEnv path("PATH", bin.path().string());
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

}  // namespace
