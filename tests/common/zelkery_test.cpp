/*
 * Tests the store layer rooted at the qev home. It covers how the home is found from environment
 * variables, which failures end the process, and the folders and names built below it. It also
 * covers perch id and path rules, the commune cursor file, and atomic file replacement. Finally it
 * tests the perch scan with its online judgement, soft stop and orphan sweep. HomeEnv clears every
 * home variable before each test and undoes its changes latest first, and PerchHome adds a private
 * QEV_HOME with helpers that lay out flat perches under the zelkery and nested ones under a
 * parent's nested folder.
 */
#include "common/zelkery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/tracked.hpp"
#include "platform/fs.hpp"
#include "support/test_support.hpp"

namespace {

using common::fs::path;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;


// Sets the home variables for one test and restores the process environment afterwards.
class HomeEnv : public ::testing::Test {
 protected:
  // Clears each home variable, so the host's own settings cannot choose the home; each clear is
  // recorded and undone in TearDown.
  void SetUp() override {
    for (const char* name : kVars) unset(name);
  }
  void TearDown() override {
    // Latest first, so each variable ends as it was before the test.
    while (!changes_.empty()) changes_.pop_back();
  }
  // Each change adds its own ScopedEnv guard, so a variable changed twice in one test unwinds
  // through both guards back to its starting value.
  void set(const char* name, const std::string& value) {
    changes_.push_back(std::make_unique<test_support::ScopedEnv>(name, value));
  }
  // nullopt asks the guard to remove the variable rather than set it empty, which the resolvers
  // treat differently, as the empty-QEV_HOME case shows.
  void unset(const char* name) { changes_.push_back(std::make_unique<test_support::ScopedEnv>(name, std::nullopt)); }

  // Every variable a resolver in these tests reads; all are cleared so only what a test sets can
  // take part.
  static constexpr const char* kVars[] = {"QEV_HOME",      "LOCALAPPDATA", "USERPROFILE",
                                          "XDG_DATA_HOME", "HOME",         "CLAUDE_CONFIG_DIR"};
  // Owned guards in the order they were made; TearDown pops from the back.
  std::vector<std::unique_ptr<test_support::ScopedEnv>> changes_;
  TempDir tmp_;
};

// Each case clears all variables again and then sets only its own, so one case cannot leak into
// the next.
TEST_F(HomeEnv, ResolutionOrder) {
  struct Case {
    std::vector<std::pair<const char*, std::string>> vars;
    std::string want;  // relative to the temp folder
  };
  const std::string t = tmp_.path().string();
  // By these cases, a non-empty QEV_HOME is the home itself, while an empty one falls through to
  // LOCALAPPDATA/qev. USERPROFILE gives AppData/Local/qev ahead of XDG_DATA_HOME, and
  // XDG_DATA_HOME/qev comes ahead of HOME. An empty XDG_DATA_HOME falls through to
  // HOME/.local/share/qev.
  for (const auto& c : std::vector<Case>{
           {{{"QEV_HOME", t + "/q"}, {"LOCALAPPDATA", t + "/l"}}, "q"},
           {{{"QEV_HOME", ""}, {"LOCALAPPDATA", t + "/l"}}, "l/qev"},
           {{{"USERPROFILE", t + "/u"}, {"XDG_DATA_HOME", t + "/x"}}, "u/AppData/Local/qev"},
           {{{"XDG_DATA_HOME", t + "/x"}, {"HOME", t + "/h"}}, "x/qev"},
           {{{"XDG_DATA_HOME", ""}, {"HOME", t + "/h"}}, "h/.local/share/qev"},
       }) {
    // Guards pile up across cases in changes_ and are all undone together in TearDown.
    for (const char* name : kVars) unset(name);
    for (const auto& [name, value] : c.vars) set(name, value);
    path home = common::qev_home();
    EXPECT_EQ(home, path(t) / c.want);
    // The resolver also creates the folder it returns.
    EXPECT_TRUE(common::fs::is_directory(home)) << c.want;
  }
}

#ifndef _WIN32  // a Windows folder has an access list, no mode
// A home made under HOME gets mode 0700: all rights for the owner, none for group or others.
TEST_F(HomeEnv, DefaultHomeIsPrivate) {
  set("HOME", (tmp_ / "h").string());
  path home = common::qev_home();
  EXPECT_EQ(common::fs::status(home).permissions() & common::fs::perms::all, common::fs::perms::owner_all);
}
#endif

TEST_F(HomeEnv, QevHomeIsTakenVerbatim) {
  set("QEV_HOME", (tmp_ / "a" / "." / "b").string());
  // The text is kept as given, with its "." segment, and not normalized.
  EXPECT_EQ(common::qev_home().string(), (tmp_ / "a" / "." / "b").string());
}

// The message names the variables that find a home on the system it runs on.
TEST_F(HomeEnv, NoVariableIsFatal) {
#ifdef _WIN32
  // The process exits with code 1, and the message differs by platform in the variables it names.
  EXPECT_EXIT(common::qev_home(), ::testing::ExitedWithCode(1),
              "LOCALAPPDATA or USERPROFILE must be set on Windows");
#else
  EXPECT_EXIT(common::qev_home(), ::testing::ExitedWithCode(1),
              "QEV_HOME, XDG_DATA_HOME or HOME must be set: none of them is set");
#endif
}

// The home cannot be created because a plain file stands in the path. The message names the
// failing path and points at the file in the way.
TEST_F(HomeEnv, UncreatableHomeIsFatal) {
  write_file(tmp_ / "file", "x");
  set("QEV_HOME", (tmp_ / "file" / "home").string());
  EXPECT_EXIT(common::qev_home(), ::testing::ExitedWithCode(1),
              "Failed to create QEV_HOME directory: .*file.home: .* \\(.*file is a file, not a folder\\)");
  unset("QEV_HOME");
  set("LOCALAPPDATA", (tmp_ / "file").string());
  // With LOCALAPPDATA pointing at the file, the derived home fails with a message of its own.
  EXPECT_EXIT(common::qev_home(), ::testing::ExitedWithCode(1), "Failed to create qev home directory");
}

// A home that is a plain file is taken as it is, so every folder below it fails with its own message.
TEST_F(HomeEnv, UncreatableFoldersAreFatal) {
  write_file(tmp_ / "home-file", "x");
  set("QEV_HOME", (tmp_ / "home-file").string());
  // Resolving the home does not check that it is a folder, so the failure only comes with the
  // folders below it.
  EXPECT_EQ(common::qev_home(), tmp_ / "home-file");
  // The message names the path, and what to do when the home itself is the file in the way.
  EXPECT_EXIT(common::zelkery_dir(), ::testing::ExitedWithCode(1),
              "Failed to create zelkery directory: .*home-file.zelkery: .* \\(.*home-file is a file, not a folder; "
              "point QEV_HOME at a folder\\)");
  EXPECT_EXIT(common::tracked_root(), ::testing::ExitedWithCode(1), "Failed to create psyche directory");
  EXPECT_EXIT(common::status_dir(), ::testing::ExitedWithCode(1), "Failed to create status directory");
  EXPECT_EXIT(common::pulse_dir(), ::testing::ExitedWithCode(1), "Failed to create pulse directory");
  EXPECT_EXIT(common::bin_dir(), ::testing::ExitedWithCode(1), "Failed to create bin dir");
  // A perch folder sits inside the zelkery, so it fails at the zelkery step, with that message.
  EXPECT_EXIT(common::perch_dir("alpha"), ::testing::ExitedWithCode(1), "Failed to create zelkery directory");
}

// With no variable set, this resolver exits; the same wording is expected on every platform.
TEST_F(HomeEnv, NoProfileForClaudeProjectsIsFatal) {
  EXPECT_EXIT(common::claude_projects_root(), ::testing::ExitedWithCode(1),
              "USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset");
}

// Each resolver composes its folder under the home and creates it, which the loop checks on disk.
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

// The store paths below the tracked root are only composed: agents and projects folders are not
// created.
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
  // Branch names are the id with a fixed prefix, "a-" for agents and "p-" for projects.
  EXPECT_EQ(common::agent_branch_name("Ab_1"), "a-Ab_1");
  EXPECT_EQ(common::project_branch_name("my_proj"), "p-my_proj");
}

