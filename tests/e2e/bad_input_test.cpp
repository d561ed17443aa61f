// Bad input at every boundary of the built binary: ids on the command line, hook payloads on stdin,
// wake frames on the loopback port and values that end up in the shell-sourced environment file.
// Whatever comes in, the program answers with a clear error or a soft skip, ends on its own, and
// touches no path the input names.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/reliability_support.hpp"
#include "support/test_support.hpp"
#include "support/throwaway_user.hpp"
#include "common/json.hpp"
#include "common/listener.hpp"
#include "common/registry.hpp"
#include "common/spool.hpp"
#include "common/test_margin.hpp"
#include "platform/socket.hpp"
#include "zelk/plugin_env.hpp"

namespace {

namespace fs = std::filesystem;
using reliability::expect_clean_outcome;
using reliability::run_bounded;
using reliability::snapshot_tree;
using reliability::tree_diff;
using test_support::make_perch;
using test_support::perch_record;
using test_support::ThrowawayUser;

// A command line with "{ID}" where the id goes; `words` of them are the command's own words, before
// which nothing positional comes (a "--" goes after them).
struct IdCommand {
  std::string name;
  std::vector<std::string> args;
  std::size_t words;
  std::string input;
  bool names_a_path = true;  // false for an id that is only ever compared (a session id)
};

// An id from outside. Structural ids name another place than a perch folder and must be refused
// without touching anything; the others are legal as far as the id rule goes but unusual.
struct BadId {
  std::string name;
  std::string id;
  bool structural;
};

std::vector<IdCommand> id_commands() {
  return {
      {"setup", {"setup", "{ID}"}, 1, ""},
      {"poll", {"poll", "{ID}", "--once", "--timeout", "100", "--pulse-interval", "1"}, 1, ""},
      {"send to", {"send", "{ID}", "bob"}, 1, "hi"},
      {"send from", {"send", "alpha", "{ID}"}, 1, "hi"},
      {"send --reply-to", {"send", "alpha", "--reply-to", "{ID}"}, 1, "hi"},
      {"send --deferred", {"send", "{ID}", "bob", "--deferred"}, 1, "hi"},
      {"new-alarm", {"new-alarm", "{ID}", "+5m", "wake", "up"}, 1, ""},
      {"stop", {"stop", "{ID}"}, 1, ""},
      {"list-working", {"list-working", "{ID}"}, 1, ""},
      {"cleanup-session", {"cleanup-session", "{ID}"}, 1, "", false},
  };
}

// `ring` waits for a reply from the perch it asks, so only the ids it must refuse outright end it.
std::vector<IdCommand> refusing_only_commands() {
  return {
      {"ring to", {"ring", "{ID}"}, 1, "hi"},
      {"ring from", {"ring", "alpha", "{ID}"}, 1, "hi"},
  };
}

// A refusal is one line that shows whatever the id held without a raw control character.
void expect_one_plain_line(const std::string& err, const std::string& what) {
  ASSERT_FALSE(err.empty()) << what;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << what << ": " << err;
  EXPECT_TRUE(err.ends_with('\n')) << what << ": " << err;
  const bool raw_control = std::any_of(err.begin(), err.end() - 1, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
  EXPECT_FALSE(raw_control) << what << ": " << err;
  EXPECT_EQ(err.find("\xc2\x9b"), std::string::npos) << what << ": " << err;
}

class BadIds : public ::testing::Test {
 protected:
  void SetUp() override {
    zelkery_ = box_.home() / "zelkery";
    make_perch(zelkery_ / "alpha", perch_record("alpha", R"("BUSY")", "listener"), true);
    // What a path-taking id would reach: a perch-like folder beside the home and one beside the sandbox.
    make_perch(box_.home() / "escape", perch_record("escape", R"("BUSY")", "listener"), true);
    make_perch(box_.root() / "escape", perch_record("escape", R"("BUSY")", "listener"), true);
  }

  std::vector<BadId> bad_ids() const {
    return {
        {"dot dot", "..", true},
        {"dot", ".", true},
        {"parent path", "../escape", true},
        {"two levels up", "../../escape", true},
        {"absolute path", (box_.root() / "escape").string(), true},
        {"slash", "alpha/nested", true},
        {"backslash", "..\\escape", true},
        {"colon", "a:b", true},
        // The home's own files lie beside the perch folders.
        {"the registry", ".registry", true},
        {"the registry's lock", ".registry.lock", true},
        {"the registry's log", ".registry-wal", true},
        {"hidden", ".x", true},
        {"three dots", "...", true},
        // Control characters would add or rewrite lines wherever the id is printed.
        {"line break", "a\nb", true},
        {"line break at the end", "boss\n", true},
        {"carriage return", "a\rb", true},
        {"tab", "a\tb", true},
        {"escape sequence", "a\x1b[2Jb", true},
        {"DEL", "a\x7f" "b", true},
        {"C1 control", "a\u009bb", true},
        // Not in the id rule, so the command decides: refused, or used as a folder name under the home.
        {"65 characters", std::string(65, 'a'), false},
        {"300 characters", std::string(300, 'b'), false},
        {"shell text", "$(touch pwned)`id`;|&", false},
        {"not UTF-8", "a\xff\xfe", false},
    };
  }

  static std::vector<std::string> with_id(const IdCommand& c, const std::string& id, bool double_dash) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < c.args.size(); ++i) {
      if (double_dash && i == c.words) out.push_back("--");
      out.push_back(c.args[i] == "{ID}" ? id : c.args[i]);
    }
    return out;
  }

