#include "platform/output.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

namespace platform {

namespace {

// The timer's signal only has to end a write that blocks; the handler does nothing, and it is set up
// without restarting, so the write returns with what it has written so far.
extern "C" void output_timer_ended(int) {}

void install_output_timer_handler() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = output_timer_ended;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGALRM, &action, nullptr);
    return true;
  }();
  (void)installed;
}

// A timer that fires every `period` until disarmed: a signal that arrives just before the write
// begins is followed by another, so no write stays blocked for good.
void arm_output_timer(std::chrono::milliseconds period) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(period).count();
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(us / 1000000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(us % 1000000);
  timer.it_interval = timer.it_value;
  ::setitimer(ITIMER_REAL, &timer, nullptr);
}

void disarm_output_timer() {
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
}

constexpr std::chrono::milliseconds kTimerPeriod{50};

}  // namespace

// Whether `bytes` can go out in one write that cannot block: a line no longer than PIPE_BUF to a pipe
// that has room for it now, which takes it whole. Most lines are such, and need no timer (two system
// calls each) around their write. A terminal or a socket may take less than it says it has room for.
bool fits_at_once(std::string_view bytes) {
  static const bool to_pipe = [] {
    struct stat st {};
    return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
  }();
  if (!to_pipe || bytes.empty() || bytes.size() > PIPE_BUF) return false;
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  return ::poll(&out, 1, 0) == 1 && out.revents == POLLOUT;
}

common::Result<std::size_t> write_output(std::string_view bytes, std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  if (fits_at_once(bytes)) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n == static_cast<ssize_t>(bytes.size())) return bytes.size();
    // Anything else (a part, an interruption, an error) goes the bounded way below with what is left.
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
    auto rest = write_output(bytes, wait);
    if (!rest) return rest;
    return static_cast<std::size_t>(std::max<ssize_t>(n, 0)) + *rest;
  }
  install_output_timer_handler();
  const auto deadline = Clock::now() + wait;
  std::size_t done = 0;
  arm_output_timer(std::max(std::chrono::milliseconds(1), std::min(wait, kTimerPeriod)));
  while (done < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    const int err = errno;
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && err == EAGAIN) {
      // An output someone else made non-blocking: wait for room instead of trying again at once.
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      (void)::poll(&out, 1, static_cast<int>(kTimerPeriod.count()));
    } else if (n < 0 && err != EINTR) {
      disarm_output_timer();
      return common::fail(fmt::format("Failed to write the output: {}", std::strerror(err)));
    } else if (n == 0) {
      disarm_output_timer();
      return common::fail("Failed to write the output: nothing was written");
    }
    if (done < bytes.size() && Clock::now() >= deadline) break;
  }
  disarm_output_timer();
  return done;
}

}  // namespace platform
