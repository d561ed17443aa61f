/*
 * Compares the help texts the parser produces with golden strings, and walks the tree from
 * build_cli to check that every route to help gives the same text. Help comes back as a ParseError
 * of kind Help with failure false, and its text lacks the final line break that render_outcome
 * adds. listed_commands pulls the names out of a help's Commands section. That lets the goldens
 * and the tree be compared by name and order, including that hidden commands and aliases stay out
 * of every listing.
 */
#include "cli/help.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cli/tree.hpp"

namespace cli {
namespace {

// The help texts as the program prints them (without the final line break).
constexpr const char* kRootHelp = R"golden(Daredir zelk messaging for Claude Code

Usage: zelk [COMMAND]

Commands:
  setup                 Register a perch (listener inbox)
  poll                  Poll for incoming messages
  send                  Send a message to a target perch (fire-and-forget)
  ring                  Send a message and wait for reply (alias: ask)
  list                  List active perches. Default emits one terse line per agent (TAG:id). Pass --verbose for the full info.json dump and pending counts. Use --all to include offline, --offline for offline-only, --here to filter by current repo (matched via info.json.project_history overlap)
  whoami                Identify which active perch belongs to this session
  stop                  Stop a perch or all perches
  cleanup-session       Clean up a session
  gsd-setup             Set up GSD workflow
  reboot                Reboot an agent
  session-resume        Resume a session
  plugin-session-start  Plugin SessionStart hook handler (env var injection + session-resume)
  live                  Live agent subcommands
  new-alarm             Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse subcommand; relocated under $ZELK because the Self listener owns firing. See Phase 18.7)
  list-working          List active working perches
  doctor                Run diagnostic checks on zelk/qev health
  help                  Print this message or the help of the given subcommand(s)

Options:
  -h, --help            Print help
  -V, --version         Print version)golden";

constexpr const char* kLiveHelp = R"golden(Live agent subcommands

Usage: zelk live <COMMAND>

Commands:
  start            Start a live agent
  stop             Stop a live agent or all live agents
  list             List live agents. Default emits one terse line per agent (TAG:id). Pass --verbose for the full info.json dump and pending counts. Use --all to include offline, --offline for offline-only, --here to filter by current repo
  commune          Send a communal update (reads message body from stdin)
  pulse-wait       Wait for a pulse
  list-psyches     List psyche processes
  psyche-download  Download psyche state
  clear-psyche     Clear psyche state
  suppress-drift   Write a per-(self_id, project) drift suppression marker so future psyche-download invocations skip the same-project drift directive (D-09 "Don't ask again" option)
  revive           Revive a live agent
  boot-spine       Start the Spine supervisor
  signoff          Graceful signoff with INIT_SIGNOFF
  amend-signoff    Amend Psyche context after signoff with additional notes
  fork             Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md and {src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are validated against id_validate regex
  pick-spec        Build an AskUserQuestion-ready JSON spec for /qev:live no-arg picker. Without --resolve, emits an `auto`/`pick`/`prompt-new` spec based on project-local repo history. With --resolve <name>, emits a `resolve` spec describing cross-repo collision state for that name
  help             Print this message or the help of the given subcommand(s)

Options:
  -h, --help       Print help)golden";

constexpr const char* kPollHelp = R"golden(Poll for incoming messages

Usage: zelk poll [OPTIONS] <ID> [MODE]

Arguments:
  <ID>
  [MODE]                                 [default: listen]

Options:
      --setup
      --live
      --psyche
      --timeout <TIMEOUT>                TCP accept timeout in milliseconds (default: 500) [default: 500]
      --session-id <SESSION_ID>          Use this session ID instead of generating one (accepts Claude Code UUID)
      --pulse-interval <PULSE_INTERVAL>  Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds with no message
      --once                             Exit after delivering one event (legacy one-shot mode for Bash fallback callers). Default behavior is stream mode (long-running, one <EVENT> line per delivery)
  -h, --help                             Print help)golden";

constexpr const char* kSendHelp = R"golden(Send a message to a target perch (fire-and-forget)

Usage: zelk send [OPTIONS] <TARGET> [FROM]

Arguments:
  <TARGET>
  [FROM]

Options:
      --reply-to <REPLY_TO>  Reply to a sender (formerly standalone reply command)
      --deferred             Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence
  -h, --help                 Print help)golden";

constexpr const char* kNewAlarmHelp = R"golden(Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse subcommand; relocated under $ZELK because the Self listener owns firing. See Phase 18.7)

Usage: zelk new-alarm [OPTIONS] <SELF_ID> <TIME_SPEC> [MESSAGE]...

Arguments:
  <SELF_ID>
  <TIME_SPEC>
  [MESSAGE]...

Options:
      --message-file <MESSAGE_FILE>  Optional path to a file whose contents are used as the alarm body. Takes precedence over stdin when set. Positional message args still win over both (MSYS-safe transports, D-14)
  -h, --help                         Print help)golden";

