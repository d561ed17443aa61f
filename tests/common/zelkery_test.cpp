#include "common/zelkery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace {

using common::fs::path;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Sets the home variables for one test and restores the process environment afterwards.
class HomeEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVars) {
      const char* v = getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  static void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

  static constexpr const char* kVars[] = {"QEV_HOME",      "LOCALAPPDATA", "USERPROFILE",
                                          "XDG_DATA_HOME", "HOME",         "CLAUDE_CONFIG_DIR"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  TempDir tmp_;
};

TEST_F(HomeEnv, ResolutionOrder) {
  struct Case {
    std::vector<std::pair<const char*, std::string>> vars;
    std::string want;  // relative to the temp folder
  };
  const std::string t = tmp_.path().string();
  for (const auto& c : std::vector<Case>{
           {{{"QEV_HOME", t + "/q"}, {"LOCALAPPDATA", t + "/l"}}, "q"},
           {{{"QEV_HOME", ""}, {"LOCALAPPDATA", t + "/l"}}, "l/qev"},
           {{{"USERPROFILE", t + "/u"}, {"XDG_DATA_HOME", t + "/x"}}, "u/AppData/Local/qev"},
           {{{"XDG_DATA_HOME", t + "/x"}, {"HOME", t + "/h"}}, "x/qev"},
           {{{"XDG_DATA_HOME", ""}, {"HOME", t + "/h"}}, "h/.local/share/qev"},
       }) {
    for (const char* name : kVars) unsetenv(name);
    for (const auto& [name, value] : c.vars) set(name, value);
    path home = common::qev_home();
    EXPECT_EQ(home, path(t) / c.want);
    EXPECT_TRUE(common::fs::is_directory(home)) << c.want;
  }
}

TEST_F(HomeEnv, DefaultHomeIsPrivate) {
  set("HOME", (tmp_ / "h").string());
  path home = common::qev_home();
  EXPECT_EQ(common::fs::status(home).permissions() & common::fs::perms::all, common::fs::perms::owner_all);
}

TEST_F(HomeEnv, QevHomeIsTakenVerbatim) {
  set("QEV_HOME", (tmp_ / "a" / "." / "b").string());
  EXPECT_EQ(common::qev_home().string(), (tmp_ / "a" / "." / "b").string());
}

TEST_F(HomeEnv, NoVariableIsFatal) {
  EXPECT_EXIT(common::qev_home(), ::testing::ExitedWithCode(1),
              "LOCALAPPDATA or USERPROFILE must be set on Windows");
}

TEST_F(HomeEnv, UncreatableHomeIsFatal) {
  write_file(tmp_ / "file", "x");
  set("QEV_HOME", (tmp_ / "file" / "home").string());
  EXPECT_EXIT(common::qev_home(), ::testing::ExitedWithCode(1), "Failed to create QEV_HOME directory");
  unsetenv("QEV_HOME");
  set("LOCALAPPDATA", (tmp_ / "file").string());
  EXPECT_EXIT(common::qev_home(), ::testing::ExitedWithCode(1), "Failed to create qev home directory");
}

TEST_F(HomeEnv, CreatingResolvers) {
  set("QEV_HOME", (tmp_ / "q").string());
  EXPECT_EQ(common::zelkery_dir(), tmp_ / "q" / "zelkery");
  EXPECT_EQ(common::tracked_root(), tmp_ / "q" / "psyches" / "tracked");
  EXPECT_EQ(common::status_dir(), tmp_ / "q" / "status");
  EXPECT_EQ(common::pulse_dir(), tmp_ / "q" / "pulses");
  EXPECT_EQ(common::bin_dir(), tmp_ / "q" / "bin");
  for (const char* dir : {"zelkery", "psyches/tracked", "status", "pulses", "bin"}) {
    EXPECT_TRUE(common::fs::is_directory(tmp_ / "q" / dir)) << dir;
  }
}

TEST_F(HomeEnv, ComposedStorePathsCreateNothingBelowTheRoot) {
  set("QEV_HOME", (tmp_ / "q").string());
  path root = tmp_ / "q" / "psyches" / "tracked";
  EXPECT_EQ(common::seed_path(), root / "seed");
  EXPECT_EQ(common::agent_worktree_path("a_1"), root / "agents" / "a_1");
  EXPECT_EQ(common::tracked_agent_info_path("a_1"), root / "agents" / "a_1" / "info.json");
  EXPECT_EQ(common::project_worktree_path("my_proj"), root / "projects" / "my_proj");
  EXPECT_EQ(common::echo_input_path(1713600000), root / "echo-input-1713600000.jsonl");
  EXPECT_FALSE(common::fs::exists(root / "agents"));
  EXPECT_FALSE(common::fs::exists(root / "projects"));
  EXPECT_EQ(common::agent_branch_name("Ab_1"), "a-Ab_1");
  EXPECT_EQ(common::project_branch_name("my_proj"), "p-my_proj");
}

TEST_F(HomeEnv, ClaudeProjectsRoot) {
  set("CLAUDE_CONFIG_DIR", "/c");
  set("USERPROFILE", "/u");
  EXPECT_EQ(common::claude_projects_root(), path("/c/projects"));
  set("CLAUDE_CONFIG_DIR", "");
  EXPECT_EQ(common::claude_projects_root(), path("/u/.claude/projects"));
  unsetenv("USERPROFILE");
  set("HOME", "/h");
  EXPECT_EQ(common::claude_projects_root(), path("/h/.claude/projects"));
}

TEST(PathText, EncodeProjectPath) {
  EXPECT_EQ(common::encode_project_path("C:\\Users\\me\\my_proj"), "C--Users-me-my-proj");
  EXPECT_EQ(common::encode_project_path("/home/me/.hidden/x"), "-home-me--hidden-x");
  EXPECT_EQ(common::encode_project_path("/tmp/caf\xC3\xA9"), "-tmp-caf-");
}

TEST(PathText, ToForwardSlash) {
  EXPECT_EQ(common::to_forward_slash("\\\\?\\C:\\Users\\me"), "C:/Users/me");
  EXPECT_EQ(common::to_forward_slash("a\\b\\c"), "a/b/c");
  EXPECT_EQ(common::to_forward_slash("/a/b"), "/a/b");
  EXPECT_EQ(common::to_forward_slash("/a/\xFF"), "/a/\xEF\xBF\xBD");
}

TEST_F(HomeEnv, PerchPaths) {
  set("QEV_HOME", (tmp_ / "q").string());
  path z = tmp_ / "q" / "zelkery";
  EXPECT_EQ(common::perch_dir("alpha"), z / "alpha");
  EXPECT_EQ(common::info_file("alpha"), common::info_file_at(common::perch_dir("alpha")));
  EXPECT_EQ(common::ready_file("alpha"), z / "alpha" / "ready");
  EXPECT_EQ(common::inbox_dir("alpha"), z / "alpha" / "inbox");
  EXPECT_EQ(common::nested_perch_dir("foo", "foo-psyche"), z / "foo" / "nested" / "foo-psyche");
  EXPECT_FALSE(common::fs::exists(z / "foo"));
  EXPECT_EQ(common::last_commune_epoch_path("alpha"), z / "alpha" / ".last-commune-epoch");
}

TEST(PerchPredicates, WorkerIds) {
  for (const char* yes : {"foo-w1", "bar-w42", "agent-w0", "foo-w1-w2", "a-w007"}) {
    EXPECT_TRUE(common::is_worker_perch(yes)) << yes;
  }
  for (const char* no : {"my-widget", "foo-psyche", "w1", "-w1", "foo-w", "foo-W1", "foo-w1x", ""}) {
    EXPECT_FALSE(common::is_worker_perch(no)) << no;
  }
}

TEST(PerchPredicates, NestedLayout) {
  struct Case {
    const char* path;
    bool worker;
    bool psyche;
  };
  for (const auto& c : std::vector<Case>{
           {"/x/zelkery/foo/nested/foo-w275", true, false},
           {"/x/zelkery/foo-w275", false, false},
           {"/x/zelkery/foo/nested/foo-psyche", false, true},
           {"/x/zelkery/foo-psyche", false, false},
           {"/x/zelkery/foo/workers/foo-w1", false, false},
           {"/x/zelkery/foo/psyches/foo-psyche", false, false},
           {"/x/zelkery/foo/nested/-psyche", false, true},
           {"/x/zelkery/foo/nested/psyche", false, false},
           {"nested", false, false},
       }) {
    EXPECT_EQ(common::is_worker_perch_path(c.path), c.worker) << c.path;
    EXPECT_EQ(common::is_psyche_perch_path(c.path), c.psyche) << c.path;
  }
}

TEST_F(HomeEnv, CommuneCursor) {
  set("QEV_HOME", (tmp_ / "q").string());
  common::fs::create_directories(common::perch_dir("alpha"));
  common::write_last_commune_epoch("alpha", 1713600000);
  EXPECT_EQ(read_file(common::last_commune_epoch_path("alpha")), "1713600000");
  common::write_last_commune_epoch("alpha", -5);
  EXPECT_EQ(read_file(common::last_commune_epoch_path("alpha")), "-5");
  common::write_last_commune_epoch("ghost", 1);
  EXPECT_FALSE(common::fs::exists(common::perch_dir("ghost")));
}

TEST(PerchId, Check) {
  for (const char* ok : {"alpha", "a.b", "alpha-w3", "x y", "...", "-n"}) {
    EXPECT_TRUE(common::check_perch_id(ok)) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "../x", "a\\b", "c:d", std::string("a\0b", 3)}) {
    EXPECT_FALSE(common::check_perch_id(bad)) << bad;
  }
}

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemp) {
  TempDir tmp;
  path target = tmp / "info.json";
  ASSERT_TRUE(common::atomic_write_string(target, "123"));
  EXPECT_EQ(read_file(target), "123");
  ASSERT_TRUE(common::atomic_write_string(target, "456"));
  EXPECT_EQ(read_file(target), "456");
  EXPECT_FALSE(common::fs::exists(tmp / "info.json.tmp"));
  ASSERT_TRUE(common::atomic_write_string(target, ""));
  EXPECT_TRUE(common::fs::exists(target));
  EXPECT_EQ(common::fs::file_size(target), 0u);
}

