#pragma once
// Drives the real Claude Code CLI (the host of this plugin, pinned and installed from npm by
// install-claude-code) with the built plugin in a throw-away world of its own, and reads back what the
// host recorded: the session transcript and the debug log.
//
// Facts of the pinned host that this harness relies on, all seen with it offline:
// - `claude -p PROMPT --plugin-dir DIR` runs the plugin's SessionStart and UserPromptSubmit hooks, then
//   stops with "Not logged in" (exit code 1) without reaching any model, and runs its SessionEnd hook.
//   No other event fires.
// - Each hook command runs through `/bin/sh -c` as a child of the `claude` process, with the hook's JSON
//   payload on stdin and CLAUDE_PLUGIN_ROOT, CLAUDE_PROJECT_DIR and CLAUDE_PID (the host's pid) in its
//   environment; SessionStart also gets CLAUDE_ENV_FILE ($CLAUDE_CONFIG_DIR/session-env/<session>/...).
// - The transcript is $CLAUDE_CONFIG_DIR/projects/<encoded cwd>/<session>.jsonl; `--resume` appends to it.
//   A hook that prints something leaves an attachment "hook_success" (or "hook_non_blocking_error" for a
//   non-zero exit, a blocking error for exit 2); a silent hook leaves none. Accepted `additionalContext`
//   leaves a "hook_additional_context" attachment, but only when the whole stdout is one JSON object
//   (anything else, a JSON line followed by text included, is taken as plain text). On resume the host
//   leaves out SessionStart output that equals what the session already holds.
// - With a model to talk to (FakeModel below), PreToolUse, PostToolUse, SubagentStart, SubagentStop and
//   Stop fire too. A PreToolUse hook reaches the model only through `additionalContext` (plain stdout is
//   recorded but not sent). A Stop hook that answers {"decision":"block","reason":R} is recorded as
//   "hook_blocking_error" carrying R, and the turn goes on with R as "Stop hook feedback". SubagentStart
//   and SubagentStop hooks are recorded in <session>/subagents/agent-<id>.jsonl beside the transcript.
// - At a terminal (run_at_terminal) the host wants its first-run questions answered in
//   $CLAUDE_CONFIG_DIR/.claude.json (onboarding done, the project trusted, the API key approved); it then
//   shows its prompt "❯", takes typed text and Enter (a carriage return), and ends on /exit. Its hooks
//   see CLAUDE_CODE_SESSION_ATTENDED=1 and CLAUDE_CODE_ENTRYPOINT=cli there; in print mode "0" and
//   "sdk-cli", whatever the caller's environment says.
// - `--debug-file FILE` logs every hook run: "... [COMMAND] (plugin qev@inline) finished with status N"
//   (qev@vantrel for the plugin installed from its marketplace);
//   a SessionEnd hook, which runs as the host shuts down (after every run, print mode included, with the
//   payload's "reason" "other", "prompt_input_exit" after /exit, "clear" before a /clear), as
//   "SessionEnd:REASON [COMMAND] completed with status N", or "cancelled" when it outlives the host's
//   short wait for it. Its output goes nowhere.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_support.hpp"

struct sqlite3;

