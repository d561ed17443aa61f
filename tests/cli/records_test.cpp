/*
 * Tests the readers that turn parser Matches into typed command records, along with debug_string
 * rendering and command_name. The Matches are built by hand with named and root_choosing, skipping
 * the parser. That way each case can reach an error that only the reader can raise, and the test
 * checks its exact kind and text. print_records is included so that a failed comparison of records
 * prints their debug_string form.
 */
#include "cli/records.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cli/print_records.hpp"

namespace cli {
namespace {

// Matches as the parser would hand them over, built by hand to reach the readers' own errors.
Matches named(std::string name) {
  Matches m;
  m.name = std::move(name);
  return m;
}

// Puts the given Matches under a root named "zelk", the same nesting the parser produces for a
// chosen subcommand.
Matches root_choosing(Matches chosen) {
  Matches root = named("zelk");
  root.chosen = std::make_unique<Matches>(std::move(chosen));
  return root;
}

TEST(ReadCommands, ReaderErrorsHaveTheirFixedTexts) {
  struct Case {
    const char* what;
    Matches root;
    ErrorKind kind;
    const char* text;
  };
  // poll has its positionals but no flag entries at all. Only "setup" is reported, which shows the
  // reader stops at the first absent field in its own order.
  Matches poll_without_flags = named("poll");
  poll_without_flags.values["id"] = {std::string("a")};
  poll_without_flags.values["mode"] = {std::string("listen")};
  // Every flag is now present, so timeout is the next field reported. session_id and
  // pulse_interval are absent too, but no error names them.
  Matches poll_without_timeout = named("poll");
  poll_without_timeout.values = {{"id", {std::string("a")}},   {"mode", {std::string("listen")}},
                                 {"setup", {false}},           {"live", {false}},
                                 {"psyche", {false}},          {"once", {false}}};
  // live with no chosen child should give MissingSubcommand, the same error as the bare root.
  Matches live_without_sub = named("live");
  Matches live_unknown = named("live");
  live_unknown.chosen = std::make_unique<Matches>(named("timed-pulse"));
  Matches live_list_empty = named("live");
  live_list_empty.chosen = std::make_unique<Matches>(named("list"));
  // fork is given src but not new_id, so the error names new_id.
  Matches live_fork_half = named("live");
  live_fork_half.chosen = std::make_unique<Matches>(named("fork"));
  live_fork_half.chosen->values["src"] = {std::string("a")};

  // "deliver" finds send through the tree's alias lookup, but the readers match record names only.
  // An alias reaching them is therefore reported as an unrecognised subcommand.
  Case cases[] = {
      {"no command", named("zelk"), ErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"},
      {"unknown command", root_choosing(named("bogus")), ErrorKind::InvalidSubcommand,
       "the subcommand 'bogus' wasn't recognized"},
      {"an alias is no record name", root_choosing(named("deliver")), ErrorKind::InvalidSubcommand,
       "the subcommand 'deliver' wasn't recognized"},
      {"setup without id", root_choosing(named("setup")), ErrorKind::MissingRequiredArgument,
       "the following required argument was not provided: id"},
      {"poll without flags", root_choosing(std::move(poll_without_flags)), ErrorKind::MissingRequiredArgument,
       "the following required argument was not provided: setup"},
      {"poll without timeout", root_choosing(std::move(poll_without_timeout)), ErrorKind::MissingRequiredArgument,
       "the following required argument was not provided: timeout"},
      {"live without subcommand", root_choosing(std::move(live_without_sub)), ErrorKind::MissingSubcommand,
       "a subcommand is required but one was not provided"},
      {"live unknown", root_choosing(std::move(live_unknown)), ErrorKind::InvalidSubcommand,
       "the subcommand 'timed-pulse' wasn't recognized"},
      {"live list without flags", root_choosing(std::move(live_list_empty)), ErrorKind::MissingRequiredArgument,
       "the following required argument was not provided: all"},
      {"live fork without new id", root_choosing(std::move(live_fork_half)), ErrorKind::MissingRequiredArgument,
       "the following required argument was not provided: new_id"},
  };
  for (auto& c : cases) {
    auto got = read_commands(c.root);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().kind, c.kind) << c.what;
    EXPECT_EQ(got.error().text, c.text) << c.what;
  }
}

// read_cli treats a root with no chosen command as valid, while read_commands reports
// MissingSubcommand for the same root.
TEST(ReadCli, NoChosenCommandGivesAnEmptyCli) {
  Matches root = named("zelk");
  auto cli = read_cli(root);
  ASSERT_TRUE(cli.has_value());
  EXPECT_FALSE(cli->command.has_value());
}

// seconds holds a string where the reader wants a number. The reader reports it as missing rather
// than raising a separate type error.
TEST(ReadCommands, ValuesOfTheWrongTypeCountAsMissing) {
  Matches pulse = named("pulse-wait");
  pulse.values["seconds"] = {std::string("5")};
  Matches live = named("live");
  live.chosen = std::make_unique<Matches>(std::move(pulse));
  auto got = read_live_command(live);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "the following required argument was not provided: seconds");
}

// message keeps its words in order, and "--y" is carried through as plain text.
TEST(ReadCommands, ListValuesKeepTheirOrder) {
  Matches amend = named("amend-signoff");
  amend.values["self_id"] = {std::string("a")};
  amend.values["message"] = {std::string("z"), std::string("--y"), std::string("x")};
  Matches live = named("live");
  live.chosen = std::make_unique<Matches>(std::move(amend));
  auto got = read_live_command(live);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, LiveCommand(LiveAmendSignoffArgs{"a", {"z", "--y", "x"}}));
}

