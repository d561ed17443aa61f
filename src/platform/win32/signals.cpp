#include "platform/signals.hpp"

#include <atomic>
#include <mutex>

#include "platform/win32/group.hpp"

namespace platform {

namespace {

// The console events are reported under the numbers of the signals they stand for: an interrupt for
// Ctrl+C, SIGBREAK for Ctrl+Break, and a hang-up when the console closes or the session ends.
constexpr int kInterrupt = 2;
constexpr int kHangUp = 1;
constexpr int kBreak = 21;
// A request of another process (an end-request event set by stop) stands for a terminate.
constexpr int kTerminate = 15;

std::atomic<int> g_requested{0};

void record(int number) {
  int expected = 0;
  g_requested.compare_exchange_strong(expected, number);
}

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
  record(number);
  if (number == kHangUp) {
    // The system ends the process once this handler returns: give the loop, which checks the flag
    // between short waits, time to let go of what it holds.
    ::Sleep(2000);
  }
  return TRUE;
}

// A process without a console, as every poll the wrapper or a hook starts is, gets no console event:
// another process asks it to end through its end-request event, which this thread waits on.
DWORD WINAPI wait_for_end_request(void* event) {
  if (::WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) record(kTerminate);
  return 0;
}

void watch_end_requests() {
  // Never closed: while the event is open its name finds this process, and the thread waits on it
  // until the process ends.
  const HANDLE event = win32::create_end_event().release();
  if (event == nullptr) return;
  win32::Handle thread(::CreateThread(nullptr, 0, wait_for_end_request, event, 0, nullptr));
}

}  // namespace

void watch_termination_signals() {
  ::SetConsoleCtrlHandler(record_termination, TRUE);
  static std::once_flag once;
  std::call_once(once, watch_end_requests);
}

int termination_signal() { return g_requested.load(); }

// A write to a pipe whose reader has gone already fails with an error here; there is no signal.
void ignore_broken_pipe() {}

// A console event is not held back: the system ends the process once its handler returns.
TerminationHold::TerminationHold() = default;
TerminationHold::~TerminationHold() = default;

bool termination_held_back() { return false; }

// No stop of a process by itself here.
void stop_at_test_step(std::string_view) {}

}  // namespace platform
