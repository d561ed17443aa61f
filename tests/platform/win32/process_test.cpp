#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/process.hpp"
#include "common/registry.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/spawn.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::BackgroundProcess;
using test_support::eventually;

// Run as a child of the tests with ZELK_TEST_PROBE=group-leader, this binary starts
// `zelk.exe poll captured` through a spawn that waits for it and `zelk.exe poll detached` detached,
// then stays up until it is ended. It does not watch for requests to end.
const bool kGroupLeaderProbe = [] {
  if (platform::get_env("ZELK_TEST_PROBE") != "group-leader") return false;
  std::thread([] {
    (void)platform::spawn_capture_no_inherit(test_support::zelk_binary(), {"poll", "captured"}, {});
  }).detach();
  (void)platform::spawn_detached_no_inherit(test_support::zelk_binary(), {"poll", "detached"}, {});
  for (;;) std::this_thread::sleep_for(1h);
}();

std::unique_ptr<BackgroundProcess> start_group_leader(test_support::ZelkSandbox& box) {
  auto env = box.env();
  env["ZELK_TEST_PROBE"] = "group-leader";
  return std::make_unique<BackgroundProcess>(std::vector<std::string>{ZELK_UNIT_BINARY}, env);
}

// The pid the registry names for the perch's running listener.
std::optional<std::uint32_t> listener_of(const test_support::ZelkSandbox& box, const std::string& id) {
  return common::registry_lookup_pid(id, box.home() / "zelkery");
}

// A zelk.exe that stays up until it is ended: a listener waiting for messages.
std::unique_ptr<BackgroundProcess> start_listener(test_support::ZelkSandbox& box) {
  auto p = box.start_zelk({"poll", "w1"});
  EXPECT_TRUE(eventually([&] { return platform::is_process_alive(static_cast<std::uint32_t>(p->pid())); }, 30s));
  return p;
}

TEST(WindowsProcess, OwnProcessFacts) {
  const std::uint32_t self = platform::current_pid();
  EXPECT_TRUE(platform::is_process_alive(self));
  EXPECT_TRUE(platform::parent_of(self).has_value());
  EXPECT_EQ(platform::process_name(self), "zelk_unit_tests.exe");
  const auto args = platform::process_command_line(self);
  ASSERT_TRUE(args.has_value());
  EXPECT_FALSE(args->empty());
  EXPECT_EQ(platform::process_argv0_name(self), platform::self_executable_path()->filename().string());
}

// A Claude Code session is its executable, claude.exe, as the CLI's package installs it; or, where the CLI
// is a script run by node, a node.exe whose script lies in the package. Hooks and the held start both go
// by this rule.
TEST(WindowsProcess, AClaudeCodeProcessIsTheCLIsExecutableOrNodeRunningItsPackage) {
  test_support::TempDir dir;
  const std::string package = "C:\\Users\\u\\AppData\\Roaming\\npm\\node_modules\\@anthropic-ai\\claude-code";
  struct Case {
    const char* what;
    const char* name;
    std::vector<std::string> args;  // between the program and the stand-in's flag
    bool claude;
  };
  const std::vector<Case> cases = {
      {"claude.exe", "claude", {}, true},
      {"node.exe running the package's cli.js", "node", {package + "\\cli.js"}, true},
      {"node.exe with options before the package's script", "node",
       {"--max-old-space-size=4096", package + "\\cli.js", "--resume"}, true},
      {"node.exe running another script", "node", {"C:\\tools\\build\\cli.js"}, false},
      {"node.exe alone", "node", {}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder each: a copy that an ended process still holds cannot be written over.
    const fs::path folder = dir / std::to_string(++n);
    fs::create_directories(folder);
    std::vector<std::string> argv = test_support::idle_command_named(folder, c.name);
    argv.insert(argv.end() - 1, c.args.begin(), c.args.end());
    BackgroundProcess process(argv, {});
    const auto pid = static_cast<std::uint32_t>(process.pid());
    ASSERT_TRUE(eventually([&] { return platform::process_command_line(pid).has_value(); }, 30s));
    EXPECT_EQ(common::is_claude_process(pid), c.claude);
  }
}

TEST(WindowsProcess, IdsNoProcessCanHaveAreNeverAlive) {
  for (std::uint32_t pid : {0u, 0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(platform::is_process_alive(pid)) << pid;
    EXPECT_FALSE(platform::parent_of(pid).has_value()) << pid;
    EXPECT_FALSE(platform::terminate(pid)) << pid;
  }
  EXPECT_FALSE(platform::terminate(platform::current_pid()));
  EXPECT_FALSE(platform::signal_group(platform::current_pid(), true));
}

TEST(WindowsProcess, ChildIsSeenThroughTheSnapshot) {
  test_support::ZelkSandbox box;
  auto child = start_listener(box);
  const auto pid = static_cast<std::uint32_t>(child->pid());
  EXPECT_EQ(platform::parent_of(pid), platform::current_pid());
  EXPECT_EQ(platform::process_name(pid), "zelk.exe");
  const auto args = platform::process_command_line(pid);
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(std::vector<std::string>(args->begin() + 1, args->end()),
            (std::vector<std::string>{"poll", "w1"}));
  const auto children = platform::children_of(platform::current_pid());
  EXPECT_NE(std::find(children.begin(), children.end(), pid), children.end());
  // The tests place what they start in their own group, as the program's spawns do.
  EXPECT_EQ(platform::process_group_of(pid), platform::current_pid());
}

// The test still holds the killed process's handle, which keeps it open-able: it must count as dead.
TEST(WindowsProcess, KilledProcessIsDeadWhileItsHandleIsStillHeld) {
  test_support::ZelkSandbox box;
  auto child = start_listener(box);
  const auto pid = static_cast<std::uint32_t>(child->pid());
  ASSERT_TRUE(platform::terminate(pid));
  EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(pid); }, 30s));
  EXPECT_EQ(child->wait(30s), 1);  // ended with exit code 1
}

