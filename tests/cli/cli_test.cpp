/*
 * Checks the command-line parser against tables of argument lines. Each accepted line must turn
 * into the exact command record listed, and each refused line must give a parse error of the
 * listed kind that is marked as a failure. The helpers put the program name in front, so each case
 * lists only the words after it. They also bracket each word in failure messages, so empty or
 * spaced words stay visible. Further tests pin the error text, path and usage line, the version
 * outcome that is not a failure, how the program name is cut from argv[0], and the canonical
 * record name of every command, aliases included.
 */
#include "cli/cli.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/print_records.hpp"

namespace cli {
namespace {

// The largest std::uint64_t value. The cases use it to show that 64-bit values such as --timeout
// and PERIOD accept their full width, while one more, 18446744073709551616, is refused.
constexpr std::uint64_t kU64Max = 18446744073709551615ULL;

// Calls parse_cli with argv as the real program sees it: argv[0] is the program name, and the
// tests write only the words after it. Taking args by value means the insert changes a copy, not
// the caller's table entry. The name "zelk" is also what the expected error paths and usage lines
// start with.
std::expected<Cli, ParseError> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "zelk");
  return parse_cli(args);
}

// Puts each word in brackets and joins them for failure messages. An empty word shows as [], so
// {"send", ""} prints [send][], and a word with spaces or a leading dash stays readable.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    out += '[';
    out += a;
    out += ']';
  }
  return out;
}

