/*
 * Tests the plugin environment helpers. These write export lines into a session env file, read the
 * last ZELK value back, and run a version trampoline that points a running cache version at the
 * newest complete one and back-fills its executable and hooks. They also parse version folder
 * names and mirror ZELK and LIVE into settings.json. Most tests call the `_at` and `_with`
 * variants with explicit paths and home folders so that everything stays inside temporary folders.
 * The last tests drive the environment-reading hook steps through ScopedEnv. Env files are checked
 * by sourcing them with bash, so quoting is tested as the shell really reads it.
 */
#include "zelk/plugin_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "common/version.hpp"
#include "support/test_support.hpp"

namespace {

namespace pe = zelk::plugin_env;
namespace fs = std::filesystem;
using ordered_json = common::Json;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

// The file name of the executable inside each version folder of the fake cache, and the bare
// running path in one trampoline case.
const std::string kExe(common::EXECUTABLE_NAME);

// Sources `file` with bash in `dir` and prints the named variables, one per line.
std::string source_and_print(const fs::path& file, const fs::path& dir, const std::vector<std::string>& names) {
  // The file arrives as $1 rather than being spliced into the script, so odd characters in the
  // path cannot change the command. A file that fails to source exits 9, which the exit-code check
  // below reports.
  std::string script = "source \"$1\" || exit 9";
  // printf '%s\n' prints each value as it stands, without the escape handling echo may apply. The
  // names are spliced in unquoted, so callers pass plain identifiers.
  for (const auto& n : names) script += "; printf '%s\\n' \"$" + n + "\"";
  const char* path = std::getenv("PATH");
  // "bash" fills $0 so the file becomes $1. The child sees only PATH (with a fallback when it is
  // unset) and runs in `dir`, so any stray `touch` lands in the temporary folder.
  auto r = test_support::run_process({"/bin/bash", "-c", script, "bash", file.string()}, "",
                                     {{"PATH", path ? path : "/usr/bin:/bin"}}, dir);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

TEST(EnvFile, ExportLinesForAPlainSession) {
  TempDir tmp;
  fs::path env = tmp / "env";
  // ZELK takes the given path, and LIVE is that path plus " live". The session line comes from the
  // session_id member of the JSON payload.
  ASSERT_TRUE(pe::write_env_vars_at(env, "/cache/qev/1.11.0/zelk"));
  pe::write_session_id_at(env, R"({"session_id":"0f1e2d3c-aaaa-bbbb-cccc-123456789abc","source":"startup"})");
  EXPECT_EQ(read_file(env),
            "export ZELK=\"/cache/qev/1.11.0/zelk\"\n"
            "export LIVE=\"/cache/qev/1.11.0/zelk live\"\n"
            "export ZELK_SESSION_ID=\"0f1e2d3c-aaaa-bbbb-cccc-123456789abc\"\n");
  // A second SessionStart appends: the file keeps both runs.
  ASSERT_TRUE(pe::write_env_vars_at(env, R"(C:\Users\a\qev\zelk.exe)"));
  // Backslashes in a Windows-style path are written as forward slashes, so C:\Users\a\qev\zelk.exe
  // becomes C:/Users/a/qev/zelk.exe in both exports.
  EXPECT_TRUE(read_file(env).ends_with(
      "export ZELK=\"C:/Users/a/qev/zelk.exe\"\nexport LIVE=\"C:/Users/a/qev/zelk.exe live\"\n"));
  EXPECT_EQ(pe::parse_zelk_from_env_file(read_file(env)), "C:/Users/a/qev/zelk.exe");
  // Sourcing the appended file leaves the second run's values in effect, while the session id from
  // the first run survives.
  EXPECT_EQ(source_and_print(env, tmp.path(), {"ZELK", "LIVE", "ZELK_SESSION_ID"}),
            "C:/Users/a/qev/zelk.exe\nC:/Users/a/qev/zelk.exe live\n0f1e2d3c-aaaa-bbbb-cccc-123456789abc\n");
}

// Claude Code appends the plugin's bin folder to the PATH of the session's shell commands; another
// `zelk` earlier on the user's PATH must not answer the commands' `zelk` calls.
TEST(EnvFile, ThePluginsBinFolderComesFirstOnThePath) {
  TempDir tmp;
  const fs::path version = tmp / "qev" / "1.11.0";
  // Only the existence of bin/zelk beside the running path matters here; the running file itself
  // is left empty.
  write_file(version / "zelk", "");
  write_file(version / "bin" / "zelk", "#!/bin/sh\necho plugin\n");
  write_file(tmp / "decoy" / "zelk", "#!/bin/sh\necho decoy\n");
  // Both scripts need execute permission, or bash would skip them during the PATH lookup.
  fs::permissions(version / "bin" / "zelk", fs::perms::owner_all);
  fs::permissions(tmp / "decoy" / "zelk", fs::perms::owner_all);
  const fs::path env = tmp / "env";
  ASSERT_TRUE(pe::write_env_vars_at(env, (version / "zelk").string()));
  // The PATH line prepends the bin folder to the inherited $PATH instead of replacing it.
  EXPECT_THAT(read_file(env), ::testing::EndsWith("export PATH=\"" + (version / "bin").string() + ":$PATH\"\n"));

  // The decoy comes first and the plugin's bin folder last, so only the prepended entry can make
  // `zelk` print "plugin".
  const std::string path = (tmp / "decoy").string() + ":/usr/bin:/bin:" + (version / "bin").string();
  auto r = test_support::run_process({"/bin/bash", "-c", "source \"$1\" && zelk", "bash", env.string()}, "",
                                     {{"PATH", path}}, tmp.path());
  EXPECT_EQ(r.out, "plugin\n") << r.err;

  // Run from outside a plugin folder (no bin/zelk beside it), the program leaves PATH alone.
  const fs::path bare = tmp / "bare";
  // decoy/zelk has no bin/zelk beside it, so no PATH line is written.
  ASSERT_TRUE(pe::write_env_vars_at(bare, (tmp / "decoy" / "zelk").string()));
  EXPECT_THAT(read_file(bare), ::testing::Not(::testing::HasSubstr("PATH")));
}

TEST(EnvFile, ThePathLineKeepsTheFolderWholeOrIsLeftOut) {
  struct Case {
    std::string dir;
    bool written;
  };
  // The written cases, including spaces, $, backticks, quotes and backslashes, must source back
  // exactly. Each case left out contains a colon, which would split a PATH entry, or a newline.
  for (const auto& c : std::vector<Case>{{"/plain/bin", true},
                                         {"/with space/bin", true},
                                         {"/a$HOME`id`\"q\\b/bin", true},
                                         {"C:/Users/a/qev/1.11.0/bin", false},
                                         {"/two/parts:/bin", false},
                                         {"/line\nbreak/bin", false}}) {
    SCOPED_TRACE(c.dir);
    auto line = pe::path_first_line(c.dir);
    ASSERT_EQ(line.has_value(), c.written);
    if (!line) continue;
    TempDir tmp;
    write_file(tmp / "env", *line);
    // The sourced PATH must be the folder exactly, a colon, then the inherited PATH. For example,
    // /plain/bin gives "/plain/bin:" followed by the test's own PATH.
    EXPECT_EQ(source_and_print(tmp / "env", tmp.path(), {"PATH"}), c.dir + ":" + std::getenv("PATH") + "\n");
  }
}

TEST(EnvFile, UnopenableFileReportsFalse) {
  TempDir tmp;
  // Parent folders are not created: a file under a missing folder makes the call return false,
  // while a new file in an existing folder is created.
  EXPECT_FALSE(pe::write_env_vars_at(tmp / "missing-dir" / "env", "/a/1.0.0/zelk"));
  EXPECT_TRUE(pe::write_env_vars_at(tmp / "created", "/a/1.0.0/zelk"));
}

TEST(EnvFile, SessionIdOnlyFromAReadablePayload) {
  TempDir tmp;
  fs::path env = tmp / "env";
  // Each payload must leave no file at all: empty or non-JSON text, a non-object, an empty, null
  // or numeric id, a duplicated key, no key, or an id containing a newline.
  for (const char* payload :
       {"", "not json", "{}", "[]", R"({"session_id":""})", R"({"session_id":null})", R"({"session_id":5})",
        R"({"session_id":"a","session_id":"b"})", R"({"source":"startup"})", R"({"session_id":"line\nbreak"})"}) {
    pe::write_session_id_at(env, payload);
    EXPECT_FALSE(fs::exists(env)) << payload;
  }
  // Only a top-level session_id counts. The same key inside a nested object, even duplicated
  // there, is ignored, as are extra members.
  pe::write_session_id_at(env, R"({"nested":{"session_id":"x","session_id":"y"},"session_id":"ok","extra":[1]})");
  EXPECT_EQ(read_file(env), "export ZELK_SESSION_ID=\"ok\"\n");
}

TEST(EnvFile, HostileValuesAreInertWhenSourced) {
  TempDir tmp;
  fs::path env = tmp / "env";
  // The id mixes command substitution, backticks and backslashes. It goes through dump() so the
  // payload is valid JSON with proper escaping.
  const std::string id = R"ID("$(touch x)" `touch y` \$(touch z) \)ID";
  pe::write_session_id_at(env, ordered_json{{"session_id", id}}.dump());
  // The executable path carries a quote, $HOME and a backtick command, none of which may expand
  // when sourced.
  const std::string exe = tmp.path().string() + R"(/we"ird$HOME`touch w`/1.0.0/zelk)";
  ASSERT_TRUE(pe::write_env_vars_at(env, exe));

  EXPECT_EQ(source_and_print(env, tmp.path(), {"ZELK_SESSION_ID", "ZELK", "LIVE"}),
            id + "\n" + exe + "\n" + exe + " live\n");
  // Sourcing runs in tmp, so any of the four touch commands that executed would have left its file
  // there.
  for (const char* f : {"x", "y", "z", "w"}) EXPECT_FALSE(fs::exists(tmp / f)) << f;
  // The parser must undo exactly the escaping the writer applied, giving back the hostile path
  // unchanged.
  EXPECT_EQ(pe::parse_zelk_from_env_file(read_file(env)), exe);
}

TEST(EnvFile, ParseZelkTakesTheLastCompleteLine) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {"export ZELK=\"/old/path/zelk.exe\"\nexport LIVE=\"/old/path/zelk.exe live\"\n"
            "export ZELK=\"/new/path/zelk.exe\"\n",
            "/new/path/zelk.exe"},
           {"export ZELK_SESSION_ID=\"abc\"\n", std::nullopt},
           {"export ZELK=\"/a\"\r\nexport ZELK=\"/b\r\n", "/a"},
           {"export ZELK=\"/a\"\nexport ZELK=/bare\n  export ZELK=\"/indented\"\n", "/a"},
           {R"(export ZELK="/a\"b\$c\`d\\e\f")", R"(/a"b$c`d\e\f)"},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(pe::parse_zelk_from_env_file(c.text), c.want) << c.text;
  }
}