// A poll watches for the request and lets go of its perch before it ends; a process that does not
// watch is ended by the request, as a terminate signal ends it on POSIX.
TEST(WindowsProcess, ARequestToEndIsWatchedForOrEndsTheProcess) {
  {
    test_support::ZelkSandbox box;
    auto poll = start_listener(box);
    const auto pid = static_cast<std::uint32_t>(poll->pid());
    ASSERT_TRUE(eventually([&] { return listener_of(box, "w1") == pid; }, 30s));
    EXPECT_TRUE(platform::request_end(pid, false));
    EXPECT_EQ(poll->wait(30s), 128 + 15);
    EXPECT_EQ(listener_of(box, "w1"), std::nullopt);
  }
  {
    BackgroundProcess idle(test_support::idle_command(), {});
    EXPECT_TRUE(platform::request_end(static_cast<std::uint32_t>(idle.pid()), false));
    EXPECT_EQ(idle.wait(30s), 1);
  }
}

// A leader whose group holds a captured child and who also started a detached one, both listeners.
struct Group {
  test_support::ZelkSandbox box;
  std::unique_ptr<BackgroundProcess> leader;
  std::uint32_t captured = 0;
  std::uint32_t detached = 0;

  Group() : leader(start_group_leader(box)) {
    EXPECT_TRUE(eventually([&] { return listener_of(box, "captured") && listener_of(box, "detached"); }, 60s));
    captured = listener_of(box, "captured").value_or(0);
    detached = listener_of(box, "detached").value_or(0);
  }
  ~Group() {
    for (std::uint32_t pid : {captured, detached}) {
      if (platform::is_process_alive(pid)) platform::request_end(pid, true);
    }
  }
};

TEST(WindowsProcessGroup, ACapturedChildIsInItsParentsGroupAndADetachedOneIsNot) {
  Group group;
  const auto leader = static_cast<std::uint32_t>(group.leader->pid());
  EXPECT_EQ(platform::children_of(leader), std::vector<std::uint32_t>{group.captured});
  EXPECT_EQ(platform::process_group_of(group.captured), leader);
  EXPECT_EQ(platform::process_group_of(group.detached), group.detached);
  EXPECT_EQ(platform::process_group_of(leader), platform::current_pid());
}

TEST(WindowsProcessGroup, EndingTheGroupSparesTheDetachedChild) {
  struct Case {
    const char* what;
    bool forced;
    bool captured_let_go;  // its registry row removed on its way out
  };
  for (const Case& c : {Case{"graceful", false, true}, Case{"forced", true, false}}) {
    SCOPED_TRACE(c.what);
    Group group;
    const auto leader = static_cast<std::uint32_t>(group.leader->pid());
    EXPECT_TRUE(platform::signal_group(leader, c.forced));
    EXPECT_TRUE(group.leader->wait(30s).has_value());
    EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(group.captured); }, 30s));
    EXPECT_EQ(listener_of(group.box, "captured").has_value(), !c.captured_let_go);
    EXPECT_TRUE(platform::is_process_alive(group.detached));
    EXPECT_EQ(listener_of(group.box, "detached"), group.detached);
  }
}

}  // namespace
