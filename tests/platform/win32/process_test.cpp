#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/fs.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::BackgroundProcess;
using test_support::eventually;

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
  EXPECT_EQ(platform::process_group_of(pid), pid);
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

TEST(WindowsProcess, ForcedGroupEndTakesTheDescendantsToo) {
  test_support::ZelkSandbox box;
  auto child = start_listener(box);
  const auto pid = static_cast<std::uint32_t>(child->pid());
  EXPECT_FALSE(platform::request_end(pid, false));  // nothing to ask a console-less process
  EXPECT_TRUE(platform::signal_group(pid, true));
  EXPECT_TRUE(child->wait(30s).has_value());
  EXPECT_FALSE(platform::is_process_alive(pid));
}

}  // namespace