// Stored names must stay valid store ids whatever the folder is called, keep the names existing
// stores already use, and never let two folders share a branch.
TEST(ProjectStoreName, PlainNamesStandAndEveryOtherIsDerivedSafely) {
  // Names made only of letters, digits, '_' and '-', up to 200 characters, are stored unchanged.
  for (const std::string& plain : std::vector<std::string>{"proj", "my_proj", "A-1", std::string(200, 'x')}) {
    EXPECT_EQ(common::project_store_name(plain), plain);
  }
  std::vector<std::string> derived;
  // Dots, spaces, non-ASCII, a leading '-', "..", a slash, empty text, over-long names and an
  // embedded NUL all need a derived name.
  for (const std::string& name : std::vector<std::string>{"my.app", "my app", "my_app", "proj\u00e9", "-lead", "..", "a/b", "", std::string(201, 'x'),
                           std::string(300, 'y') + ".d", std::string("nul\0byte", 8)}) {
    std::string stored = common::project_store_name(name);
    SCOPED_TRACE(name);
    // A derived name is a valid id and at most 200 characters long. Deriving again from it gives
    // it back, and deriving from the same input twice gives the same name.
    EXPECT_TRUE(common::validate_id_chars(stored)) << stored;
    EXPECT_LE(stored.size(), 200u);
    EXPECT_EQ(common::project_store_name(stored), stored);
    EXPECT_EQ(common::project_store_name(name), stored);
    derived.push_back(stored);
  }
  // The derived name keeps a readable stem, with the refused character turned into '_', followed
  // by '-' and a suffix.
  EXPECT_EQ(common::project_store_name("my.app").substr(0, 7), "my_app-");
  // Two names that give the same stem still get different stored names, and neither equals the
  // plain name "my_app".
  EXPECT_NE(common::project_store_name("my.app"), common::project_store_name("my app"));
  EXPECT_NE(common::project_store_name("my.app"), "my_app");
  std::sort(derived.begin(), derived.end());
  // After sorting, no two neighbours are equal, so no two inputs in the list share a stored name.
  EXPECT_EQ(std::adjacent_find(derived.begin(), derived.end()), derived.end());
}

// By these checks, a non-empty CLAUDE_CONFIG_DIR gives its own projects folder. An empty one falls
// back to USERPROFILE, then HOME, each followed by .claude/projects.
TEST_F(HomeEnv, ClaudeProjectsRoot) {
  set("CLAUDE_CONFIG_DIR", "/c");
  set("USERPROFILE", "/u");
  EXPECT_EQ(common::claude_projects_root(), path("/c/projects"));
  set("CLAUDE_CONFIG_DIR", "");
  EXPECT_EQ(common::claude_projects_root(), path("/u/.claude/projects"));
  unset("USERPROFILE");
  set("HOME", "/h");
  EXPECT_EQ(common::claude_projects_root(), path("/h/.claude/projects"));
  // An empty profile is no folder: it never becomes a path relative to wherever the command runs.
  set("USERPROFILE", "");
  EXPECT_EQ(common::claude_projects_root(), path("/h/.claude/projects"));
  EXPECT_EQ(common::claude_config_dir(), path("/h/.claude"));
  set("HOME", "");
  // With neither profile nor home there is no config folder, which here is nullopt rather than a
  // fatal exit.
  EXPECT_EQ(common::claude_config_dir(), std::nullopt);
}

TEST(PathText, EncodeProjectPath) {
  // Each ':', '\\', '/', '.' and '_' becomes '-', so "C:\\" turns into "C--", and "/." before
  // hidden turns into "--".
  EXPECT_EQ(common::encode_project_path("C:\\Users\\me\\my_proj"), "C--Users-me-my-proj");
  EXPECT_EQ(common::encode_project_path("/home/me/.hidden/x"), "-home-me--hidden-x");
#ifndef _WIN32  // a path made from text there still reads it in the ANSI code page, not as UTF-8
  // The two bytes of é become a single '-', so the path is mapped by character, not by byte.
  EXPECT_EQ(common::encode_project_path("/tmp/caf\xC3\xA9"), "-tmp-caf-");
#endif
}