// Each accepted line must parse, and its command must equal the expected record exactly. Fields
// left at their defaults stand for words not given, so {"poll", "a"} expects PollArgs{.id = "a"},
// with mode, timeout and flags at whatever the record defaults to.
TEST(ParseCli, CommandLinesBecomeRecords) {
  struct Case {
    std::vector<std::string> args;
    Commands want;
  };
  // Shapes covered below include several rules. Numbers may carry one leading + and leading zeros
  // ("007" gives 7). The --opt=value form lets a value begin with a dash (--session-id=-abc).
  // After -- a dashed word is a positional. Flags may come before positionals. The aliases deliver
  // and ask fill the send and ring records.
  const std::vector<Case> cases = {
      // perch and messaging
      {{"setup", "a"}, SetupArgs{"a", "listen"}},
      {{"setup", "a", "working"}, SetupArgs{"a", "working"}},
      {{"poll", "a"}, PollArgs{.id = "a"}},
      {{"poll", "t-psyche", "listen", "--psyche", "--once"}, PollArgs{.id = "t-psyche", .psyche = true, .once = true}},
      {{"poll", "a", "--live", "--psyche", "--setup"},
       PollArgs{.id = "a", .setup = true, .live = true, .psyche = true}},
      {{"poll", "a", "--timeout", "0"}, PollArgs{.id = "a", .timeout = 0}},
      {{"poll", "a", "--timeout", "18446744073709551615"}, PollArgs{.id = "a", .timeout = kU64Max}},
      {{"poll", "a", "--timeout=+120"}, PollArgs{.id = "a", .timeout = 120}},
      {{"poll", "a", "--timeout", "007"}, PollArgs{.id = "a", .timeout = 7}},
      {{"poll", "a", "--pulse-interval", "0"}, PollArgs{.id = "a", .pulse_interval = 0}},
      {{"poll", "a", "--session-id=-abc"}, PollArgs{.id = "a", .session_id = "-abc"}},
      {{"poll", "--once", "a", "stream"}, PollArgs{.id = "a", .mode = "stream", .once = true}},
      {{"send", "t"}, SendArgs{.target = "t"}},
      {{"deliver", "t", "bob"}, SendArgs{.target = "t", .from = "bob"}},
      {{"send", "t", "--deferred", "--reply-to", "x"}, SendArgs{.target = "t", .reply_to = "x", .deferred = true}},
      {{"send", "-"}, SendArgs{.target = "-"}},
      {{"send", ""}, SendArgs{.target = ""}},
      {{"send", "--", "-x"}, SendArgs{.target = "-x"}},
      {{"ask", "t"}, RingArgs{.target = "t"}},
      {{"ring", "t", "bob"}, RingArgs{.target = "t", .from = "bob"}},
      {{"list"}, ListArgs{}},
      {{"list", "--verbose"}, ListArgs{.verbose = true}},
      {{"list", "--all", "--verbose"}, ListArgs{.all = true, .verbose = true}},
      {{"list", "--offline", "--here", "--verbose"}, ListArgs{.offline = true, .here = true, .verbose = true}},
      // session, maintenance, deprecated, alarms
      {{"whoami"}, WhoamiArgs{}},
      {{"stop"}, StopArgs{}},
      {{"stop", "a", "--all"}, StopArgs{.id = "a", .all = true}},
      {{"cleanup-session"}, CleanupSessionArgs{}},
      {{"cleanup-session", "s1"}, CleanupSessionArgs{.session_id = "s1"}},
      {{"gsd-setup"}, GsdSetupArgs{}},
      {{"reboot", "a"}, RebootArgs{.id = "a"}},
      {{"signoff", "a"}, SignoffArgs{.id = "a"}},
      {{"signoff", "a", "maybe"}, SignoffArgs{.id = "a", .has_psyche = "maybe"}},
      {{"stash", "a", "no"}, StashArgs{.id = "a", .has_psyche = "no"}},
      {{"reply", "bob"}, ReplyArgs{.sender = "bob"}},
      {{"reply", "bob", "me"}, ReplyArgs{.sender = "bob", .my_id = "me"}},
      {{"session-resume"}, SessionResumeArgs{}},
      {{"plugin-session-start"}, PluginSessionStartArgs{}},
      {{"new-alarm", "a", "+1h", "reminder", "body"},
       NewAlarmArgs{.self_id = "a", .time_spec = "+1h", .message = {"reminder", "body"}}},
      {{"new-alarm", "a", "+30m", "--message-file", "/tmp/x.txt"},
       NewAlarmArgs{.self_id = "a", .time_spec = "+30m", .message_file = "/tmp/x.txt"}},
      {{"new-alarm", "--message-file=/tmp/x.txt", "a", "+30m"},
       NewAlarmArgs{.self_id = "a", .time_spec = "+30m", .message_file = "/tmp/x.txt"}},
      // the list is trailing: an option-looking word after its first word is a word of the list
      {{"new-alarm", "a", "+1h", "reminder", "--message-file", "/tmp/x.txt"},
       NewAlarmArgs{.self_id = "a", .time_spec = "+1h", .message = {"reminder", "--message-file", "/tmp/x.txt"}}},
      {{"new-alarm", "a", "+1h", "x", "--help", "--", "-V"},
       NewAlarmArgs{.self_id = "a", .time_spec = "+1h", .message = {"x", "--help", "--", "-V"}}},
      {{"new-alarm", "a", "+1h", "--", "--not-an-option"},
       NewAlarmArgs{.self_id = "a", .time_spec = "+1h", .message = {"--not-an-option"}}},
      {{"version-remind", "1.10.9"}, VersionRemindArgs{"1.10.9"}},
      {{"version-remind", "not-a-version"}, VersionRemindArgs{"not-a-version"}},
      // hooks and internal commands
      {{"hook-subagent-start"}, HookSubagentStartArgs{}},
      {{"hook-subagent-stop"}, HookSubagentStopArgs{}},
      {{"list-working"}, ListWorkingArgs{}},
      {{"list-working", "me"}, ListWorkingArgs{"me"}},
      {{"_psyche-wrapper", "a", "1200", "4294967295", "sess"}, PsycheWrapperArgs{"a", 1200, 4294967295U, "sess"}},
      {{"_psyche-wrapper", "a", "18446744073709551615", "0", "sess"}, PsycheWrapperArgs{"a", kU64Max, 0, "sess"}},
      {{"_spine-wrapper", "sp", "to"}, SpineWrapperArgs{"sp", "to"}},
      {{"_touch-wrapper", "sp", "to"}, TouchWrapperArgs{"sp", "to"}},
      {{"hook-check"}, HookCheckArgs{}},
      {{"hook-idle"}, HookIdleArgs{}},
      {{"hook-prompt"}, HookPromptArgs{}},
      {{"doctor"}, DoctorArgs{}},
      {{"doctor", "--fix"}, DoctorArgs{true}},
      {{"_echo-commune", "uuid", "self", "psyche"}, EchoCommuneArgs{false, false, "uuid", "self", "psyche"}},
      {{"_echo-commune", "--force", "uuid", "self", "psyche"}, EchoCommuneArgs{true, false, "uuid", "self", "psyche"}},
      {{"_echo-commune", "--forward-to-self", "uuid", "self", "psyche"},
       EchoCommuneArgs{false, true, "uuid", "self", "psyche"}},
      {{"_echo-commune", "--force", "--forward-to-self", "uuid", "self", "psyche"},
       EchoCommuneArgs{true, true, "uuid", "self", "psyche"}},
      {{"_echo-commune", "uuid", "self", "psyche", "--force"}, EchoCommuneArgs{true, false, "uuid", "self", "psyche"}},
      {{"_echo-commune", "--queued", "uuid", "self", "psyche"},
       EchoCommuneArgs{false, false, "uuid", "self", "psyche", true}},
      // the live group
      {{"live", "start", "a"}, LiveArgs{LiveStartArgs{.id = "a"}}},
      {{"live", "start", "--period=5", "a"}, LiveArgs{LiveStartArgs{.id = "a", .period = 5}}},
      {{"live", "stop"}, LiveArgs{LiveStopArgs{}}},
      {{"live", "stop", "a", "--all"}, LiveArgs{LiveStopArgs{.id = "a", .all = true}}},
      {{"live", "list", "--verbose"}, LiveArgs{LiveListArgs{.verbose = true}}},
      {{"live", "list", "--offline", "--here", "--verbose"},
       LiveArgs{LiveListArgs{.offline = true, .here = true, .verbose = true}}},
      {{"live", "commune"}, LiveArgs{LiveCommuneArgs{}}},
      {{"live", "commune", "me"}, LiveArgs{LiveCommuneArgs{"me"}}},
      {{"live", "pulse-wait", "0"}, LiveArgs{LivePulseWaitArgs{0}}},
      {{"live", "list-psyches"}, LiveArgs{LiveListPsychesArgs{}}},
      {{"live", "psyche-download"}, LiveArgs{LivePsycheDownloadArgs{}}},
      {{"live", "psyche-download", "me"}, LiveArgs{LivePsycheDownloadArgs{"me"}}},
      {{"live", "psyche-download", "me", "--for-signoff"}, LiveArgs{LivePsycheDownloadArgs{.self_id = "me", .for_signoff = true}}},
      {{"live", "clear-psyche", "me"}, LiveArgs{LiveClearPsycheArgs{"me"}}},
      {{"live", "suppress-drift", "me", "proj"}, LiveArgs{LiveSuppressDriftArgs{"me", "proj"}}},
      {{"live", "revive", "a", "--period", "9"}, LiveArgs{LiveReviveArgs{"a", 9}}},
      {{"live", "boot-spine", "sp"}, LiveArgs{LiveBootSpineArgs{"sp"}}},
      {{"live", "signoff", "a", "-m", "bye"}, LiveArgs{LiveSignoffArgs{.id = "a", .message = "bye"}}},
      {{"live", "signoff", "a", "--message", "bye"}, LiveArgs{LiveSignoffArgs{.id = "a", .message = "bye"}}},
      {{"live", "signoff", "a", "-m=bye"}, LiveArgs{LiveSignoffArgs{.id = "a", .message = "bye"}}},
      {{"live", "signoff", "a", "yes"}, LiveArgs{LiveSignoffArgs{.id = "a", .has_psyche = "yes"}}},
      {{"live", "amend-signoff", "a", "fixed", "the", "--verbose", "typo"},
       LiveArgs{LiveAmendSignoffArgs{"a", {"fixed", "the", "--verbose", "typo"}}}},
      {{"live", "amend-signoff", "a", "note", "--help"}, LiveArgs{LiveAmendSignoffArgs{"a", {"note", "--help"}}}},
      {{"live", "amend-signoff", "a"}, LiveArgs{LiveAmendSignoffArgs{"a", {}}}},
      {{"live", "fork", "a", "b"}, LiveArgs{LiveForkArgs{"a", "b", std::nullopt}}},
      {{"live", "fork", "a", "b", "--period", "120"}, LiveArgs{LiveForkArgs{"a", "b", 120}}},
      {{"live", "fork", "a", "b", "--period", "+120"}, LiveArgs{LiveForkArgs{"a", "b", 120}}},
      {{"live", "fork", "--period", "120", "a", "b"}, LiveArgs{LiveForkArgs{"a", "b", 120}}},
      {{"live", "pick-spec"}, LiveArgs{LivePickSpecArgs{}}},
      {{"live", "pick-spec", "--resolve", "name"}, LiveArgs{LivePickSpecArgs{"name"}}},
  };
  // ASSERT ends the test at the first refused line. The streamed got.error() is evaluated only
  // when the assertion fails, so it never reads an error from a value that holds a record.
  for (const auto& c : cases) {
    auto got = parse(c.args);
    ASSERT_TRUE(got.has_value()) << joined(c.args) << ": " << got.error().text;
    // Wrapping the expected record in optional<Commands> also checks that a command was set at
    // all. It then compares the variant alternative as well as every field.
    EXPECT_EQ(got->command, std::optional<Commands>(c.want)) << joined(c.args);
  }
}