// Runs a line that must not parse and returns its outcome. If it parses, the EXPECT records the
// failure and a default ParseError is returned, so callers compare against empty fields instead of
// reading a missing error.
ParseError outcome_of(std::vector<std::string> args) {
  args.insert(args.begin(), "zelk");
  auto got = parse_cli(args);
  EXPECT_FALSE(got.has_value());
  return got ? ParseError{} : got.error();
}

// Help must be a non-failing outcome of kind Help. The returned text is what the goldens and the
// cross-route comparisons use.
std::string help_of(std::vector<std::string> args) {
  const ParseError e = outcome_of(std::move(args));
  EXPECT_EQ(e.kind, ErrorKind::Help);
  EXPECT_FALSE(e.failure);
  return e.text;
}

// Root and live help are reachable by --help, -h or the help subcommand, and every route must give
// the same golden text.
TEST(Help, Goldens) {
  EXPECT_EQ(help_of({"--help"}), kRootHelp);
  EXPECT_EQ(help_of({"-h"}), kRootHelp);
  EXPECT_EQ(help_of({"help"}), kRootHelp);
  EXPECT_EQ(help_of({"live", "--help"}), kLiveHelp);
  EXPECT_EQ(help_of({"live", "help"}), kLiveHelp);
  EXPECT_EQ(help_of({"poll", "--help"}), kPollHelp);
  EXPECT_EQ(help_of({"send", "-h"}), kSendHelp);
  EXPECT_EQ(help_of({"new-alarm", "--help"}), kNewAlarmHelp);
}

// --help takes effect wherever it stands among a command's words, even before an unknown option
// like --bogus. An alias shows the help of the command it names.
TEST(Help, HelpAnywhereAmongTheArgumentsOfACommand) {
  EXPECT_EQ(help_of({"poll", "a", "--once", "--help"}), kPollHelp);
  EXPECT_EQ(help_of({"send", "a", "b", "-h", "--bogus"}), kSendHelp);
  EXPECT_EQ(help_of({"deliver", "--help"}), kSendHelp);
  // after its first word, a trailing list takes --help as one of its words
  auto alarm = parse_cli({"zelk", "new-alarm", "a", "+1h", "x", "--help"});
  // This line parses instead of giving help, because x had already begun the message list.
  ASSERT_TRUE(alarm.has_value());
}

// With no words at all, or with only live, the parser returns that level's help as a
// HelpOnMissingCommand outcome. Only the live case counts as a failure.
TEST(Help, BareRootAndBareLiveShowTheirHelp) {
  const ParseError root = outcome_of({});
  EXPECT_EQ(root.kind, ErrorKind::HelpOnMissingCommand);
  EXPECT_EQ(root.text, kRootHelp);
  EXPECT_FALSE(root.failure);  // the root needs no command

  const ParseError live = outcome_of({"live"});
  EXPECT_EQ(live.kind, ErrorKind::HelpOnMissingCommand);
  EXPECT_EQ(live.text, kLiveHelp);
  EXPECT_TRUE(live.failure);  // `live` needs a subcommand
  // Rendering adds the final line break that the golden strings leave out.
  EXPECT_EQ(render_outcome(live), std::string(kLiveHelp) + "\n");
}

// `zelk help X...` equals `zelk X... --help` for every command of the tree, hidden ones included.
TEST(Help, HelpSubcommandEqualsHelpOption) {
  // The loop reads the real tree from build_cli, so each top-level command and each of its
  // subcommands is checked by name. Help subcommands are skipped; help help is checked in its own
  // test.
  const Command root = build_cli();
  for (const auto& cmd : root.subcommands) {
    if (cmd.is_help_command) continue;
    const std::string name(cmd.name);
    EXPECT_EQ(help_of({"help", name}), help_of({name, "--help"})) << name;
    for (const auto& sub : cmd.subcommands) {
      if (sub.is_help_command) continue;
      const std::string sub_name(sub.name);
      const std::string h = help_of({name, sub_name, "--help"});
      EXPECT_EQ(help_of({"help", name, sub_name}), h) << name << " " << sub_name;
      // help can also follow the group name, as in "live help start", and must give the same text.
      EXPECT_EQ(help_of({name, "help", sub_name}), h) << name << " " << sub_name;
    }
  }
}

TEST(Help, TheHelpSubcommandHasItsOwnHelp) {
  EXPECT_EQ(help_of({"help", "help"}),
            "Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Usage: zelk help [COMMAND]...\n"
            "\n"
            "Arguments:\n"
            "  [COMMAND]...  Print help for the subcommand(s)");
  // -h on the help subcommand must give the same text as asking help for help.
  EXPECT_EQ(help_of({"help", "-h"}), help_of({"help", "help"}));
}

// The entries of the "Commands:" section of a help text.
std::vector<std::string> listed_commands(const std::string& help) {
  std::vector<std::string> names;
  std::istringstream in(help);
  std::string line;
  // A section runs from the line "Commands:" to the next empty line. Only the first word of each
  // entry is kept, so descriptions of any length on the same line do not matter.
  bool in_commands = false;
  while (std::getline(in, line)) {
    if (line == "Commands:") {
      in_commands = true;
    } else if (line.empty()) {
      in_commands = false;
    } else if (in_commands) {
      std::istringstream words(line);
      std::string name;
      words >> name;
      names.push_back(name);
    }
  }
  return names;
}

