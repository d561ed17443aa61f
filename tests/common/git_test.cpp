/*
 * Tests the git helpers in two groups. The first checks pure text functions and Stamp rendering
 * without starting any process. The second runs run_git_with_timeout, the repository queries and
 * stamp_in against the real git, or against a shell script put alone on PATH. The RealGit fixture
 * keeps the user's and machine's git configuration out of every run and fixes COMPUTERNAME. The
 * timeout tests pair SLEEPING_GIT, which records a lock state and its background sleeper's pid in
 * the -C folder, with leftovers, which then checks that the runner sent SIGTERM first, that the
 * grandchild died and that every child was reaped.
 */
#include "common/git.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/test_margin.hpp"
#include "support/test_support.hpp"

namespace {

using common::Stamp;
using common::TrailerScope;

// Concatenates unit n times, so an n of zero or less gives an empty string. It builds inputs that
// sit exactly at the 72-character cap or just past it.
std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// Sets all five fields in the order machine, project, branch, head_sha, head_subject, so every
// optional line of the renderers appears.
Stamp full_stamp() { return Stamp{"m", "p", "b", "abc", "s"}; }
// Sets only machine and project, which the renderers always write; the three optional fields stay
// out of their output.
Stamp bare_stamp() { return Stamp{"m", "p", std::nullopt, std::nullopt, std::nullopt}; }

TEST(GitError, DisplayTexts) {
  using common::GitError;
  using common::GitErrorKind;
  // For SpawnFailed and TimedOut the detail text plays no part, and the display is fixed.
  EXPECT_EQ(to_string(GitError{GitErrorKind::SpawnFailed, ""}), "git: spawn failed (binary missing?)");
  EXPECT_EQ(to_string(GitError{GitErrorKind::TimedOut, ""}), "git: timed out");
  // For display the detail is trimmed at both ends: the leading blanks and the trailing newline
  // go, and the text between them stays.
  EXPECT_EQ(to_string(GitError{GitErrorKind::NonZeroExit, "  fatal: not a git repository\n"}),
            "git: nonzero exit: fatal: not a git repository");
  EXPECT_EQ(to_string(GitError{GitErrorKind::Io, "Broken pipe"}), "git: io error: Broken pipe");
}

TEST(GitCount, Parse) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  // The parser accepts an optional leading '+' followed by decimal digits that fit in uint64.
  // UINT64_MAX parses, one more overflows to nullopt. A minus sign, a sign on its own, a leading
  // blank, trailing letters or an empty string also give nullopt.
  for (const auto& c : std::vector<Case>{{"0", 0},
                                          {"42", 42},
                                          {"+7", 7},
                                          {"18446744073709551615", UINT64_MAX},
                                          {"18446744073709551616", std::nullopt},
                                          {"-1", std::nullopt},
                                          {"3a", std::nullopt},
                                          {"", std::nullopt},
                                          {"+", std::nullopt},
                                          {" 3", std::nullopt}}) {
    // Streaming c.text names the failing case in the message.
    EXPECT_EQ(common::parse_git_count(c.text), c.want) << c.text;
  }
}

TEST(GitCount, CommitIdShape) {
  // These pass: four or more hex digits of either case, including a 40-digit full id.
  for (const char* ok : {"abcd", "0123456789abcdefABCDEF", "4b825dc642cb6eb9a060e54bf8d69288fbee4904"}) {
    EXPECT_TRUE(common::is_commit_id(ok)) << ok;
  }
  // The 65-character string is over the accepted length. The list below also holds option-like
  // text, a ref name, a non-hex letter, a range, a three-digit id and an empty string, and every
  // one of them is refused.
  std::string too_long(65, 'a');
  for (std::string bad : {std::string("abc"), std::string("--output=x"), std::string("HEAD"), std::string("abcg"),
                          std::string("abcd..HEAD"), too_long, std::string()}) {
    EXPECT_FALSE(common::is_commit_id(bad)) << bad;
  }
}