TEST(AtomicWrite, TempNameRule) {
  EXPECT_EQ(common::atomic_temp_path("/d/cursor"), path("/d/cursor.tmp"));
  EXPECT_EQ(common::atomic_temp_path("/d/cursor.tmp"), path("/d/cursor.tmp.tmp"));
  EXPECT_EQ(common::atomic_temp_path("/d/.last-commune-epoch"), path("/d/.last-commune-epoch.tmp"));
  EXPECT_EQ(common::atomic_temp_path("/d/x/.."), path("/d/x/../epoch.tmp"));
}

TEST(AtomicWrite, LeftoverTempIsReusedAndMissingFolderFails) {
  TempDir tmp;
  write_file(tmp / "info.json.tmp", "stale partial");
  ASSERT_TRUE(common::atomic_write_string(tmp / "info.json", "{}"));
  EXPECT_EQ(read_file(tmp / "info.json"), "{}");
  EXPECT_FALSE(common::fs::exists(tmp / "info.json.tmp"));
  EXPECT_FALSE(common::atomic_write_string(tmp / "missing" / "info.json", "{}"));
  EXPECT_FALSE(common::fs::exists(tmp / "missing"));
}

// Writers in several threads replacing one file never share a temporary file, so each rename puts a
// whole version in place and nothing is left behind.
TEST(AtomicWrite, UniqueTempsForConcurrentWriters) {
  TempDir tmp;
  path target = tmp / "sessions.log";
  path first = common::unique_atomic_temp_path(target);
  EXPECT_EQ(first.parent_path(), tmp.path());
  EXPECT_TRUE(first.filename().string().starts_with("sessions.log.tmp." + std::to_string(getpid()) + "."));
  EXPECT_NE(common::unique_atomic_temp_path(target), first);

  std::vector<std::string> versions;
  for (char c : std::string("abcd")) versions.emplace_back(50000, c);
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (const auto& version : versions) {
    writers.emplace_back([&, version] {
      for (int i = 0; i < 50; ++i) {
        if (!common::atomic_write_string_unique(target, version)) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_NE(std::find(versions.begin(), versions.end(), read_file(target)), versions.end());
  EXPECT_EQ(std::distance(common::fs::directory_iterator(tmp.path()), common::fs::directory_iterator()), 1);

  // A failed rename takes its temporary file with it; the old content stays.
  common::fs::create_directories(tmp / "dir" / "inside");
  EXPECT_FALSE(common::atomic_write_string_unique(tmp / "dir", "x"));
  EXPECT_TRUE(common::fs::is_directory(tmp / "dir" / "inside"));
  EXPECT_EQ(std::distance(common::fs::directory_iterator(tmp.path()), common::fs::directory_iterator()), 2);
  EXPECT_FALSE(common::atomic_write_string_unique(tmp / "missing" / "x", "x"));
}

// A reader polling the target while another process rewrites it never sees anything but a whole version.
TEST(AtomicWrite, ReaderNeverSeesAPart) {
  TempDir tmp;
  path target = tmp / "state.json";
  const std::string a(200000, 'a'), b(300000, 'b');
  ASSERT_TRUE(common::atomic_write_string(target, a));
  pid_t child = fork();
  if (child == 0) {
    for (int i = 0; i < 200; ++i) (void)common::atomic_write_string(target, i % 2 ? a : b);
    _exit(0);
  }
  int bad = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string got = read_file(target);
    if (got != a && got != b) ++bad;
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(bad, 0);
}

}  // namespace