// Each refused line must give an error of the listed kind with failure set. This separates real
// errors from the help and version outcomes, which also come back as errors but with failure
// false.
TEST(ParseCli, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    ErrorKind want;
  };
  // The negative-number cases produce three different kinds. A bare -1 where a positional is
  // expected is an unknown option. A -5 or -1 after an option that needs a value leaves that
  // option without one, so it is an invalid value. With the value attached by =, as in
  // --period=-5, the word reaches the number check and fails validation.
  const std::vector<Case> cases = {
      // conflicts and repeats
      {{"list", "--offline", "--all"}, ErrorKind::ArgumentConflict},
      {{"list", "--all", "--here", "--offline"}, ErrorKind::ArgumentConflict},
      {{"live", "list", "--all", "--offline"}, ErrorKind::ArgumentConflict},
      {{"list", "--verbose", "--verbose"}, ErrorKind::ArgumentConflict},
      {{"poll", "a", "--once", "--once"}, ErrorKind::ArgumentConflict},
      {{"poll", "a", "--timeout", "1", "--timeout=2"}, ErrorKind::ArgumentConflict},
      {{"live", "signoff", "a", "-m", "x", "--message", "y"}, ErrorKind::ArgumentConflict},
      // integers: strict decimal within the width
      {{"poll", "a", "--timeout", "0x10"}, ErrorKind::ValueValidation},
      {{"poll", "a", "--timeout", "18446744073709551616"}, ErrorKind::ValueValidation},
      {{"poll", "a", "--timeout", "1.5"}, ErrorKind::ValueValidation},
      {{"poll", "a", "--timeout", "1e3"}, ErrorKind::ValueValidation},
      {{"poll", "a", "--timeout", "120s"}, ErrorKind::ValueValidation},
      {{"poll", "a", "--timeout", "+"}, ErrorKind::ValueValidation},
      {{"poll", "a", "--timeout", "++1"}, ErrorKind::ValueValidation},
      {{"poll", "a", "--timeout", " 1"}, ErrorKind::ValueValidation},
      {{"poll", "a", "--timeout", ""}, ErrorKind::ValueValidation},
      {{"poll", "a", "--timeout=-1"}, ErrorKind::ValueValidation},
      {{"poll", "a", "--pulse-interval", "ten"}, ErrorKind::ValueValidation},
      {{"_psyche-wrapper", "a", "1", "4294967296", "s"}, ErrorKind::ValueValidation},
      {{"_psyche-wrapper", "a", "1", "x", "s"}, ErrorKind::ValueValidation},
      {{"_psyche-wrapper", "a", "1.0", "1", "s"}, ErrorKind::ValueValidation},
      {{"_psyche-wrapper", "a", "1 2", "1", "s"}, ErrorKind::ValueValidation},
      {{"live", "pulse-wait", "5s"}, ErrorKind::ValueValidation},
      {{"live", "start", "a", "--period=-5"}, ErrorKind::ValueValidation},
      // a negative number is read as an option, never as a value
      {{"_psyche-wrapper", "a", "-1", "1", "s"}, ErrorKind::UnknownArgument},
      {{"live", "start", "a", "--period", "-5"}, ErrorKind::InvalidValue},
      {{"poll", "a", "--timeout", "-1"}, ErrorKind::InvalidValue},
      // options without their value, flags with one, empty paths
      {{"poll", "a", "--timeout"}, ErrorKind::InvalidValue},
      {{"live", "signoff", "a", "-m"}, ErrorKind::InvalidValue},
      {{"live", "pick-spec", "--resolve"}, ErrorKind::InvalidValue},
      {{"doctor", "--fix=yes"}, ErrorKind::InvalidValue},
      {{"new-alarm", "a", "b", "--message-file="}, ErrorKind::InvalidValue},
      {{"new-alarm", "a", "b", "--message-file", ""}, ErrorKind::InvalidValue},
      // missing positionals
      {{"setup"}, ErrorKind::MissingRequiredArgument},
      {{"send"}, ErrorKind::MissingRequiredArgument},
      {{"signoff"}, ErrorKind::MissingRequiredArgument},
      {{"version-remind"}, ErrorKind::MissingRequiredArgument},
      {{"new-alarm", "a"}, ErrorKind::MissingRequiredArgument},
      {{"_psyche-wrapper", "a", "1", "1"}, ErrorKind::MissingRequiredArgument},
      {{"_spine-wrapper", "a"}, ErrorKind::MissingRequiredArgument},
      {{"_echo-commune", "u", "s"}, ErrorKind::MissingRequiredArgument},
      {{"live", "pulse-wait"}, ErrorKind::MissingRequiredArgument},
      {{"live", "fork", "a"}, ErrorKind::MissingRequiredArgument},
      {{"live", "suppress-drift", "a"}, ErrorKind::MissingRequiredArgument},
      // words and options a command does not have
      {{"setup", "a", "b", "c"}, ErrorKind::UnknownArgument},
      {{"whoami", "x"}, ErrorKind::UnknownArgument},
      {{"hook-idle", "x"}, ErrorKind::UnknownArgument},
      {{"hook-prompt", "--foo"}, ErrorKind::UnknownArgument},
      {{"doctor", "fix"}, ErrorKind::UnknownArgument},
      {{"list-working", "a", "b"}, ErrorKind::UnknownArgument},
      {{"signoff", "a", "b", "c"}, ErrorKind::UnknownArgument},
      {{"_psyche-wrapper", "a", "1", "1", "s", "extra"}, ErrorKind::UnknownArgument},
      {{"_touch-wrapper", "a", "b", "c"}, ErrorKind::UnknownArgument},
      {{"live", "list-psyches", "x"}, ErrorKind::UnknownArgument},
      {{"new-alarm", "a", "+1h", "--bogus"}, ErrorKind::UnknownArgument},
      {{"live", "amend-signoff", "a", "--verbose"}, ErrorKind::UnknownArgument},
      {{"list", "--al"}, ErrorKind::UnknownArgument},
      {{"--bogus"}, ErrorKind::UnknownArgument},
      // the version option lives at the root only
      {{"send", "a", "--version"}, ErrorKind::UnknownArgument},
      {{"send", "-V"}, ErrorKind::UnknownArgument},
      {{"live", "-V"}, ErrorKind::UnknownArgument},
      {{"live", "start", "a", "--version"}, ErrorKind::UnknownArgument},
      // unknown and misspelt commands
      {{"Send", "a"}, ErrorKind::InvalidSubcommand},
      {{"sen", "a"}, ErrorKind::InvalidSubcommand},
      {{"SEND", "a"}, ErrorKind::InvalidSubcommand},
      {{"timed-pulse", "a", "+1h", "x"}, ErrorKind::InvalidSubcommand},
      {{"live", "timed-pulse", "a", "+1h", "body"}, ErrorKind::InvalidSubcommand},
      {{"live", "Start", "a"}, ErrorKind::InvalidSubcommand},
      {{"help", "nope"}, ErrorKind::InvalidSubcommand},
      {{"help", "send", "extra"}, ErrorKind::InvalidSubcommand},
      // text must be valid UTF-8
      {{"send", "\xff"}, ErrorKind::InvalidUtf8},
      {{"send", "a\xc3"}, ErrorKind::InvalidUtf8},
  };
  // If a line parses when it should not, debug_string shows the record it became. The dereference
  // of got runs only in that case, because gtest builds the streamed message only on failure.
  for (const auto& c : cases) {
    auto got = parse(c.args);
    ASSERT_FALSE(got.has_value()) << joined(c.args) << " parsed as " << debug_string(*got);
    EXPECT_EQ(got.error().kind, c.want) << joined(c.args) << ": " << got.error().text;
    // failure tells whether the outcome is an error exit. Every kind in this table must set it,
    // unlike Version and Help.
    EXPECT_TRUE(got.error().failure) << joined(c.args);
  }
}

