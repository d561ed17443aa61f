#include "platform/signals.hpp"

#include <signal.h>

#include <atomic>

namespace platform {

namespace {

std::atomic<int> g_requested{0};

extern "C" void record_termination(int signal_number) {
  int expected = 0;
  g_requested.compare_exchange_strong(expected, signal_number);
}

}  // namespace

void watch_termination_signals() {
  struct sigaction action {};
  action.sa_handler = record_termination;
  sigemptyset(&action.sa_mask);
  // Restarting keeps every blocking call's own deadline logic intact; the loop checks the flag between waits.
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

int termination_signal() { return g_requested.load(); }

void ignore_broken_pipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace platform