TEST(StampText, CapSubject72) {
  // 73 characters are cut to 72 and an ellipsis is added; exactly 72 characters are kept whole,
  // with no ellipsis.
  EXPECT_EQ(common::cap_subject_72(repeat("a", 73)), repeat("a", 72) + "\u2026");
  EXPECT_EQ(common::cap_subject_72(repeat("a", 72)), repeat("a", 72));
  // Only the first line counts. A CRLF line end is removed as well as LF, and then surrounding
  // whitespace is trimmed.
  EXPECT_EQ(common::cap_subject_72("first line\nsecond line"), "first line");
  EXPECT_EQ(common::cap_subject_72("first line\r\nsecond"), "first line");
  EXPECT_EQ(common::cap_subject_72("  padded \t"), "padded");
  EXPECT_EQ(common::cap_subject_72(""), "");
  // Counted in characters, never cut inside one.
  std::string emoji = "fix " + repeat("\xF0\x9F\x98\x80", 80);
  std::string capped = common::cap_subject_72(emoji);
  // "fix " is 4 characters, so 68 of the 80 four-byte characters fill the 72 before the ellipsis
  // is added.
  EXPECT_EQ(capped, "fix " + repeat("\xF0\x9F\x98\x80", 68) + "\u2026");
  // Cut first, no second trim: a blank in 72nd place stays.
  EXPECT_EQ(common::cap_subject_72(repeat("a", 71) + " bcd"), repeat("a", 71) + " \u2026");
}

TEST(StampText, TrailerValue) {
  // trailer_value keeps only the first line and drops a CR. It trims only the end, so leading
  // blanks stay, and it has no length cap: 200 characters pass whole.
  EXPECT_EQ(common::trailer_value("main\r"), "main");
  EXPECT_EQ(common::trailer_value("first\nsecond\nthird"), "first");
  EXPECT_EQ(common::trailer_value("  lead stays  "), "  lead stays");
  EXPECT_EQ(common::trailer_value(repeat("x", 200)), repeat("x", 200));
}

