// What the program meets around it besides its input, through the built binary: standard streams
// closed by whoever started it, a writer that never closes a hook's input, fifos where files belong,
// and symbolic links that loop. Each run ends on its own, with a clear error or its usual answer, and
// loses no message.
#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/spool.hpp"
#include "support/reliability_support.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using reliability::expect_clean_outcome;
using ::testing::Not;
using reliability::run_bounded;
using test_support::BackgroundProcess;
using test_support::read_file;
using ::testing::HasSubstr;

class Surroundings : public ::testing::Test {
 protected:
  fs::path zelkery() const { return box_.home() / "zelkery"; }
  std::int64_t waiting(const std::string& id) const {
    auto n = common::pending_count(id, zelkery());
    return n ? *n : -1;
  }
  // zelk with `args`, run by a shell that first applies `redirections` (closing streams, say).
  test_support::RunResult zelk_with(const std::string& redirections, const std::vector<std::string>& args,
                                    const std::string& input = "") {
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" " + redirections, "sh", test_support::zelk_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_process(argv, input, box_.env());
  }
  // Every file of the perch that holds `text` (a line written where it does not belong).
  std::vector<std::string> files_holding(const std::string& id, const std::string& text) const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(zelkery() / id)) {
      if (entry.is_regular_file() && read_file(entry.path()).find(text) != std::string::npos) {
        found.push_back(entry.path().filename().string());
      }
    }
    return found;
  }

  test_support::ZelkSandbox box_;
};

// A 4 KiB file system (a tmpfs mounted for the test, which takes root), on which an output fills up
// after its first lines; unmounted at the end.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    auto mounted = test_support::run_process({"/bin/sh", "-c", "mount -t tmpfs -o size=4k tmpfs \"$0\"",
                                              dir_.string()},
                                             "", test_support::system_environment(dir_));
    mounted_ = mounted.exit_code == 0;
    why_not_ = mounted.err;
  }
  ~SmallDisk() {
    if (mounted_) (void)test_support::run_process({"/bin/sh", "-c", "umount \"$0\"", dir_.string()}, "",
                                                  test_support::system_environment(dir_));
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string why_not_;
};