TEST(DebugString, RendersRecordsWithTheirFields) {
  struct Case {
    Commands record;
    const char* want;
  };
  // Records render under their name without the Args suffix. Fields appear in declaration order,
  // unset defaults included (mode "listen", timeout 500). Optionals show as absent or
  // present(...). Strings are quoted with escapes and lists are bracketed. A record with no fields
  // renders as its bare name.
  const Case cases[] = {
      {PollArgs{.id = "a", .pulse_interval = 5},
       R"(Poll { id: "a", mode: "listen", setup: false, live: false, psyche: false, timeout: 500, )"
       R"(session_id: absent, pulse_interval: present(5), once: false })"},
      {WhoamiArgs{}, "Whoami"},
      {SendArgs{.target = "say \"hi\"\n"}, R"(Send { target: "say \"hi\"\n", from: absent, reply_to: absent, )"
                                           R"(deferred: false })"},
      {NewAlarmArgs{.self_id = "a", .time_spec = "+1h", .message_file = "/tmp/x.txt", .message = {"x", "y"}},
       R"(NewAlarm { self_id: "a", time_spec: "+1h", message_file: present("/tmp/x.txt"), message: ["x", "y"] })"},
      {PsycheWrapperArgs{"a", 18446744073709551615ULL, 4294967295U, "s"},
       R"(PsycheWrapper { self_id: "a", period: 18446744073709551615, gen: 4294967295, session_name: "s" })"},
      {LiveArgs{LiveAmendSignoffArgs{"a", {}}}, R"(Live { command: AmendSignoff { self_id: "a", message: [] } })"},
      {LiveArgs{LiveListPsychesArgs{}}, "Live { command: ListPsyches }"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_string(c.record), c.want);
  // Cli's optional command uses the same absent/present form as the optional fields of the
  // records.
  EXPECT_EQ(debug_string(Cli{}), "Cli { command: absent }");
  EXPECT_EQ(debug_string(Cli{DoctorArgs{true}}), "Cli { command: present(Doctor { fix: true }) }");
}

TEST(CommandName, AsTypedInUsage) {
  // The name is given as typed on the command line. Hyphens and a leading underscore are kept, and
  // live subcommands carry a "live " prefix.
  EXPECT_EQ(command_name(Commands(SendArgs{})), "send");
  EXPECT_EQ(command_name(Commands(EchoCommuneArgs{})), "_echo-commune");
  EXPECT_EQ(command_name(Commands(LiveArgs{LivePickSpecArgs{}})), "live pick-spec");
}

}  // namespace
}  // namespace cli
