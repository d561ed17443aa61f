#pragma once
// The shape of a command tree as plain data: commands with their arguments, aliases and
// subcommands. The parser and the help renderer are generic over it; the tree of zelk itself is
// built in cli/tree.
#include <optional>
#include <string>
#include <vector>

namespace cli {

// What a value is converted to before it reaches a record.
enum class ValueType { Text, Path, U64, U32 };

enum class ArgKind {
  Positional,  // takes the next free positional word
  List,        // the last positional: one word, then every later word of the command line
  Option,      // --name VALUE or --name=VALUE
  Flag,        // --name, no value
  Help,        // -h / --help: ends the parse with the help of its command
  Version,     // -V / --version: ends the parse with the version line
};

struct Arg {
  std::string id;  // the record field's name: `self_id`, `forward_to_self`
  ArgKind kind = ArgKind::Positional;
  ValueType type = ValueType::Text;
  bool required = false;
  std::optional<std::string> default_value;  // converted like a given word
  std::string help;
  char short_name = '\0';
  std::vector<std::string> conflicts_with;  // ids; checked in both directions

  Arg with_help(std::string text) &&;
  Arg with_default(std::string value) &&;
  Arg with_short(char c) &&;
  Arg conflicting_with(std::string other_id) &&;
};

// The kinds of argument the tables use. Positionals are required unless made optional or given a
// default; options and flags are never required.
Arg positional(std::string id, ValueType type = ValueType::Text);
Arg optional_positional(std::string id, ValueType type = ValueType::Text);
Arg trailing_list(std::string id, std::string help = "");
Arg flag(std::string id, std::string help = "");
Arg option(std::string id, ValueType type = ValueType::Text, std::string help = "");

struct Command {
  std::string name;
  std::string about;
  std::vector<Arg> args;
  std::vector<std::string> aliases;  // accepted on the command line, never shown in help
  bool hidden = false;               // parses like any other, left out of its parent's help
  std::vector<Command> subcommands;
  bool subcommand_required = false;  // shows as <COMMAND> instead of [COMMAND] in usage
  std::optional<std::string> version;  // set on the root only: adds -V/--version
  bool is_help_command = false;        // the `help` subcommand of a level with subcommands

  Command hide() &&;
  Command also_named(std::string alias) &&;
};

// A command that takes arguments, and a group whose subcommand is required.
Command command(std::string name, std::string about, std::vector<Arg> args = {});
Command group(std::string name, std::string about, std::vector<Command> subcommands);

// Adds -h/--help to every command, -V/--version where a version is set, and a `help` subcommand
// (listed last) to every command that has subcommands.
void add_help_and_version(Command& root);

// The value name of an argument: its id in upper case (`self_id` gives SELF_ID).
std::string value_name(const Arg& arg);
// The long option of an argument: two hyphens and the id with hyphens for underscores.
std::string long_name(const Arg& arg);
// The argument as usage and help show it: <ID>, [MODE], [MESSAGE]..., --timeout <TIMEOUT>.
std::string usage_form(const Arg& arg);

const Command* find_subcommand(const Command& parent, const std::string& name_or_alias);

}  // namespace cli