// A plugin cache: 1.10.9 runs, 1.10.10 is newer and complete, 1.11.0 is being removed, 1.12.0 has no
// executable.
class Trampoline : public ::testing::Test {
 protected:
  // Each executable holds "binary <version>" so a copy shows which version it came from. The
  // permissions include owner execute, which the back-fill must preserve.
  void SetUp() override {
    for (const char* v : {"1.10.9", "1.10.10", "1.11.0"}) {
      write_file(cache_ / v / kExe, std::string("binary ") + v);
      fs::permissions(cache_ / v / kExe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    // Only 1.10.10 has hooks/hooks.json, which the back-fill copies into the running version.
    write_file(cache_ / "1.10.10" / "hooks" / "hooks.json", R"({"hooks":{"Stop":[]}})");
    // 1.11.0 is newer than 1.10.10 but carries this marker, so the trampoline passes over it;
    // 1.12.0 lacks an executable and "notes" is not a version name.
    write_file(cache_ / "1.11.0" / ".orphaned_at", "1767225600000");
    write_file(cache_ / "1.12.0" / "README.md", "no executable here");
    write_file(cache_ / "notes" / kExe, "not a version directory");
  }
  std::string exe(const char* version) const { return (cache_ / version / kExe).string(); }

  TempDir tmp_;
  // Each subfolder of cache_ is one version; exe() gives the executable path inside one.
  fs::path cache_ = tmp_ / "plugins" / "cache" / "vantrel" / "qev";
  fs::path env_ = tmp_ / "env";
};

TEST_F(Trampoline, PointsAtNewestCompleteVersionAndBackfills) {
  pe::write_env_vars_at(env_, exe("1.10.9"));
  pe::write_session_id_at(env_, R"({"session_id":"s-1"})");
  pe::write_env_vars_at(env_, exe("1.10.9"));  // a /clear appends a second pair

  // The env file holds two ZELK/LIVE pairs with the session id between them.
  auto messages = pe::version_trampoline_at(exe("1.10.9"), env_);

  EXPECT_EQ(messages, std::vector<std::string>{"[zelk] version trampoline: upgrading from 1.10.9 to 1.10.10"});
  const std::string fresh = exe("1.10.10");
  const std::string zelk = "export ZELK=\"" + fresh + "\"\n";
  const std::string live = "export LIVE=\"" + fresh + " live\"\n";
  // Every ZELK and LIVE line is rewritten to 1.10.10 in place, and the session line keeps its
  // position.
  EXPECT_EQ(read_file(env_), zelk + live + "export ZELK_SESSION_ID=\"s-1\"\n" + zelk + live);
  // The running version's executable now holds 1.10.10's bytes and stays executable, while its own
  // folder name stays 1.10.9.
  EXPECT_EQ(read_file(cache_ / "1.10.9" / kExe), "binary 1.10.10");
  EXPECT_EQ(fs::status(cache_ / "1.10.9" / kExe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(read_file(cache_ / "1.10.9" / "hooks" / "hooks.json"), R"({"hooks":{"Stop":[]}})");
  // No copy is left beside what it replaced.
  for (const fs::path& dir : {cache_ / "1.10.9", cache_ / "1.10.9" / "hooks"}) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
  }
  // The orphaned 1.11.0 is neither used nor touched.
  EXPECT_EQ(read_file(cache_ / "1.11.0" / kExe), "binary 1.11.0");
}

// Sessions that start together back-fill at once: each copies under a name of its own, so none reports
// a failure another caused, and the executable is whole every time.
TEST_F(Trampoline, ConcurrentBackfillsNeitherFailNorTear) {
  // Each round resets the running executable, then starts eight trampolines at once, each with its
  // own env file (env0 to env7).
  for (int round = 0; round < 5; ++round) {
    write_file(cache_ / "1.10.9" / kExe, "binary 1.10.9");
    std::vector<std::future<std::vector<std::string>>> runs;
    for (int i = 0; i < 8; ++i) {
      // i is captured by value because the loop changes it while the tasks may still be starting;
      // everything else is captured by reference.
      runs.push_back(std::async(std::launch::async, [&, i] {
        return pe::version_trampoline_at(exe("1.10.9"), fs::path(env_.string() + std::to_string(i)));
      }));
    }
    for (auto& run : runs) {
      for (const std::string& message : run.get()) {
        EXPECT_EQ(message.find("failed"), std::string::npos) << "round " << round << ": " << message;
      }
    }
    // The final content must be the full 1.10.10 bytes, not a mix or a partial write.
    EXPECT_EQ(read_file(cache_ / "1.10.9" / kExe), "binary 1.10.10") << "round " << round;
  }
}

TEST_F(Trampoline, ReplacesARunningExecutable) {
  // Copying /bin/sleep into place gives a real program that keeps the file busy as a running
  // executable.
  fs::copy_file("/bin/sleep", cache_ / "1.10.9" / kExe, fs::copy_options::overwrite_existing);
  test_support::BackgroundProcess running({exe("1.10.9"), "30"}, {});
  const fs::path proc_exe = "/proc/" + std::to_string(running.pid()) + "/exe";
  // Polls until /proc/<pid>/exe names the file, so the write check below runs only after the exec
  // has happened.
  ASSERT_TRUE(test_support::eventually([&] {
    std::error_code ec;
    return fs::read_symlink(proc_exe, ec) == cache_ / "1.10.9" / kExe;
  }));
  // The kernel refuses to open a running executable for writing ("Text file busy").
  EXPECT_FALSE(std::ofstream(cache_ / "1.10.9" / kExe, std::ios::app).is_open());

  // No env file is given. Because opening the file for writing is refused, the new content can
  // only arrive by putting a new file at that name.
  auto messages = pe::version_trampoline_at(exe("1.10.9"), std::nullopt);

  EXPECT_EQ(messages, std::vector<std::string>{"[zelk] version trampoline: upgrading from 1.10.9 to 1.10.10"});
  EXPECT_EQ(read_file(cache_ / "1.10.9" / kExe), "binary 1.10.10");
}

// The old paths are not in this cache, so ZELK and LIVE lines are found by key, not by value.
TEST_F(Trampoline, RewritesCrlfFileWithLf) {
  write_file(env_,
             "export ZELK=\"/x/1.10.9/zelk\"\r\nexport LIVE=\"/x/1.10.9/zelk live\"\r\n"
             "export ZELK_SESSION_ID=\"s\"\r\nexport OTHER=\"1\"\r\n");
  pe::version_trampoline_at(exe("1.10.9"), env_);
  const std::string fresh = exe("1.10.10");
  // Every line ends in LF afterwards, and unrelated lines such as OTHER pass through unchanged.
  EXPECT_EQ(read_file(env_), "export ZELK=\"" + fresh + "\"\nexport LIVE=\"" + fresh +
                                 " live\"\nexport ZELK_SESSION_ID=\"s\"\nexport OTHER=\"1\"\n");
}

TEST_F(Trampoline, ChangesNothingWithoutANewerCompleteVersion) {
  // With 1.10.10 gone, no newer complete version remains: 1.11.0 is orphaned and 1.12.0 has no
  // executable.
  fs::remove_all(cache_ / "1.10.10");
  const std::string env_text = "export ZELK=\"/keep\"\n";
  // The running paths are: the oldest version, the orphaned one itself, a non-version folder, a
  // two-part name, a bare name and a root-level name. Each must give no messages and leave the
  // file byte for byte.
  for (const std::string& running : {exe("1.10.9"), exe("1.11.0"), (tmp_ / "bin" / kExe).string(),
                                     (tmp_ / "2.0" / kExe).string(), kExe, "/" + kExe}) {
    write_file(env_, env_text);
    EXPECT_TRUE(pe::version_trampoline_at(running, env_).empty()) << running;
    EXPECT_EQ(read_file(env_), env_text) << running;
  }
  EXPECT_EQ(read_file(cache_ / "1.10.9" / kExe), "binary 1.10.9");
}

TEST_F(Trampoline, ReportsBackfillFailures) {
  // Folders where the copies must go make both back-fills fail (the running path stays a name only).
  fs::remove(cache_ / "1.10.9" / kExe);
  // A non-empty folder at the executable's name blocks replacing it; the running path exists only
  // as a name.
  fs::create_directories(cache_ / "1.10.9" / kExe / "x");
  // A plain file named hooks blocks creating hooks/hooks.json.
  write_file(cache_ / "1.10.9" / "hooks", "a file where the folder belongs");
  auto messages = pe::version_trampoline_at(exe("1.10.9"), env_);
  // The upgrade line comes first, then one failure per back-fill, binary before hooks.json. Each
  // failure carries a reason after the prefix.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "[zelk] version trampoline: upgrading from 1.10.9 to 1.10.10");
  EXPECT_TRUE(messages[1].starts_with("[zelk] version trampoline: backfill binary failed: ")) << messages[1];
  EXPECT_GT(messages[1].size(), std::string_view("[zelk] version trampoline: backfill binary failed: ").size());
  EXPECT_TRUE(messages[2].starts_with("[zelk] version trampoline: backfill hooks.json failed: ")) << messages[2];
  // A failed back-fill leaves the blocking folder as it was.
  EXPECT_TRUE(fs::exists(cache_ / "1.10.9" / kExe / "x"));
  // The copy that could not be put in place is not left behind.
  for (const auto& entry : fs::directory_iterator(cache_ / "1.10.9")) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

TEST(VersionDirectory, Parse) {
  using V = zelk::version_changelog::VersionTriple;
  EXPECT_EQ(pe::parse_version("1.10.10"), (V{1, 10, 10}));
  EXPECT_EQ(pe::parse_version("01.2.3"), (V{1, 2, 3}));
  // A version needs exactly three dot-separated numbers, with leading zeros allowed. 4294967296 is
  // one past the 32-bit unsigned range, so it is rejected.
  for (const char* bad : {"1.2", "1.2.3.4", "a.b.c", "1.2.3-rc1", "4294967296.0.0", ""}) {
    EXPECT_FALSE(pe::parse_version(bad)) << bad;
  }
}

TEST(SettingsUpdate, Cases) {
  struct Case {
    const char* settings;
    const char* want;  // nullptr: no update
  };
  // In order: already matching gives no update. Old values are replaced in place. A missing env is
  // added last. A non-object env is replaced at its own position. A non-object root gives no
  // update. A missing LIVE is added after ZELK. Existing key order inside env is kept. A
  // non-string LIVE is overwritten.
  for (const auto& c : std::vector<Case>{
           {R"({"env":{"ZELK":"X","LIVE":"X live"}})", nullptr},
           {R"({"permissions":{"allow":[]},"env":{"ZELK":"old","LIVE":"old live"}})",
            R"({"permissions":{"allow":[]},"env":{"ZELK":"X","LIVE":"X live"}})"},
           {R"({"permissions":{}})", R"({"permissions":{},"env":{"ZELK":"X","LIVE":"X live"}})"},
           {R"({"a":1,"env":"oops","b":2})", R"({"a":1,"env":{"ZELK":"X","LIVE":"X live"},"b":2})"},
           {R"([1,2])", nullptr},
           {R"("text")", nullptr},
           {R"({"env":{"ZELK":"X"}})", R"({"env":{"ZELK":"X","LIVE":"X live"}})"},
           {R"({"env":{"LIVE":"old","A":"1","ZELK":"old","B":"2"}})",
            R"({"env":{"LIVE":"X live","A":"1","ZELK":"X","B":"2"}})"},
           {R"({"env":{"ZELK":"X","LIVE":7}})", R"({"env":{"ZELK":"X","LIVE":"X live"}})"},
       }) {
    auto got = pe::compute_settings_update(ordered_json::parse(c.settings), "X", "X live");
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.settings;
    } else {
      ASSERT_TRUE(got) << c.settings;
      // Comparing compact dump() text also checks key order, which ordered_json keeps as inserted.
      EXPECT_EQ(got->dump(), c.want) << c.settings;
    }
  }
}

class SettingsMirror : public ::testing::Test {
 protected:
  void SetUp() override {
    // The env file holds two ZELK lines, so the later /new/zelk is mirrored, with LIVE derived as
    // "/new/zelk live".
    write_file(env_, "export ZELK=\"/old/zelk\"\nexport ZELK=\"/new/zelk\"\nexport ZELK_SESSION_ID=\"s\"\n");
  }
  // The temporary folder stands in for home, so the settings file is <tmp>/.claude/settings.json.
  std::optional<std::string> sync() { return pe::sync_settings_json_with(env_, tmp_.path().string()); }
  fs::path settings() const { return tmp_ / ".claude" / "settings.json"; }

  TempDir tmp_;
  fs::path env_ = tmp_ / "env";
};

TEST_F(SettingsMirror, UpdatesInPlaceKeepingOrderAndMode) {
  write_file(settings(), R"J({"permissions":{"allow":["Bash(ls)"]},"env":{"API_KEY":"k","ZELK":"/old/zelk"},)J"
                         R"("model":"opus","hooks":{}})");
  fs::permissions(settings(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

  EXPECT_EQ(sync(), "[zelk] synced settings.json env: ZELK=/new/zelk LIVE=/new/zelk live");
  // Key order is kept and the file is rewritten with two-space indentation and no trailing
  // newline.
  EXPECT_EQ(read_file(settings()),
            "{\n"
            "  \"permissions\": {\n"
            "    \"allow\": [\n"
            "      \"Bash(ls)\"\n"
            "    ]\n"
            "  },\n"
            "  \"env\": {\n"
            "    \"API_KEY\": \"k\",\n"
            "    \"ZELK\": \"/new/zelk\",\n"
            "    \"LIVE\": \"/new/zelk live\"\n"
            "  },\n"
            "  \"model\": \"opus\",\n"
            "  \"hooks\": {}\n"
            "}");
  // The 0600 mode survives, and no settings.json.tmp is left behind.
  EXPECT_EQ(fs::status(settings()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(tmp_ / ".claude" / "settings.json.tmp"));

  // Already in step: not rewritten, not reported.
  const std::string compact = R"({"env":{"ZELK":"/new/zelk","LIVE":"/new/zelk live"}})";
  write_file(settings(), compact);
  // A file whose values already match, even compact, is neither rewritten nor reported.
  EXPECT_EQ(sync(), std::nullopt);
  EXPECT_EQ(read_file(settings()), compact);
}

TEST_F(SettingsMirror, KeepsASymlinkedSettingsFile) {
  write_file(tmp_ / "dotfiles" / "settings.json", "{}");
  fs::create_directories(tmp_ / ".claude");
  fs::create_symlink(tmp_ / "dotfiles" / "settings.json", settings());
  EXPECT_EQ(sync(), "[zelk] synced settings.json env: ZELK=/new/zelk LIVE=/new/zelk live");
  // The link itself stays in place, and the target file it points to receives the new content.
  EXPECT_TRUE(fs::is_symlink(settings()));
  EXPECT_EQ(read_file(tmp_ / "dotfiles" / "settings.json"),
            "{\n  \"env\": {\n    \"ZELK\": \"/new/zelk\",\n    \"LIVE\": \"/new/zelk live\"\n  }\n}");
}

TEST_F(SettingsMirror, Outcomes) {
  struct Case {
    std::optional<std::string> settings;  // nothing: no file
    std::optional<std::string> want;
  };
  // In every case the file is left exactly as it was, or stays absent.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "[zelk] settings.json sync: file missing, skipping"},
           {"{\"env\": ", "[zelk] settings.json sync: malformed JSON, skipping"},
           {"[1]", "[zelk] settings.json sync: malformed JSON, skipping"},
           {"", "[zelk] settings.json sync: malformed JSON, skipping"},
       }) {
    fs::remove_all(tmp_ / ".claude");
    if (c.settings) write_file(settings(), *c.settings);
    EXPECT_EQ(sync(), c.want);
    if (c.settings) {
      EXPECT_EQ(read_file(settings()), *c.settings);
    } else {
      EXPECT_FALSE(fs::exists(settings()));
    }
  }
  write_file(settings(), "{}");
  // A missing or empty home is reported only because the env file has a ZELK value to mirror.
  EXPECT_EQ(pe::sync_settings_json_with(env_, std::nullopt), "[zelk] settings.json sync: no home dir");
  EXPECT_EQ(pe::sync_settings_json_with(env_, ""), "[zelk] settings.json sync: no home dir");
  // Without a ZELK value to mirror the step is silent, even without a home.
  write_file(env_, "export ZELK_SESSION_ID=\"s\"\n");
  // Without a ZELK value, whether from a file with only a session id, no env path or a missing env
  // file, the call returns nothing.
  EXPECT_EQ(pe::sync_settings_json_with(env_, std::nullopt), std::nullopt);
  EXPECT_EQ(pe::sync_settings_json_with(std::nullopt, tmp_.path().string()), std::nullopt);
  EXPECT_EQ(pe::sync_settings_json_with(tmp_ / "no-env", tmp_.path().string()), std::nullopt);
  EXPECT_EQ(read_file(settings()), "{}");
}

TEST_F(SettingsMirror, WriteFailureIsReported) {
  write_file(settings(), "{}");
  // A non-empty folder at settings.json.tmp makes writing the temporary copy fail, so the real
  // file is never replaced.
  fs::create_directories(tmp_ / ".claude" / "settings.json.tmp" / "x");
  auto line = sync();
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("[zelk] settings.json sync: write failed: ")) << *line;
  EXPECT_EQ(read_file(settings()), "{}");
}

TEST_F(SettingsMirror, HookStepReadsProfileBeforeHome) {
  write_file(settings(), "{}");
  ScopedEnv env_file("CLAUDE_ENV_FILE", env_.string());
  ScopedEnv home("HOME", tmp_.path().string());
  std::optional<ScopedEnv> profile;
  // emplace destroys the previous ScopedEnv first, so each setting is undone before the next is
  // made.
  profile.emplace("USERPROFILE", "");
  testing::internal::CaptureStderr();
  pe::sync_settings_json();
  // USERPROFILE is read before HOME, and an empty value counts as no home rather than falling back
  // to HOME. Messages go to stderr with a newline.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[zelk] settings.json sync: no home dir\n");

  // With USERPROFILE unset, HOME is used and the sync succeeds.
  profile.emplace("USERPROFILE", std::nullopt);
  testing::internal::CaptureStderr();
  pe::sync_settings_json();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[zelk] synced settings.json env: ZELK=/new/zelk LIVE=/new/zelk live\n");
}

}  // namespace

namespace {

TEST(EnvFile, HookStepsUseTheRunningExecutable) {
  TempDir tmp;
  fs::path env = tmp / "env";
  std::optional<ScopedEnv> env_file;
  // With CLAUDE_ENV_FILE unset or empty, write_env_vars reports false and write_session_id writes
  // nothing.
  env_file.emplace("CLAUDE_ENV_FILE", std::nullopt);
  EXPECT_FALSE(pe::write_env_vars());
  env_file.emplace("CLAUDE_ENV_FILE", "");
  EXPECT_FALSE(pe::write_env_vars());
  pe::write_session_id(R"({"session_id":"s"})");

  env_file.emplace("CLAUDE_ENV_FILE", env.string());
  ASSERT_TRUE(pe::write_env_vars());
  pe::write_session_id(R"({"session_id":"s"})");
  // The hook steps write the canonical path of the running test binary itself.
  const std::string self = fs::canonical("/proc/self/exe").string();
  EXPECT_EQ(read_file(env),
            "export ZELK=\"" + self + "\"\nexport LIVE=\"" + self + " live\"\nexport ZELK_SESSION_ID=\"s\"\n");
  // The test binary does not run from a version directory: the trampoline leaves the file alone.
  testing::internal::CaptureStderr();
  pe::version_trampoline();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(read_file(env).starts_with("export ZELK=\"" + self + "\""));
}

}  // namespace