  test_support::ZelkSandbox box_;
  fs::path zelkery_;
};

// NUL cannot be part of a command-line word at all; the NUL cases live with the payloads and frames.
TEST_F(BadIds, EveryIdCommandRefusesPathsAndTouchesNothingOutsideTheHome) {
  auto commands = id_commands();
  for (const IdCommand& c : refusing_only_commands()) commands.push_back(c);
  const std::size_t waiting_from = id_commands().size();
  for (std::size_t k = 0; k < commands.size(); ++k) {
    const IdCommand& c = commands[k];
    for (const BadId& bad : bad_ids()) {
      if (k >= waiting_from && !bad.structural) continue;
      const std::string what = c.name + " with " + bad.name;
      const auto before = snapshot_tree(box_.root());
      const auto r = run_bounded(box_, with_id(c, bad.id, false), c.input);
      expect_clean_outcome(r, what);
      const auto after = snapshot_tree(box_.root());
      if (bad.structural) {
        if (c.names_a_path) {
          EXPECT_EQ(r.exit_code, 1) << what << "\n" << r.out;
          expect_one_plain_line(r.err, what);
        }
        EXPECT_EQ(before, after) << what << " changed:\n" << tree_diff(before, after);
      } else {
        // Whatever it did, it did inside the home: the folders beside it are as they were.
        for (const auto& [path, state] : after) {
          if (path.starts_with("qev/")) continue;
          EXPECT_EQ(before.count(path), 1u) << what << " added " << path;
        }
        for (const auto& [path, state] : before) {
          if (path.starts_with("qev/")) continue;
          EXPECT_EQ(after.count(path) ? after.at(path) : "", state) << what << " changed " << path;
        }
      }
      EXPECT_FALSE(fs::exists(box_.root() / "pwned")) << what;
      EXPECT_FALSE(fs::exists(fs::current_path() / "pwned")) << what;
    }
  }
}

// An id with a leading dash is taken for an option unless "--" ends the options; after "--" it is an
// id like any other and must not change what the command does to other perches.
TEST_F(BadIds, LeadingDashIsAnOptionErrorOrAPlainId) {
  for (const IdCommand& c : id_commands()) {
    for (const std::string id : {"-x", "-", "-h", "--all"}) {
      const std::string what = c.name + " with " + id;
      if (id != "--all") {
        expect_clean_outcome(run_bounded(box_, with_id(c, id, false), c.input), what);
      }
      test_support::write_file(zelkery_ / "alpha" / "ready", "");
      const auto before = snapshot_tree(box_.root());
      const auto quoted = run_bounded(box_, with_id(c, id, true), c.input);
      expect_clean_outcome(quoted, what + " after --");
      const auto after = snapshot_tree(box_.root());
      EXPECT_TRUE(after.contains("qev/zelkery/alpha/ready")) << what << ": another perch was stopped\n"
                                                              << tree_diff(before, after);
    }
  }
}