TEST(Help, ListsVisibleCommandsInTreeOrder) {
  // Names must appear in tree order, not sorted, with help last in both lists.
  EXPECT_EQ(listed_commands(kRootHelp),
            (std::vector<std::string>{"setup", "poll", "send", "ring", "list", "whoami", "stop", "cleanup-session",
                                      "gsd-setup", "reboot", "session-resume", "plugin-session-start", "live",
                                      "new-alarm", "list-working", "doctor", "help"}));
  EXPECT_EQ(listed_commands(kLiveHelp),
            (std::vector<std::string>{"start", "stop", "list", "commune", "pulse-wait", "list-psyches",
                                      "psyche-download", "clear-psyche", "suppress-drift", "revive", "boot-spine",
                                      "signoff", "amend-signoff", "fork", "pick-spec", "help"}));
}

// The help of every command lists exactly its visible subcommands: no hidden command, no alias.
TEST(Help, HiddenCommandsAndAliasesNeverAppear) {
  // Walks every command with an explicit stack and asks each one for its help. Its Commands
  // section must equal its non-hidden subcommands in order. Help subcommands are still checked in
  // the listing but are not pushed for a visit of their own.
  const Command root = build_cli();
  struct Node {
    const Command* cmd;
    std::vector<std::string> path;
  };
  std::vector<Node> todo{{&root, {}}};
  std::size_t hidden_seen = 0;
  while (!todo.empty()) {
    const Node node = todo.back();
    todo.pop_back();
    std::vector<std::string> args = node.path;
    args.push_back("--help");
    const std::string help = help_of(args);
    std::vector<std::string> visible;
    for (const auto& sub : node.cmd->subcommands) {
      // Counts hidden subcommands over the whole tree. The fixed total of 15 checked below fails
      // if any command's hidden flag changes or a hidden command is added or removed.
      if (sub.hidden) ++hidden_seen;
      if (!sub.hidden) visible.emplace_back(sub.name);
      if (!sub.is_help_command) {
        std::vector<std::string> path = node.path;
        path.emplace_back(sub.name);
        todo.push_back({&sub, path});
      }
    }
    // args.front() names the first word of the path, or "--help" itself when checking the root.
    EXPECT_EQ(listed_commands(help), visible) << "help of " << args.front();
    for (const char* alias : {"deliver", "ask"}) {
      // An alias is searched as an entry, with two spaces before it and one after, so the same
      // word inside a description is not counted.
      EXPECT_EQ(help.find(std::string("  ") + alias + " "), std::string::npos) << alias << " in " << args.front();
    }
  }
  EXPECT_EQ(hidden_seen, 15u);
}

TEST(Help, HiddenCommandsStillHaveTheirOwnHelp) {
  const std::string h = help_of({"_echo-commune", "--help"});
  // rfind with position 0 tests that the help begins with this line, so a hidden command still
  // puts its own description first.
  EXPECT_EQ(h.rfind("Hidden: Echo commune handler (spawned by wrapper sentinel or Phase 29 trigger paths)\n", 0), 0u);
  EXPECT_NE(h.find("Usage: zelk _echo-commune [OPTIONS] <SESSION_UUID> <SELF_ID> <PSYCHE_ID>"), std::string::npos);
  EXPECT_NE(h.find("envelope to Self's inbox in addition to the existing Psyche-bundle delivery."), std::string::npos);
  EXPECT_NE(h.find("      --force  "), std::string::npos);
}

TEST(Help, UsageLines) {
  const Command root = build_cli();
  // Builds the chain of commands from the root down by name and renders its usage line. Every name
  // passed here exists in the tree, so find_subcommand returns a command at each step.
  auto usage = [&](std::vector<std::string> path) {
    std::vector<const Command*> trail{&root};
    for (const auto& name : path) trail.push_back(find_subcommand(*trail.back(), name));
    return usage_line(trail, "zelk");
  };
  // The root shows [COMMAND] because it may run bare, while live shows <COMMAND> because it needs
  // one. [OPTIONS] appears for signoff and pick-spec, which have their own options, and not for
  // whoami, _psyche-wrapper or amend-signoff.
  EXPECT_EQ(usage({}), "zelk [COMMAND]");
  EXPECT_EQ(usage({"live"}), "zelk live <COMMAND>");
  EXPECT_EQ(usage({"whoami"}), "zelk whoami");
  EXPECT_EQ(usage({"_psyche-wrapper"}), "zelk _psyche-wrapper <SELF_ID> <PERIOD> <GEN> <SESSION_NAME>");
  EXPECT_EQ(usage({"live", "amend-signoff"}), "zelk live amend-signoff <SELF_ID> [MESSAGE]...");
  EXPECT_EQ(usage({"live", "signoff"}), "zelk live signoff [OPTIONS] <ID> [HAS_PSYCHE]");
  EXPECT_EQ(usage({"live", "pick-spec"}), "zelk live pick-spec [OPTIONS]");
}

}  // namespace
}  // namespace cli
