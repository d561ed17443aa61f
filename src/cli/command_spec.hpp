#pragma once
// The shape of a command tree as plain data: commands with their arguments, aliases and
// subcommands. The parser and the help renderer are generic over it; the tree of zelk itself is
// built in cli/tree.
//
// Every process builds the whole tree before it parses its command line, so the tree copies no
// text: names, help texts and defaults are views of string literals (or other text that outlives
// every use of the tree and of what the parser makes from it).
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cli {

// What a value is converted to before it reaches a record.
enum class ValueType : unsigned char { Text, Path, U64, U32 };

enum class ArgKind : unsigned char {
  Positional,  // takes the next free positional word
  List,        // the last positional: one word, then every later word of the command line
  Option,      // --name VALUE or --name=VALUE
  Flag,        // --name, no value
  Help,        // -h / --help: ends the parse with the help of its command
  Version,     // -V / --version: ends the parse with the version line
};

struct Arg {
  std::string_view id;  // the record field's name: `self_id`, `forward_to_self`
  ArgKind kind = ArgKind::Positional;
  ValueType type = ValueType::Text;
  bool required = false;
  char short_name = '\0';
  std::optional<std::string_view> default_value;  // converted like a given word
  std::string_view help;
  std::string_view conflicts_with;  // the id of one argument it cannot be used with, checked both ways

  Arg with_help(std::string_view text) &&;
  Arg with_default(std::string_view value) &&;
  Arg with_short(char c) &&;
  Arg conflicting_with(std::string_view other_id) &&;
};

// The kinds of argument the tables use. Positionals are required unless made optional or given a
// default; options and flags are never required.
Arg positional(std::string_view id, ValueType type = ValueType::Text);
Arg optional_positional(std::string_view id, ValueType type = ValueType::Text);
Arg trailing_list(std::string_view id, std::string_view help = "");
Arg flag(std::string_view id, std::string_view help = "");
Arg option(std::string_view id, ValueType type = ValueType::Text, std::string_view help = "");

struct Command {
  std::string_view name;
  std::string_view about;
  std::vector<Arg> args;
  std::vector<std::string_view> aliases;  // accepted on the command line, never shown in help
  bool hidden = false;                    // parses like any other, left out of its parent's help
  std::vector<Command> subcommands;
  bool subcommand_required = false;         // shows as <COMMAND> instead of [COMMAND] in usage
  std::optional<std::string_view> version;  // set on the root only: adds -V/--version
  bool is_help_command = false;             // the `help` subcommand of a level with subcommands

  Command hide() &&;
  Command also_named(std::string_view alias) &&;
};

// A command that takes arguments, and a group whose subcommand is required.
Command command(std::string_view name, std::string_view about, std::initializer_list<Arg> args = {});
Command group(std::string_view name, std::string_view about, std::vector<Command> subcommands);

// The commands of one level, moved into a list with room for the `help` subcommand that
// add_help_and_version appends. A braced list would copy every command with its arguments.
template <class... C>
std::vector<Command> command_list(C&&... commands) {
  std::vector<Command> list;
  list.reserve(sizeof...(commands) + 1);
  (list.push_back(std::forward<C>(commands)), ...);
  return list;
}

// Adds -h/--help to every command, -V/--version where a version is set, and a `help` subcommand
// (listed last) to every command that has subcommands.
void add_help_and_version(Command& root);

// The value name of an argument: its id in upper case (`self_id` gives SELF_ID).
std::string value_name(const Arg& arg);
// The long option of an argument: two hyphens and the id with hyphens for underscores.
std::string long_name(const Arg& arg);
// The argument as usage and help show it: <ID>, [MODE], [MESSAGE]..., --timeout <TIMEOUT>.
std::string usage_form(const Arg& arg);

const Command* find_subcommand(const Command& parent, std::string_view name_or_alias);

}  // namespace cli
