#include "platform/output.hpp"

#include <fcntl.h>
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

// Standard output opened a second time, non-blocking, when it is a pipe: through it a line of up to
// PIPE_BUF bytes goes out whole, at once, or not at all when the pipe lacks room for it, so most lines
// need neither a look at the pipe's room nor a timer around their write. The flag is on this open
// alone: the pipe blocks as before for everyone else who writes to it. -1 where the output is no pipe
// or cannot be opened again (no /proc).
int nonblocking_pipe_output() {
  static const int fd = [] {
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
    return ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }();
  return fd;
}

// Writes `bytes` at once when they can go whole without blocking; how many went out (none when they
// could not).
std::size_t write_at_once(std::string_view bytes) {
  const int fd = nonblocking_pipe_output();
  if (fd < 0 || bytes.empty() || bytes.size() > PIPE_BUF) return 0;
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace

common::Result<std::size_t> write_output(std::string_view bytes, std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  // What could not go at once (a full pipe, a gone reader, a long text) goes the bounded way below.
  const std::size_t at_once = write_at_once(bytes);
  if (at_once == bytes.size()) return at_once;
  install_output_timer_handler();
  const auto deadline = Clock::now() + wait;
  std::size_t done = at_once;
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
