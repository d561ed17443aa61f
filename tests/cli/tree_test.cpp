/*
 * Checks the real command tree returned by build_cli. It pins the order of the top-level and live
 * subcommands, which commands are hidden, and that aliases resolve to the same node. It also
 * enforces the shape invariants the parser depends on, and checks the helpers that derive option
 * names, value names and usage text from snake_case argument ids.
 */
#include "cli/tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cli {
namespace {

std::vector<std::string> names(const std::vector<Command>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.emplace_back(c.name);
  return out;
}

TEST(Tree, CommandsInOrder) {
  const Command root = build_cli();
  // help comes last both here and under live.
  EXPECT_EQ(names(root.subcommands),
            (std::vector<std::string>{"setup", "poll", "send", "ring", "list", "whoami", "stop", "cleanup-session",
                                      "gsd-setup", "reboot", "signoff", "stash", "reply", "session-resume",
                                      "plugin-session-start", "live", "new-alarm", "version-remind",
                                      "hook-subagent-start", "hook-subagent-stop", "list-working", "_psyche-wrapper",
                                      "_spine-wrapper", "_touch-wrapper", "hook-check", "hook-idle", "hook-prompt",
                                      "hook-stop", "hook-session-end", "doctor", "_echo-commune", "help"}));
  // find_subcommand returns a pointer, and null when nothing matches, which the ASSERT_NE guards
  // against before use.
  const Command* live = find_subcommand(root, "live");
  ASSERT_NE(live, nullptr);
  EXPECT_TRUE(live->subcommand_required);
  EXPECT_EQ(names(live->subcommands),
            (std::vector<std::string>{"start", "stop", "list", "commune", "pulse-wait", "list-psyches",
                                      "psyche-download", "clear-psyche", "suppress-drift", "revive", "boot-spine",
                                      "signoff", "amend-signoff", "fork", "pick-spec", "help"}));
}

TEST(Tree, HiddenCommandsAndAliases) {
  const Command root = build_cli();
  std::vector<std::string> hidden;
  for (const auto& c : root.subcommands) {
    if (c.hidden) hidden.emplace_back(c.name);
  }
  EXPECT_EQ(hidden, (std::vector<std::string>{"signoff", "stash", "reply", "version-remind", "hook-subagent-start",
                                              "hook-subagent-stop", "_psyche-wrapper", "_spine-wrapper",
                                              "_touch-wrapper", "hook-check", "hook-idle", "hook-prompt",
                                              "hook-stop", "hook-session-end", "_echo-commune"}));
  // Pointer equality shows that an alias resolves to the same Command node as its target, not to a
  // copy.
  EXPECT_EQ(find_subcommand(root, "deliver"), find_subcommand(root, "send"));
  EXPECT_EQ(find_subcommand(root, "ask"), find_subcommand(root, "ring"));
  // None of the live subcommands is hidden or has an alias.
  for (const auto& sub : find_subcommand(root, "live")->subcommands) {
    EXPECT_FALSE(sub.hidden) << sub.name;
    EXPECT_TRUE(sub.aliases.empty()) << sub.name;
  }
}

// The parser relies on these: a level with subcommands has no arguments besides help and version,
// a list is the last positional, and only the root has a version.
TEST(Tree, ShapeTheParserReliesOn) {
  const Command root = build_cli();
  // A depth-first walk with an explicit stack, which visits every command of the tree once.
  std::vector<const Command*> todo{&root};
  while (!todo.empty()) {
    const Command* cmd = todo.back();
    todo.pop_back();
    // A version is allowed on the root only.
    EXPECT_EQ(cmd->version.has_value(), cmd == &root) << cmd->name;
    for (std::size_t i = 0; i < cmd->args.size(); ++i) {
      const Arg& arg = cmd->args[i];
      // A level that has subcommands may carry only help and version arguments.
      if (!cmd->subcommands.empty()) {
        EXPECT_TRUE(arg.kind == ArgKind::Help || arg.kind == ArgKind::Version) << cmd->name << " " << arg.id;
      }
      // Only positionals are barred after a list, so options may still follow it.
      if (arg.kind == ArgKind::List) {
        for (std::size_t j = i + 1; j < cmd->args.size(); ++j) {
          EXPECT_NE(cmd->args[j].kind, ArgKind::Positional) << cmd->name;
        }
      }
    }
    for (const auto& sub : cmd->subcommands) todo.push_back(&sub);
  }
}

TEST(Tree, NamesDerivedFromFieldNames) {
  // Underscores in the id become hyphens in the long name, and the value name is the id in upper
  // case.
  const Arg a = option("forward_to_self");
  EXPECT_EQ(long_name(a), "--forward-to-self");
  EXPECT_EQ(value_name(a), "FORWARD_TO_SELF");
  EXPECT_EQ(usage_form(a), "--forward-to-self <FORWARD_TO_SELF>");
  EXPECT_EQ(usage_form(positional("self_id")), "<SELF_ID>");
  EXPECT_EQ(usage_form(optional_positional("from")), "[FROM]");
  // A positional with a default is shown in brackets, like an optional one.
  EXPECT_EQ(usage_form(positional("mode").with_default("listen")), "[MODE]");
  EXPECT_EQ(usage_form(trailing_list("message")), "[MESSAGE]...");
}

}  // namespace
}  // namespace cli
