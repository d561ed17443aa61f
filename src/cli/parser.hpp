#pragma once
// Parses the words of a command line against a command tree. Knows nothing about any one command:
// everything it checks comes from the tree.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/command_spec.hpp"

namespace cli {

// A value converted to its argument's type. Flags are always present, as true or false.
using Value = std::variant<bool, std::string, std::uint64_t, std::uint32_t, std::filesystem::path>;

// What the parser found for one level of the tree.
struct Matches {
  std::string name;                                  // the command's own name, also when an alias was typed
  std::map<std::string, std::vector<Value>, std::less<>> values;  // by argument id; defaults filled in
  std::unique_ptr<Matches> chosen;                   // the subcommand chosen at this level, if any
};

enum class ErrorKind {
  Help,                   // -h, --help or `help`: the text is the help to print
  Version,                // -V or --version: the text is the version line
  HelpOnMissingCommand,   // nothing after a command that has subcommands: the text is its help
  InvalidSubcommand,
  MissingSubcommand,
  MissingRequiredArgument,
  UnknownArgument,
  InvalidValue,
  ValueValidation,
  InvalidUtf8,
  ArgumentConflict,
};

// Every outcome of a parse that is no record: help, the version line, or an error.
struct ParseError {
  ErrorKind kind;
  std::string text;     // the message; for help and version, the whole text to print
  std::string path;     // for errors: the command where parsing stopped, as typed in usage ("zelk send")
  std::string usage;    // for errors: that command's usage line
  bool failure = true;  // false for asked-for help and version, and for help on an empty command line
};

// Parses `words` (the program's path first) against `root`. The program name shown in usage lines
// is the last path component of the first word.
std::expected<Matches, ParseError> parse_words(const Command& root, const std::vector<std::string>& words);

// The last path component of a program path ("/usr/bin/zelk" gives "zelk").
std::string program_name(const std::string& program_path);

// Strict unsigned decimal: digits, optionally after one plus sign, within `max`.
std::optional<std::uint64_t> parse_unsigned(const std::string& word, std::uint64_t max);

}  // namespace cli