TEST(StampText, YamlQuote) {
  struct Case {
    const char* value;
    const char* want;
  };
  // In these cases a colon, a leading '#', a double quote, or a leading or trailing space forces
  // double quotes. Inside the quotes, quotes and backslashes are escaped, so c:\dir becomes
  // "c:\\dir". A leading tab, a lone backslash and an empty string come back bare.
  for (const auto& c : std::vector<Case>{{"feat: refactor", R"("feat: refactor")"},
                                          {"#comment", R"("#comment")"},
                                          {R"(a "quoted" thing)", R"("a \"quoted\" thing")"},
                                          {"main", "main"},
                                          {"", ""},
                                          {" lead", R"(" lead")"},
                                          {"trail ", R"("trail ")"},
                                          {"\ttab", "\ttab"},
                                          {R"(back\slash)", R"(back\slash)"},
                                          {R"(c:\dir)", R"("c:\\dir")"}}) {
    EXPECT_EQ(common::yaml_quote(c.value), c.want) << c.value;
  }
}

TEST(StampRender, EventAttrs) {
  // Every attribute carries its own leading space, and optional fields that are nullopt are left
  // out.
  EXPECT_EQ(bare_stamp().event_attrs(), R"( machine="m" project="p")");
  EXPECT_EQ(full_stamp().event_attrs(), R"( machine="m" project="p" branch="b" head_sha="abc" head_subject="s")");
  Stamp s = bare_stamp();
  s.head_subject = R"(feat: <script> "x" & y)";
  // Values are XML-escaped: <, >, " and & become entities.
  EXPECT_NE(s.event_attrs().find(R"(head_subject="feat: &lt;script&gt; &quot;x&quot; &amp; y")"), std::string::npos);
}

TEST(StampRender, CommitTrailers) {
  Stamp host{"host1", "p", std::nullopt, std::nullopt, std::nullopt};
  // The Project scope drops the Project line and the Agent scope keeps it. The optional lines
  // follow in the same order in both, and the block has no trailing newline.
  EXPECT_EQ(host.commit_trailers(TrailerScope::Agent), "Machine: host1\nProject: p");
  EXPECT_EQ(host.commit_trailers(TrailerScope::Project), "Machine: host1");
  EXPECT_EQ(full_stamp().commit_trailers(TrailerScope::Agent),
            "Machine: m\nProject: p\nBranch: b\nHead-SHA: abc\nHead-Subject: s");
  EXPECT_EQ(full_stamp().commit_trailers(TrailerScope::Project), "Machine: m\nBranch: b\nHead-SHA: abc\nHead-Subject: s");

  Stamp multi = full_stamp();
  multi.head_subject = "first\nsecond\nthird";
  multi.branch = "main\r";
  // The multi-line subject and the CR-ended branch pass through trailer_value. Only their first
  // line is kept and the CR is dropped, so later lines cannot add trailers of their own.
  std::string block = multi.commit_trailers(TrailerScope::Agent);
  EXPECT_NE(block.find("Head-Subject: first"), std::string::npos);
  // Finding "main\n" shows the CR was removed before the line separator.
  EXPECT_NE(block.find("Branch: main\n"), std::string::npos);
  EXPECT_EQ(block.find("second"), std::string::npos);
  EXPECT_EQ(block.find("third"), std::string::npos);
  EXPECT_EQ(block.find('\r'), std::string::npos);
}

TEST(StampRender, YamlFrontmatter) {
  // The frontmatter is framed by --- lines, and nullopt fields add no key.
  EXPECT_EQ(bare_stamp().yaml_frontmatter(), "---\nmachine: m\nproject: p\n---\n");
  EXPECT_EQ(full_stamp().yaml_frontmatter(), "---\nmachine: m\nproject: p\nbranch: b\nhead_sha: abc\nhead_subject: s\n---\n");
  Stamp s = bare_stamp();
  s.machine = "";
  s.head_subject = "feat: x";
  // An empty machine is written as an empty value, not quoted. The subject with ": " is
  // double-quoted by yaml_quote.
  EXPECT_EQ(s.yaml_frontmatter(), "---\nmachine: \nproject: p\nhead_subject: \"feat: x\"\n---\n");
}

}  // namespace

// ---- Against the real git (and stand-ins for it) ----

namespace {

namespace fs = std::filesystem;
using test_support::git_out;
using test_support::ScopedCwd;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;
using test_support::write_script;

// Each test gets git with the machine's and the user's configuration shut out.
class RealGit : public ::testing::Test {
 protected:
  // A repository with one commit on `main`, in a folder named `name`.
  fs::path make_repo(const std::string& name, const std::string& message = "first commit") {
    fs::path repo = tmp_ / name;
    fs::create_directories(repo);
    // -b main fixes the branch name that HeadBranch and StampInsideARepository compare against,
    // since no configured default is read.
    git_out({"init", "-q", "-b", "main"}, repo);
    write_file(repo / "f.txt", "one\n");
    git_out({"add", "f.txt"}, repo);
    git_out({"commit", "-q", "-m", message}, repo);
    return repo;
  }

