/*
 * Tests the handoff helpers: reading an install path from a plugin manifest, comparing two paths
 * as files, building a child environment with overrides, spawning with inherited streams, and
 * deciding whether a newer installed executable should take over. The spawn test runs this unit
 * binary again with ZELK_TEST_PROBE=inherit. In that run, kInheritProbe's initialiser does the
 * spawn before the tests start and exits with the shell's status, so the parent can check what
 * came through the inherited streams. HandoffTarget writes manifests into a temporary folder and
 * checks handoff_target against a running path inside it.
 */
#include "common/handoff.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

// Run as a child of the tests with ZELK_TEST_PROBE=inherit: passes our streams to a shell with one
// override and exits with its status.
const bool kInheritProbe = [] {
  // This runs during static initialisation, before any test. Without the probe value it returns
  // false and the binary runs its tests as usual.
  const char* probe = std::getenv("ZELK_TEST_PROBE");
  if (probe == nullptr || std::string_view(probe) != "inherit") return false;
  // The shell copies stdin with cat, prints the overridden and the inherited variable, writes one
  // stderr line and exits 7.
  auto code = common::spawn_and_wait_inherit_stdio(
      "/bin/sh", {"-c", "cat; printf '[%s][%s]\\n' \"$ZELK_HANDOFF_CHILD\" \"$KEEP_ME\"; echo to-stderr >&2; exit 7"},
      {{common::HANDOFF_CHILD_ENV, "1"}});
  // _exit leaves without running the tests. The value 99 marks a spawn that returned no code.
  _exit(code ? *code : 99);
}();

TEST(HandoffManifest, InstallPath) {
  struct Case {
    const char* what;
    const char* manifest;
    std::optional<std::string> want;
  };
  // Only the first record under "qev@vantrel" counts. Every other shape gives nullopt, and none of
  // them throws.
  const Case cases[] = {
      {"first record of the plugin",
       R"({"version":2,"plugins":{"qev@vantrel":[{"installPath":"/path/to/qev","version":"1.8.5"}]}})",
       "/path/to/qev"},
      {"only the first record counts",
       R"({"plugins":{"qev@vantrel":[{"version":"1"},{"installPath":"/second"}]}})", std::nullopt},
      {"empty record list", R"({"plugins":{"qev@vantrel":[]}})", std::nullopt},
      {"another plugin only", R"({"plugins":{"other@vantrel":[{"installPath":"/other"}]}})", std::nullopt},
      {"plugins not an object", R"({"plugins":"not an object"})", std::nullopt},
      {"record without installPath", R"({"plugins":{"qev@vantrel":[{"version":"1.8.5"}]}})", std::nullopt},
      {"installPath not a string", R"({"plugins":{"qev@vantrel":[{"installPath":5}]}})", std::nullopt},
      {"records not an array", R"({"plugins":{"qev@vantrel":{"installPath":"/x"}}})", std::nullopt},
      {"record not an object", R"({"plugins":{"qev@vantrel":["/x"]}})", std::nullopt},
      {"no plugins", R"({"version":2})", std::nullopt},
      {"not an object", R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::install_path_from_manifest(nlohmann::ordered_json::parse(c.manifest)), c.want) << c.what;
  }
}

TEST(HandoffSameFile, Cases) {
  TempDir tmp;
  write_file(tmp / "bin", "x");
  write_file(tmp / "other", "x");
  fs::create_symlink(tmp / "bin", tmp / "link");
  const fs::path file = tmp / "bin";
  // This is the same file, reached relative to the current folder.
  const fs::path relative = fs::relative(file, fs::current_path());
  struct Case {
    const char* what;
    fs::path a, b;
    bool want;
  };
  // As these cases show, missing paths compare equal once separators and '.' are normalised, while
  // existing ones resolve through links. A '..' through the missing sub folder does not match
  // until sub exists, which is checked below. Letter case counts.
  const Case cases[] = {
      {"missing path with itself", "/no/such/zelk", "/no/such/zelk", true},
      {"two different missing paths", "/no/such/a", "/no/such/b", false},
      {"missing path spelled with extra separators", "/no//such/./zelk/", "/no/such/zelk", true},
      {"existing file with itself", file, file, true},
      {"through a '.' component", file, tmp.path() / "." / "bin", true},
      {"through a '..' component", file, tmp.path() / "sub" / ".." / "bin", false},  // sub does not exist
      {"relative and absolute", relative, file, true},
      {"through a symbolic link", tmp / "link", file, true},
      {"two different files", file, tmp / "other", false},
      {"letter case differs", file, tmp / "BIN", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::is_same_file(c.a, c.b), c.want) << c.what;
  }
  fs::create_directory(tmp / "sub");
  EXPECT_TRUE(common::is_same_file(file, tmp.path() / "sub" / ".." / "bin"));
}