TEST(PathText, ToForwardSlash) {
  // The "\\\\?\\" prefix is dropped and every backslash becomes '/'; a path already using '/' is
  // unchanged.
  EXPECT_EQ(common::to_forward_slash("\\\\?\\C:\\Users\\me"), "C:/Users/me");
  EXPECT_EQ(common::to_forward_slash("a\\b\\c"), "a/b/c");
  EXPECT_EQ(common::to_forward_slash("/a/b"), "/a/b");
#ifndef _WIN32  // a path made from text there still reads it in the ANSI code page, not as UTF-8
  // A byte that is not valid UTF-8 comes out as U+FFFD, written as EF BF BD.
  EXPECT_EQ(common::to_forward_slash("/a/\xFF"), "/a/\xEF\xBF\xBD");
#endif
}

TEST_F(HomeEnv, PerchPaths) {
  set("QEV_HOME", (tmp_ / "q").string());
  path z = tmp_ / "q" / "zelkery";
  EXPECT_EQ(common::perch_dir("alpha"), z / "alpha");
  EXPECT_EQ(common::info_file("alpha"), common::info_file_at(common::perch_dir("alpha")));
  EXPECT_EQ(common::ready_file("alpha"), z / "alpha" / "ready");
  EXPECT_EQ(common::inbox_dir("alpha"), z / "alpha" / "inbox");
  // A nested perch sits in its parent's nested folder, and composing this path creates nothing.
  EXPECT_EQ(common::nested_perch_dir("foo", "foo-psyche"), z / "foo" / "nested" / "foo-psyche");
  EXPECT_FALSE(common::fs::exists(z / "foo"));
  EXPECT_EQ(common::last_commune_epoch_path("alpha"), z / "alpha" / ".last-commune-epoch");
}

TEST(PerchPredicates, WorkerIds) {
  // A worker id ends in "-w" and one or more digits, with at least one character before the dash.
  // Only the last such ending counts, as "foo-w1-w2" shows.
  for (const char* yes : {"foo-w1", "bar-w42", "agent-w0", "foo-w1-w2", "a-w007"}) {
    EXPECT_TRUE(common::is_worker_perch(yes)) << yes;
  }
  // A missing prefix, no digits, an uppercase W, or anything after the digits makes the id not a
  // worker.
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
  // By these cases, a worker path is a worker id directly inside some parent's nested folder. A
  // psyche path is a name ending in "-psyche" there; "-psyche" alone counts, "psyche" does not.
  // The flat layout and folders named workers or psyches count as neither.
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
  const auto cursor = common::last_commune_epoch_path("alpha");
  // The cursor is written as seconds, a dot and nine digits of nanoseconds: {1713600000, 250}
  // gives "1713600000.000000250".
  common::write_commune_cursor("alpha", {1713600000, 250});
  EXPECT_EQ(read_file(cursor), "1713600000.000000250");
  EXPECT_EQ(common::read_commune_cursor("alpha"), (common::PreciseTime{1713600000, 250}));
  common::write_commune_cursor("alpha", {-5, 7});
  // A negative time is written as zero, nanoseconds included.
  EXPECT_EQ(read_file(cursor), "0.000000000");
  common::write_commune_cursor("ghost", {1, 0});
  // Writing a cursor for a perch without a folder creates neither folder nor file.
  EXPECT_FALSE(common::fs::exists(common::perch_dir("ghost")));

  // Whole seconds, as older versions wrote the cursor, stand for the end of that second; a text that
  // does not read as a cursor counts from the start.
  constexpr std::int32_t END = 999'999'999;
  // The value every unreadable text, and a missing file, reads as.
  const common::PreciseTime start{0, END};
  // Surrounding white space is allowed. A fraction of up to nine digits is padded on the right, so
  // ".5" is 500000000 ns. A tenth digit, an empty fraction, missing seconds, a sign in the
  // fraction, an exponent, or seconds too large all give the fallback.
  for (const auto& [text, want] : std::vector<std::pair<std::string, common::PreciseTime>>{
           {"1713600000", {1713600000, END}},
           {" 1713600000\n", {1713600000, END}},
           {"-5", {-5, END}},
           {"1713600000.5", {1713600000, 500'000'000}},
           {"1713600000.123456789", {1713600000, 123'456'789}},
           {"1713600000.1234567890", start},
           {"1713600000.", start},
           {".5", start},
           {"1713600000.-5", start},
           {"17136e3", start},
           {"", start},
           {"99999999999999999999", start},
       }) {
    test_support::write_file(cursor, text);
    EXPECT_EQ(common::read_commune_cursor("alpha"), want) << text;
  }
  common::fs::remove(cursor);
  // With no cursor file the reader also returns the fallback.
  EXPECT_EQ(common::read_commune_cursor("alpha"), start);
}

TEST(PerchId, Check) {
  // Dots inside or at the end, spaces, a leading '-' and non-ASCII letters, even a no-break space
  // or a bidi override, are accepted.
  for (const char* ok : {"alpha", "a.b", "a.", "alpha-w3", "x y", "-n", "\u00fcn\u00ef", "a\u00a0b", "a\u202eb"}) {
    EXPECT_TRUE(common::check_perch_id(ok)) << ok;
  }
  // Refused: empty text, names of dots only, any name starting with '.', either slash, ':', NUL,
  // C0 controls, DEL, and the C1 controls U+0085 and U+009B.
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "...", ".registry", ".registry.lock", ".registry-wal", ".x", "a/b",
                                "../x", "a\\b", "c:d", std::string("a\0b", 3), "a\nb", "boss\n", "a\rb", "a\tb",
                                "a\x1b[2Jb", "a\x7f" "b", "a\u0085b", "a\u009bb", "\x01"}) {
    auto refused = common::check_perch_id(bad);
    ASSERT_FALSE(refused) << bad;
    // The refusal is one line, whatever the id holds.
    for (char c : refused.error().message) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << bad;
    // Nor may the message hold the UTF-8 form of the C1 control U+009B.
    EXPECT_EQ(refused.error().message.find("\xc2\x9b"), std::string::npos);
  }
}

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemp) {
  TempDir tmp;
  path target = tmp / "info.json";
  ASSERT_TRUE(common::atomic_write_string(target, "123"));
  EXPECT_EQ(read_file(target), "123");
  ASSERT_TRUE(common::atomic_write_string(target, "456"));
  EXPECT_EQ(read_file(target), "456");
  // Each replacement renames its temporary file away, so none remains.
  EXPECT_FALSE(common::fs::exists(tmp / "info.json.tmp"));
  // Empty content still leaves a file, of size zero.
  ASSERT_TRUE(common::atomic_write_string(target, ""));
  EXPECT_TRUE(common::fs::exists(target));
  EXPECT_EQ(common::fs::file_size(target), 0u);
}