  TempDir tmp_;
  ScopedEnv global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  // This fixes the host name that stamps and hostname() report, so results read host1.
  ScopedEnv computer_{"COMPUTERNAME", "host1"};
};

// A folder on PATH holding only a stand-in `git` script.
class StandInGit {
 public:
  explicit StandInGit(const std::string& body) {
    // PATH holds only this folder, so any lookup of git finds the script. Commands in a body need
    // their own PATH unless they are shell built-ins, which is why SLEEPING_GIT sets one.
    write_script(dir_ / "git", "#!/bin/sh\n" + body);
    path_.emplace("PATH", dir_.path().string());
  }
  const fs::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  // path_ is optional so it can be emplaced once dir_ exists. As the later member, it is destroyed
  // before dir_.
  std::optional<ScopedEnv> path_;
};

// Sleeps like a hung git: marks a lock in the folder given with -C as held, and as released only when
// ended politely (as git removes its index.lock in its own signal handler); a background child holds the
// output pipes meanwhile. The handler uses shell built-ins alone: a `rm` would have to be started
// within the runner's short grace, which a loaded machine does not always give.
// A run without -C (a version probe) has no folder of the test's to mark, and marks none: the current
// folder is the checkout the tests run from.
const char* const SLEEPING_GIT = R"(PATH=/usr/bin:/bin
lock=/dev/null sleepers=/dev/null
[ "$1" = "-C" ] && lock="$2/stand-in.lock" sleepers="$2/stand-in.sleepers"
trap 'echo released > "$lock"; exit 143' TERM
echo held > "$lock"
sleep 30 &
echo $! >> "$sleepers"
wait
)";

// Reads /proc/<pid>/stat, and a missing entry means the process is gone. The state letter sits one
// space after the last ')' because the command name in parentheses may itself hold spaces or ')'.
// Z and X count as gone, and an unparsable line gives '?', which counts as still running.
bool process_gone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  char state = close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
  return state == 'Z' || state == 'X';
}

// Neither a child nor a grandchild of a timed-out run may outlive it, and the child was ended politely
// first (its lock is gone). Returns what is wrong, empty when nothing.
std::string leftovers(const fs::path& dir) {
  std::string wrong;
  // A lock still reading "held" means the script's TERM trap never ran, so it was killed without
  // SIGTERM first. A missing lock file adds nothing.
  if (fs::exists(dir / "stand-in.lock") && test_support::read_file(dir / "stand-in.lock") != "released\n") {
    wrong += "the stand-in was not ended with SIGTERM first; ";
  }
  std::ifstream sleepers(dir / "stand-in.sleepers");
  std::string pid;
  int seen = 0;
  // Each pid in the sleepers file is the background sleep of one run of the script.
  while (sleepers >> pid) {
    ++seen;
    // A SIGKILL sent as the run returned takes effect a moment later.
    if (!test_support::eventually([&] { return process_gone(pid); })) wrong += "grandchild " + pid + " still running; ";
  }
  // With no pid recorded, the checks above would pass without testing anything.
  if (seen == 0) wrong += "the stand-in never ran; ";
  int status = 0;
  // With WNOHANG, waitpid returns -1 here only when this process has no child left. A 0 or a pid
  // means some child, exited or not, was still unreaped.
  if (waitpid(-1, &status, WNOHANG) != -1) wrong += "a child was left unreaped; ";
  return wrong;
}

TEST_F(RealGit, RunnerVersionNeedsNoDirectory) {
  // This passes no input and no -C folder; the version query needs neither.
  auto out = common::run_git_with_timeout({"--version"}, std::nullopt, common::GIT_QUERY_TIMEOUT);
  ASSERT_TRUE(out) << to_string(out.error());
  EXPECT_TRUE(out->starts_with("git version ")) << *out;
}

TEST_F(RealGit, RunnerEmptyInputClosesStdin) {
  // An empty string is written and stdin closed, so git hashes empty input and does not wait for
  // more. The expected id is the one git gives an empty tree.
  auto out = common::run_git_with_timeout({"hash-object", "-t", "tree", "--stdin"}, std::string(),
                                          common::GIT_SETUP_TIMEOUT);
  ASSERT_TRUE(out) << to_string(out.error());
  EXPECT_EQ(*out, "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
}

TEST_F(RealGit, RunnerKeepsStderrWholeAndDisplaysItTrimmed) {
  // The script writes leading blanks and a newline to stderr and exits 128.
  StandInGit git("printf '  fatal: boom\\n' >&2\nexit 128\n");
  auto out = common::run_git_with_timeout({"status"}, std::nullopt, common::GIT_QUERY_TIMEOUT);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, common::GitErrorKind::NonZeroExit);
  // The detail keeps stderr byte for byte; only to_string trims it.
  EXPECT_EQ(out.error().detail, "  fatal: boom\n");
  EXPECT_EQ(to_string(out.error()), "git: nonzero exit: fatal: boom");
}

