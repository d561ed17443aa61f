#include "platform/win32/group.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::BackgroundProcess;
using test_support::eventually;

std::string job_env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Run as a child of the tests with ZELK_TEST_PROBE=job-holder, this binary waits for the file
// ZELK_TEST_GO (when named), makes its group job, starts an idle child in it and writes that child's
// id to ZELK_TEST_OUT ("none" when it got no job), then stays up until it is ended.
const bool kJobHolderProbe = [] {
  if (job_env_or_empty("ZELK_TEST_PROBE") != "job-holder") return false;
  const std::string go = job_env_or_empty("ZELK_TEST_GO");
  const std::string out = job_env_or_empty("ZELK_TEST_OUT");
  std::error_code ec;
  for (int waited = 0; !go.empty() && !std::filesystem::exists(go, ec) && waited < 3000; ++waited) {
    std::this_thread::sleep_for(20ms);
  }
  const HANDLE job = platform::win32::own_group_job();
  if (job == nullptr) {
    std::ofstream(out, std::ios::binary) << "none\n";
    std::_Exit(3);
  }
  platform::EnvVars env;
  for (const auto& entry : platform::environment_entries()) {
    if (!platform::env_key_eq(entry.first, "ZELK_TEST_PROBE")) env.push_back(entry);
  }
  std::thread([env] {
    const auto idle = test_support::idle_command();
    (void)platform::spawn_capture_no_inherit(idle.front(), {idle.begin() + 1, idle.end()}, env);
  }).detach();
  for (int waited = 0; waited < 3000; ++waited) {
    const auto members = platform::win32::job_processes(job);
    if (!members.empty()) {
      std::ofstream(out, std::ios::binary) << members.front() << "\n";
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  for (;;) std::this_thread::sleep_for(1h);
}();

struct JobHolder {
  std::unique_ptr<BackgroundProcess> process;
  std::uint32_t pid = 0;
  std::string member;  // what it wrote: its idle child's id, or "none"
};

JobHolder start_job_holder(test_support::ZelkSandbox& box, const std::filesystem::path& out,
                           const std::filesystem::path& go = {}) {
  auto env = box.env();
  env["ZELK_TEST_PROBE"] = "job-holder";
  env["ZELK_TEST_OUT"] = out.string();
  if (!go.empty()) env["ZELK_TEST_GO"] = go.string();
  JobHolder holder;
  holder.process = std::make_unique<BackgroundProcess>(std::vector<std::string>{ZELK_UNIT_BINARY}, env);
  holder.pid = static_cast<std::uint32_t>(holder.process->pid());
  return holder;
}

std::string written_line(const std::filesystem::path& file) {
  std::string text;
  eventually([&] { return (text = test_support::read_file(file)).ends_with("\n"); }, 60s);
  return text.empty() ? text : text.substr(0, text.size() - 1);
}

bool job_holds(std::uint32_t leader, std::uint32_t member) {
  const auto job = platform::win32::open_group_job(leader);
  if (!job.valid()) return false;
  const auto members = platform::win32::job_processes(job.get());
  return std::find(members.begin(), members.end(), member) != members.end();
}

// A job lives as long as a process in it, longer than the process that made it, while the system
// hands that process's id to the next: whoever asks for a group job by id gets the one of the process
// that has the id now, or none, never a job an earlier holder of the id left behind.
TEST(WindowsGroupJob, AJobIsOnlyEverFoundForTheLifeOfTheProcessThatMadeIt) {
  test_support::ZelkSandbox box;
  JobHolder first = start_job_holder(box, box.root() / "first.txt");
  const std::string first_member = written_line(box.root() / "first.txt");
  ASSERT_NE(first_member, "none");
  ASSERT_FALSE(first_member.empty()) << "the job holder never reported its child";
  const auto orphan = static_cast<std::uint32_t>(std::stoul(first_member));
  EXPECT_TRUE(job_holds(first.pid, orphan));
  const auto first_created = platform::win32::process_creation_time(first.pid);
  ASSERT_TRUE(first_created.has_value());

  // The maker ends abnormally; its child lives on in the job, which therefore lives on too.
  ASSERT_TRUE(platform::terminate(first.pid));
  first.process.reset();  // lets go of its handle, so its id is free again
  EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(first.pid); }, 30s));
  ASSERT_TRUE(platform::is_process_alive(orphan));
  const std::wstring left_behind = platform::win32::group_job_name(first.pid, *first_created);
  platform::win32::Handle still_there(::OpenJobObjectW(JOB_OBJECT_QUERY, FALSE, left_behind.c_str()));
  EXPECT_TRUE(still_there.valid()) << "the job outlives its maker";
  EXPECT_FALSE(platform::win32::open_group_job(first.pid).valid()) << "asked by the dead maker's id";
  EXPECT_FALSE(platform::win32::open_group_job(orphan).valid()) << "asked by another process's id";

  // A new process takes an id whose earlier holder left its job behind. Wine hands out no id on
  // request, so the new process's own id stands in, with the job an earlier life of it would have left.
  const auto go = box.root() / "go";
  JobHolder second = start_job_holder(box, box.root() / "second.txt", go);
  platform::win32::Handle earlier(
      ::CreateJobObjectW(nullptr, platform::win32::group_job_name(second.pid, *first_created).c_str()));
  ASSERT_TRUE(earlier.valid());
  test_support::write_file(go, "");
  const std::string second_member = written_line(box.root() / "second.txt");
  ASSERT_NE(second_member, "none") << "the new process must get a job of its own";
  ASSERT_FALSE(second_member.empty()) << "the second job holder never reported its child";
  const auto own_child = static_cast<std::uint32_t>(std::stoul(second_member));
  EXPECT_TRUE(job_holds(second.pid, own_child));
  EXPECT_FALSE(job_holds(second.pid, orphan));

  // Ending the new process's group ends its own child and leaves the earlier one's alone.
  EXPECT_TRUE(platform::signal_group(second.pid, true));
  EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(own_child); }, 30s));
  EXPECT_TRUE(platform::is_process_alive(orphan));
  platform::terminate(orphan);
}

}  // namespace
