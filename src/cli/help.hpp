#pragma once
// Renders help and usage for any command of a tree.
#include <string>
#include <vector>

#include "cli/command_spec.hpp"

namespace cli {

// `trail` runs from the root down to the command whose help is wanted. Hidden commands and aliases
// never appear. The text ends without a line break.
std::string render_help(const std::vector<const Command*>& trail, const std::string& program);

// The usage line of the last command of `trail`: program, path, [OPTIONS], positionals, COMMAND.
std::string usage_line(const std::vector<const Command*>& trail, const std::string& program);

// The program name followed by the names of the commands below the root ("zelk live start").
std::string command_path(const std::vector<const Command*>& trail, const std::string& program);

}  // namespace cli
