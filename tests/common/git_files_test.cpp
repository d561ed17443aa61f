#include "common/git_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/utf8.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;

using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

constexpr const char* kCommit = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kOrigin = "[remote \"origin\"]\n\turl = https://host/org/widget.git\n";

// A path as git writes it into its pointer files: UTF-8 with forward slashes (on Windows with its
// drive letter, "C:/...", as Git for Windows writes it).
std::string git_path_text(const fs::path& path) {
  std::string text = common::path_to_utf8(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Whether the file system under `dir` finds a name in another case, as Windows' does.
bool case_blind(const fs::path& dir) {
  write_file(dir / "case-probe", "");
  std::error_code ec;
  return fs::exists(dir / "CASE-PROBE", ec);
}

// The checkout's own files, written by hand: no git runs, and no links are made.
class GitFiles : public ::testing::Test {
 protected:
  // A repository's folder of git files: HEAD, config (when given) and an empty refs/heads.
  void git_dir_at(const fs::path& dir, const std::string& head, const std::optional<std::string>& config = kOrigin) {
    write_file(dir / "HEAD", head);
    if (config) write_file(dir / "config", *config);
    fs::create_directories(dir / "refs" / "heads");
  }

  // A checkout of the name with a plain .git folder.
  fs::path plain(const std::string& name, const std::string& head, const std::optional<std::string>& config = kOrigin) {
    git_dir_at(tmp_ / name / ".git", head, config);
    return tmp_ / name;
  }

  // The main checkout `name` and its linked worktree `name`-wt on the branch `side`, whose .git file
  // names the worktree's entry with `gitdir_text` (given the entry's path).
  fs::path linked(const std::string& name, const std::function<std::string(const fs::path&)>& gitdir_text) {
    const fs::path main = plain(name, "ref: refs/heads/main\n");
    const fs::path entry = main / ".git" / "worktrees" / "wt";
    write_file(entry / "HEAD", "ref: refs/heads/side\n");
    write_file(entry / "commondir", "../..\n");
    const fs::path worktree = tmp_ / (name + "-wt");
    write_file(entry / "gitdir", git_path_text(worktree / ".git") + "\n");
    write_file(worktree / ".git", "gitdir: " + gitdir_text(entry) + "\n");
    return worktree;
  }

  TempDir tmp_;
  // No configuration of the machine's or the user's takes part unless a case puts it there.
  ScopedEnv global_{"GIT_CONFIG_GLOBAL", (tmp_ / "no-global").string()};
  ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
};

// The nearest folder at or above holding a ".git" entry of any kind, however the folder is written.
TEST_F(GitFiles, CheckoutIsTheNearestFolderWithAGitEntry) {
  const fs::path outer = plain("outer", "ref: refs/heads/main\n");
  write_file(outer / "inner" / ".git", "gitdir: ../.git/modules/inner\n");
  fs::create_directories(outer / "inner" / "a" / "b");
  fs::create_directories(outer / "plain" / "c");
  fs::create_directories(tmp_ / "none" / "d");
  EXPECT_EQ(common::checkout_of(outer / "inner" / "a" / "b"), outer / "inner");
  EXPECT_EQ(common::checkout_of(outer / "plain" / "c"), outer);
  EXPECT_EQ(common::checkout_of(outer), outer);
  EXPECT_EQ(common::checkout_of(outer / "plain" / "c" / ""), outer);
  EXPECT_EQ(common::checkout_of(outer / "plain" / "." / "c"), outer);
  {
    test_support::ScopedCwd in(outer / "plain");
    EXPECT_EQ(common::checkout_of("c"), outer);
  }
  // Unless the temporary folder itself lies in a checkout, none is above it.
  if (!common::checkout_of(tmp_.path())) {
    EXPECT_EQ(common::checkout_of(tmp_ / "none" / "d"), std::nullopt);
  }
}

// What the reader makes of each layout: the branch (nothing: git must be asked) and the origin
// (not known: git must be asked).
TEST_F(GitFiles, ReadsWhatTheFilesTellAndLeavesTheRestToGit) {
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
  struct Case {
    std::string name;
    std::function<fs::path()> make;  // the checkout
    bool found = true;                // whether its git folders are found at all
    std::optional<std::string> branch = std::nullopt;
    common::OriginFromFiles origin = {true, "https://host/org/widget.git"};
    Env env = {};
  };
  const common::OriginFromFiles to_git{};
  const bool blind = case_blind(tmp_.path());
  std::vector<Case> cases = {
      {"a .git folder with HEAD on a branch", [&] { return plain("a", "ref: refs/heads/main\n"); }, true, "main"},
      {"a branch with a slash, HEAD written with CRLF",
       [&] { return plain("b", "ref: refs/heads/team/a.b\r\n"); }, true, "team/a.b"},
      {"a detached HEAD", [&] { return plain("c", std::string(kCommit) + "\n"); }, true, ""},
      {"HEAD on something other than a local branch",
       [&] { return plain("d", "ref: refs/remotes/origin/main\n"); }, true, std::nullopt},
      {"a worktree's .git file with an absolute gitdir (a drive path on Windows) and a commondir",
       [&] { return linked("e", [](const fs::path& entry) { return git_path_text(entry); }); }, true, "side"},
      {"a submodule's relative gitdir: ../.git/modules/x",
       [&] {
         const fs::path super = plain("f", "ref: refs/heads/main\n");
         git_dir_at(super / ".git" / "modules" / "x", "ref: refs/heads/trunk\n",
                    "[core]\n\tworktree = ../../../x\n[remote \"origin\"]\n\turl = git@host:org/gadget.git\n");
         write_file(super / "x" / ".git", "gitdir: ../.git/modules/x\n");
         return super / "x";
       },
       true, "trunk", {true, "git@host:org/gadget.git"}},
      {"a .git file without a gitdir line",
       [&] {
         write_file(tmp_ / "g" / ".git", "not a pointer\n");
         return tmp_ / "g";
       },
       false},
      {"a gitdir that leads nowhere",
       [&] {
         write_file(tmp_ / "h" / ".git", "gitdir: " + git_path_text(tmp_ / "nowhere") + "\n");
         return tmp_ / "h";
       },
       false},
      {"a tag of the branch's name, loose",
       [&] {
         const fs::path repo = plain("i", "ref: refs/heads/main\n");
         write_file(repo / ".git" / "refs" / "tags" / "main", std::string(kCommit) + "\n");
         return repo;
       },
       true, std::nullopt},
      {"a tag of the branch's name, packed",
       [&] {
         const fs::path repo = plain("j", "ref: refs/heads/main\n");
         write_file(repo / ".git" / "packed-refs", "# pack-refs with: peeled fully-peeled sorted \n" +
                                                       std::string(kCommit) + " refs/heads/main\n" + kCommit +
                                                       " refs/tags/main\n");
         return repo;
       },
       true, std::nullopt},
      {"packed refs with other tags only",
       [&] {
         const fs::path repo = plain("k", "ref: refs/heads/main\n");
         write_file(repo / ".git" / "packed-refs", std::string(kCommit) + " refs/heads/main\n" + kCommit +
                                                       " refs/tags/main-1\n" + kCommit + " refs/tags/v1\n");
         return repo;
       },
       true, "main"},
      // Where the file system finds names in any case, the tag "main" answers to "Main" as well, and
      // git gives the longer name: left to git. Packed refs are compared exactly, by git as here.
      {"a loose tag that shadows the branch only where case does not count",
       [&] {
         const fs::path repo = plain("l", "ref: refs/heads/Main\n");
         write_file(repo / ".git" / "refs" / "tags" / "main", std::string(kCommit) + "\n");
         return repo;
       },
       true, blind ? std::nullopt : std::optional<std::string>("Main")},
      {"a packed tag in another case",
       [&] {
         const fs::path repo = plain("m", "ref: refs/heads/Main\n");
         write_file(repo / ".git" / "packed-refs", std::string(kCommit) + " refs/tags/main\n");
         return repo;
       },
       true, "Main"},
      {"a configuration with an [include]",
       [&] { return plain("n", "ref: refs/heads/main\n", std::string("[include]\n\tpath = more.inc\n") + kOrigin); }, true, "main", to_git},
      {"a configuration without an origin",
       [&] { return plain("o", "ref: refs/heads/main\n", "[core]\n\tbare = false\n[remote \"upstream\"]\n\turl = x\n"); },
       true, "main", {true, std::nullopt}},
      {"no configuration at all", [&] { return plain("p", "ref: refs/heads/main\n", std::nullopt); }, true, "main",
       to_git},
      {"the user's configuration rewriting URLs",
       [&] {
         write_file(tmp_ / "rewrites", "[url \"https://host/other/\"]\n\tinsteadOf = https://host/org/\n");
         return plain("q", "ref: refs/heads/main\n");
       },
       true, "main", to_git, {{"GIT_CONFIG_GLOBAL", (tmp_ / "rewrites").string()}}},
      {"the user's configuration including a file where it applies",
       [&] {
         write_file(tmp_ / "home-r" / ".gitconfig", "[includeIf \"gitdir:~/work/\"]\n\tpath = work.inc\n");
         return plain("r", "ref: refs/heads/main\n");
       },
       true, "main", to_git,
       {{"GIT_CONFIG_GLOBAL", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}, {"HOME", (tmp_ / "home-r").string()}}},
      {"the XDG configuration naming the origin remote in the old form",
       [&] {
         write_file(tmp_ / "xdg-s" / "git" / "config", "[remote.origin]\n\turl = https://host/org/else.git\n");
         return plain("s", "ref: refs/heads/main\n");
       },
       true, "main", to_git,
       {{"GIT_CONFIG_GLOBAL", std::nullopt}, {"HOME", (tmp_ / "home-s").string()},
        {"XDG_CONFIG_HOME", (tmp_ / "xdg-s").string()}}},
      {"the system's configuration rewriting URLs, read only while GIT_CONFIG_NOSYSTEM is off",
       [&] {
         write_file(tmp_ / "system-t", "[url \"a\"]\n\tpushInsteadOf = b\n");
         return plain("t", "ref: refs/heads/main\n");
       },
       true, "main", to_git, {{"GIT_CONFIG_NOSYSTEM", "0"}, {"GIT_CONFIG_SYSTEM", (tmp_ / "system-t").string()}}},
      {"the same file while GIT_CONFIG_NOSYSTEM is on",
       [&] {
         write_file(tmp_ / "system-u", "[url \"a\"]\n\tinsteadOf = b\n");
         return plain("u", "ref: refs/heads/main\n");
       },
       true, "main", {true, "https://host/org/widget.git"}, {{"GIT_CONFIG_SYSTEM", (tmp_ / "system-u").string()}}},
      {"a user's configuration that changes no URL",
       [&] {
         write_file(tmp_ / "plain-v", "[user]\n\tname = A User\n[push]\n\tautoSetupRemote = true\n"
                                      "[credential \"https://host\"]\n\thelper = store\n");
         return plain("v", "ref: refs/heads/main\n");
       },
       true, "main", {true, "https://host/org/widget.git"}, {{"GIT_CONFIG_GLOBAL", (tmp_ / "plain-v").string()}}},
      {"a user's configuration that is a folder",
       [&] {
         fs::create_directories(tmp_ / "folder-w");
         return plain("w", "ref: refs/heads/main\n");
       },
       true, "main", to_git, {{"GIT_CONFIG_GLOBAL", (tmp_ / "folder-w").string()}}},
  };
#ifdef _WIN32
  // Git for Windows writes drive paths with forward slashes; other tools write backslashes, and a
  // path rooted without a drive takes the drive of the folder holding the .git file.
  cases.push_back({"a worktree's gitdir as a drive path with backslashes",
                   [&] { return linked("x", [](const fs::path& entry) { return common::path_to_utf8(entry); }); },
                   true, "side"});
  cases.push_back({"a worktree's gitdir rooted without a drive",
                   [&] {
                     return linked("y", [](const fs::path& entry) {
                       return git_path_text(entry.root_directory() / entry.relative_path());
                     });
                   },
                   true, "side"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::list<ScopedEnv> env;
    for (const auto& [name, value] : c.env) env.emplace_back(name, value);
    const fs::path checkout = c.make();
    fs::create_directories(checkout / "sub" / "deeper");
    const auto found = common::checkout_of(checkout / "sub" / "deeper");
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, checkout);
    const auto folders = common::git_folders_of(checkout);
    ASSERT_EQ(folders.has_value(), c.found);
    if (!folders) continue;
    EXPECT_EQ(common::head_branch_from_files(*folders), c.branch);
    const auto origin = common::origin_url_from_files(*folders);
    EXPECT_EQ(origin.known, c.origin.known);
    EXPECT_EQ(origin.url, c.origin.url);
  }
}

// One entry of git's index file as git writes it: ten 32-bit fields, a SHA-1 id, the flags (stage,
// name length, extended), the extended flags in version 3 and up when set, then the name: padded with
// NULs to a multiple of eight in versions 2 and 3, prefix-compressed against the previous name in 4.
struct IndexEntry {
  std::string name;
  unsigned stage = 0;
  bool extended = false;
};

std::string index_bytes(std::uint32_t version, const std::vector<IndexEntry>& entries, std::size_t cut = 0) {
  const auto u32 = [](std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
  };
  std::string out = "DIRC";
  u32(out, version);
  u32(out, static_cast<std::uint32_t>(entries.size()));
  std::string previous;
  for (const auto& e : entries) {
    const std::size_t start = out.size();
    out.append(40, '\x01');
    out.append(20, '\xab');
    const std::uint32_t flags = (e.extended ? 0x4000u : 0u) | (e.stage << 12) |
                                static_cast<std::uint32_t>(std::min<std::size_t>(e.name.size(), 0xfff));
    out += static_cast<char>(flags >> 8);
    out += static_cast<char>(flags & 0xff);
    if (e.extended) out.append("\x20\x00", 2);  // intent-to-add
    if (version == 4) {
      std::size_t common_prefix = 0;
      while (common_prefix < previous.size() && common_prefix < e.name.size() &&
             previous[common_prefix] == e.name[common_prefix]) {
        ++common_prefix;
      }
      const std::size_t strip = previous.size() - common_prefix;
      EXPECT_LT(strip, 128u) << "one byte of the number is all this builder writes";
      out += static_cast<char>(strip);
      out += e.name.substr(common_prefix);
      out += '\0';
    } else {
      out += e.name;
      const std::size_t padded = ((out.size() - start) + 8) & ~std::size_t{7};
      out.append(start + padded - out.size(), '\0');
    }
    previous = e.name;
  }
  out.append(20, '\xcd');  // the checksum, which the reader does not check
  if (cut > 0) out.resize(out.size() - cut);
  return out;
}

// Whether a worktree holds unmerged paths is told from its index alone, in each form git writes it; what
// the reader cannot take apart is left to git.
TEST(GitIndex, UnmergedEntriesAreToldFromTheFile) {
  TempDir tmp;
  const std::string long_name = std::string(5000, 'n') + ".md";
  struct Case {
    const char* what;
    std::optional<std::string> bytes;  // nothing: no index file at all
    std::optional<bool> want;
  };
  const std::vector<Case> cases = {
      {"no index", std::nullopt, false},
      {"an empty index", index_bytes(2, {}), false},
      {"version 2, all merged", index_bytes(2, {{"info.json"}, {"live_context.md"}, {"sessions.log"}}), false},
      {"version 2, a stash pop's conflict",
       index_bytes(2, {{"info.json"}, {"live_context.md", 1}, {"live_context.md", 2}, {"live_context.md", 3}}), true},
      {"version 2, only our side and theirs", index_bytes(2, {{"a.md", 2}, {"a.md", 3}, {"b.md"}}), true},
      {"version 2, a name of more than 4095 bytes", index_bytes(2, {{long_name}, {"z.md"}}), false},
      {"version 2, a long name left unmerged", index_bytes(2, {{long_name, 2}}), true},
      {"version 3, an entry with extended flags", index_bytes(3, {{"a.md", 0, true}, {"b.md"}}), false},
      {"version 3, unmerged after an extended entry", index_bytes(3, {{"a.md", 0, true}, {"b.md", 1}}), true},
      {"version 4, names sharing a prefix", index_bytes(4, {{"notes/a.md"}, {"notes/b.md"}, {"notes/bb.md"}}), false},
      {"version 4, unmerged", index_bytes(4, {{"notes/a.md"}, {"notes/b.md", 3}}), true},
      {"cut short", index_bytes(2, {{"info.json"}, {"live_context.md"}}, 40), std::nullopt},
      {"not an index", std::string("not an index file at all"), std::nullopt},
      {"an unknown version", index_bytes(5, {{"a.md"}}), std::nullopt},
      {"extended flags in version 2", index_bytes(2, {{"a.md", 0, true}}), std::nullopt},
      {"a name length its flags do not hold", [] {
         std::string bytes = index_bytes(2, {{"a.md"}});
         bytes[12 + 61] = 9;
         return bytes;
       }(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path index = tmp / "index";
    fs::remove(index);
    if (c.bytes) write_file(index, *c.bytes);
    EXPECT_EQ(common::index_has_unmerged_entries(index), c.want);
  }
}

#ifndef _WIN32  // git does not run under Wine
// The same over the index real git leaves after a merge stopped on a conflict, and after it is
// settled, in every index version git writes.
TEST(GitIndex, ReadsTheIndexRealGitWrites) {
  for (const char* version : {"2", "3", "4"}) {
    SCOPED_TRACE(std::string("index version ") + version);
    TempDir tmp;
    const fs::path repo = tmp / "repo";
    fs::create_directories(repo);
    test_support::init_git_project(repo);
    const auto commit = [&](const std::string& text, const std::string& subject) {
      write_file(repo / "notes" / "live_context.md", text);
      test_support::git_out({"add", "-A"}, repo);
      test_support::git_out({"commit", "-q", "-m", subject}, repo);
    };
    commit("base\n", "base");
    test_support::git_out({"checkout", "-q", "-b", "side"}, repo);
    commit("side\n", "side");
    test_support::git_out({"checkout", "-q", "-"}, repo);
    commit("main\n", "main");
    test_support::git_out({"update-index", "--index-version", version}, repo);
    const fs::path index = repo / ".git" / "index";
    EXPECT_EQ(common::index_has_unmerged_entries(index), false);
    EXPECT_NE(test_support::run_git({"merge", "-q", "side"}, repo).exit_code, 0);
    EXPECT_EQ(common::index_has_unmerged_entries(index), true);
    test_support::git_out({"add", "notes/live_context.md"}, repo);
    EXPECT_EQ(common::index_has_unmerged_entries(index), false);
  }
}
#endif

}  // namespace