// Pins the three parts of an error and how render_outcome joins them. The output is the message
// prefixed with the program name, then the usage line, then a pointer to that command's --help,
// each ending in a newline.
TEST(ParseCli, ErrorsNameTheCommandAndItsUsage) {
  auto e = parse({"send", "a", "--version"}).error();
  EXPECT_EQ(e.text, "unknown option '--version'");
  EXPECT_EQ(e.path, "zelk send");
  EXPECT_EQ(e.usage, "zelk send [OPTIONS] <TARGET> [FROM]");
  EXPECT_EQ(render_outcome(e),
            "zelk: unknown option '--version'\n"
            "Usage: zelk send [OPTIONS] <TARGET> [FROM]\n"
            "Run 'zelk send --help' for more information.\n");

  // Missing positionals are named together in one message, in usage order, not just the first one.
  EXPECT_EQ(parse({"new-alarm"}).error().text, "missing required arguments: <SELF_ID> <TIME_SPEC>");
  EXPECT_EQ(parse({"list", "--offline", "--all"}).error().text, "'--all' cannot be used with '--offline'");
  // GEN is checked against a 32-bit range, so 4294967296, one past the top, fails, and the message
  // states the accepted range and the argument's usage name.
  EXPECT_EQ(parse({"_psyche-wrapper", "a", "1", "4294967296", "s"}).error().text,
            "invalid value '4294967296' for '<GEN>': expected a decimal number from 0 to 4294967295");
  // An unknown live subcommand reports the usage of the live group itself, the deepest command
  // that was found.
  EXPECT_EQ(parse({"live", "timed-pulse"}).error().usage, "zelk live <COMMAND>");
}

