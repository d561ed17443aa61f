#include "platform/output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Runs `body` in a child whose standard output is the write end of a fresh pipe, of which it also gets
// the read end; gives the child's exit code (100 when it did not exit).
int with_output_pipe(const std::function<int(int read_end)>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    int ends[2];
    if (pipe(ends) != 0 || dup2(ends[1], STDOUT_FILENO) < 0) _exit(90);
    close(ends[1]);
    signal(SIGPIPE, SIG_IGN);
    _exit(body(ends[0]));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// A reader that does not read: the write gives up after its wait with what went out, and once the
// reader reads again the rest goes out too, every byte in order.
TEST(Output, AStalledReaderEndsTheWriteWithWhatWentOut) {
  EXPECT_EQ(with_output_pipe([](int read_end) {
              const std::string text(1 << 20, 'o');
              auto first = platform::write_output(text, 200ms);
              if (!first) return 1;
              if (*first == 0 || *first >= text.size()) return 2;
              std::string got;
              std::thread reader([&] {
                char buf[65536];
                for (ssize_t n; got.size() < text.size() && (n = read(read_end, buf, sizeof buf)) > 0;) got.append(buf, n);
              });
              auto rest = platform::write_output(std::string_view(text).substr(*first), 60s);
              reader.join();
              if (!rest || *first + *rest != text.size()) return 3;
              return got == text ? 0 : 4;
            }),
            0);
}

// Short lines, which go out without a timer while the pipe has room, still give up after their wait
// once a reader that does not read has let it fill, and every byte written before is in the pipe.
TEST(Output, ShortLinesToAStalledReaderStopAtTheFullPipe) {
  EXPECT_EQ(with_output_pipe([](int read_end) {
              const std::string line(99, 'x');
              std::size_t written = 0;
              for (int i = 0; i < 100000; ++i) {
                auto n = platform::write_output(line + "\n", 100ms);
                if (!n) return 1;
                written += *n;
                if (*n < line.size() + 1) break;
              }
              std::size_t got = 0;
              char buf[65536];
              for (ssize_t n; got < written && (n = read(read_end, buf, sizeof buf)) > 0;) got += static_cast<std::size_t>(n);
              return got == written && written > 0 && written < 100000 * (line.size() + 1) ? 0 : 3;
            }),
            0);
}

// Lines go out without blocking, yet the pipe stays as it was for the others who share it: a writer
// that set it non-blocking would make their writes fail with "try again" whenever it is full.
TEST(Output, ThePipeSharedWithOthersStaysBlocking) {
  EXPECT_EQ(with_output_pipe([](int read_end) {
              auto n = platform::write_output("line\n", 1s);
              if (!n || *n != 5) return 1;
              char buf[16];
              if (read(read_end, buf, sizeof buf) != 5) return 2;
              return (fcntl(STDOUT_FILENO, F_GETFL) & O_NONBLOCK) == 0 ? 0 : 3;
            }),
            0);
}

// A reader that has gone is an error, not a signal that ends the process.
TEST(Output, AGoneReaderIsAnError) {
  EXPECT_EQ(with_output_pipe([](int read_end) {
              close(read_end);
              return platform::write_output("line\n", 1s) ? 1 : 0;
            }),
            0);
}

}  // namespace