// Every live command takes one id rule: the ids the tracked store and the perch home both accept. An
// id outside it (a leading "-" after "--" included) is refused with one line before anything is made
// or started: no perch, no folder in the store, no pid file of a wrapper or spine.
TEST_F(BadIds, LiveCommandsTakeOnlyIdsEveryPartOfTheHomeAccepts) {
  const std::vector<std::vector<std::string>> commands = {
      {"live", "start", "--period", "600", "--", "{ID}"},
      {"live", "revive", "--period", "600", "--", "{ID}"},
      {"live", "stop", "--", "{ID}"},
      {"live", "commune", "--", "{ID}"},
      {"live", "signoff", "-m", "<live-context>s</live-context>", "--", "{ID}"},
      {"live", "amend-signoff", "--", "{ID}", "more"},
      {"live", "fork", "--period", "600", "--", "alpha", "{ID}"},
      {"live", "fork", "--period", "600", "--", "{ID}", "beta"},
      {"live", "psyche-download", "--", "{ID}"},
      {"live", "clear-psyche", "--", "{ID}"},
      {"live", "suppress-drift", "--", "{ID}", "proj"},
      {"live", "suppress-drift", "--", "alpha", "{ID}"},
      {"live", "boot-spine", "--", "{ID}"},
      {"reboot", "--", "{ID}"},
  };
  const std::vector<std::string> ids = {"-x", "--help", "!x", "a\u2215b", "a.b", ".x", "a\nb", "a\x1b[2Jb",
                                        "a b", std::string(65, 'a')};
  for (const auto& command : commands) {
    for (const std::string& id : ids) {
      std::vector<std::string> args;
      for (const std::string& word : command) args.push_back(word == "{ID}" ? id : word);
      const std::string what = fmt::format("{} with {:?}", fmt::join(command, " "), id);
      const auto before = snapshot_tree(box_.root());
      const auto r = run_bounded(box_, args, "<live-context>c</live-context>");
      EXPECT_EQ(r.exit_code, 1) << what << "\n" << r.out;
      expect_one_plain_line(r.err, what);
      const auto after = snapshot_tree(box_.root());
      EXPECT_EQ(before, after) << what << " changed:\n" << tree_diff(before, after);
    }
  }
}

// What a shell that sources the environment file ends up with, each variable's value or "<unset>",
// run in `dir` so that a command smuggled into a value would leave its file there.
std::vector<std::string> sourced_values(const fs::path& env_file, const fs::path& dir) {
  const auto r = test_support::run_process(
      {"bash", "--noprofile", "--norc", "-c",
       R"(source "$1" || exit 9; printf '%s\0' "${ZELK_SESSION_ID-<unset>}" "${ZELK-<unset>}" "${LIVE-<unset>}")", "_",
       env_file.string()},
      "", {{"PATH", "/usr/bin:/bin"}}, dir);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> out;
  std::string_view rest = r.out;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    out.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return out;
}

// Session ids from the hook payload and the executable's own path go into the file Claude Code's shell
// sources. A value either arrives exactly as it was, or its line is left out; nothing in it runs.
TEST(EnvironmentFile, ValuesArriveExactlyOrNotAtAllAndNeverRun) {
  struct Case {
    std::string name;
    std::string value;
    bool kept;  // false: no quoting keeps it on one line, so no line is written
  };
  const std::vector<Case> cases = {
      {"quote and command", "x\"; touch pwned; echo \"", true},
      {"command substitution", "$(touch pwned)", true},
      {"backticks", "`touch pwned`", true},
      {"variable", "$HOME${PATH}$1", true},
      {"backslashes", "a\\b\\\"c\\", true},
      {"single quote", "it's", true},
      {"history and glob", "!! * ? [a]", true},
      {"carriage return", "a\rtouch pwned", false},
      {"line feed", "a\ntouch pwned", false},
      {"NUL", std::string("a\0touch pwned", 13), false},
  };
  for (const Case& c : cases) {
    test_support::TempDir dir;
    const fs::path env_file = dir / "env";
    const std::string payload = common::to_compact_json(common::Json{{"session_id", c.value}});
    zelk::plugin_env::write_session_id_at(env_file, payload);
    const std::string exe = "/opt/" + c.value + "/zelk";
    const bool wrote = zelk::plugin_env::write_env_vars_at(env_file, exe);
    EXPECT_EQ(wrote, c.kept) << c.name;
    if (!fs::exists(env_file)) {
      EXPECT_FALSE(c.kept) << c.name;
      continue;
    }
    const auto values = sourced_values(env_file, dir.path());
    ASSERT_EQ(values.size(), 3u) << c.name;
    if (c.kept) {
      // Windows-style separators in the executable's path are written as forward slashes.
      std::string want_exe = exe;
      std::replace(want_exe.begin(), want_exe.end(), '\\', '/');
      EXPECT_EQ(values[0], c.value) << c.name;
      EXPECT_EQ(values[1], want_exe) << c.name;
      EXPECT_EQ(values[2], want_exe + " live") << c.name;
    } else {
      EXPECT_EQ(values[0], "<unset>") << c.name;
      EXPECT_EQ(values[1], "<unset>") << c.name;
    }
    EXPECT_FALSE(fs::exists(dir / "pwned")) << c.name;
  }
}

