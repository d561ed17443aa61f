/*
 * Wraps the command tree's parser. parse_words matches the words against build_cli's tree, and
 * read_cli turns the matches into the Cli record. A failure from either step comes back as a
 * ParseError. render_outcome then formats either help or version text as is, or an error message
 * followed by its usage line.
 */
#include "cli/cli.hpp"

#include <utility>

#include <fmt/core.h>

#include "cli/help.hpp"
#include "cli/tree.hpp"

namespace cli {

std::expected<Cli, ParseError> parse_cli(const std::vector<std::string>& words) {
  auto matches = parse_words(build_cli(), words);
  if (!matches) return std::unexpected(std::move(matches.error()));
  auto cli = read_cli(*matches);
  if (cli) return cli;
  // A reader error means the matches did not come from this tree; report it against the root like
  // any other parse error.
  ParseError error = std::move(cli.error());
  // A fresh root is built because the tree given to parse_words was a temporary.
  const Command root = build_cli();
  const std::string program = words.empty() ? std::string(root.name) : program_name(words.front());
  error.path = command_path({&root}, program);
  error.usage = usage_line({&root}, program);
  error.failure = true;
  return std::unexpected(std::move(error));
}

std::string render_outcome(const ParseError& outcome) {
  switch (outcome.kind) {
    case ErrorKind::Help:
    case ErrorKind::Version:
    case ErrorKind::HelpOnMissingCommand:
      return fmt::format("{}\n", outcome.text);
    default:
      break;
  }
  // The program name is the path's first word. For the path "zelk send", the message starts with
  // "zelk:" and ends with "Run 'zelk send --help'".
  const std::string program = outcome.path.substr(0, outcome.path.find(' '));
  return fmt::format("{}: {}\nUsage: {}\nRun '{} --help' for more information.\n", program, outcome.text,
                     outcome.usage, outcome.path);
}

std::string root_help(const std::string& program_path) {
  const Command root = build_cli();
  return fmt::format("{}\n", render_help({&root}, program_name(program_path)));
}

}  // namespace cli
