/*
 * Builds the command tree that the parser matches command lines against. The root "zelk" command
 * carries the program version and holds the top-level commands from three helper lists, joined in
 * order. The `live` group comes from its own list and is placed inside the session list. The order
 * of top-level commands here is the same as the alternatives of Commands in records.hpp, and the
 * `live` order is the same as LiveCommand. Positional and option names are the same as the record
 * fields. The hidden commands are the ones self_argv.cpp writes for child processes, so a change
 * to their arguments needs a matching change there.
 */
#include "cli/tree.hpp"

#include <string>
#include <utility>
#include <vector>

#include "common/version.hpp"

namespace cli {

namespace {

// These are short aliases for the value types; positionals and options declared without one use
// whatever the declaring helper defaults to.
constexpr ValueType U64 = ValueType::U64;
constexpr ValueType U32 = ValueType::U32;
constexpr ValueType Text = ValueType::Text;
constexpr ValueType Path = ValueType::Path;

// Opening a perch, receiving on it, sending to other perches, listing them.
std::vector<Command> perch_and_messaging_commands() {
  // The poll timeout default "500" must match PollArgs::timeout, because argv_rewrite leaves
  // "--timeout" out whenever the record holds that default. argv_rewrite writes session_id as
  // "--session-id=…", so renaming this option means changing that builder too. The mode default
  // "listen" matches SetupArgs and PollArgs. "send" and "ring" also accept "deliver" and "ask". In
  // "list", "offline" conflicts with "all", which is the rule ListArgs records.
  return command_list(
      command("setup", "Register a perch (listener inbox)",
              {positional("id"), positional("mode").with_default("listen")}),
      command("poll", "Poll for incoming messages",
              {positional("id"),
               positional("mode").with_default("listen"),
               flag("setup"),
               flag("live"),
               flag("psyche"),
               option("timeout", U64, "TCP accept timeout in milliseconds (default: 500)").with_default("500"),
               option("session_id", Text, "Use this session ID instead of generating one (accepts Claude Code UUID)"),
               option("pulse_interval", U64,
                      "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds with no "
                      "message"),
               flag("once",
                    "Exit after delivering one event (legacy one-shot mode for Bash fallback callers). Default "
                    "behavior is stream mode (long-running, one <EVENT> line per delivery)")}),
      command("send", "Send a message to a target perch (fire-and-forget)",
              {positional("target"),
               optional_positional("from"),
               option("reply_to", Text, "Reply to a sender (formerly standalone reply command)"),
               flag("deferred", "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence")})
          .also_named("deliver"),
      command("ring", "Send a message and wait for reply (alias: ask)",
              {positional("target"), optional_positional("from")})
          .also_named("ask"),
      command("list",
              "List active perches. Default emits one terse line per agent (TAG:id). Pass --verbose for the full "
              "info.json dump and pending counts. Use --all to include offline, --offline for offline-only, --here "
              "to filter by current repo (matched via info.json.project_history overlap)",
              {flag("all", "Include offline perches alongside online ones"),
               flag("offline", "Show only offline perches (mutually exclusive with --all)").conflicting_with("all"),
               flag("here", "Filter perches by current-cwd repo-name overlap (project_history)"),
               flag("verbose",
                    "Show full per-agent info.json dump and pending count. Default emits one terse `{TAG}:{id}` line "
                    "per agent")}));
}

// Sessions, maintenance, the deprecated commands, the `live` group and alarms.
std::vector<Command> session_and_maintenance_commands(Command live) {
  // The `live` group is built by the caller and moved into place between "plugin-session-start"
  // and "new-alarm", which keeps the Commands variant order. The signoff, stash, reply and
  // version-remind commands are hidden from help but still parse. In "new-alarm", the trailing
  // "message" list is declared last, after the positionals and the "message_file" option.
  return command_list(
      command("whoami", "Identify which active perch belongs to this session"),
      command("stop", "Stop a perch or all perches", {optional_positional("id"), flag("all")}),
      command("cleanup-session", "Clean up a session", {optional_positional("session_id")}),
      command("gsd-setup", "Set up GSD workflow"),
      command("reboot", "Reboot an agent", {optional_positional("id")}),
      command("signoff", "Deprecated: use `live signoff` instead",
              {positional("id"), optional_positional("has_psyche")})
          .hide(),
      command("stash", "Deprecated: use signoff instead", {positional("id"), optional_positional("has_psyche")})
          .hide(),
      command("reply", "Deprecated: use `send --reply-to` instead",
              {positional("sender"), optional_positional("my_id")})
          .hide(),
      command("session-resume", "Resume a session"),
      command("plugin-session-start", "Plugin SessionStart hook handler (env var injection + session-resume)"),
      std::move(live),
      command("new-alarm",
              "Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse subcommand; relocated under "
              "$ZELK because the Self listener owns firing. See Phase 18.7)",
              {positional("self_id"),
               positional("time_spec"),
               option("message_file", Path,
                      "Optional path to a file whose contents are used as the alarm body. Takes precedence over stdin "
                      "when set. Positional message args still win over both (MSYS-safe transports, D-14)"),
               trailing_list("message")}),
      command("version-remind",
              "DEPRECATED (hotfix-260517-6om): 'Remind me later' AUQ option removed in v1.10.12 due to infinite-loop "
              "risk (sentinel rollback \u2192 next Stop fires immediately \u2192 loop). Subcommand retained for any "
              "in-flight invocations from older block payloads; do NOT advertise. Future cleanup: full removal in a "
              "later milestone",
              {positional("old").with_help(
                  "The previous version to roll the sentinel back to (e.g. `1.10.9`). MUST match the `old` value "
                  "from the <qev-version-changelog> block Claude received \u2014 the subcommand has no way to infer "
                  "it otherwise")})
          .hide());
}

// Hook handlers, the loops the system starts for itself, and two commands for people.
std::vector<Command> hook_and_internal_commands() {
  // "_psyche-wrapper" takes four positionals in the order psyche_wrapper_args writes them; period
  // is U64 and gen is U32, the same widths the builder converts with to_string. The spine and
  // touch wrappers take the spine id first, as their builders do. "_echo-commune" declares its
  // flags before its three positionals, and its builders also write options first. Only
  // build_queued_echo_args sends "queued".
  return command_list(
      command("hook-subagent-start", "Hidden: SubagentStart hook handler (reads stdin JSON)").hide(),
      command("hook-subagent-stop", "Hidden: SubagentStop hook handler (reads stdin JSON)").hide(),
      command("list-working", "List active working perches", {optional_positional("self_id")}),
      command("_psyche-wrapper", "Hidden: Psyche wrapper loop (spawned by live start)",
              {positional("self_id"), positional("period", U64), positional("gen", U32), positional("session_name")})
          .hide(),
      command("_spine-wrapper", "Hidden: Spine wrapper loop (spawned by boot-spine)",
              {positional("spine_id"), positional("touch_id")})
          .hide(),
      command("_touch-wrapper", "Hidden: Touch health-check loop (spawned by Spine wrapper)",
              {positional("spine_id"), positional("touch_id")})
          .hide(),
      command("hook-check", "Hidden: PreToolUse hook handler (reads stdin JSON)").hide(),
      command("hook-idle", "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)").hide(),
      command("hook-prompt", "Hidden: UserPromptSubmit hook handler (reads stdin JSON)").hide(),
      command("hook-stop", "Hidden: Stop hook handler (version-change notices)").hide(),
      command("hook-session-end", "Hidden: SessionEnd hook handler (reads stdin JSON)").hide(),
      command("doctor", "Run diagnostic checks on zelk/qev health",
              {flag("fix", "Auto-fix issues (clean stale perches, registry entries)")}),
      command("_echo-commune", "Hidden: Echo commune handler (spawned by wrapper sentinel or Phase 29 trigger paths)",
              {flag("force",
                    "Phase 29 D12: bypass cadence + sentinel gates (wrapper-side check). PRESERVES the "
                    "`ZELK_ECHO_COMMUNE` recursion guard and the `--no-session-persistence` invariant "
                    "unconditionally. Defaults to false so the existing Stop-hook and cadence callers stay backward "
                    "compatible"),
               flag("forward_to_self",
                    "Phase 29 D8: when true, the subprocess dual-dispatches the `<EVENT type=\"echo_commune\" ...>` "
                    "envelope to Self's inbox in addition to the existing Psyche-bundle delivery. Defaults to false "
                    "so cadence + Stop-hook fires stay Psyche-only"),
               flag("queued",
                    "Echo only the sessions the agent was taken from (the queue), never SESSION_UUID as the agent's "
                    "own session; nothing to do when the queue is empty"),
               positional("session_uuid"), positional("self_id"), positional("psyche_id")})
          .hide());
}

// The `live` group: starting and stopping live agents, their context, the spine and the picker.
std::vector<Command> live_commands() {
  // "start", "revive" and "fork" take "period" as a U64 option, which the records keep as an
  // optional count of seconds. "pulse-wait" requires its seconds. In this "list", "offline" also
  // conflicts with "all". "signoff" also accepts "-m" for its message. "amend-signoff" ends with a
  // trailing list that fills LiveAmendSignoffArgs::message.
  return command_list(
      command("start", "Start a live agent", {positional("id"), option("period", U64)}),
      command("stop", "Stop a live agent or all live agents", {optional_positional("id"), flag("all")}),
      command("list",
              "List live agents. Default emits one terse line per agent (TAG:id). Pass --verbose for the full "
              "info.json dump and pending counts. Use --all to include offline, --offline for offline-only, --here "
              "to filter by current repo",
              {flag("all", "Include offline live agents alongside online ones"),
               flag("offline", "Show only offline live agents (mutually exclusive with --all)").conflicting_with("all"),
               flag("here", "Filter live agents by current-cwd repo-name overlap (project_history)"),
               flag("verbose",
                    "Show full per-agent info.json dump and pending count. Default emits one terse `{TAG}:{id}` line "
                    "per agent")}),
      command("commune", "Send a communal update (reads message body from stdin)", {optional_positional("self_id")}),
      command("pulse-wait", "Wait for a pulse", {positional("seconds", U64)}),
      command("list-psyches", "List psyche processes"),
      command("psyche-download", "Download psyche state",
              {optional_positional("self_id"),
               flag("for_signoff",
                    "The read /qev:signoff makes before the final words: first waits for the agent's echo communes "
                    "queued or running (8 minutes at most, saying so in one line), so that what it prints holds "
                    "their saves; nothing stored yet is said in words, with exit 0")}),
      command("clear-psyche", "Clear psyche state", {optional_positional("self_id")}),
      command("suppress-drift",
              "Write a per-(self_id, project) drift suppression marker so future psyche-download invocations skip "
              "the same-project drift directive (D-09 \"Don't ask again\" option)",
              {positional("self_id"), positional("project")}),
      command("revive", "Revive a live agent", {positional("id"), option("period", U64)}),
      command("boot-spine", "Start the Spine supervisor", {positional("id")}),
      command("signoff", "Graceful signoff with INIT_SIGNOFF",
              {positional("id"), optional_positional("has_psyche"),
               option("message", Text, "Optional final commune message bundled with signoff").with_short('m')}),
      command("amend-signoff", "Amend Psyche context after signoff with additional notes",
              {positional("self_id"), trailing_list("message")}),
      command("fork",
              "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md and "
              "{src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are validated against "
              "id_validate regex",
              {positional("src").with_help(
                   "Source agent ID \u2014 must have an existing context file in psyches/tracked/"),
               positional("new_id").with_help("New agent ID \u2014 must not already have an zelkery perch"),
               option("period", U64)}),
      command("pick-spec",
              "Build an AskUserQuestion-ready JSON spec for /qev:live no-arg picker. Without --resolve, emits an "
              "`auto`/`pick`/`prompt-new` spec based on project-local repo history. With --resolve <name>, emits a "
              "`resolve` spec describing cross-repo collision state for that name",
              {option("resolve", Text,
                      "Resolve a user-typed agent name against project + zelkery state. When set, output kind is "
                      "\"resolve\" instead of auto/pick/prompt-new")}));
}

// Each command is moved out of `more`, which is left holding moved-from entries and is dropped on
// return.
void append(std::vector<Command>& to, std::vector<Command> more) {
  for (auto& c : more) to.push_back(std::move(c));
}

}  // namespace

Command build_cli() {
  Command root = command("zelk", "Daredir zelk messaging for Claude Code");
  // The version is set on the root before add_help_and_version runs at the end.
  root.version = common::program_version();
  auto perch = perch_and_messaging_commands();
  // The live group is built first because session_and_maintenance_commands places it inside its
  // own list rather than at the end of the tree.
  auto session = session_and_maintenance_commands(group("live", "Live agent subcommands", live_commands()));
  auto internal = hook_and_internal_commands();
  // The reservation covers the three lists plus one slot for the help command that
  // add_help_and_version adds.
  root.subcommands.reserve(perch.size() + session.size() + internal.size() + 1);  // and `help`
  // Perch, then session, then internal: this join order is what keeps the subcommands in step with
  // the Commands variant.
  append(root.subcommands, std::move(perch));
  append(root.subcommands, std::move(session));
  append(root.subcommands, std::move(internal));
  // It is called last, after every subcommand is in place.
  add_help_and_version(root);
  return root;
}

}  // namespace cli
