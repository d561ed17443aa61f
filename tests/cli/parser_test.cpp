/*
 * Tests the generic parser against a small toy command tree, so its behaviour comes only from the
 * tables it is given. parse_words fills a chain of Matches, one per command level, with typed
 * values. Help, version and errors all come back as a ParseError whose kind and failure flag the
 * cases check. The tests also pin down parse_unsigned's strict decimal rules and how program_name
 * strips a path. toy() puts a program path in front of each word list, so the first test word
 * lands where subcommands are looked up.
 */
#include "cli/parser.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace cli {
namespace {

// A small tree that knows nothing of zelk: the parser must work from the tables alone.
Command toy_tree() {
  // The --version case below expects the Version outcome at this root, which carries the only
  // version in the tree.
  Command root = command("toy", "A toy");
  root.version = "0.1";
  root.subcommands = {
      command("copy", "Copy things",
              {positional("from"), optional_positional("to"), option("count", ValueType::U32).with_short('c'),
               flag("quiet"), flag("loud").conflicting_with("quiet"), trailing_list("rest")})
          .also_named("cp"),
      group("nest", "Nested", {command("leaf", "A leaf", {positional("n", ValueType::U64).with_default("9")})}),
  };
  // The "nest help leaf" case depends on the help subcommand this gives the nested group, and the
  // --help and --version cases depend on the arguments it adds.
  add_help_and_version(root);
  return root;
}

// Each call builds a fresh tree, so no case can see state left by another.
std::expected<Matches, ParseError> toy(std::vector<std::string> args) {
  args.insert(args.begin(), "/bin/toy");
  return parse_words(toy_tree(), args);
}

TEST(Parser, FillsMatchesFromTheTree) {
  // Trace: "cp" is resolved as an alias of copy, "-c=3" is a short option with its value attached,
  // "a" and "b" fill from and to, and "x" starts the trailing list. From then on "-y" and "--loud"
  // are kept as plain list words.
  auto m = toy({"cp", "-c=3", "a", "--quiet", "b", "x", "-y", "--loud"});
  ASSERT_TRUE(m.has_value()) << m.error().text;
  ASSERT_TRUE(m->chosen);
  const Matches& copy = *m->chosen;
  // Matches records the name the tree gives the command, so code reading it never has to handle
  // aliases.
  EXPECT_EQ(copy.name, "copy");  // the command's own name, not the alias typed
  EXPECT_EQ(copy.values.at("from"), std::vector<Value>{std::string("a")});
  EXPECT_EQ(copy.values.at("to"), std::vector<Value>{std::string("b")});
  EXPECT_EQ(copy.values.at("count"), std::vector<Value>{std::uint32_t{3}});
  EXPECT_EQ(copy.values.at("quiet"), std::vector<Value>{true});
  // The "--loud" word arrived inside the trailing list, so the flag stays false and no conflict
  // with --quiet arises. A flag that is not given still gets an explicit false entry.
  EXPECT_EQ(copy.values.at("loud"), std::vector<Value>{false});
  EXPECT_EQ(copy.values.at("rest"), (std::vector<Value>{std::string("x"), std::string("-y"), std::string("--loud")}));
}

TEST(Parser, DefaultsAreConvertedLikeGivenWords) {
  // n is not given, so its default "9" goes through the same U64 conversion as a typed word and
  // comes back as the number 9.
  auto m = toy({"nest", "leaf"});
  ASSERT_TRUE(m.has_value());
  // The chosen pointers run root to nest to leaf, one level per word.
  EXPECT_EQ(m->chosen->chosen->values.at("n"), std::vector<Value>{std::uint64_t{9}});
}

// The failure flag separates help or version that was asked for (false) from the same output given
// because input was bad (true).
TEST(Parser, OutcomesThatAreNoRecord) {
  struct Case {
    std::vector<std::string> args;
    ErrorKind kind;
    bool failure;
  };
  // The empty list and {"nest"} share a kind but differ in failure. "--version=1" fails because
  // the flag takes no value. The conflict is caught in both orders. 4294967296 is one past the U32
  // maximum. "-cx" is not read as -c with value x. leaf takes one positional, so "2" is unknown.
  // "cop" is not matched by prefix, and a bare "-" is treated as a command word.
  const Case cases[] = {
      {{}, ErrorKind::HelpOnMissingCommand, false},
      {{"nest"}, ErrorKind::HelpOnMissingCommand, true},
      {{"--version"}, ErrorKind::Version, false},
      {{"--version=1"}, ErrorKind::InvalidValue, true},
      {{"copy", "--help"}, ErrorKind::Help, false},
      {{"nest", "help", "leaf"}, ErrorKind::Help, false},
      {{"copy", "a", "--quiet", "--loud"}, ErrorKind::ArgumentConflict, true},
      {{"copy", "a", "--loud", "--quiet"}, ErrorKind::ArgumentConflict, true},
      {{"copy", "a", "-c", "4294967296"}, ErrorKind::ValueValidation, true},
      {{"copy", "a", "-cx"}, ErrorKind::UnknownArgument, true},
      {{"nest", "leaf", "1", "2"}, ErrorKind::UnknownArgument, true},
      {{"cop"}, ErrorKind::InvalidSubcommand, true},
      {{"-"}, ErrorKind::InvalidSubcommand, true},
  };
  for (const auto& c : cases) {
    auto m = toy(c.args);
    // The streamed size only labels which case failed.
    ASSERT_FALSE(m.has_value()) << c.args.size();
    EXPECT_EQ(m.error().kind, c.kind) << (c.args.empty() ? "" : c.args.front());
    EXPECT_EQ(m.error().failure, c.failure) << (c.args.empty() ? "" : c.args.front());
  }
}

// parse_unsigned accepts only ASCII digits with at most one leading '+', allows leading zeros, and
// treats max as inclusive. Any value above max, including one too big for 64 bits, gives nullopt
// and never wraps. "-0" is refused even though its value is zero.
TEST(ParseUnsigned, StrictDecimal) {
  constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* word;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"0", kMax64, 0},
      {"+0", kMax64, 0},
      {"120", kMax64, 120},
      {"+120", kMax64, 120},
      {"000120", kMax64, 120},
      {"18446744073709551615", kMax64, kMax64},
      {"18446744073709551616", kMax64, std::nullopt},
      {"99999999999999999999999", kMax64, std::nullopt},
      {"4294967295", kMax32, kMax32},
      {"4294967296", kMax32, std::nullopt},
      {"", kMax64, std::nullopt},
      {"+", kMax64, std::nullopt},
      {"++1", kMax64, std::nullopt},
      {"-1", kMax64, std::nullopt},
      {"-0", kMax64, std::nullopt},
      {" 1", kMax64, std::nullopt},
      {"1 ", kMax64, std::nullopt},
      {"1.0", kMax64, std::nullopt},
      {"1e3", kMax64, std::nullopt},
      {"0x10", kMax64, std::nullopt},
      {"10s", kMax64, std::nullopt},
      {"\xd9\xa3", kMax64, std::nullopt},  // ARABIC-INDIC DIGIT THREE
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.word, c.max), c.want) << "[" << c.word << "]";
}

// Both '/' and '\\' count as separators, and the extension is kept.
TEST(ProgramName, LastPathComponent) {
  EXPECT_EQ(program_name("zelk"), "zelk");
  EXPECT_EQ(program_name("/usr/bin/zelk"), "zelk");
  EXPECT_EQ(program_name("C:\\bin\\zelk.exe"), "zelk.exe");
}

}  // namespace
}  // namespace cli