TEST(AtomicWrite, TempNameRule) {
  // The temporary name is the target's name plus ".tmp", even when the target already ends in
  // ".tmp".
  EXPECT_EQ(common::atomic_temp_path("/d/cursor"), path("/d/cursor.tmp"));
  EXPECT_EQ(common::atomic_temp_path("/d/cursor.tmp"), path("/d/cursor.tmp.tmp"));
  EXPECT_EQ(common::atomic_temp_path("/d/.last-commune-epoch"), path("/d/.last-commune-epoch.tmp"));
  // A target whose last part is ".." gets the temporary file "epoch.tmp" inside that path.
  EXPECT_EQ(common::atomic_temp_path("/d/x/.."), path("/d/x/../epoch.tmp"));
}

TEST(AtomicWrite, LeftoverTempIsReusedAndMissingFolderFails) {
  TempDir tmp;
  // A leftover temporary file from an earlier write is overwritten and then renamed away.
  write_file(tmp / "info.json.tmp", "stale partial");
  ASSERT_TRUE(common::atomic_write_string(tmp / "info.json", "{}"));
  EXPECT_EQ(read_file(tmp / "info.json"), "{}");
  EXPECT_FALSE(common::fs::exists(tmp / "info.json.tmp"));
  // A missing parent folder makes the write fail, and the folder is not created.
  EXPECT_FALSE(common::atomic_write_string(tmp / "missing" / "info.json", "{}"));
  EXPECT_FALSE(common::fs::exists(tmp / "missing"));
}

