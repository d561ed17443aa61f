/*
 * Tests the builders that produce the argument lists the program uses to run itself again. These
 * cover the inner poll, the psyche wrapper, echo-commune, the hand-over rewrite of a poll, and the
 * spine and touch wrappers. FixedLayouts pins each builder's exact words. ParsesBackToTheRecord
 * sends every built list through parse_cli and checks it yields the record it was built from,
 * including for ids that start with dashes. The last test checks that such ids are placed after a
 * "--" separator.
 */
#include "cli/self_argv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cli/print_records.hpp"

namespace cli {
namespace {

using Args = std::vector<std::string>;

TEST(SelfArgv, FixedLayouts) {
  EXPECT_EQ(inner_poll_args("t-psyche", 1200),
            (Args{"poll", "t-psyche", "listen", "--psyche", "--pulse-interval", "1200", "--once"}));
  // A pulse interval of 0 drops --pulse-interval entirely, whereas argv_rewrite keeps an explicit
  // 0.
  EXPECT_EQ(inner_poll_args("t-psyche", 0), (Args{"poll", "t-psyche", "listen", "--psyche", "--once"}));
  EXPECT_EQ(psyche_wrapper_args("t", 1200, 3, "sess-3"), (Args{"_psyche-wrapper", "t", "1200", "3", "sess-3"}));
  EXPECT_EQ(build_inner_argv("u", "t", "t-psyche", false, false), (Args{"_echo-commune", "u", "t", "t-psyche"}));
  // Flags always come before the three positionals, in the order force, forward-to-self, queued.
  EXPECT_EQ(build_inner_argv("u", "t", "t-psyche", true, false),
            (Args{"_echo-commune", "--force", "u", "t", "t-psyche"}));
  EXPECT_EQ(build_inner_argv("u", "t", "t-psyche", true, true),
            (Args{"_echo-commune", "--force", "--forward-to-self", "u", "t", "t-psyche"}));
  // Gives the same words as build_inner_argv with force on and forwarding off.
  EXPECT_EQ(build_orphan_fire_args("u", "t", "t-psyche"), (Args{"_echo-commune", "--force", "u", "t", "t-psyche"}));
  EXPECT_EQ(build_queued_echo_args("u", "t", "t-psyche", false),
            (Args{"_echo-commune", "--force", "--queued", "u", "t", "t-psyche"}));
  EXPECT_EQ(build_queued_echo_args("u", "t", "t-psyche", true),
            (Args{"_echo-commune", "--force", "--forward-to-self", "--queued", "u", "t", "t-psyche"}));
  // The mode "listen" is always written as a positional, even though it matches the record's
  // default.
  EXPECT_EQ(argv_rewrite(PollArgs{.id = "p"}), (Args{"poll", "p", "listen"}));
  EXPECT_EQ(argv_rewrite(PollArgs{.id = "p", .live = true}), (Args{"poll", "p", "listen", "--live"}));
  EXPECT_EQ(argv_rewrite(PollArgs{.id = "p", .psyche = true}), (Args{"poll", "p", "listen", "--psyche"}));
  // When psyche is set, --live is left out of the rewritten command line.
  EXPECT_EQ(argv_rewrite(PollArgs{.id = "p", .live = true, .psyche = true}), (Args{"poll", "p", "listen", "--psyche"}));
  EXPECT_EQ(spine_wrapper_args("sp", "to"), (Args{"_spine-wrapper", "sp", "to"}));
  EXPECT_EQ(touch_wrapper_args("sp", "to"), (Args{"_touch-wrapper", "sp", "to"}));
}

// Every command line the system builds for itself parses back to the record it was built from,
// also for ids that look like options.
TEST(SelfArgv, ParsesBackToTheRecord) {
  constexpr std::uint64_t kMax = 18446744073709551615ULL;
  struct Case {
    Args args;
    Commands want;
  };
  std::vector<Case> cases;
  // The ids include option-like words and a bare "-", which drives every builder through its
  // separator path.
  for (const std::string id : {"t", "-t", "--setup", "--once", "-"}) {
    const std::string psyche = id + "-psyche";
    for (std::uint64_t pulse : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1200}, kMax}) {
      // A pulse of 0 parses back as no pulse_interval, because the builder leaves the flag out.
      cases.push_back({inner_poll_args(psyche, pulse),
                       PollArgs{.id = psyche,
                                .psyche = true,
                                .pulse_interval = pulse > 0 ? std::optional(pulse) : std::nullopt,
                                .once = true}});
    }
    for (std::uint32_t gen : {0U, 7U, 4294967295U}) {
      // The session name is set to the id, so session names that start with dashes are also
      // round-tripped.
      cases.push_back({psyche_wrapper_args(id, kMax, gen, id), PsycheWrapperArgs{id, kMax, gen, id}});
      cases.push_back({psyche_wrapper_args(id, 0, gen, "session"), PsycheWrapperArgs{id, 0, gen, "session"}});
    }
    for (bool force : {false, true}) {
      for (bool forward : {false, true}) {
        cases.push_back({build_inner_argv(id, id, psyche, force, forward),
                         EchoCommuneArgs{force, forward, id, id, psyche}});
      }
    }
    cases.push_back({build_orphan_fire_args("uuid", id, psyche), EchoCommuneArgs{true, false, "uuid", id, psyche}});
    for (bool forward : {false, true}) {
      cases.push_back({build_queued_echo_args("uuid", id, psyche, forward),
                       EchoCommuneArgs{true, forward, "uuid", id, psyche, true}});
    }
    // A hand-over keeps the whole request but --setup (and a --live that --psyche outranks).
    for (const PollArgs& request :
         {PollArgs{.id = id}, PollArgs{.id = id, .live = true}, PollArgs{.id = id, .live = true, .psyche = true},
          PollArgs{.id = id, .mode = id, .setup = true, .live = true, .timeout = 0, .session_id = id,
                   .pulse_interval = 0, .once = true},
          PollArgs{.id = id, .mode = "batch", .psyche = true, .timeout = kMax, .session_id = "",
                   .pulse_interval = kMax},
          PollArgs{.id = id, .timeout = 9, .session_id = "a=b", .pulse_interval = 2, .once = true}}) {
      // want applies the hand-over rule to the request: setup is always cleared, and live survives
      // only when psyche is unset.
      PollArgs want = request;
      want.setup = false;
      want.live = request.live && !request.psyche;
      cases.push_back({argv_rewrite(request), want});
    }
    // The id is placed first for the spine wrapper and second for the touch wrapper, so both
    // positions are exercised.
    cases.push_back({spine_wrapper_args(id, "touch"), SpineWrapperArgs{id, "touch"}});
    cases.push_back({touch_wrapper_args("spine", id), TouchWrapperArgs{"spine", id}});
  }
  for (const auto& c : cases) {
    Args words = c.args;
    // The program path takes the first slot, so the built words start where parse_cli looks for
    // the command.
    words.insert(words.begin(), "/usr/local/bin/zelk");
    auto got = parse_cli(words);
    // Each word is bracketed so that empty or dash-only words stay visible in failure messages.
    std::string line;
    for (const auto& w : c.args) {
      line += '[';
      line += w;
      line += ']';
    }
    // got.error() is only streamed when the assertion fails, which is exactly when got holds an
    // error.
    ASSERT_TRUE(got.has_value()) << line << ": " << got.error().text;
    EXPECT_EQ(got->command, std::optional<Commands>(c.want)) << line;
  }
}

