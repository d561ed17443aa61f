/*
 * Turns one command of a tree into help text. sections_of sorts the command's visible subcommands,
 * positionals and option-like arguments into up to three labelled sections; render_help pads every
 * label to the widest across all sections and puts the line from usage_line on top. The trail's
 * first entry is the root, printed as the program name.
 */
#include "cli/help.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace cli {

namespace {

struct Entry {
  std::string label;
  std::string text;
};

struct Section {
  std::string heading;
  std::vector<Entry> entries;
};

// Help and Version count as options here, so they are listed under Options and left out of the
// usage line's positionals.
bool is_option_like(const Arg& arg) { return arg.kind != ArgKind::Positional && arg.kind != ArgKind::List; }

// Help "Mode" with default "fast" gives "Mode [default: fast]"; without help text only the note
// remains.
std::string with_default_note(const Arg& arg) {
  if (!arg.default_value) return std::string(arg.help);
  if (arg.help.empty()) return fmt::format("[default: {}]", *arg.default_value);
  return fmt::format("{} [default: {}]", arg.help, *arg.default_value);
}

// When any argument of the command has a short name, labels without one are indented four spaces
// to line up after "-h, ": "-h, --help" above "    --all".
std::string option_label(const Arg& arg, bool section_has_shorts) {
  std::string label = arg.kind == ArgKind::Option ? usage_form(arg) : long_name(arg);
  if (arg.short_name != '\0') return fmt::format("-{}, {}", arg.short_name, label);
  return section_has_shorts ? fmt::format("    {}", label) : label;
}

std::vector<Section> sections_of(const Command& cmd) {
  Section commands{"Commands", {}};
  for (const auto& sub : cmd.subcommands) {
    if (!sub.hidden) commands.entries.push_back({std::string(sub.name), std::string(sub.about)});
  }
  Section arguments{"Arguments", {}};
  Section options{"Options", {}};
  const bool has_shorts =
      std::any_of(cmd.args.begin(), cmd.args.end(), [](const Arg& a) { return a.short_name != '\0'; });
  for (const auto& arg : cmd.args) {
    if (is_option_like(arg)) {
      options.entries.push_back({option_label(arg, has_shorts), with_default_note(arg)});
    } else {
      arguments.entries.push_back({usage_form(arg), with_default_note(arg)});
    }
  }
  std::vector<Section> out;
  // Sections are moved out in the fixed order Commands, Arguments, Options; empty ones are
  // dropped.
  for (auto* s : {&commands, &arguments, &options}) {
    if (!s->entries.empty()) out.push_back(std::move(*s));
  }
  return out;
}

// Entries with empty text still carry the padding after their label.
void rstrip(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
}

}  // namespace

// Starts at 1 because trail[0] is the root, which the program name takes the place of.
std::string command_path(const std::vector<const Command*>& trail, const std::string& program) {
  std::string path = program;
  for (std::size_t i = 1; i < trail.size(); ++i) path += fmt::format(" {}", trail[i]->name);
  return path;
}

std::string usage_line(const std::vector<const Command*>& trail, const std::string& program) {
  const Command& cmd = *trail.back();
  std::string line = command_path(trail, program);
  // Only Option and Flag count, so a command whose only options are -h and -V gets no [OPTIONS].
  if (std::any_of(cmd.args.begin(), cmd.args.end(), [](const Arg& a) {
        return a.kind == ArgKind::Option || a.kind == ArgKind::Flag;
      })) {
    line += " [OPTIONS]";
  }
  for (const auto& arg : cmd.args) {
    if (!is_option_like(arg)) line += fmt::format(" {}", usage_form(arg));
  }
  if (!cmd.subcommands.empty()) line += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return line;
}

// Column width is the longest label across all sections, so text starts in one column throughout:
// labels "-h, --help" (10 characters) and "<ID>" (4) both pad to 10.
std::string render_help(const std::vector<const Command*>& trail, const std::string& program) {
  const Command& cmd = *trail.back();
  const auto sections = sections_of(cmd);
  std::size_t width = 0;
  for (const auto& s : sections) {
    for (const auto& e : s.entries) width = std::max(width, e.label.size());
  }
  std::string out = fmt::format("{}\n\nUsage: {}\n", cmd.about, usage_line(trail, program));
  for (const auto& s : sections) {
    out += fmt::format("\n{}:\n", s.heading);
    for (const auto& e : s.entries) {
      // Two spaces of indent, the label left-aligned to width, two spaces, then the text.
      std::string line = fmt::format("  {:<{}}  {}", e.label, width, e.text);
      rstrip(line);
      out += line;
      out += '\n';
    }
  }
  // Drops the final newline; out always ends with one, since the usage line does.
  out.pop_back();
  return out;
}

}  // namespace cli