// Writers in several threads replacing one file never share a temporary file, so each rename puts a
// whole version in place and nothing is left behind.
TEST(AtomicWrite, UniqueTempsForConcurrentWriters) {
  if (test_support::under_wine()) {
    GTEST_SKIP() << "Wine refuses to replace a file that another rename holds open, and has no extended rename";
  }
  TempDir tmp;
  path target = tmp / "sessions.log";
  // A unique temporary file sits in the target's folder, named target.tmp.<pid>. followed by more
  // text, and two calls give different names.
  path first = common::unique_atomic_temp_path(target);
  EXPECT_EQ(first.parent_path(), tmp.path());
  EXPECT_TRUE(first.filename().string().starts_with("sessions.log.tmp." + std::to_string(getpid()) + "."));
  EXPECT_NE(common::unique_atomic_temp_path(target), first);

  std::vector<std::string> versions;
  // Four versions of 50000 bytes, each one letter repeated, so any mix of two writes would match
  // none of them.
  for (char c : std::string("abcd")) versions.emplace_back(50000, c);
  std::vector<std::jthread> writers;
  std::atomic<int> failures{0};
  for (const auto& version : versions) {
    writers.emplace_back([&, version] {
      // Four threads each write 50 times; any failed write is counted.
      for (int i = 0; i < 50; ++i) {
        if (!common::atomic_write_string_unique(target, version)) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  // The final content is one whole version, not a blend.
  EXPECT_NE(std::find(versions.begin(), versions.end(), read_file(target)), versions.end());
  // Only the target remains: no writer left a temporary file behind.
  EXPECT_EQ(std::distance(common::fs::directory_iterator(tmp.path()), common::fs::directory_iterator()), 1);

  // A failed rename takes its temporary file with it; the old content stays.
  common::fs::create_directories(tmp / "dir" / "inside");
  // Renaming over a folder that holds something fails, and the folder and its content are
  // untouched.
  EXPECT_FALSE(common::atomic_write_string_unique(tmp / "dir", "x"));
  EXPECT_TRUE(common::fs::is_directory(tmp / "dir" / "inside"));
  // The target and the folder are the only entries, so the failed write removed its temporary
  // file.
  EXPECT_EQ(std::distance(common::fs::directory_iterator(tmp.path()), common::fs::directory_iterator()), 2);
  EXPECT_FALSE(common::atomic_write_string_unique(tmp / "missing" / "x", "x"));
}

#ifndef _WIN32  // the writer is forked
// A reader polling the target while another process rewrites it never sees anything but a whole version.
TEST(AtomicWrite, ReaderNeverSeesAPart) {
  TempDir tmp;
  path target = tmp / "state.json";
  // The two versions differ in letter and length, so a file read part-way through a write matches
  // neither.
  const std::string a(200000, 'a'), b(300000, 'b');
  ASSERT_TRUE(common::atomic_write_string(target, a));
  // The child alternates 200 writes while the parent reads 2000 times.
  pid_t child = fork();
  if (child == 0) {
    for (int i = 0; i < 200; ++i) (void)common::atomic_write_string(target, i % 2 ? a : b);
    // _exit ends the child without running exit handlers or static destructors that belong to the
    // test process.
    _exit(0);
  }
  int bad = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string got = read_file(target);
    if (got != a && got != b) ++bad;
  }
  int status = 0;
  // Waiting reaps the child before the test ends.
  waitpid(child, &status, 0);
  EXPECT_EQ(bad, 0);
}
#endif

// A perch home of its own for each test, with helpers that lay out fixture perches.
class PerchHome : public HomeEnv {
 protected:
  // zelkery_ is resolved only after QEV_HOME points into the temp folder; the call also creates
  // the zelkery.
  void SetUp() override {
    HomeEnv::SetUp();
    set("QEV_HOME", (tmp_ / "q").string());
    zelkery_ = common::zelkery_dir();
  }
  void TearDown() override {
    // The grace override is cleared, so it cannot carry into a later test on this thread.
    common::set_remove_grace_override(std::nullopt);
    HomeEnv::TearDown();
  }

  static std::string record(const std::string& id, const std::string& pid_json, const std::string& state = "listener") {
    return test_support::perch_record(id, pid_json, state);
  }
  static path make_perch(const path& dir, const std::optional<std::string>& info, bool ready) {
    return test_support::make_perch(dir, info, ready);
  }
  // Flat perches sit directly in the zelkery; nested ones in <parent>/nested/<id>.
  path flat(const std::string& id) const { return zelkery_ / id; }
  path nested(const std::string& parent, const std::string& id) const { return zelkery_ / parent / "nested" / id; }
  // Moves a folder's modification time `secs` seconds into the past (or the future when negative).
  static void age(const path& dir, int secs) {
    ASSERT_TRUE(platform::set_modification_time(dir, std::chrono::system_clock::now() - std::chrono::seconds(secs)));
  }
  // Keeps the order of the listing, which several tests compare.
  static std::vector<std::string> ids(const std::vector<common::PerchEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
  }

  // The zelkery folder under this test's QEV_HOME.
  path zelkery_;
};

TEST_F(PerchHome, SoftStopRemovesMarkersAndMessageFilesOnly) {
  path p = make_perch(flat("alpha"), record("alpha", "1"), true);
  // Markers, data files, inbox files of several names and a nested perch's ready flag, so the test
  // can tell what goes from what stays.
  for (const char* f : {"poison", ".idle-ready", ".has-messages", "spool.db", ".last-commune-epoch", ".working-counter",
                        "inbox/a.msg", "inbox/b.txt", "inbox/C.MSG", "inbox/.msg", "nested/alpha-w1/ready"}) {
    common::fs::create_directories((p / f).parent_path());
    write_file(p / f, "");
  }
  common::fs::create_directories(p / "inbox" / "dir.msg");
  common::soft_stop_perch(p);
  // The ready flag, poison, .idle-ready, .has-messages and a lowercase inbox file ending ".msg"
  // with a stem are removed.
  for (const char* gone : {"ready", "poison", ".idle-ready", ".has-messages", "inbox/a.msg"}) {
    EXPECT_FALSE(common::fs::exists(p / gone)) << gone;
  }
  // The record, spool and cursor files, inbox files with other endings, upper case, a bare ".msg",
  // a folder named like a message, and files in nested perches are all kept.
  for (const char* kept : {"info.json", "spool.db", ".last-commune-epoch", ".working-counter", "inbox/b.txt",
                           "inbox/C.MSG", "inbox/.msg", "inbox/dir.msg", "nested/alpha-w1/ready"}) {
    EXPECT_TRUE(common::fs::exists(p / kept)) << kept;
  }
}

TEST_F(PerchHome, SoftStopOfAnEmptyOrMissingPerchChangesNothing) {
  path bare = make_perch(flat("bare"), std::nullopt, false);
  // A bare perch folder stays empty and intact.
  common::soft_stop_perch(bare);
  EXPECT_TRUE(common::fs::is_empty(bare));
  path no_inbox = make_perch(flat("noinbox"), std::nullopt, true);
  write_file(no_inbox / "poison", "");
  // With no inbox, the ready flag and poison are still removed, leaving the folder empty.
  common::soft_stop_perch(no_inbox);
  EXPECT_TRUE(common::fs::is_empty(no_inbox));
  // A missing perch is not created by a soft stop.
  common::soft_stop_perch(flat("ghost"));
  EXPECT_FALSE(common::fs::exists(flat("ghost")));
}

TEST_F(PerchHome, OnlineTest) {
  test_support::BackgroundProcess running(test_support::idle_command(), {});
  test_support::BackgroundProcess exited(test_support::quick_command(), {});
  ASSERT_TRUE(exited.wait());
  const std::string live = std::to_string(running.pid());
  struct Case {
    const char* id;
    std::optional<std::string> pid_json;  // nothing: no info.json at all
    bool ready;
    bool want;
  };
  // Online needs the ready flag and a record. The pid must be a live process, or any string, even
  // an empty one. 0, 4294967295, negative, fractional, null or too large pids count as offline, as
  // do an exited process and a missing record.
  for (const auto& c : std::vector<Case>{
           {"running", live, true, true},
           {"exited", std::to_string(exited.pid()), true, false},
           {"busy", R"("BUSY")", true, true},
           {"empty-text", R"("")", true, true},
           {"zero", "0", true, false},
           {"max", "4294967295", true, false},
           {"no-ready", live, false, false},
           {"no-record", std::nullopt, true, false},
           {"negative", "-1", true, false},
           {"fraction", "1.5", true, false},
           {"null", "null", true, false},
           {"too-big", "4294967296", true, false},
       }) {
    make_perch(flat(c.id), c.pid_json ? std::optional(record(c.id, *c.pid_json)) : std::nullopt, c.ready);
    EXPECT_EQ(common::is_perch_online(c.id), c.want) << c.id;
    // Judging by the folder's path gives the same answer as judging by id.
    EXPECT_EQ(common::is_perch_online_at(flat(c.id)), c.want) << c.id;
    // A listing judges the record it has already read the same way.
    if (auto read = common::read_perch_record(flat(c.id))) {
      // Judging a record already read gives the same answer as reading it again.
      EXPECT_EQ(common::is_perch_online_at(flat(c.id), *read), c.want) << c.id;
    }
  }
  EXPECT_FALSE(common::is_perch_online("nowhere"));
  // A listing judges each perch on the record and the "ready" flag its scan found, the same way, or
  // takes the judgement the scan made.
  for (const common::PerchEntry& entry : common::enumerate_perches()) {
    // A plain scan leaves online empty, and the entry overload then judges the perch as the id
    // lookup does.
    EXPECT_FALSE(entry.online) << entry.id;
    EXPECT_EQ(common::is_perch_online(entry), common::is_perch_online(entry.id)) << entry.id;
  }
  for (const common::PerchEntry& entry : common::enumerate_perches(common::PerchScan::WithOnline)) {
    // With WithOnline the scan fills the judgement, and the entry overload takes it.
    ASSERT_TRUE(entry.online) << entry.id;
    EXPECT_EQ(*entry.online, common::is_perch_online(entry.id)) << entry.id;
    EXPECT_EQ(common::is_perch_online(entry), *entry.online) << entry.id;
  }
}

TEST_F(PerchHome, UnreadableRecordIsOffline) {
  test_support::BackgroundProcess running(test_support::idle_command(), {});
  const std::string good = record("x", std::to_string(running.pid()));
  make_perch(flat("fine"), good, true);
  ASSERT_TRUE(common::is_perch_online("fine"));
  make_perch(flat("empty-object"), "{}", true);
  make_perch(flat("not-json"), "{not valid json", true);
  // The record is cut before its closing quote and an invalid byte is put inside the string.
  make_perch(flat("not-utf8"), good.substr(0, good.size() - 2) + "\xFF\"}", true);
  make_perch(flat("folder"), std::nullopt, true);
  // A folder named info.json stands where the record should be.
  common::fs::create_directories(flat("folder") / "info.json");
  for (const char* id : {"empty-object", "not-json", "not-utf8", "folder"}) {
    EXPECT_FALSE(common::is_perch_online(id)) << id;
  }
#ifndef _WIN32  // a file mode that shuts its owner out
  path locked = make_perch(flat("locked"), good, true);
  common::fs::permissions(locked / "info.json", common::fs::perms::none);
  // A superuser reads a file whatever its mode; only an ordinary user sees this one as unreadable.
  if (geteuid() != 0) {
    EXPECT_FALSE(common::is_perch_online("locked"));
  }
#endif
}

TEST_F(PerchHome, NestedPerchIsJudgedByItsPath) {
  make_perch(nested("alpha", "alpha-psyche"), record("alpha-psyche", R"("BUSY")"), true);
  EXPECT_TRUE(common::is_perch_online_at(nested("alpha", "alpha-psyche")));
  // The id lookup does not find a nested perch; only its path shows it online.
  EXPECT_FALSE(common::is_perch_online("alpha-psyche"));
}

TEST_F(PerchHome, SafeToRemove) {
  path with_record = make_perch(flat("rec"), "{}", false);
  // A perch that has a record can be removed at any age, as can a folder that is missing.
  EXPECT_TRUE(common::safe_to_remove(with_record));
  EXPECT_TRUE(common::safe_to_remove(flat("missing")));
  path fresh = make_perch(flat("fresh"), std::nullopt, false);
  // A record-less folder is kept while it is fresh, since it may still be being created.
  EXPECT_FALSE(common::safe_to_remove(fresh));
  age(fresh, 30);
  // Thirty seconds of age is past the default grace.
  EXPECT_TRUE(common::safe_to_remove(fresh));
  path future = make_perch(flat("future"), std::nullopt, false);
  age(future, -3600);
  // A modification time in the future does not hold a folder back either.
  EXPECT_TRUE(common::safe_to_remove(future));

  path middle = make_perch(flat("middle"), std::nullopt, false);
  age(middle, 45);
  // A 60-second grace keeps a 45-second-old folder, and a zero grace frees a fresh one.
  common::set_remove_grace_override(60);
  EXPECT_FALSE(common::safe_to_remove(middle));
  common::set_remove_grace_override(0);
  EXPECT_TRUE(common::safe_to_remove(make_perch(flat("now"), std::nullopt, false)));
  common::set_remove_grace_override(std::nullopt);
  // Clearing the override brings back the default, which 45 seconds passes.
  EXPECT_TRUE(common::safe_to_remove(middle));
}

TEST_F(PerchHome, GraceOverrideStaysOnItsThread) {
  path fresh = make_perch(flat("fresh"), std::nullopt, false);
  common::set_remove_grace_override(0);
  bool other = true;
  // The zero override set on this thread does not reach the new thread, which still sees the fresh
  // folder as not removable.
  std::thread([&] { other = common::safe_to_remove(fresh); }).join();
  EXPECT_FALSE(other);
  EXPECT_TRUE(common::safe_to_remove(fresh));
}

TEST_F(PerchHome, EnumerationOfAnEmptyHome) {
  EXPECT_TRUE(common::enumerate_perches().empty());
  write_file(zelkery_ / ".registry", "");
  // A plain .registry file in the zelkery is no perch.
  EXPECT_TRUE(common::enumerate_perches().empty());
}

// Only perches with a readable, non-empty record are listed, so "bad" and "empty" are left out. A
// nested perch is listed even when its parent has no record. A perch nested two levels deep and a
// stray file are not listed.
TEST_F(PerchHome, EnumerationOfFlatAndNestedPerches) {
  make_perch(flat("alpha"), record("alpha", "1"), true);
  make_perch(flat("beta"), record("beta", "1"), false);
  make_perch(flat("bad"), "{not valid json", true);
  make_perch(flat("empty"), "{}", true);
  make_perch(nested("alpha", "alpha-w1"), record("alpha-w1", "0", "working"), true);
  make_perch(nested("orphanage", "kid"), record("kid", "1"), true);  // the parent has no record
  make_perch(nested("alpha", "alpha-w1") / "nested" / "deep", record("deep", "1"), true);
  write_file(zelkery_ / "alpha" / "nested" / "stray-file", "");

  auto entries = common::enumerate_perches();
  auto got = ids(entries);
  std::vector<std::string> sorted = got;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"alpha", "alpha-w1", "beta", "kid"}));
  // A nested perch follows its own parent directly.
  auto alpha = std::find(got.begin(), got.end(), "alpha");
  ASSERT_NE(alpha + 1, got.end());
  // A nested perch comes right after its parent in the listing.
  EXPECT_EQ(*(alpha + 1), "alpha-w1");
  for (const auto& e : entries) {
    if (e.id == "alpha-w1") {
      EXPECT_EQ(e.path, nested("alpha", "alpha-w1"));
      EXPECT_EQ(e.info.state, common::PerchState::Working);
    } else if (e.id == "alpha") {
      EXPECT_EQ(e.path, flat("alpha"));
      EXPECT_EQ(e.info.zelk_id, "alpha");
    }
    // ready follows the ready file, which only beta lacks.
    EXPECT_EQ(e.ready, e.id != "beta") << e.id;
  }
}

