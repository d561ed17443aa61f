#include "platform/signals.hpp"

#include <windows.h>

#include <atomic>

namespace platform {

namespace {

// The console events are reported under the numbers of the signals they stand for: an interrupt for
// Ctrl+C, SIGBREAK for Ctrl+Break, and a hang-up when the console closes or the session ends.
constexpr int kInterrupt = 2;
constexpr int kHangUp = 1;
constexpr int kBreak = 21;

std::atomic<int> g_requested{0};

BOOL WINAPI record_termination(DWORD event) {
  int number = 0;
  switch (event) {
    case CTRL_C_EVENT: number = kInterrupt; break;
    case CTRL_BREAK_EVENT: number = kBreak; break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: number = kHangUp; break;
    default: return FALSE;
  }
  int expected = 0;
  g_requested.compare_exchange_strong(expected, number);
  if (number == kHangUp) {
    // The system ends the process once this handler returns: give the loop, which checks the flag
    // between short waits, time to let go of what it holds.
    ::Sleep(2000);
  }
  return TRUE;
}

}  // namespace

void watch_termination_signals() { ::SetConsoleCtrlHandler(record_termination, TRUE); }

int termination_signal() { return g_requested.load(); }

// A write to a pipe whose reader has gone already fails with an error here; there is no signal.
void ignore_broken_pipe() {}

// A console event is not held back: the system ends the process once its handler returns.
TerminationHold::TerminationHold() = default;
TerminationHold::~TerminationHold() = default;

}  // namespace platform