TEST_F(RealGit, NonUtf8OutputIsReplacedByTheRunnerAndRefusedByQueries) {
  // The \377 byte is not valid UTF-8.
  StandInGit git("printf 'ok\\377\\n'\n");
  auto out = common::run_git_with_timeout({"x"}, std::nullopt, common::GIT_QUERY_TIMEOUT);
  ASSERT_TRUE(out);
  // The runner replaces the invalid byte with U+FFFD and drops the trailing newline.
  EXPECT_EQ(*out, "ok\uFFFD");
  // The queries reject output that holds the replacement, giving nullopt and an empty branch
  // rather than a damaged value.
  EXPECT_EQ(common::git_output_in({"x"}, tmp_.path()), std::nullopt);
  EXPECT_EQ(common::head_branch_or_empty(tmp_.path()), "");
}

TEST_F(RealGit, StoreRunnerIgnoresInheritedRepositoryVariables) {
  fs::path repo = make_repo("store");
  fs::path other = make_repo("other");
  // Left in place, these variables would point git at the other repository and another index. The
  // result shows -C repo decides the top level.
  ScopedEnv dir("GIT_DIR", (other / ".git").string());
  ScopedEnv work("GIT_WORK_TREE", other.string());
  ScopedEnv index("GIT_INDEX_FILE", (tmp_ / "elsewhere.index").string());
  auto top = common::run_git_with_timeout({"-C", repo.string(), "rev-parse", "--show-toplevel"}, std::nullopt,
                                          common::GIT_QUERY_TIMEOUT);
  ASSERT_TRUE(top) << to_string(top.error());
  // Both sides are compared in canonical form because git reports the resolved path of the
  // temporary folder.
  EXPECT_EQ(fs::path(*top), fs::canonical(repo));
}

TEST_F(RealGit, TimeOutEndsTheWholeGroupPolitely) {
  ScopedEnv own_bounds(common::TEST_TIME_MARGIN_ENV, std::nullopt);  // the program's own bound, no margin
  StandInGit git(SLEEPING_GIT);
  fs::path dir = tmp_ / "work";
  fs::create_directories(dir / ".git");  // a query is put to git only in a repository
  // The script sleeps 30 seconds, so the run must end by the query timeout rather than on its own.
  auto out = common::run_git_with_timeout({"-C", dir.string(), "add", "--", "x"}, std::nullopt,
                                          common::GIT_QUERY_TIMEOUT);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, common::GitErrorKind::TimedOut);
  EXPECT_EQ(leftovers(dir), "");

  // The sleepers file is cleared so that the second leftovers call sees only pids from the
  // git_output_in run, and it must see at least one. The lock file is overwritten by that run.
  fs::remove(dir / "stand-in.sleepers");
  EXPECT_EQ(common::git_output_in({"rev-parse", "HEAD"}, dir), std::nullopt);
  EXPECT_EQ(leftovers(dir), "");
}

TEST_F(RealGit, HeadBranch) {
  fs::path repo = make_repo("proj");
  // A detached HEAD, a missing folder and a folder outside any repository each give an empty
  // string.
  EXPECT_EQ(common::head_branch_or_empty(repo), "main");
  std::string sha = git_out({"rev-parse", "HEAD"}, repo);
  git_out({"checkout", "-q", "--detach", sha}, repo);
  EXPECT_EQ(common::head_branch_or_empty(repo), "");
  EXPECT_EQ(common::head_branch_or_empty(tmp_ / "missing"), "");
  fs::create_directories(tmp_ / "plain");
  EXPECT_EQ(common::head_branch_or_empty(tmp_ / "plain"), "");
}