TEST(HandoffEnvironment, OverridesReplaceAndAppend) {
  // The variables are removed right after environment_with, so the checks show it copied their
  // values at call time.
  setenv("ZELK_HANDOFF_TEST_KEEP", "kept", 1);
  setenv("ZELK_HANDOFF_TEST_OVERRIDE", "old", 1);
  auto env = common::environment_with({{"ZELK_HANDOFF_TEST_OVERRIDE", "new"}, {"ZELK_HANDOFF_TEST_ADDED", "1"}});
  unsetenv("ZELK_HANDOFF_TEST_KEEP");
  unsetenv("ZELK_HANDOFF_TEST_OVERRIDE");

  using Pair = std::pair<std::string, std::string>;
  EXPECT_THAT(env, ::testing::Contains(Pair{"ZELK_HANDOFF_TEST_KEEP", "kept"}));
  EXPECT_THAT(env, ::testing::Not(::testing::Contains(Pair{"ZELK_HANDOFF_TEST_OVERRIDE", "old"})));
  ASSERT_GE(env.size(), 2u);
  // The replaced key moves to the end in the order given, the added key follows it, and the old
  // value is gone.
  EXPECT_EQ(env[env.size() - 2], (Pair{"ZELK_HANDOFF_TEST_OVERRIDE", "new"}));
  EXPECT_EQ(env.back(), (Pair{"ZELK_HANDOFF_TEST_ADDED", "1"}));
  EXPECT_TRUE(common::env_key_eq("ZELK", "ZELK"));
  // Key comparison is exact, so a prefix is not equal.
  EXPECT_FALSE(common::env_key_eq("ZELK", "ZELKX"));
}

TEST(HandoffSpawn, InheritsStreamsAndEnvironmentWithOverrides) {
  auto r = test_support::run_process(
      {ZELK_UNIT_BINARY}, "piped in\n",
      {{"ZELK_TEST_PROBE", "inherit"}, {"KEEP_ME", "kept"}, {"ZELK_HANDOFF_CHILD", "old"}, {"PATH", std::getenv("PATH")}});
  EXPECT_EQ(r.exit_code, 7);
  // The piped input comes first through cat, then the line showing the override and the kept
  // value.
  EXPECT_EQ(r.out, "piped in\n[1][kept]\n");
  EXPECT_EQ(r.err, "to-stderr\n");
}

TEST(HandoffSpawn, MissingExecutableIsAnError) {
  // A missing executable gives an empty optional rather than an exit code.
  EXPECT_FALSE(common::spawn_and_wait_inherit_stdio("/nonexistent/zelk", {}, {}));
}

class HandoffTarget : public ::testing::Test {
 protected:
  void write_manifest(const fs::path& install) {
    // The manifest holds one record whose installPath is install, in the shape
    // install_path_from_manifest reads.
    nlohmann::ordered_json m = {{"version", 2},
                                {"plugins", {{"qev@vantrel", {{{"installPath", install.string()}}}}}}};
    write_file(manifest_, m.dump());
  }
  TempDir tmp_;
  fs::path manifest_ = tmp_ / "installed_plugins.json";
  fs::path running_ = tmp_ / "1.0.0" / "zelk";
};

TEST_F(HandoffTarget, Decisions) {
  write_file(running_, "old");
  write_file(tmp_ / "1.1.0" / "zelk", "new");
  fs::create_directories(tmp_ / "2.0.0");

  // A missing manifest, one that does not parse, and an installPath naming the running folder,
  // however it is spelled, all give nullopt. So does a folder without the executable.
  EXPECT_EQ(common::handoff_target(manifest_, running_), std::nullopt) << "no manifest";
  write_file(manifest_, "{not json");
  EXPECT_EQ(common::handoff_target(manifest_, running_), std::nullopt) << "unreadable manifest";
  write_manifest(tmp_ / "1.0.0");
  EXPECT_EQ(common::handoff_target(manifest_, running_), std::nullopt) << "the running install is current";
  write_manifest(tmp_ / "." / "1.0.0" / "");
  EXPECT_EQ(common::handoff_target(manifest_, running_), std::nullopt) << "the same folder spelled otherwise";
  write_manifest(tmp_ / "2.0.0");
  EXPECT_EQ(common::handoff_target(manifest_, running_), std::nullopt) << "current install has no executable";
  write_manifest(tmp_ / "1.1.0");
  // Only another folder holding an executable with the running file's name becomes the target.
  EXPECT_EQ(common::handoff_target(manifest_, running_), tmp_ / "1.1.0" / "zelk");

  // What an upgrade does to the file we run from changes nothing: the name we started as counts.
  write_file(running_, "new");
  EXPECT_EQ(common::handoff_target(manifest_, running_), tmp_ / "1.1.0" / "zelk") << "back-filled";
  fs::remove_all(tmp_ / "1.0.0");
  // The running folder is gone, but the decision still compares against the name we started as.
  EXPECT_EQ(common::handoff_target(manifest_, running_), tmp_ / "1.1.0" / "zelk") << "our folder removed";
}

TEST_F(HandoffTarget, AvailableReadsTheClaudeConfigFolder) {
  const char* saved = std::getenv("CLAUDE_CONFIG_DIR");
  std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  // handoff_available reads plugins/installed_plugins.json under CLAUDE_CONFIG_DIR and looks for
  // an executable named like this unit binary.
  setenv("CLAUDE_CONFIG_DIR", tmp_.path().c_str(), 1);
  auto exe_name = fs::path(ZELK_UNIT_BINARY).filename();

  auto before = common::handoff_available();
  write_file(tmp_ / "install" / exe_name, "newer");
  manifest_ = tmp_ / "plugins" / "installed_plugins.json";
  write_manifest(tmp_ / "install");
  auto newer = common::handoff_available();
  // A manifest naming this binary's own folder means no handoff.
  write_manifest(fs::path(ZELK_UNIT_BINARY).parent_path());
  auto current = common::handoff_available();

  // The variable is restored before any check, so no check can skip the restore.
  if (restore) {
    setenv("CLAUDE_CONFIG_DIR", restore->c_str(), 1);
  } else {
    unsetenv("CLAUDE_CONFIG_DIR");
  }
  EXPECT_EQ(before, std::nullopt);
  EXPECT_EQ(newer, tmp_ / "install" / exe_name);
  EXPECT_EQ(current, std::nullopt);
}

}  // namespace
