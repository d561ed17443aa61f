/*
 * Matches command-line words against a command tree. A Parser starts at word 1, since word 0 is
 * the program path, and descends with parse_group through levels that have subcommands until
 * parse_leaf reads the arguments of a command without any, or help_command resolves a `help` path.
 * Each level's Matches is built only after the level below it has succeeded, with chosen pointing
 * down to it. Help, version and errors all travel back as ParseError through std::unexpected, so
 * the first one met ends the parse.
 */
#include "cli/parser.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/core.h>
#include <fmt/format.h>

#include "cli/help.hpp"
#include "common/utf8.hpp"

namespace cli {

namespace {

using Trail = std::vector<const Command*>;

// A lone "-" is a positional, while any longer word starting with '-', negative numbers included,
// is taken for an option.
bool looks_like_option(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

// "--name=value" and "-x=value" carry their value in the same word.
struct OptionWord {
  std::string name;
  std::optional<std::string> inline_value;
};

// "--timeout=5" gives "--timeout" and "5"; a short option splits only when '=' is its third
// character, so "-t=5" splits but "-tx=5" stays whole and is then unknown. "--timeout=" gives an
// empty inline value.
OptionWord split_option(const std::string& word) {
  const bool is_long = word.starts_with("--");
  const std::size_t eq = word.find('=');
  if (eq == std::string::npos || (!is_long && eq != 2)) return {word, std::nullopt};
  return {word.substr(0, eq), word.substr(eq + 1)};
}

// Positionals and lists are skipped, so their ids cannot be typed as options.
const Arg* find_option(const Command& cmd, const std::string& name) {
  for (const auto& arg : cmd.args) {
    if (arg.kind == ArgKind::Positional || arg.kind == ArgKind::List) continue;
    if (name == long_name(arg)) return &arg;
    if (arg.short_name != '\0' && name == std::string("-") + arg.short_name) return &arg;
  }
  return nullptr;
}

// Looks at arguments of every kind, not only option-like ones.
const Arg* find_arg(const Command& cmd, std::string_view id) {
  for (const auto& arg : cmd.args) {
    if (arg.id == id) return &arg;
  }
  return nullptr;
}

// How messages name an argument: '--timeout <TIMEOUT>', '<GEN>', '--all'.
std::string quoted_form(const Arg& arg) { return fmt::format("'{}'", usage_form(arg)); }

// std::map::operator[] creates an empty list for an id not yet seen.
std::vector<Value>& values_of(Matches& m, const Arg& arg) { return m.values[std::string(arg.id)]; }

Matches matches_of(const Command& cmd) {
  Matches m;
  m.name = cmd.name;
  return m;
}

class Parser {
 public:
  // words is kept by reference, so it must outlive the Parser; parse_words runs it at once. With
  // no words the root's name is used as the program name.
  Parser(const Command& root, const std::vector<std::string>& words)
      : root_(root), words_(words), program_(words.empty() ? std::string(root.name) : program_name(words[0])) {}

  std::expected<Matches, ParseError> run() { return parse_group({&root_}); }

 private:
  // Errors carry the path and usage line of the last command in trail and always count as
  // failures.
  std::unexpected<ParseError> fail(ErrorKind kind, std::string text, const Trail& trail) const {
    return std::unexpected(
        ParseError{kind, std::move(text), command_path(trail, program_), usage_line(trail, program_), true});
  }

  // Help carries no path or usage; it is a failure only when the caller says so, as parse_group
  // does for a required command left out.
  std::unexpected<ParseError> help(const Trail& trail, ErrorKind kind = ErrorKind::Help,
                                   bool failure = false) const {
    return std::unexpected(ParseError{kind, render_help(trail, program_), "", "", failure});
  }

  bool at_end() const { return next_ >= words_.size(); }

  // The next word, refused when it is not valid UTF-8.
  std::expected<std::string, ParseError> take(const Trail& trail) {
    // next_ advances first, so the word's index in the message is next_ - 1, counting the program
    // path as word 0.
    const std::string& word = words_[next_++];
    if (!common::is_valid_utf8(word)) {
      return fail(ErrorKind::InvalidUtf8, fmt::format("word {} is not valid UTF-8", next_ - 1), trail);
    }
    return word;
  }

  // A level with subcommands: the next word names one of them, or asks for help or the version.
  std::expected<Matches, ParseError> parse_group(Trail trail) {
    const Command& cmd = *trail.back();
    // A bare group prints its help; it counts as a failure only if the group requires a
    // subcommand.
    if (at_end()) return help(trail, ErrorKind::HelpOnMissingCommand, cmd.subcommand_required);
    auto word = take(trail);
    if (!word) return std::unexpected(word.error());
    if (looks_like_option(*word)) {
      const auto [name, inline_value] = split_option(*word);
      const Arg* arg = find_option(cmd, name);
      // At a group level only help and version are accepted, even when the group declares other
      // options.
      if (arg == nullptr || (arg->kind != ArgKind::Help && arg->kind != ArgKind::Version)) {
        return fail(ErrorKind::UnknownArgument, fmt::format("unknown option '{}'", name), trail);
      }
      if (inline_value) return fail(ErrorKind::InvalidValue, fmt::format("'{}' takes no value", name), trail);
      if (arg->kind == ArgKind::Help) return help(trail);
      // The version line uses the root's declared name, not the typed program name, and is never a
      // failure.
      return std::unexpected(
          ParseError{ErrorKind::Version, fmt::format("{} {}", root_.name, root_.version.value_or("")), "", "", false});
    }
    const Command* sub = find_subcommand(cmd, *word);
    if (sub == nullptr) return fail(ErrorKind::InvalidSubcommand, fmt::format("unknown command '{}'", *word), trail);
    // The help subcommand reads the rest of the words itself and never returns a match.
    if (sub->is_help_command) return help_command(trail, sub);
    trail.push_back(sub);
    // trail was taken by value, so this push stays on this branch's own copy.
    auto chosen = sub->subcommands.empty() ? parse_leaf(trail) : parse_group(trail);
    if (!chosen) return chosen;
    Matches m = matches_of(cmd);
    m.chosen = std::make_unique<Matches>(std::move(*chosen));
    return m;
  }

  // `help` followed by a path of command names gives the help of the command at its end.
  std::expected<Matches, ParseError> help_command(const Trail& group, const Command* help_cmd) {
    Trail own = group;
    own.push_back(help_cmd);
    Trail target = group;
    while (!at_end()) {
      auto word = take(own);
      if (!word) return std::unexpected(word.error());
      // -h inside `help` shows the help of the help command.
      if (*word == "-h" || *word == "--help") return help(own);
      if (looks_like_option(*word)) {
        return fail(ErrorKind::UnknownArgument, fmt::format("unknown option '{}'", *word), own);
      }
      // Each name is looked up under the last one found; a name after a leaf fails, since a leaf
      // has no subcommands.
      const Command* sub = find_subcommand(*target.back(), *word);
      if (sub == nullptr) return fail(ErrorKind::InvalidSubcommand, fmt::format("unknown command '{}'", *word), own);
      target.push_back(sub);
    }
    return help(target);
  }

  // Text is returned unchanged, Path must be non-empty, and numbers must pass parse_unsigned
  // within the type's range: for U32, "4294967295" passes and "4294967296" fails.
  std::expected<Value, ParseError> convert(const Arg& arg, const std::string& word, const Trail& trail) const {
    switch (arg.type) {
      case ValueType::Text:
        return word;
      case ValueType::Path:
        if (word.empty()) {
          return fail(ErrorKind::InvalidValue, fmt::format("empty path for {}", quoted_form(arg)), trail);
        }
        return common::path_from_utf8(word);
      case ValueType::U64:
      case ValueType::U32: {
        const std::uint64_t max = arg.type == ValueType::U64 ? std::numeric_limits<std::uint64_t>::max()
                                                             : std::numeric_limits<std::uint32_t>::max();
        const auto n = parse_unsigned(word, max);
        if (!n) {
          return fail(ErrorKind::ValueValidation,
                      fmt::format("invalid value '{}' for {}: expected a decimal number from 0 to {}", word,
                                  quoted_form(arg), max),
                      trail);
        }
        // The bound checked above makes this narrowing exact.
        if (arg.type == ValueType::U32) return static_cast<std::uint32_t>(*n);
        return *n;
      }
    }
    // Reached only for a type value outside the enumerators.
    return word;
  }

  // Refuses an option or flag given a second time, or given beside one it conflicts with.
  std::optional<std::unexpected<ParseError>> check_conflicts(const Arg& arg, const std::set<std::string_view>& given,
                                                             const Trail& trail) const {
    // Only option-like arguments enter given, so this refuses a second --timeout; positionals are
    // tracked by position instead.
    if (given.contains(arg.id)) {
      return fail(ErrorKind::ArgumentConflict, fmt::format("'{}' cannot be given more than once", long_name(arg)),
                  trail);
    }
    for (const auto& other_id : given) {
      const Arg* other = find_arg(*trail.back(), other_id);
      // Either side may declare the conflict, so conflicts_with set on one of a pair covers both
      // orders.
      const bool clash = arg.conflicts_with == other_id || (other != nullptr && other->conflicts_with == arg.id);
      if (clash) {
        return fail(ErrorKind::ArgumentConflict,
                    fmt::format("'{}' cannot be used with '{}'", long_name(arg), long_name(*other)), trail);
      }
    }
    return std::nullopt;
  }

  // A command without subcommands: options, flags and positionals in any order.
  std::expected<Matches, ParseError> parse_leaf(const Trail& trail) {
    const Command& cmd = *trail.back();
    Matches m = matches_of(cmd);
    std::vector<const Arg*> positionals;
    // Positionals are filled in declaration order, one word each; since the List takes every word
    // after its first, positionals declared after it never receive one.
    for (const auto& arg : cmd.args) {
      if (arg.kind == ArgKind::Positional || arg.kind == ArgKind::List) positionals.push_back(&arg);
    }
    std::size_t next_positional = 0;
    std::set<std::string_view> given;  // ids of the options and flags seen so far
    bool only_positionals = false;  // after a lone "--"
    const Arg* list = nullptr;      // the trailing list, once its first word is taken

    while (!at_end()) {
      auto word = take(trail);
      if (!word) return std::unexpected(word.error());
      // Once the list has its first word, every later word goes to it unchanged, "--" and
      // option-like words included.
      if (list != nullptr) {
        values_of(m, *list).emplace_back(*word);
        continue;
      }
      // Only the first "--" switches mode; a later one is an ordinary positional word.
      if (!only_positionals && *word == "--") {
        only_positionals = true;
        continue;
      }
      if (!only_positionals && looks_like_option(*word)) {
        const auto [name, inline_value] = split_option(*word);
        const Arg* arg = find_option(cmd, name);
        if (arg == nullptr) return fail(ErrorKind::UnknownArgument, fmt::format("unknown option '{}'", name), trail);
        // Flags, help and version refuse an inline value: "--all=1" fails.
        if (arg->kind != ArgKind::Option && inline_value) {
          return fail(ErrorKind::InvalidValue, fmt::format("'{}' takes no value", name), trail);
        }
        // Help ends the parse at once, before later words are read or checked.
        if (arg->kind == ArgKind::Help) return help(trail);
        // Checked before the id is recorded, so the duplicate test sees only earlier words.
        if (auto conflict = check_conflicts(*arg, given, trail)) return *conflict;
        given.insert(arg->id);
        if (arg->kind == ArgKind::Flag) {
          // A given flag stores true; flags not given become false after the loop.
          values_of(m, *arg) = {true};
          continue;
        }
        std::string value;
        if (inline_value) {
          value = *inline_value;
        } else if (!at_end() && !looks_like_option(words_[next_])) {
          auto next = take(trail);
          if (!next) return std::unexpected(next.error());
          value = *next;
        } else {
          return fail(ErrorKind::InvalidValue, fmt::format("a value is required for {}", quoted_form(*arg)), trail);
        }
        auto converted = convert(*arg, value, trail);
        if (!converted) return std::unexpected(converted.error());
        values_of(m, *arg) = {std::move(*converted)};
        continue;
      }
      // More positional words than declared positionals is an error.
      if (next_positional >= positionals.size()) {
        return fail(ErrorKind::UnknownArgument, fmt::format("unexpected argument '{}'", *word), trail);
      }
      const Arg* arg = positionals[next_positional];
      // The list's first word does not advance next_positional; later words reach the list through
      // the branch at the top of the loop.
      if (arg->kind == ArgKind::List) {
        list = arg;
        values_of(m, *arg).emplace_back(*word);
        continue;
      }
      auto converted = convert(*arg, *word, trail);
      if (!converted) return std::unexpected(converted.error());
      values_of(m, *arg) = {std::move(*converted)};
      ++next_positional;
    }

    std::vector<std::string> missing;
    for (const auto& arg : cmd.args) {
      // Checked after all words, so required arguments may appear in any order; two missing give
      // "missing required arguments: <ID> <MODE>".
      if (arg.required && !m.values.contains(arg.id)) missing.push_back(usage_form(arg));
    }
    if (!missing.empty()) {
      return fail(ErrorKind::MissingRequiredArgument,
                  fmt::format("missing required argument{}: {}", missing.size() == 1 ? "" : "s",
                              fmt::join(missing, " ")),
                  trail);
    }
    // Absent flags become false and absent arguments with a default get it converted as if typed,
    // so a default its type refuses fails here on every parse that omits it. Other absent
    // arguments stay out of values.
    for (const auto& arg : cmd.args) {
      if (m.values.contains(arg.id)) continue;
      if (arg.kind == ArgKind::Flag) {
        values_of(m, arg) = {false};
      } else if (arg.default_value) {
        auto converted = convert(arg, std::string(*arg.default_value), trail);
        if (!converted) return std::unexpected(converted.error());
        values_of(m, arg) = {std::move(*converted)};
      }
    }
    return m;
  }

  const Command& root_;
  const std::vector<std::string>& words_;
  std::string program_;
  // Word 0 is the program path.
  std::size_t next_ = 1;
};

}  // namespace

std::expected<Matches, ParseError> parse_words(const Command& root, const std::vector<std::string>& words) {
  return Parser(root, words).run();
}

// "/usr/bin/x" and "C:\bin\x" both give "x"; a path ending in a separator gives an empty name.
std::string program_name(const std::string& program_path) {
  const std::size_t slash = program_path.find_last_of("/\\");
  return slash == std::string::npos ? program_path : program_path.substr(slash + 1);
}

// Only digits after one optional '+': "+007" gives 7, while "-1", " 5", "++5" and "" fail.
// from_chars reports values past 2^64 - 1 as an error, and max bounds the rest.
std::optional<std::uint64_t> parse_unsigned(const std::string& word, std::uint64_t max) {
  std::string_view digits = word;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size() || value > max) return std::nullopt;
  return value;
}

}  // namespace cli