// A home large enough to be scanned on several threads comes back in the same order and with the same
// content as a plain walk of its folders, one by one.
TEST_F(PerchHome, LargeHomeKeepsTheListingOrder) {
  test_support::BackgroundProcess running(test_support::idle_command(), {});
  test_support::BackgroundProcess exited(test_support::quick_command(), {});
  ASSERT_TRUE(exited.wait());
  const std::vector<std::string> pids{std::to_string(running.pid()), std::to_string(exited.pid()), R"("BUSY")"};
  // 700 perches, a third of them without ready, every 50th from the seventh with a broken record,
  // and pids spread over live, exited and "BUSY" by i % 5 % 3.
  for (int i = 0; i < 700; ++i) {
    const std::string id = "p" + std::to_string(i);
    const bool ready = i % 3 != 0;
    make_perch(flat(id), i % 50 == 7 ? std::string("{not valid json") : record(id, pids[i % 5 % 3]), ready);
    // Every tenth perch gets a nested worker whose ready flag is the opposite of its parent's.
    if (i % 10 == 0) make_perch(nested(id, id + "-w1"), record(id + "-w1", "1", "working"), !ready);
  }
  // A nested id hides the flat perch of the same id wherever the two fall in the listing.
  make_perch(nested("p1", "p2"), record("p2", "9"), true);

  struct Want {
    std::string id;
    path where;
    bool ready;
  };
  std::vector<Want> want;
  // The expected order comes from a plain walk of the folders: each parent with a readable record,
  // then its nested children. The flat p2 is left out because the nested p2 hides it.
  for (const path& dir : common::child_dirs(zelkery_)) {
    const std::string id = dir.filename().string();
    if (common::read_perch_record(dir) && id != "p2") want.push_back({id, dir, common::exists_no_follow(dir / "ready")});
    for (const path& child : common::child_dirs(dir / "nested")) {
      want.push_back({child.filename().string(), child, common::exists_no_follow(child / "ready")});
    }
  }
  auto entries = common::enumerate_perches();
  // Same length and the same id, path, ready flag and record id at every index, so the scan's
  // threads kept the walk's order.
  ASSERT_EQ(entries.size(), want.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].id, want[i].id) << i;
    EXPECT_EQ(entries[i].path, want[i].where) << i;
    EXPECT_EQ(entries[i].ready, want[i].ready) << i;
    EXPECT_EQ(entries[i].info.zelk_id, want[i].id) << i;
  }
  // Judged on the scan's threads, each perch comes out as a judgement of its own folder would say.
  auto judged = common::enumerate_perches(common::PerchScan::WithOnline);
  ASSERT_EQ(judged.size(), want.size());
  for (std::size_t i = 0; i < judged.size(); ++i) {
    // Each judgement made during the scan equals a fresh judgement of the same folder.
    EXPECT_EQ(judged[i].online, common::is_perch_online_at(want[i].where)) << i;
  }
}