namespace claude_host {

namespace fs = std::filesystem;
using test_support::EnvMap;

// The `claude` command that the install test recorded, or why there is none.
struct Cli {
  std::optional<fs::path> claude;
  std::string why_not;
};
Cli find_cli();

// The runnable plugin folder of the build: a version folder holding the binary, .claude-plugin/plugin.json
// and hooks/hooks.json, as the host's plugin cache keeps one.
fs::path built_plugin();
// The marketplace the build lays out around it (.claude-plugin/marketplace.json and qev/<version>).
fs::path built_marketplace();

// Which command of the binary each host event runs. A row is wired in plugin/hooks/hooks.json exactly
// when the binary implements its command.
struct Wiring {
  std::string event;
  std::string matcher;  // empty: every occurrence of the event
  std::string command;
};
const std::vector<Wiring>& wiring();

// One registration in a plugin's hooks/hooks.json.
struct Registration {
  std::string event;
  std::string matcher;
  std::string command_line;  // as written, e.g. "\"${CLAUDE_PLUGIN_ROOT}/zelk\" hook-prompt"
};
// Every registration of the plugin; a file that is missing or not the expected shape fails the test.
std::vector<Registration> read_registrations(const fs::path& plugin);
// The exact command line that runs `command` of the binary inside the plugin folder.
std::string command_line_for(const std::string& command);
bool is_registered(const fs::path& plugin, const std::string& event, const std::string& command);

// Whether the built binary implements `command` yet: the parser knows it and running it does not answer
// "not available yet".
bool command_built(const std::string& command);

// A fresh random UUID, for --session-id.
std::string new_session_id();

// One hook attachment of a transcript.
struct HookEntry {
  std::string type;   // "hook_success", "hook_additional_context", "hook_non_blocking_error", ...
  std::string event;  // "SessionStart", "UserPromptSubmit"
  std::string name;   // "SessionStart:startup", "SessionStart:resume", "UserPromptSubmit"
  std::string command;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<int> exit_code;
  std::vector<std::string> context;  // what a hook_additional_context attachment carries
  std::string blocking;              // the reason of a hook_blocking_error (a Stop hook that blocked)
  std::string raw;                   // the whole line, for failure messages
};

struct Transcript {
  std::vector<nlohmann::json> lines;

  std::vector<HookEntry> hooks() const;
  // Every additionalContext text the host accepted from hooks of `event`, in order.
  std::vector<std::string> contexts(std::string_view event) const;
  // Hook attachments that are neither a success nor accepted context: errors, blocks, cancellations.
  std::vector<HookEntry> failures() const;
  // System lines in which the host reports a hook that blocked the prompt or the session.
  std::vector<std::string> blocks() const;
};

// One hook run as the host's debug log reports it.
struct HookRun {
  std::string name;  // "SessionStart:startup", "UserPromptSubmit"
  std::string command;
  int status = -1;
};

struct RunResult {
  int exit_code = -1;  // -1 when the host did not end in time and was killed
  std::string out;
  std::string err;
  int host_pid = 0;  // the pid of the `claude` process
  std::string debug_log;

  std::vector<HookRun> hook_runs() const;
  // The events whose hooks handed the host an additionalContext in this run, one entry per hook.
  std::vector<std::string> contexts_provided() const;
  // Warnings and errors the host logged about the plugin itself (its manifest or hooks.json).
  std::vector<std::string> plugin_complaints() const;
};

// A stand-in for the model's API on a loopback port, so that the host gets through whole turns offline:
// each request to /v1/messages gets the next reply of the plan (a tool call, or a final text once the
// plan is used up), streamed as the API streams it. With it the host also fires PreToolUse, PostToolUse,
// SubagentStart, SubagentStop and Stop. Every request body is kept.
class FakeModel {
 public:
  struct Reply {
    std::string tool = {};  // "Bash", "Agent", ...; empty for a final text
    nlohmann::json input = {};
    std::function<void()> before = {};  // runs just before the reply is sent
    std::string text = {};              // a final text's words; empty: "done"
  };
  // Decides every reply from the request itself, in place of the plan, for runs whose number and order
  // a test cannot plan (a psyche answering each message it is given). Its reply stands even for a
  // request without tools.
  using Responder = std::function<Reply(const nlohmann::json& request)>;

  explicit FakeModel(std::vector<Reply> plan, Responder responder = {});
  ~FakeModel();
  FakeModel(const FakeModel&) = delete;
  FakeModel& operator=(const FakeModel&) = delete;

  std::string url() const;
  std::vector<std::string> requests() const;  // the bodies of the /v1/messages requests, in arrival order

  // The endpoint goes down: connections to its port are refused until it comes back, on the same port.
  void go_down();
  void come_back();

 private:
  void serve();
  void answer(int fd);
  void listen_on_port();

