#include "common/process.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace {

using common::ProcessTable;
using test_support::TempDir;

#ifndef _WIN32  // the probe runs below shells started from a symbolic link
// Run as a child of the tests with ZELK_TEST_PROBE=parent: prints what the ancestry walk finds, our
// direct parent and the name of what was found.
const bool kAncestryProbe = [] {
  const char* probe = std::getenv("ZELK_TEST_PROBE");
  if (probe == nullptr || std::string_view(probe) != "parent") return false;
  auto found = common::get_parent_pid();
  auto name = found ? platform::process_name(*found) : std::nullopt;
  std::printf("%u %d %s\n", found.value_or(0), static_cast<int>(getppid()), name.value_or("-").c_str());
  std::fflush(stdout);
  _exit(0);
}();
#endif

// A chain 1 <- 2 <- ... <- n (self = n) where the given ids carry the given names; others are "sh".
ProcessTable chain(std::uint32_t n, std::initializer_list<std::pair<std::uint32_t, const char*>> names) {
  ProcessTable table;
  for (std::uint32_t pid = 1; pid <= n; ++pid) table[pid] = {pid - 1, {"sh"}};
  for (const auto& [pid, name] : names) table[pid].names = {name};
  return table;
}

TEST(AncestryWalk, Cases) {
  struct Case {
    const char* what;
    ProcessTable table;
    std::uint32_t self;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"direct parent is claude", chain(5, {{4, "claude.exe"}}), 5, 4},
      {"a shell between, name compared lower-cased", chain(5, {{3, "Claude.exe"}}), 5, 3},
      {"a name that begins with claude matches", chain(5, {{2, "claude-code.exe"}}), 5, 2},
      {"a name that only contains claude does not", chain(5, {{2, "my-claude.exe"}}), 5, 4},
      {"the nearest of two matches wins", chain(6, {{2, "claude"}, {4, "claude"}}), 6, 4},
      {"our own name is never looked at", chain(5, {{5, "claude"}}), 5, 4},
      {"ten steps up is still found", chain(20, {{10, "claude"}}), 20, 10},
      {"eleven steps up falls back to the parent", chain(20, {{9, "claude"}}), 20, 19},
      {"the second name (a renamed host) matches",
       ProcessTable{{7, {3, {"sh"}}}, {3, {2, {"node", "claude"}}}, {2, {0, {"init"}}}}, 7, 3},
      {"a parent that has ended is still the parent", ProcessTable{{7, {3, {"sh"}}}}, 7, 3},
      {"we are not in the table", chain(5, {}), 9, std::nullopt},
      {"our parent id is 0", ProcessTable{{7, {0, {"sh"}}}}, 7, std::nullopt},
      {"a loop of reused ids ends the walk",
       ProcessTable{{7, {3, {"sh"}}}, {3, {4, {"sh"}}}, {4, {3, {"sh"}}}}, 7, 3},
      {"a process that is its own parent", ProcessTable{{7, {7, {"sh"}}}}, 7, 7},
      {"node running the CLI's package is a Claude Code ancestor",
       ProcessTable{{7, {3, {"cmd.exe"}}},
                    {3, {2, {"node.exe"}, {"node.exe", "C:\\npm\\node_modules\\@anthropic-ai\\claude-code\\cli.js"}}},
                    {2, {0, {"explorer.exe"}}}},
       7, 3},
      {"node running another script is not", ProcessTable{{7, {3, {"cmd.exe"}}}, {3, {2, {"node.exe"}, {"node.exe", "x.js"}}}},
       7, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::get_parent_pid(c.table, c.self), c.want) << c.what;
  }
}

// What makes a process a Claude Code process: its executable name (claude.exe as the CLI's package
// installs it, whatever the letter case), or, for a CLI run as a script, node with a file of the CLI's
// package as its script. On Windows a process cannot rename itself, so node.exe is all its name says.
TEST(ClaudeCodeProcess, ByItsNameOrByTheScriptNodeRuns) {
  const std::string win = "C:\\Users\\u\\AppData\\Roaming\\npm\\node_modules\\@anthropic-ai\\claude-code\\cli.js";
  const std::string posix = "/usr/lib/node_modules/@anthropic-ai/claude-code/cli.js";
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::vector<std::string> args;
    bool claude;
  };
  const std::vector<Case> cases = {
      {"claude.exe", {"claude.exe"}, {}, true},
      {"CLAUDE.EXE", {"CLAUDE.EXE"}, {}, true},
      {"claude, a host that renamed itself", {"node", "claude"}, {}, true},
      {"node.exe running the package's cli.js", {"node.exe"}, {"node.exe", win}, true},
      {"node.exe named in another case, a path in another case", {"Node.EXE"},
       {"C:\\Program Files\\nodejs\\Node.exe", "c:\\npm\\NODE_MODULES\\@Anthropic-AI\\Claude-Code\\cli.js"}, true},
      {"node with options before the script", {"node"}, {"node", "--max-old-space-size=4096", "--", posix, "-p"}, true},
      {"node running the package from pnpm's store", {"node"},
       {"node", "/h/.pnpm/@anthropic-ai+claude-code@2/node_modules/@anthropic-ai/claude-code/cli.js"}, true},
      {"node running the package by a relative path", {"node.exe"}, {"node.exe", "@anthropic-ai\\claude-code\\cli.js"},
       true},
      {"node.exe running another script", {"node.exe"}, {"node.exe", "C:\\tools\\build\\cli.js"}, false},
      {"node.exe running a package that only begins the same", {"node.exe"},
       {"node.exe", "C:\\npm\\node_modules\\@anthropic-ai\\claude-code-router\\cli.js"}, false},
      {"node.exe whose script is another, the package named later", {"node.exe"}, {"node.exe", "x.js", win}, false},
      {"node.exe alone", {"node.exe"}, {"node.exe"}, false},
      {"node.exe whose command line could not be read", {"node.exe"}, {}, false},
      {"another host running the package's script", {"python.exe"}, {"python.exe", win}, false},
      {"a name that only contains node", {"nodemon.exe"}, {"nodemon.exe", win}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::is_claude_code(common::ProcessEntry{1, c.names, c.args}), c.claude) << c.what;
  }
}

