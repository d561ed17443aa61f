/*
 * Builds command trees as plain data and derives the names shown for them. Factory functions
 * create Args and Commands, and the &&-qualified modifiers chain on those temporaries, each moving
 * the edited object out as the result. Once a tree is assembled, add_help_and_version walks it
 * from the root to add help and version arguments and `help` subcommands. value_name, long_name
 * and usage_form turn an argument id into the text that help, error messages and option matching
 * compare against, and find_subcommand resolves a typed word by name or alias.
 */
#include "cli/command_spec.hpp"

#include <algorithm>
#include <utility>

#include <fmt/core.h>

namespace cli {

namespace {

Arg make_arg(std::string_view id, ArgKind kind, ValueType type, bool required, std::string_view help) {
  Arg arg;
  arg.id = id;
  arg.kind = kind;
  arg.type = type;
  arg.required = required;
  arg.help = help;
  return arg;
}

}  // namespace

// Rvalue-qualified so it chains on a factory result, as in positional("id").with_help("..."); the
// edited Arg is moved out as the new value.
Arg Arg::with_help(std::string_view text) && {
  help = text;
  return std::move(*this);
}

// Clears required as well, so a positional with a default may be left out; parse_leaf then
// converts the default like a typed word.
Arg Arg::with_default(std::string_view value) && {
  default_value = value;
  required = false;
  return std::move(*this);
}

Arg Arg::with_short(char c) && {
  short_name = c;
  return std::move(*this);
}

// Holds one id only: a second call replaces the first.
Arg Arg::conflicting_with(std::string_view other_id) && {
  conflicts_with = other_id;
  return std::move(*this);
}

Arg positional(std::string_view id, ValueType type) {
  return make_arg(id, ArgKind::Positional, type, true, "");
}

Arg optional_positional(std::string_view id, ValueType type) {
  return make_arg(id, ArgKind::Positional, type, false, "");
}

Arg trailing_list(std::string_view id, std::string_view help) {
  return make_arg(id, ArgKind::List, ValueType::Text, false, help);
}

Arg flag(std::string_view id, std::string_view help) {
  return make_arg(id, ArgKind::Flag, ValueType::Text, false, help);
}

Arg option(std::string_view id, ValueType type, std::string_view help) {
  return make_arg(id, ArgKind::Option, type, false, help);
}

Command Command::hide() && {
  hidden = true;
  return std::move(*this);
}

Command Command::also_named(std::string_view alias) && {
  aliases.push_back(alias);
  return std::move(*this);
}

Command command(std::string_view name, std::string_view about, std::initializer_list<Arg> args) {
  Command cmd;
  cmd.name = name;
  cmd.about = about;
  // Room for the help option that add_help_and_version appends, so that adding it moves nothing.
  cmd.args.reserve(args.size() + 1);
  // The initializer_list's elements are const, so each Arg is copied in.
  cmd.args.assign(args);
  return cmd;
}

Command group(std::string_view name, std::string_view about, std::vector<Command> subcommands) {
  Command cmd = command(name, about);
  cmd.subcommands = std::move(subcommands);
  cmd.subcommand_required = true;
  return cmd;
}

// The help subcommand is skipped, so it gets no -h/--help of its own. Children are visited before
// the new help subcommand is appended, so the loop never reaches it.
void add_help_and_version(Command& root) {
  if (root.is_help_command) return;
  root.args.push_back(make_arg("help", ArgKind::Help, ValueType::Text, false, "Print help"));
  root.args.back().short_name = 'h';
  if (root.version) {
    root.args.push_back(make_arg("version", ArgKind::Version, ValueType::Text, false, "Print version"));
    root.args.back().short_name = 'V';
  }
  if (root.subcommands.empty()) return;
  for (auto& sub : root.subcommands) add_help_and_version(sub);
  Command help = command("help", "Print this message or the help of the given subcommand(s)",
                         {trailing_list("command", "Print help for the subcommand(s)")});
  help.is_help_command = true;
  root.subcommands.push_back(std::move(help));
}

// Only ASCII lowercase letters change; digits, underscores and non-ASCII bytes are kept as they
// are.
std::string value_name(const Arg& arg) {
  std::string name(arg.id);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  });
  return name;
}

// `session_id` gives `--session-id`; find_option matches typed words against this exact string.
std::string long_name(const Arg& arg) {
  std::string name(arg.id);
  std::replace(name.begin(), name.end(), '_', '-');
  return fmt::format("--{}", name);
}

std::string usage_form(const Arg& arg) {
  switch (arg.kind) {
    case ArgKind::Positional:
      return arg.required ? fmt::format("<{}>", value_name(arg)) : fmt::format("[{}]", value_name(arg));
    case ArgKind::List:
      return fmt::format("[{}]...", value_name(arg));
    case ArgKind::Option:
      return fmt::format("{} <{}>", long_name(arg), value_name(arg));
    case ArgKind::Flag:
    case ArgKind::Help:
    case ArgKind::Version:
      return long_name(arg);
  }
  // Reached only for a kind value outside the enumerators.
  return std::string(arg.id);
}

// Subcommands are tried in order, each by name and then by its aliases, so an earlier sibling's
// alias wins over a later sibling's name. Hidden commands are found like any other.
const Command* find_subcommand(const Command& parent, std::string_view name_or_alias) {
  for (const auto& sub : parent.subcommands) {
    if (sub.name == name_or_alias) return &sub;
    if (std::find(sub.aliases.begin(), sub.aliases.end(), name_or_alias) != sub.aliases.end()) return &sub;
  }
  return nullptr;
}

}  // namespace cli