// A stream the caller closed is the null device before anything is opened, so no file takes its
// number; a poll without an output, or whose output cannot be written, at its first line (a full device)
// or after some (a disk that fills up), says so and leaves waiting what it could not print.
TEST_F(Surroundings, AClosedStandardStreamTakesNoFileAndLosesNoMessage) {
  SmallDisk disk(box_.root() / "small-disk");
  const fs::path filled = box_.root() / "small-disk" / "out";
  struct Case {
    std::string closed;
    std::string redirection;
    std::string refusal;  // what a poll says on its error stream; empty where it prints
    bool fills_later;     // its output takes some lines, then fails
  };
  std::vector<Case> cases = {{"input", "0<&-", "", false},
                             {"output", ">&-", "standard output is closed", false},
                             {"output-full", ">/dev/full", "standard output cannot be written", false},
                             {"error", "2>&-", "", false}};
  if (disk.mounted()) {
    cases.push_back({"output-fills-later", ">'" + filled.string() + "'", "standard output cannot be written", true});
  } else {
    std::printf("[   NOTE   ] no tmpfs to fill (%s): the row of an output that fills later is left out\n",
                disk.why_not().c_str());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.closed);
    const std::string id = "p-" + c.closed;
    const auto line = [](const std::string& body) { return "<EVENT type=\"msg\" from=\"bob\">" + body + "</EVENT>\n"; };
    // An output that fills later takes the lines that fit on the disk whole and the next one cut short;
    // one more waits behind that. Lines of one length, each printed whole (not in parts).
    const auto body_of = [&](std::size_t i) {
      const std::string filler = c.fills_later ? fmt::format(" m{:02} {}", i, std::string(300, 'x')) : "";
      return "sent with " + c.closed + " closed" + filler;
    };
    const std::size_t fits = c.fills_later ? 4096 / line(body_of(0)).size() : 0;
    const std::size_t sent = c.fills_later ? fits + 2 : 1;
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < sent; ++i) bodies.push_back(body_of(i));
    for (const std::string& body : bodies) {
      auto sent_one = zelk_with(c.redirection, {"send", id, "bob"}, body);
      if (c.closed == "input") {
        EXPECT_EQ(sent_one.exit_code, 1);  // the body is read from the input: an empty one is refused
        ASSERT_EQ(box_.zelk({"send", id, "bob"}, body).exit_code, 0);
      } else {
        EXPECT_EQ(sent_one.exit_code, 0) << sent_one.err;
      }
    }
    ASSERT_EQ(waiting(id), static_cast<std::int64_t>(sent));

    const bool prints = c.refusal.empty();
    // A one-shot poll prints one line: only a stream poll gets past the lines that fit.
    std::vector<std::vector<std::string>> polls = {{"poll", id}};
    if (!c.fills_later) polls.insert(polls.begin(), {"poll", id, "--once"});
    for (const auto& poll : polls) {
      auto r = zelk_with(c.redirection, poll);
      if (prints) {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, line(bodies[0]));
        break;  // delivered; the stream poll would wait for the next
      }
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_THAT(r.err, HasSubstr("[zelk] poll " + id + ": " + c.refusal));
      EXPECT_THAT(r.err, HasSubstr("messages stay waiting for a poll that can print"));
      EXPECT_EQ(waiting(id), static_cast<std::int64_t>(sent - fits));
    }
    if (c.fills_later) {
      std::string whole;
      for (std::size_t i = 0; i < fits; ++i) whole += line(bodies[i]);
      const std::string out = read_file(filled);
      EXPECT_TRUE(out.starts_with(whole)) << "the lines that fit are whole";
      EXPECT_LT(out.size(), whole.size() + line(bodies[fits]).size()) << "the next line is cut short";
    }
    EXPECT_THAT(files_holding(id, bodies.back()),
                ::testing::IsSubsetOf(std::vector<std::string>{"spool.db", "spool.db-wal"}));
    if (!prints) {
      // What did not get out is printed by the next polls, in order, each once; a line cut short, whole.
      for (std::size_t i = fits; i < sent; ++i) {
        EXPECT_EQ(box_.zelk({"poll", id, "--once"}).out, line(bodies[i])) << i;
      }
      EXPECT_EQ(waiting(id), 0);
    }
  }
}

// Claude Code closes a hook's input after the payload; another caller may keep it open. Every hook
// ends all the same: soon after a whole payload, and after a bounded wait when nothing comes at all.
TEST_F(Surroundings, EveryHookEndsWhenItsInputStaysOpen) {
  ASSERT_EQ(box_.zelk({"poll", "alice", "--setup", "--once", "--pulse-interval", "0", "--session-id", "S1"}).exit_code,
            0);
  ASSERT_EQ(box_.zelk({"send", "alice", "bob"}, "waiting for the hook").exit_code, 0);
  const std::string payload =
      R"({"session_id":"S1","hook_event_name":"PreToolUse","prompt":"x","source":"startup",)"
      R"("notification_type":"idle_prompt"})";
  const std::vector<std::string> hooks = {"hook-check",          "hook-prompt",        "hook-idle",
                                          "hook-stop",           "hook-subagent-start", "hook-subagent-stop",
                                          "plugin-session-start", "hook-session-end"};
  struct Run {
    std::string what;
    std::unique_ptr<BackgroundProcess> process;
  };
  std::vector<Run> runs;
  for (const std::string& hook : hooks) {
    for (const bool written : {true, false}) {
      // The writer sleeps with its end of the pipe open; the hook's own exit code is said after it.
      const std::string script = std::string(written ? "(printf %s \"$1\"; sleep 120)" : "sleep 120") +
                                 " | { \"$0\" " + hook + " >/dev/null 2>&1; echo \"rc=$?\"; }";
      runs.push_back({hook + (written ? " after a payload" : " with nothing written"),
                      std::make_unique<BackgroundProcess>(
                          std::vector<std::string>{"/bin/sh", "-c", script, test_support::zelk_binary(), payload},
                          box_.env())});
    }
  }
  for (Run& run : runs) EXPECT_EQ(run.process->next_line(60s), "rc=0") << run.what;
  // The payload arrived whole: the hook showed the waiting message.
  EXPECT_EQ(waiting("alice"), 0);
}

