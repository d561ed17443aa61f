/*
 * Records the first termination signal (SIGINT, SIGTERM or SIGHUP) in an atomic flag once
 * watch_termination_signals installs the handler, and termination_signal reads it back.
 * TerminationHold blocks those signals on the calling thread for its lifetime, and
 * termination_held_back reports whether any are pending meanwhile.
 */
#include "platform/signals.hpp"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <iterator>

namespace platform {

namespace {

std::atomic<int> g_requested{0};

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void record_termination(int signal_number) {
  int expected = 0;
  // Succeeds only while the flag is 0, so the first signal wins and later ones are dropped.
  g_requested.compare_exchange_strong(expected, signal_number);
}

}  // namespace

void watch_termination_signals() {
  struct sigaction action {};
  action.sa_handler = record_termination;
  sigemptyset(&action.sa_mask);
  // Restarting keeps every blocking call's own deadline logic intact; the loop checks the flag between waits.
  action.sa_flags = SA_RESTART;
  for (int sig : kTerminationSignals) ::sigaction(sig, &action, nullptr);
}

int termination_signal() { return g_requested.load(); }

bool termination_held_back() {
  sigset_t pending;
  // If sigpending fails, nothing is reported as held back.
  if (::sigpending(&pending) != 0) return false;
  for (int sig : kTerminationSignals) {
    if (sigismember(&pending, sig) == 1) return true;
  }
  return false;
}

void ignore_broken_pipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

TerminationHold::TerminationHold() {
  sigset_t current;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &current);
  sigset_t add;
  sigemptyset(&add);
  for (unsigned i = 0; i < std::size(kTerminationSignals); ++i) {
    // Signals already blocked are skipped, so the destructor unblocks only those this hold added;
    // bit i of held_ marks kTerminationSignals[i].
    if (sigismember(&current, kTerminationSignals[i]) == 1) continue;
    sigaddset(&add, kTerminationSignals[i]);
    held_ |= 1U << i;
  }
  ::pthread_sigmask(SIG_BLOCK, &add, nullptr);
}

TerminationHold::~TerminationHold() {
  sigset_t release;
  sigemptyset(&release);
  for (unsigned i = 0; i < std::size(kTerminationSignals); ++i) {
    if ((held_ & (1U << i)) != 0) sigaddset(&release, kTerminationSignals[i]);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &release, nullptr);
}

void stop_at_test_step(std::string_view step) {
  // Read once on the first call; the step stops the process at most once.
  static const char* const wanted = std::getenv("ZELK_TEST_STOP_AT");
  static bool stopped = false;
  if (wanted == nullptr || stopped || step != wanted) return;
  stopped = true;
  ::raise(SIGSTOP);
}

}  // namespace platform