// The session a process serves: only a "claude" ancestor counts, never the fallback parent.
TEST(AncestryWalk, OnlyAClaudeAncestorIsASession) {
  struct Case {
    const char* what;
    ProcessTable table;
    std::uint32_t self;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"a shell between", chain(5, {{3, "claude"}}), 5, 3},
      {"no claude above: none, not the parent", chain(5, {}), 5, std::nullopt},
      {"eleven steps up is out of reach", chain(20, {{9, "claude"}}), 20, std::nullopt},
      {"an ended session leaves the orphan under init",
       ProcessTable{{7, {1, {"zelk"}}}, {1, {0, {"init"}}}}, 7, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::claude_ancestor(c.table, c.self), c.want) << c.what;
  }
}

#ifndef _WIN32  // the stand-ins are POSIX shells started from symbolic links
// Runs this binary as the probe below a stand-in Claude Code: a symlink named `name` to the shell,
// with `depth` more shells between it and the probe.
struct ProbeResult {
  std::uint32_t found = 0;
  std::uint32_t parent = 0;
  std::string found_name;
};

constexpr const char* kNest =
    "n=$1; shift; if [ \"$n\" -gt 0 ]; then sh -c \"$0\" \"$0\" \"$((n-1))\" \"$@\"; else \"$@\"; fi; exit $?";

ProbeResult parse(const test_support::RunResult& r) {
  ProbeResult p;
  char name[256] = {};
  EXPECT_EQ(std::sscanf(r.out.c_str(), "%u %u %255s", &p.found, &p.parent, name), 3) << r.out << r.err;
  p.found_name = name;
  return p;
}

test_support::EnvMap probe_env() { return {{"ZELK_TEST_PROBE", "parent"}, {"PATH", std::getenv("PATH")}}; }

ProbeResult probe_under(const std::filesystem::path& shell, int depth) {
  return parse(test_support::run_process({shell.string(), "-c", kNest, kNest, std::to_string(depth), ZELK_UNIT_BINARY},
                                         "", probe_env()));
}

TEST(AncestryLive, FindsAStandInClaudeCode) {
  TempDir tmp;
  auto claude = tmp / "claude-stand-in";
  std::filesystem::create_symlink("/bin/sh", claude);

  auto direct = probe_under(claude, 0);
  EXPECT_EQ(direct.found, direct.parent);
  EXPECT_EQ(direct.found_name, "claude-stand-in");

  auto ten_up = probe_under(claude, 9);  // nine shells between: the stand-in is ten steps up
  EXPECT_NE(ten_up.found, ten_up.parent);
  EXPECT_EQ(ten_up.found_name, "claude-stand-in");

  auto eleven_up = probe_under(claude, 10);
  EXPECT_EQ(eleven_up.found, eleven_up.parent);
  EXPECT_NE(eleven_up.found_name, "claude-stand-in");
}

TEST(AncestryLive, FindsAHostThatRenamedItself) {
  // The executable is the shell, but its first argument (as a script host would set it) is Claude.
  auto r = test_support::run_process(
      {"/bin/bash", "-c", "exec -a /opt/node/Claude /bin/sh -c \"$1\" \"$1\" 1 \"$2\"", "bash", kNest, ZELK_UNIT_BINARY},
      "", probe_env());
  auto p = parse(r);
  EXPECT_NE(p.found, p.parent);
  EXPECT_EQ(p.found_name, "sh");
}

TEST(AncestryLive, WithoutClaudeAboveGivesTheParent) {
  auto p = probe_under("/bin/sh", 2);
  EXPECT_EQ(p.found, p.parent);
}

#endif

TEST(PerchPids, ReadFromTheRecord) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::optional<std::string> record;
    std::optional<std::uint32_t> pid;
    std::optional<std::uint32_t> parent_pid;
  };
  const std::vector<Case> cases = {
      {"numeric", test_support::perch_record("a", "123", "listener", ",\"parent_pid\":45"), 123u, 45u},
      {"busy", test_support::perch_record("a", R"("BUSY")", "live", ",\"parent_pid\":45"), std::nullopt, 45u},
      {"no_parent", test_support::perch_record("a", "7"), 7u, std::nullopt},
      {"no_record", std::nullopt, std::nullopt, std::nullopt},
      {"malformed", "{\"zelk_id\":", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto perch = test_support::make_perch(tmp / c.name, c.record, false);
    EXPECT_EQ(common::get_pid_from_info(perch), c.pid) << c.name;
    EXPECT_EQ(common::get_parent_pid_from_info(perch), c.parent_pid) << c.name;
  }
}

}  // namespace