// ---- wake frames ----

using namespace std::chrono_literals;

platform::Deadline in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// A poll listening on perch "target", and the port its listener registered.
class WakeFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    // A frame that never finishes is given up at the poll's own bound on its read, with no margin.
    box_.env().erase(common::TEST_TIME_MARGIN_ENV);
    poll_ = box_.start_zelk({"poll", "target"});
    ASSERT_TRUE(test_support::eventually([&] { return port() != 0; })) << poll_->stderr_text();
  }

  std::uint16_t port() {
    const auto address = common::registry_lookup_address("target", box_.home() / "zelkery");
    if (!address || !address->starts_with("127.0.0.1:")) return 0;
    return static_cast<std::uint16_t>(std::stoi(address->substr(10)));
  }

  // A real message after the bad one: it must be the very next line, so the bad frame printed nothing
  // and the poll is still there.
  void expect_next_line_is_a_real_message(const std::string& what) {
    const std::string body = "after " + what;
    auto sent = box_.zelk({"send", "target", "bob"}, body);
    EXPECT_EQ(sent.exit_code, 0) << what << ": " << sent.err;
    EXPECT_EQ(poll_->next_line(), R"(<EVENT type="msg" from="bob">)" + body + "</EVENT>") << what;
  }

  test_support::ZelkSandbox box_;
  std::unique_ptr<test_support::BackgroundProcess> poll_;
};

TEST_F(WakeFrames, BrokenFramesPrintNothingAndThePollGoesOn) {
  struct Case {
    std::string name;
    std::string bytes;
    bool hold_open;  // keep the connection open afterwards, as a sender that never finishes
  };
  const std::vector<Case> cases = {
      {"length over 16 MiB", be32(common::MAX_WAKE_FRAME_BYTES + 1) + std::string(4096, 'x'), true},
      {"length of 4 GiB", be32(0xFFFFFFFFu) + "x", true},
      {"shorter than announced", be32(100) + "only this", false},
      {"never finished", be32(100) + "only this", true},
      {"cut inside the length", std::string("\0\0", 2), false},
      {"not UTF-8", be32(3) + "\xff\xfe\n", false},
      {"nothing at all", "", false},
  };
  for (const Case& c : cases) {
    auto conn = platform::connect_loopback(port(), 5s);
    ASSERT_TRUE(conn) << c.name;
    (void)platform::send_all(*conn, c.bytes, in(5s));
    if (c.hold_open) {
      // The poll gives up on the frame by itself; the sender learns that it was not taken.
      auto end = platform::wait_for_peer_end(*conn, in(20s));
      ASSERT_TRUE(end) << c.name << ": the poll held the connection";
    }
    conn->close();
    expect_next_line_is_a_real_message(c.name);
  }
}

// Another user on the same machine can reach the loopback port, but not the perch: a frame from a
// process of another user is dropped unread, whether that process waits for the answer or hangs up at
// once, and the poll says so on stderr.
TEST_F(WakeFrames, FrameFromAnotherUserIsRefused) {
  std::string why;
  auto user = ThrowawayUser::create(why);
  if (!user) GTEST_SKIP() << why;
  const std::uint16_t target = port();
  for (bool hang_up : {true, false}) {
    const std::string body = hang_up ? "forged, then hung up" : "forged, then waited";
    const int code = user->run_as([&] {
      auto conn = platform::connect_loopback(target, 5s);
      // A listener that refuses at once can reset the connection before connect has even finished.
      if (!conn) return conn.error().message.find("reset") != std::string::npos ? 0 : 2;
      // The listener may refuse the connection before the whole frame is written: that is the refusal too.
      if (!common::write_wake_frame(*conn, "boss", body, in(5s))) return 0;
      if (hang_up) return 0;
      (void)platform::shutdown_send(*conn);
      auto end = platform::wait_for_peer_end(*conn, in(10s));
      return end && *end == platform::PeerEnd::Reset ? 0 : 4;
    });
    EXPECT_EQ(code, 0) << body;
    expect_next_line_is_a_real_message(body);
  }
  poll_->kill(15);
  poll_->wait();
  EXPECT_NE(poll_->stderr_text().find("dropped a wake connection"), std::string::npos) << poll_->stderr_text();
}

