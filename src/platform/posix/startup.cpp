#include "platform/startup.hpp"

#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace platform {

std::vector<std::string> program_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

namespace {

bool output_was_closed = false;

#ifdef MADV_POPULATE_READ
// Asks the kernel to map the code segments of the first object listed, the program itself. A kernel
// that does not know the request refuses it, and the pages fault in as before.
int map_code_segments(dl_phdr_info* info, std::size_t, void*) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    const std::uintptr_t start = (info->dlpi_addr + segment.p_vaddr) & ~(page - 1);
    const std::uintptr_t end = info->dlpi_addr + segment.p_vaddr + segment.p_memsz;
    (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_READ);
  }
  return 1;  // stop after the program
}
#endif

// Which of the standard descriptors are closed, asked of all three at once: a hook starts on every tool
// call, and one call is cheaper than three. Where the one call fails, each is asked on its own.
std::array<bool, 3> closed_standard_descriptors() {
  std::array<pollfd, 3> streams{{{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}}};
  std::array<bool, 3> closed{};
  if (::poll(streams.data(), streams.size(), 0) >= 0) {
    for (std::size_t fd = 0; fd < streams.size(); ++fd) closed[fd] = (streams[fd].revents & POLLNVAL) != 0;
  } else {
    for (int fd = 0; fd <= 2; ++fd) closed[fd] = ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
  }
  return closed;
}

}  // namespace

void fill_closed_standard_streams() {
  const std::array<bool, 3> closed = closed_standard_descriptors();
  for (int fd = 0; fd <= 2; ++fd) {
    if (!closed[fd]) continue;
    if (fd == STDOUT_FILENO) output_was_closed = true;
    // The lowest free number is the one closed, the numbers below it being open by now.
    const int opened = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (opened < 0) continue;
    if (opened != fd) {
      (void)::dup2(opened, fd);
      ::close(opened);
    } else {
      // A standard stream is handed on to the programs we start, as any other would be.
      (void)::fcntl(fd, F_SETFD, 0);
    }
  }
}

bool started_without_output() { return output_was_closed; }

void map_program_image() {
#ifdef MADV_POPULATE_READ
  (void)::dl_iterate_phdr(map_code_segments, nullptr);
#endif
}

void keep_large_blocks_on_heap() {
#if defined(__GLIBC__) && defined(M_MMAP_THRESHOLD)
  (void)::mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
}

// POSIX streams never translate line ends.
void use_binary_standard_streams() {}

}  // namespace platform