TEST_F(PerchHome, NestedIdHidesFlatPerch) {
  make_perch(flat("alpha-psyche"), record("alpha-psyche", "1"), true);
  make_perch(flat("alpha"), record("alpha", "1"), true);
  make_perch(nested("alpha", "alpha-psyche"), record("alpha-psyche", "1"), true);
  make_perch(nested("beta", "twin"), record("twin", "1"), true);
  make_perch(nested("gamma", "twin"), record("twin", "1"), true);
  auto entries = common::enumerate_perches();
  int psyche = 0, twins = 0;
  for (const auto& e : entries) {
    if (e.id == "alpha-psyche") {
      ++psyche;
      // The one alpha-psyche entry is the nested one, not the flat one.
      EXPECT_EQ(e.path, nested("alpha", "alpha-psyche"));
    }
    if (e.id == "twin") ++twins;
  }
  EXPECT_EQ(psyche, 1);
  // Two nested perches of the same id under different parents are both listed.
  EXPECT_EQ(twins, 2);
}

// A sieve leaves a perch out on the glance at its record, unparsed: the list must be the whole list
// less perches the sieve turns down, whatever the records hold (escapes, other shapes, breakage), and
// a nested perch must hide its flat namesake just as when every record is parsed.
TEST_F(PerchHome, SieveLeavesOutOnlyPerchesItTurnsDown) {
  // Replaces the empty "session_id":"" that record writes, 15 characters, with the given JSON
  // value.
  auto with_session = [](const std::string& id, const std::string& session_json) {
    std::string text = record(id, "1");
    text.replace(text.find(R"("session_id":"")"), 15, R"("session_id":)" + session_json);
    return text;
  };
  struct Perch {
    path dir;
    std::string text;
  };
  const std::vector<Perch> perches{
      {flat("mine"), with_session("mine", R"("wanted")")},
      {flat("other"), with_session("other", R"("theirs")")},
      {flat("escaped-other"), with_session("escaped-other", R"("the\u0069rs")")},
      {flat("escaped-mine"), with_session("escaped-mine", R"("w\u0061nted")")},
      {flat("escaped-name"),
       R"({"zelk_id":"e","started":"s","mode":"listen","pid":1,"session\u005fid":"wanted","state":"listener"})"},
      {flat("array-form"), R"(["a","s","listen",1,"wanted","listener",null,null,null,null])"},
      {flat("broken-mine"), with_session("broken-mine", R"("wanted")") + ","},
      {flat("repeated"), with_session("repeated", R"("theirs")").insert(1, R"("session_id":"wanted",)")},
      // A nested perch turned down on its glance still hides the flat perch of its id, which is wanted.
      {flat("twin"), with_session("twin", R"("wanted")")},
      {nested("host", "twin"), with_session("twin", R"("theirs")")},
      // A nested perch with a broken record hides nothing.
      {flat("ghost"), with_session("ghost", R"("wanted")")},
      {nested("host", "ghost"), with_session("ghost", R"("theirs")").substr(5)},
      {flat("host"), with_session("host", R"("theirs")")},
      {nested("host", "host-w1"), with_session("host-w1", R"("wanted")")},
      {nested("host", "host-w2"), with_session("host-w2", R"("theirs")")},
  };
  // Only escaped-mine is made without a ready flag, so the comparison also covers ready.
  for (const Perch& perch : perches) make_perch(perch.dir, perch.text, perch.dir.filename() != "escaped-mine");

  // The sieve sees only the glance at a record, not the parsed record.
  const common::PerchSieve sieve = [](std::string_view, const common::InfoJsonGlance& glance) {
    return glance.session_id == "wanted";
  };
  auto wanted = [](const std::vector<common::PerchEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
      if (e.info.session_id == "wanted") out.push_back(e.path.string() + (e.ready ? " ready" : ""));
    }
    return out;
  };
  const auto whole = common::enumerate_perches();
  const auto sieved = common::enumerate_perches(common::PerchScan::Records, sieve);
  // Wanted perches come out the same, with the same ready flags, with or without the sieve.
  EXPECT_EQ(wanted(sieved), wanted(whole));
  auto found = wanted(whole);
  std::sort(found.begin(), found.end());
  // An escape in the value or in the key name still matches, and the array form is read too.
  // broken-mine and repeated appear in neither list. twin is hidden by its nested namesake even
  // though that one is turned down. ghost stays because its nested namesake's record is broken.
  EXPECT_EQ(found, (std::vector<std::string>{flat("array-form").string() + " ready", flat("escaped-mine").string(),
                                             flat("escaped-name").string() + " ready", flat("ghost").string() + " ready",
                                             nested("host", "host-w1").string() + " ready",
                                             flat("mine").string() + " ready"}));
  // Whatever else the sieve keeps is kept whole, as the full scan has it.
  for (const auto& e : sieved) {
    auto same = std::find_if(whole.begin(), whole.end(), [&](const auto& w) { return w.path == e.path; });
    ASSERT_NE(same, whole.end()) << e.path;
    EXPECT_EQ(same->info, e.info) << e.path;
    EXPECT_EQ(same->ready, e.ready) << e.path;
  }
  // At least one perch of another session must be left out, or the sieve would have done nothing.
  EXPECT_LT(sieved.size(), whole.size()) << "perches of other sessions are left out";
}

