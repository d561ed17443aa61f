#pragma once
// Letting a long-running loop end on its own terms: a termination request (interrupt, terminate,
// hang-up) is recorded instead of ending the process, so the loop can release what it holds first.

#include <string_view>

namespace platform {

// From now on the interrupt, terminate and hang-up signals only set a flag that
// termination_signal() reports. Blocking waits are not restarted early by this; callers that wait in
// bounded slices see the request at their next check.
void watch_termination_signals();

// The signal number of the first termination request since watch_termination_signals(), or 0.
int termination_signal();

// Whether a termination request arrived while a TerminationHold held it back, and waits to take effect
// when the hold ends. Always false where the system has no such signals.
bool termination_held_back();

// Writing to a pipe whose reader has gone fails with an error instead of ending the process.
void ignore_broken_pipe();

// For tests that must catch a process between two of its steps: when the environment variable
// ZELK_TEST_STOP_AT names `step`, the process stops itself there (SIGSTOP), the first time it gets
// there, until it is continued or killed. Anywhere else, and where the system cannot stop a process, it does nothing.
void stop_at_test_step(std::string_view step);

// Holds the termination signals back for as long as it lives: one that arrives meanwhile takes effect
// (ends the process, or sets the flag above) when the object is destroyed. For a step whose halves must
// not be parted, such as a run and the record that it was used. Children started meanwhile do not
// inherit the hold. Where the system has no such signals it does nothing.
class TerminationHold {
 public:
  TerminationHold();
  ~TerminationHold();
  TerminationHold(const TerminationHold&) = delete;
  TerminationHold& operator=(const TerminationHold&) = delete;

 private:
  unsigned held_ = 0;  // the signals this object blocked, one bit each (those already blocked are not its own)
};

}  // namespace platform