TEST_F(RealGit, CommitCounters) {
  fs::create_directories(tmp_ / "plain");
  // With no repository, both counters give nullopt rather than 0.
  EXPECT_EQ(common::commits_since(tmp_ / "plain", std::string(40, '0')), std::nullopt);
  EXPECT_EQ(common::commits_unpulled(tmp_ / "plain"), std::nullopt);

  fs::path origin = make_repo("origin");
  std::string first = git_out({"rev-parse", "HEAD"}, origin);
  git_out({"clone", "-q", origin.string(), (tmp_ / "clone").string()}, tmp_.path());
  fs::path clone = tmp_ / "clone";
  // Right after the clone, the clone is zero commits past first and zero behind its upstream.
  EXPECT_EQ(common::commits_since(clone, first), 0u);
  EXPECT_EQ(common::commits_unpulled(clone), 0u);
  for (int i = 0; i < 2; ++i) git_out({"commit", "-q", "--allow-empty", "-m", "more"}, origin);
  git_out({"fetch", "-q"}, clone);
  // After the fetch, the two new origin commits are on the upstream but not merged, so they count
  // as unpulled.
  EXPECT_EQ(common::commits_unpulled(clone), 2u);
  git_out({"merge", "-q", "--ff-only"}, clone);
  EXPECT_EQ(common::commits_since(clone, first), 2u);
  // A 7-digit abbreviation is accepted, matching is_commit_id's minimum of four digits.
  EXPECT_EQ(common::commits_since(clone, first.substr(0, 7)), 2u);
  // A repository with no upstream gives nullopt, not 0.
  EXPECT_EQ(common::commits_unpulled(make_repo("lonely")), std::nullopt);
  {
    // The _cwd variants read the current folder, which ScopedCwd sets only inside this block.
    ScopedCwd cwd(clone);
    EXPECT_EQ(common::commits_since_cwd(first), 2u);
    EXPECT_EQ(common::commits_unpulled_cwd(), 0u);
  }
}

TEST_F(RealGit, StoredCommitIdCannotBecomeAnOption) {
  fs::path repo = make_repo("proj");
  fs::path victim = tmp_ / "written-by-git";
  // Each string fails is_commit_id and gives nullopt. The check after the loop shows the --output
  // text was never taken by git as an option.
  for (std::string sha : {"--output=" + victim.string(), std::string("HEAD~1"), std::string("-n"),
                          std::string("abc"), std::string(65, 'a')}) {
    EXPECT_EQ(common::commits_since(repo, sha), std::nullopt) << sha;
  }
  EXPECT_FALSE(fs::exists(victim));
}

TEST_F(RealGit, StampInsideARepository) {
  // The first line runs past 72 characters, and more lines follow it.
  fs::path repo = make_repo("myproj", "feat: first line of a subject that keeps going well past the seventy-two character cap\n"
                                      "and a second line\n\nbody text");
  fs::create_directories(repo / "sub");
  // Stamping from a subfolder still names the repository's top folder as the project, not "sub".
  Stamp s = common::stamp_in(repo / "sub");
  EXPECT_EQ(s.machine, "host1");
  EXPECT_EQ(s.project, "myproj");
  EXPECT_EQ(s.branch, "main");
  ASSERT_TRUE(s.head_sha);
  EXPECT_EQ(*s.head_sha, git_out({"rev-parse", "HEAD"}, repo));
  EXPECT_EQ(s.head_subject, common::cap_subject_72(git_out({"log", "-1", "--pretty=%s"}, repo)));
  // The subject was over 72 characters, so the capped value ends with the ellipsis.
  EXPECT_TRUE(s.head_subject->ends_with("\u2026"));
  ScopedCwd cwd(repo);
  // stamp() works from the current folder and must equal stamp_in for that folder.
  EXPECT_EQ(common::stamp(), common::stamp_in(repo));
}

