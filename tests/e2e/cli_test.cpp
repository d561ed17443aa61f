/*
 * Runs the zelk binary in a sandbox and checks its command-line surface: help text, exit codes and
 * which stream each message goes to. Each test makes a fresh ZelkSandbox, runs zelk with
 * arguments, and compares the exit code, stdout and stderr.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.hpp"

using test_support::ZelkSandbox;

namespace {

// rfind starting at 0 can only match at index 0, so this is a prefix test.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(CommandLine, BareZelkPrintsHelpAndSucceeds) {
  ZelkSandbox box;
  auto r = box.zelk({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(starts_with(r.out, "Daredir zelk messaging for Claude Code\n\nUsage: zelk [COMMAND]\n")) << r.out;
  EXPECT_EQ(r.err, "");
  // --help must print exactly what bare zelk prints.
  EXPECT_EQ(box.zelk({"--help"}).out, r.out);
}

TEST(CommandLine, HelpOfACommandBothWays) {
  ZelkSandbox box;
  auto by_option = box.zelk({"send", "--help"});
  auto by_command = box.zelk({"help", "send"});
  EXPECT_EQ(by_option.exit_code, 0);
  EXPECT_EQ(by_command.exit_code, 0);
  EXPECT_TRUE(starts_with(by_option.out, "Send a message to a target perch (fire-and-forget)\n")) << by_option.out;
  EXPECT_EQ(by_command.out, by_option.out);
  EXPECT_EQ(by_option.err, "");
}

TEST(CommandLine, BareLiveShowsItsHelpAsAFailure) {
  ZelkSandbox box;
  auto r = box.zelk({"live"});
  // Unlike bare zelk, a group with no subcommand prints its help to stderr and fails.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(starts_with(r.err, "Live agent subcommands\n\nUsage: zelk live <COMMAND>\n")) << r.err;
}

TEST(CommandLine, ParseErrorsGoToStderrWithExitOne) {
  ZelkSandbox box;
  // Cases include a hex timeout, an abbreviated command name, and 4294967296, which is one past
  // the 32-bit maximum.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"send", "--version"}, {"list", "--offline", "--all"}, {"poll", "a", "--timeout", "0x10"}, {"sen"},
           {"_psyche-wrapper", "a", "1", "4294967296", "s"}}) {
    auto r = box.zelk(args);
    EXPECT_EQ(r.exit_code, 1) << args.front();
    EXPECT_EQ(r.out, "") << args.front();
    EXPECT_TRUE(starts_with(r.err, "zelk: ")) << r.err;
    EXPECT_NE(r.err.find("\nUsage: zelk"), std::string::npos) << r.err;
  }
  // Full text: the error, that command's usage line, and where to get more help.
  EXPECT_EQ(box.zelk({"send", "--version"}).err,
            "zelk: unknown option '--version'\n"
            "Usage: zelk send [OPTIONS] <TARGET> [FROM]\n"
            "Run 'zelk send --help' for more information.\n");
}

}  // namespace
