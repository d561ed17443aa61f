#include "platform/signals.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>

namespace {

// A stop that comes in the middle of a held step ends the process only once the step is done.
TEST(TerminationHold, ASignalDuringTheHoldTakesEffectWhenItEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        {
          const platform::TerminationHold outer;
          {
            const platform::TerminationHold inner;
            ::raise(SIGTERM);
            std::fputs("inner step done\n", stderr);
          }
          std::fputs("outer step done\n", stderr);  // the inner hold let go of nothing it did not take
        }
        std::fputs("after the hold\n", stderr);
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "^inner step done\nouter step done\n$");
}

TEST(TerminationHold, AWatchedSignalIsRecordedWhenTheHoldEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::watch_termination_signals();
        {
          const platform::TerminationHold hold;
          ::raise(SIGHUP);
          if (platform::termination_signal() != 0) std::exit(1);
        }
        std::exit(platform::termination_signal() == SIGHUP ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