TEST(SelfArgv, AHandOverKeepsTheRequest) {
  EXPECT_EQ(argv_rewrite(PollArgs{.id = "ada", .live = true, .pulse_interval = 2, .once = true}),
            (Args{"poll", "ada", "listen", "--live", "--pulse-interval", "2", "--once"}));
  // setup is dropped. The session id uses the attached --session-id=value form, which the
  // round-trip cases rely on for values such as "" and "-t".
  EXPECT_EQ(argv_rewrite(PollArgs{.id = "ada", .mode = "batch", .setup = true, .timeout = 9, .session_id = "s-1"}),
            (Args{"poll", "ada", "batch", "--timeout", "9", "--session-id=s-1"}));
  // An explicit pulse interval of 0 is kept here, unlike in inner_poll_args.
  EXPECT_EQ(argv_rewrite(PollArgs{.id = "ada", .pulse_interval = 0}), (Args{"poll", "ada", "listen", "--pulse-interval", "0"}));
}

TEST(SelfArgv, HyphenatedIdsGoAfterASeparator) {
  // Once the id starts with '-', all options go first, then "--", then the id followed by the
  // mode.
  EXPECT_EQ(argv_rewrite(PollArgs{.id = "--setup", .psyche = true}), (Args{"poll", "--psyche", "--", "--setup", "listen"}));
  EXPECT_EQ(inner_poll_args("-x-psyche", 5),
            (Args{"poll", "--psyche", "--pulse-interval", "5", "--once", "--", "-x-psyche", "listen"}));
  const Args plain = inner_poll_args("t-psyche", 5);
  // Ids that don't start with '-' get no separator.
  EXPECT_EQ(std::count(plain.begin(), plain.end(), "--"), 0);
}

}  // namespace
}  // namespace cli