// ---- hook payloads ----

// Every hook command, with whatever Claude Code or anything else writes on its stdin: it exits 0, prints
// nothing or one line of JSON, touches nothing outside the home, and hands out the session's waiting
// messages only for a payload that really names the session.
TEST(HookPayloads, AnyPayloadLeavesTheSessionWhole) {
  struct Payload {
    std::string name;
    std::string text;
    bool names_session;
  };
  const std::string deep = std::string(5'000'000, '[') + std::string(5'000'000, ']');
  const std::vector<Payload> payloads = {
      {"empty", "", false},
      {"not JSON", "session_id=S", false},
      {"cut short", R"({"session_id":"S")", false},
      {"deeply nested, 10 MB", R"({"session_id":"S","x":)" + deep + "}", false},
      {"10 MB", R"({"session_id":"S","pad":")" + std::string(10'000'000, 'a') + R"("})", true},
      {"over the 16 MiB cap", R"({"session_id":"S","pad":")" + std::string(17'000'000, 'a') + R"("})", false},
      {"not UTF-8", "{\"session_id\":\"S\xff\"}", false},
      {"duplicate keys", R"({"session_id":"S","session_id":"S"})", false},
      {"byte-order mark", "\xEF\xBB\xBF" R"({"session_id":"S"})", false},
      {"NUL after the value", std::string(R"({"session_id":"S"})") + std::string("\0{}", 3), false},
      {"a list", R"([{"session_id":"S"}])", false},
      {"session id with a path", R"({"session_id":"../../escape"})", false},
      {"session id with NUL", R"({"session_id":"S\u0000x"})", false},
      {"session id of 100k", R"({"session_id":")" + std::string(100'000, 's') + R"("})", false},
      {"agent id with a path", R"({"session_id":"S","agent_id":"../../escape","agent_type":"x"})", true},
      {"agent id with NUL", R"({"session_id":"S","agent_id":"a\u0000b"})", true},
  };
  // The session end comes last: it takes the session's perch down.
  const std::vector<std::string> hooks = {"hook-check",          "hook-prompt",        "hook-idle",
                                          "hook-subagent-start", "hook-subagent-stop", "hook-stop",
                                          "hook-session-end"};
  for (const Payload& p : payloads) {
    test_support::ZelkSandbox box;
    const fs::path zelkery = box.home() / "zelkery";
    std::string record = perch_record("alpha", R"("BUSY")", "listener");
    record.replace(record.find(R"("session_id":"")"), 15, R"("session_id":"S")");
    make_perch(zelkery / "alpha", record, true);
    make_perch(box.root() / "escape", std::nullopt, false);
    ASSERT_EQ(box.zelk({"send", "alpha", "bob"}, "waiting").exit_code, 0);
    const auto before = snapshot_tree(box.root());
    for (const std::string& hook : hooks) {
      const std::string what = hook + " with " + p.name;
      const auto r = run_bounded(box, {hook}, p.text, 60);
      expect_clean_outcome(r, what);
      EXPECT_EQ(r.exit_code, 0) << what << ": " << r.err;
      if (!r.out.empty()) {
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << what << ": " << r.out.substr(0, 200);
        EXPECT_TRUE(common::parse_json_strict(std::string_view(r.out).substr(0, r.out.size() - 1)))
            << what << ": " << r.out.substr(0, 200);
      }
      if (!p.names_session) {
        EXPECT_EQ(r.out.find("waiting"), std::string::npos) << what << ": " << r.out.substr(0, 200);
        test_support::ScopedEnv home("QEV_HOME", box.home().string());
        EXPECT_EQ(common::pending_count("alpha", zelkery).value_or(-1), 1) << what << ": a message was handed out";
      }
    }
    const auto after = snapshot_tree(box.root());
    for (const auto& [path, state] : after) {
      if (path.starts_with("qev/")) continue;
      EXPECT_TRUE(before.contains(path)) << p.name << " added " << path;
    }
  }
}

}  // namespace
