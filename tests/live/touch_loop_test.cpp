// The touch's judgement of a psyche wrapper: dead only when its perch is in service and no wrapper of
// the agent runs at either of two looks, so a wrapper handing off (which rewrites its pid file between
// them) is never reported.
#include "live/touch_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "live/start.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TouchCheck : public ::testing::Test {
 protected:
  TouchCheck() {
    test_support::make_perch(box_.home() / "zelkery" / "beta-psyche",
                             test_support::perch_record("beta-psyche", "\"BUSY\"", "psyche"), true);
    // A process that reads as this program's wrapper of beta: our own name, "_psyche-wrapper beta".
    fs::create_symlink("/bin/sh", link_);
    wrapper_ = std::make_unique<test_support::BackgroundProcess>(
        std::vector<std::string>{link_.string(), "-c", "/bin/sleep 60; exit 0", "_psyche-wrapper", "beta"},
        test_support::EnvMap{});
    EXPECT_TRUE(test_support::eventually(
        [&] { return live::is_psyche_wrapper_of(static_cast<std::uint32_t>(wrapper_->pid()), "beta"); }));
    fs::create_directories(box_.home() / "status");
    write_pid(dead_pid());
  }

  static int dead_pid() {
    test_support::BackgroundProcess done({"/bin/true"}, {});
    done.wait();
    return done.pid();
  }
  void write_pid(int pid) { test_support::write_file(live::psyche_wrapper_pid_file("beta"), std::to_string(pid)); }

  test_support::ZelkSandbox box_;
  test_support::ScopedEnv home_{"QEV_HOME", box_.home().string()};
  fs::path link_ = box_.root() / fs::read_symlink("/proc/self/exe").filename();
  std::unique_ptr<test_support::BackgroundProcess> wrapper_;
};

TEST_F(TouchCheck, DeadOnlyWhenNoWrapperRunsAtEitherLook) {
  EXPECT_EQ(live::dead_psyche_of("beta", 100ms), "beta-psyche");

  write_pid(wrapper_->pid());
  EXPECT_EQ(live::dead_psyche_of("beta", 100ms), std::nullopt);

  // A hand-off: the file names the successor before the second look.
  write_pid(dead_pid());
  std::jthread handoff([&] {
    std::this_thread::sleep_for(200ms);
    write_pid(wrapper_->pid());
  });
  EXPECT_EQ(live::dead_psyche_of("beta", 2s), std::nullopt);
  handoff.join();

  // A psyche taken out of service on purpose is not a death.
  write_pid(dead_pid());
  fs::remove(box_.home() / "zelkery" / "beta-psyche" / "ready");
  EXPECT_EQ(live::dead_psyche_of("beta", 100ms), std::nullopt);
}

}  // namespace