// -V and --version both end parsing with a Version outcome whose text is the version line. It is
// not a failure, so rendering it prints only that line and a newline, with no usage.
TEST(ParseCli, VersionAtTheRootOnly) {
  for (const char* flag : {"-V", "--version"}) {
    auto got = parse({flag});
    ASSERT_FALSE(got.has_value()) << flag;
    EXPECT_EQ(got.error().kind, ErrorKind::Version);
    EXPECT_EQ(got.error().text, "zelk 1.11.0");
    EXPECT_FALSE(got.error().failure);
    EXPECT_EQ(render_outcome(got.error()), "zelk 1.11.0\n");
  }
}

// Paths and usage lines use the part of argv[0] after its last / or backslash. Any extension is
// kept, so a Windows path yields "zelk.exe send".
TEST(ParseCli, ProgramNameIsTheLastPathComponent) {
  auto got = parse_cli({"/opt/tools/bin/zelk", "send"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().usage, "zelk send [OPTIONS] <TARGET> [FROM]");
  got = parse_cli({"C:\\tools\\zelk.exe", "send"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().path, "zelk.exe send");
}

// Every command of the tree reads into the record of its own name, through its canonical name.
TEST(ParseCli, EveryCommandReachesItsRecord) {
  // Gives one smallest accepted line per command, mapped to the name command_name reports for its
  // record. Lines such as {"reboot"} and {"live", "clear-psyche"} parse with no id, which shows
  // those positionals are optional. The last two entries show that the aliases deliver and ask
  // report send and ring.
  const std::vector<std::pair<std::vector<std::string>, std::string>> minimal = {
      {{"setup", "a"}, "setup"},
      {{"poll", "a"}, "poll"},
      {{"send", "a"}, "send"},
      {{"ring", "a"}, "ring"},
      {{"list"}, "list"},
      {{"whoami"}, "whoami"},
      {{"stop"}, "stop"},
      {{"cleanup-session"}, "cleanup-session"},
      {{"gsd-setup"}, "gsd-setup"},
      {{"reboot"}, "reboot"},
      {{"signoff", "a"}, "signoff"},
      {{"stash", "a"}, "stash"},
      {{"reply", "a"}, "reply"},
      {{"session-resume"}, "session-resume"},
      {{"plugin-session-start"}, "plugin-session-start"},
      {{"new-alarm", "a", "b"}, "new-alarm"},
      {{"version-remind", "1.0.0"}, "version-remind"},
      {{"hook-subagent-start"}, "hook-subagent-start"},
      {{"hook-subagent-stop"}, "hook-subagent-stop"},
      {{"list-working"}, "list-working"},
      {{"_psyche-wrapper", "a", "1", "1", "s"}, "_psyche-wrapper"},
      {{"_spine-wrapper", "a", "b"}, "_spine-wrapper"},
      {{"_touch-wrapper", "a", "b"}, "_touch-wrapper"},
      {{"hook-check"}, "hook-check"},
      {{"hook-idle"}, "hook-idle"},
      {{"hook-prompt"}, "hook-prompt"},
      {{"doctor"}, "doctor"},
      {{"_echo-commune", "a", "b", "c"}, "_echo-commune"},
      {{"live", "start", "a"}, "live start"},
      {{"live", "stop"}, "live stop"},
      {{"live", "list"}, "live list"},
      {{"live", "commune"}, "live commune"},
      {{"live", "pulse-wait", "1"}, "live pulse-wait"},
      {{"live", "list-psyches"}, "live list-psyches"},
      {{"live", "psyche-download"}, "live psyche-download"},
      {{"live", "clear-psyche"}, "live clear-psyche"},
      {{"live", "suppress-drift", "a", "b"}, "live suppress-drift"},
      {{"live", "revive", "a"}, "live revive"},
      {{"live", "boot-spine", "a"}, "live boot-spine"},
      {{"live", "signoff", "a"}, "live signoff"},
      {{"live", "amend-signoff", "a"}, "live amend-signoff"},
      {{"live", "fork", "a", "b"}, "live fork"},
      {{"live", "pick-spec"}, "live pick-spec"},
      {{"deliver", "a"}, "send"},
      {{"ask", "a"}, "ring"},
  };
  for (const auto& [args, name] : minimal) {
    auto got = parse(args);
    ASSERT_TRUE(got.has_value()) << joined(args) << ": " << got.error().text;
    // command is optional in the parse result, so its presence is asserted before command_name
    // dereferences it.
    ASSERT_TRUE(got->command.has_value());
    EXPECT_EQ(command_name(*got->command), name);
  }
}

}  // namespace
}  // namespace cli