// A fifo where a database or the session's environment file belongs holds up neither doctor nor the
// session start.
TEST_F(Surroundings, AFifoWhereAFileBelongsHoldsUpNothing) {
  ASSERT_EQ(box_.zelk({"setup", "alice"}).exit_code, 0);
  ASSERT_EQ(mkfifo((zelkery() / "alice" / "spool.db").c_str(), 0600), 0);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"doctor"},
                                               std::vector<std::string>{"doctor", "--fix"}}) {
    auto r = run_bounded(box_, args, "", 20);
    expect_clean_outcome(r, args.back());
    EXPECT_THAT(r.out + r.err, HasSubstr("not a regular file")) << args.back();
  }
  fs::remove(zelkery() / "alice" / "spool.db");
  for (const char* end : {"", "-wal", "-shm"}) fs::remove(zelkery() / (std::string(".registry") + end));
  ASSERT_EQ(mkfifo((zelkery() / ".registry").c_str(), 0600), 0);
  auto doctor = run_bounded(box_, {"doctor"}, "", 20);
  expect_clean_outcome(doctor, "doctor with a fifo registry");

  const fs::path env_file = box_.root() / "env-fifo";
  ASSERT_EQ(mkfifo(env_file.c_str(), 0600), 0);
  box_.env()["CLAUDE_ENV_FILE"] = env_file.string();
  auto start = run_bounded(box_, {"plugin-session-start"}, R"({"session_id":"S1","source":"startup"})", 20);
  EXPECT_EQ(start.exit_code, 0) << start.err;
}

// A symbolic link that loops, at the home or below it: every command says what is wrong and ends.
TEST_F(Surroundings, ASymlinkLoopGivesAClearErrorFromEveryCommand) {
  const std::vector<std::vector<std::string>> commands = {
      {"send", "alice", "bob"}, {"poll", "alice", "--once", "--pulse-interval", "1"}, {"list", "--all"},
      {"doctor"},               {"whoami"},                                           {"stop", "alice"},
      {"setup", "alice"},       {"cleanup-session", "S"},                             {"live", "list"},
      {"live", "signoff", "a", "-m", "x"},                                            {"live", "psyche-download", "a"},
      {"new-alarm", "alice", "+5m", "x"}};
  for (const char* where : {"home", "zelkery", "psyches/tracked"}) {
    SCOPED_TRACE(where);
    test_support::ZelkSandbox box;
    fs::path loop = std::string(where) == "home" ? box.root() / "looped" : box.home() / where;
    fs::create_directories(loop.parent_path());
    fs::create_symlink(loop.filename().string() + "-back", loop);
    fs::create_symlink(loop.filename(), loop.parent_path() / (loop.filename().string() + "-back"));
    if (std::string(where) == "home") box.env()["QEV_HOME"] = loop.string();
    for (const auto& args : commands) {
      const std::string what = args[0] + (args.size() > 1 ? " " + args[1] : "");
      auto r = run_bounded(box, args, "hi", 30);
      EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << what << ": exit " << r.exit_code << "\n" << r.err;
      EXPECT_THAT(r.err, Not(HasSubstr("terminate called"))) << what;
      // doctor says what failed in its report
      if (r.exit_code != 0) {
        EXPECT_FALSE(r.err.empty() && r.out.empty()) << what << ": failed without saying why";
      }
    }
  }
}

}  // namespace