  std::vector<Reply> plan_;
  Responder responder_;
  std::size_t next_ = 0;
  bool want_down_ = false;
  std::vector<std::string> requests_;
  mutable std::mutex mutex_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread server_;
  std::vector<std::thread> connections_;
};

// Keys a user types in the middle of a turn, once the terminal has drawn `after` since the keys before
// them: how a test answers the host's own questions to the user (the AskUserQuestion tool).
struct Keystrokes {
  std::string after;
  std::string keys;
};

// A throw-away world for one host: HOME, CLAUDE_CONFIG_DIR, QEV_HOME and TMPDIR in a temporary folder,
// and a fresh git project as the working directory. The plugin in use is the built one until
// copy_plugin() makes an editable copy.
class Host {
 public:
  explicit Host(fs::path claude);

  const fs::path& root() const { return tmp_.path(); }
  fs::path user_home() const { return root() / "user"; }
  fs::path config_dir() const { return root() / "claude-config"; }
  fs::path qev_home() const { return env_.at("QEV_HOME"); }
  fs::path project() const { return root() / "project"; }
  const fs::path& plugin() const { return plugin_; }
  EnvMap& env() { return env_; }

  // Sends the host's model requests to `model` (a loopback port) from now on.
  void use_model(const FakeModel& model);

  // Copies the built plugin to <root>/plugins/qev/<version> and uses the copy from now on.
  fs::path copy_plugin();

  // Runs the host with no --plugin-dir from now on: the plugin is the one the user installed.
  void use_installed_plugin() { plugin_.clear(); }

  // Runs `claude ARGS` (such as "plugin", "install", ...) in the project and waits for it.
  test_support::RunResult cli(const std::vector<std::string>& args);

  // Runs `claude -p PROMPT --plugin-dir PLUGIN --debug-file ... ARGS`. `before_start` gets the pid that
  // the host process will have and runs before the host starts, so that a test can prepare records that
  // name it.
  RunResult run(const std::vector<std::string>& args, const std::function<void(int host_pid)>& before_start = {},
                const std::string& prompt = "hello");

  // Runs the host as a user does, at a terminal: `claude --session-id SESSION --plugin-dir PLUGIN
  // --debug-file ... ARGS`. Each of `inputs` is typed once the host waits for it (its prompt shows, and
  // the answer to the input before is on file in the transcript), then /exit. The host must have a model
  // (use_model); the world is set up as a user who has been through the host's first-run questions.
  // `replies` are typed, in order, while a turn waits for them.
  RunResult run_at_terminal(const std::string& session_id, const std::vector<std::string>& inputs,
                            const std::vector<std::string>& args = {}, const std::vector<Keystrokes>& replies = {});

  // The session's transcript as the host left it, followed by its subagents' transcripts (where the
  // host records SubagentStart and SubagentStop hooks); empty when there is none.
  Transcript transcript(const std::string& session_id) const;
  fs::path transcript_path(const std::string& session_id) const;
  // The environment files the host gave the session's SessionStart hooks, concatenated in name order.
  std::string env_file_text(const std::string& session_id) const;

 private:
  fs::path claude_;
  test_support::TempDir tmp_;
  EnvMap env_;
  fs::path plugin_;
  int runs_ = 0;
};

// Perch fixtures, laid out as the program keeps them under a home.
fs::path perch_path(const fs::path& qev_home, const std::string& id);
// Writes info.json (the record's own text) and the ready marker of a flat perch.
void write_perch(const fs::path& qev_home, const std::string& id, const std::string& info_json);
// A self perch record of a plain listener: numeric pid, state "listener".
std::string listener_record(const std::string& id, std::uint32_t pid, const std::string& session_id,
                            std::optional<std::uint32_t> parent_pid);
// The session id a perch's record holds now, or nothing when it does not read.
std::optional<std::string> perch_session_id(const fs::path& qev_home, const std::string& id);

// A perch's spool.db, opened with the program's schema.
class Spool {
 public:
  Spool(const fs::path& qev_home, const std::string& perch_id);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  std::int64_t add(const std::string& from, const std::string& body, bool deferred = false);
  bool delivered(std::int64_t row);
  // Holds the database's write lock until unlock(), as a writer in the middle of a transaction does.
  void lock();
  void unlock();

 private:
  void exec(const std::string& sql);
  sqlite3* db_ = nullptr;
};

}  // namespace claude_host
