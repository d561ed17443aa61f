#pragma once
// The command tree of zelk: every command, argument, alias and help text.
#include "cli/command_spec.hpp"

namespace cli {

// A fresh tree: the root with its commands in the order that help lists them, the `live` group
// with its subcommands, and the help and version options and `help` subcommands.
Command build_cli();

}  // namespace cli