// A folder in no repository has no commit to name: its stamp is the machine and the folder, no git
// runs for it and nothing is said about git.
TEST_F(RealGit, StampOutsideARepositoryRunsNoGitAndSaysNothing) {
  // The threadsafe style runs the death-test child as a fresh run of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fs::path plain = tmp_ / "plainproj";
  fs::create_directories(plain);
  // The script would append its arguments to a runs file in its own folder, so the file staying
  // absent shows that no git ran. The child exits with the combined result, and "^$" demands empty
  // stderr.
  EXPECT_EXIT(
      {
        StandInGit git("echo \"$*\" >> \"${0%/*}/runs\"\nexit 128\n");
        Stamp s = common::stamp_in(plain);
        bool ok = s.machine == "host1" && s.project == "plainproj" && !s.branch && !s.head_sha && !s.head_subject;
        ok = ok && common::head_branch_or_empty(plain).empty() && !fs::exists(git.dir() / "runs");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// In a repository, a stamp without a commit id (here: no git at all) says so once per process.
TEST_F(RealGit, StampWithoutGitInARepositoryWarnsOncePerProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fs::path repo = make_repo("proj");
  // A PATH holding only an empty folder makes every spawn fail. The second stamp_in must not warn
  // again, so stderr must match exactly one warning line.
  EXPECT_EXIT(
      {
        TempDir empty;
        ScopedEnv path("PATH", empty.path().string());
        Stamp s = common::stamp_in(repo);
        bool ok = s.machine == "host1" && s.project == "proj" && !s.branch && !s.head_sha && !s.head_subject;
        (void)common::stamp_in(repo);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "^WARNING: git unavailable / timed out \\(>500ms\\); stamping machine\\+project only\n$");
}

TEST_F(RealGit, StampGivesUpOnAHungGit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedEnv own_bounds(common::TEST_TIME_MARGIN_ENV, std::nullopt);  // the program's own bound, no margin
  fs::path dir = tmp_ / "proj";
  fs::create_directories(dir / ".git");
  // leftovers runs inside the child, which spawned the stamp's git. Anything it finds goes to
  // stderr and breaks the one-line match as well as the exit code.
  EXPECT_EXIT(
      {
        StandInGit git(SLEEPING_GIT);
        Stamp s = common::stamp_in(dir);
        std::string wrong = leftovers(dir);
        std::fputs(wrong.c_str(), stderr);
        std::exit(wrong.empty() && s.project == "proj" && !s.head_sha && !s.branch ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "^WARNING: git unavailable / timed out \\(>500ms\\); stamping machine\\+project only\n$");
}

TEST_F(RealGit, WithoutGit) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  // With no git on PATH the runner reports SpawnFailed, the queries fall back to nullopt and an
  // empty string, and the stamp holds only machine and folder.
  auto out = common::run_git_with_timeout({"--version"}, std::nullopt, common::GIT_QUERY_TIMEOUT);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, common::GitErrorKind::SpawnFailed);
  EXPECT_EQ(common::git_output_in({"rev-parse", "HEAD"}, tmp_.path()), std::nullopt);
  EXPECT_EQ(common::head_branch_or_empty(tmp_.path()), "");
  fs::create_directories(tmp_ / "proj");
  Stamp s = common::stamp_in(tmp_ / "proj");
  EXPECT_EQ(s, (Stamp{"host1", "proj", std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(RealGit, HostName) {
  // The name comes from COMPUTERNAME. When it is empty or unset, hostname() still returns a
  // non-empty name.
  EXPECT_EQ(common::hostname(), "host1");
  ScopedEnv empty("COMPUTERNAME", "");
  EXPECT_FALSE(common::hostname().empty());
  ScopedEnv unset("COMPUTERNAME", std::nullopt);
  EXPECT_FALSE(common::hostname().empty());
}

}  // namespace