TEST_F(PerchHome, SweepRemovesOfflineWorkersPastTheGrace) {
  test_support::BackgroundProcess running(test_support::idle_command(), {});
  test_support::BackgroundProcess exited(test_support::quick_command(), {});
  ASSERT_TRUE(exited.wait());
  // The sweep is asked for "me", so only workers with that prefix, nested under me or in the flat
  // layout, are candidates.
  make_perch(flat("me"), record("me", "1"), true);
  make_perch(nested("me", "me-w1"), record("me-w1", std::to_string(exited.pid()), "working"), true);
  make_perch(nested("me", "me-w2"), record("me-w2", std::to_string(running.pid()), "working"), true);
  make_perch(nested("me", "me-w3"), record("me-w3", "0", "working"), true);
  make_perch(nested("me", "me-w4"), std::nullopt, true);  // still being created: no record yet
  path old_bare = make_perch(nested("me", "me-w5"), std::nullopt, false);
  age(old_bare, 31);
  make_perch(nested("me", "me-psyche"), record("me-psyche", "0", "psyche"), false);
  make_perch(flat("me-w7"), record("me-w7", "0", "working"), false);       // legacy flat layout
  make_perch(flat("me-w8"), record("me-w8", R"("BUSY")", "working"), true);  // online: kept
  make_perch(flat("mex-w7"), record("mex-w7", "0", "working"), false);     // someone else's prefix
  make_perch(nested("other", "other-w1"), record("other-w1", "0", "working"), false);

  // Removed: two offline nested workers (exited pid and pid 0), a record-less folder 31 seconds
  // old, and the offline flat me-w7.
  EXPECT_EQ(common::sweep_own_orphaned_workers("me"), 4u);
  for (const path& gone : {nested("me", "me-w1"), nested("me", "me-w3"), nested("me", "me-w5"), flat("me-w7")}) {
    EXPECT_FALSE(common::fs::exists(gone)) << gone;
  }
  // Kept: the parent, an online worker, a fresh record-less folder, the psyche perch, an online
  // flat worker, another prefix and another parent's worker.
  for (const path& kept : {flat("me"), nested("me", "me-w2"), nested("me", "me-w4"), nested("me", "me-psyche"),
                           flat("me-w8"), flat("mex-w7"), nested("other", "other-w1")}) {
    EXPECT_TRUE(common::fs::exists(kept)) << kept;
  }
  // Nothing is left to remove, so a second sweep counts zero.
  EXPECT_EQ(common::sweep_own_orphaned_workers("me"), 0u);

  age(nested("me", "me-w4"), 30);
  // Once the record-less folder is 30 seconds old, it passes the grace and goes.
  EXPECT_EQ(common::sweep_own_orphaned_workers("me"), 1u);
  EXPECT_FALSE(common::fs::exists(nested("me", "me-w4")));
}

TEST_F(PerchHome, SweepWithNothingToDoOrABadId) {
  make_perch(flat("me"), record("me", "1"), true);
  // A parent with no workers sweeps nothing.
  EXPECT_EQ(common::sweep_own_orphaned_workers("me"), 0u);
  make_perch(flat("-w1-w2"), record("x", "0", "working"), false);
  for (const char* bad : {"", ".", "..", "a/b"}) {
    // Empty, dot and slash ids sweep nothing; the worker-like flat perch "-w1-w2" is not touched.
    EXPECT_EQ(common::sweep_own_orphaned_workers(bad), 0u) << bad;
  }
  EXPECT_TRUE(common::fs::exists(flat("-w1-w2")));
}

}  // namespace
