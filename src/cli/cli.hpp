#pragma once
// The program's command line: parse it into the root record, or into an outcome that is no record.
#include <expected>
#include <string>
#include <vector>

#include "cli/parser.hpp"
#include "cli/records.hpp"

namespace cli {

// Parses the words of a command line, the program's path first. Help texts, the version line and
// parse errors come back as the error side; `failure` tells which of them are failures.
std::expected<Cli, ParseError> parse_cli(const std::vector<std::string>& words);

// What to print for an outcome: help and version as they are, an error as its message with the
// usage line of the command it concerns. Ends with a line break.
std::string render_outcome(const ParseError& outcome);

// The help of the root, as an empty command line shows it.
std::string root_help(const std::string& program_path);

}  // namespace cli
