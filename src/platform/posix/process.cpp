#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string_view>

namespace platform {

namespace {

// Reads a small /proc file whole; absent when it cannot be opened. The kernel makes such a file in
// one piece when it is first read, so a read that leaves the buffer unfilled has had all of it.
std::optional<std::string> read_proc(std::uint32_t pid, const char* leaf) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%u/%s", pid, leaf);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      text.append(buf, static_cast<size_t>(got));
      if (static_cast<size_t>(got) < sizeof buf) break;
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  return text;
}

// The fields of /proc/<pid>/stat after the command name, which may itself hold blanks and ')'.
std::optional<std::string_view> stat_tail(const std::string& stat) {
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return std::nullopt;
  return std::string_view(stat).substr(close + 2);  // "S PPID ..."
}

// A field of decimal digits as a number; none for anything else or a value past `max`.
std::optional<std::uint64_t> proc_number(std::string_view field, std::uint64_t max) {
  if (field.empty() || field.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The system's boot time in seconds since the UNIX epoch, the "btime" line of /proc/stat.
std::optional<std::uint64_t> boot_unix_seconds() {
  int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      text.append(buf, static_cast<size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  const auto at = text.find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(at + 7);
  return proc_number(rest.substr(0, rest.find('\n')), UINT32_MAX * std::uint64_t{4});
}

// Ids that kill(2) would read as "our group" or "every process" must never reach it.
bool signalable(std::uint32_t pid) { return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX); }

}  // namespace

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  if (!signalable(pid)) return std::nullopt;
  auto stat = read_proc(pid, "stat");
  if (!stat) return std::nullopt;
  auto tail = stat_tail(*stat);
  if (!tail) return std::nullopt;
  auto blank = tail->find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view field = tail->substr(blank + 1);
  field = field.substr(0, field.find(' '));
  if (field.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid) {
  if (!signalable(pid)) return std::nullopt;
  auto stat = read_proc(pid, "stat");
  if (!stat) return std::nullopt;
  auto tail = stat_tail(*stat);
  if (!tail) return std::nullopt;
  // The tail begins at the third field; the start time, in clock ticks after boot, is the 22nd.
  std::string_view rest = *tail;
  for (int skip = 3; skip < 22; ++skip) {
    const auto blank = rest.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(blank + 1);
  }
  const auto ticks = proc_number(rest.substr(0, rest.find(' ')), UINT64_MAX / 2);
  const long per_second = ::sysconf(_SC_CLK_TCK);
  const auto boot = boot_unix_seconds();
  if (!ticks || per_second <= 0 || !boot) return std::nullopt;
  const auto after_boot = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(*ticks) / static_cast<double>(per_second)));
  return std::chrono::system_clock::time_point(std::chrono::seconds(*boot)) + after_boot;
}

std::optional<std::string> process_name(std::uint32_t pid) {
  if (!signalable(pid)) return std::nullopt;
  auto comm = read_proc(pid, "comm");
  if (!comm) return std::nullopt;
  if (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return comm;
}

std::optional<std::string> process_argv0_name(std::uint32_t pid) {
  if (!signalable(pid)) return std::nullopt;
  auto cmdline = read_proc(pid, "cmdline");
  if (!cmdline || cmdline->empty()) return std::nullopt;  // kernel threads and zombies have none
  std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
  auto slash = argv0.rfind('/');
  if (slash != std::string::npos) argv0.erase(0, slash + 1);
  return argv0;
}

bool is_process_alive(std::uint32_t pid) {
  if (!signalable(pid)) return false;
  // A process descriptor answers without the kernel writing out the stat text: it can be had while the
  // process exists, and turns readable once it has ended (a zombie included).
  // (Through syscall(2): the C library's own declaration of pidfd_open lacks C linkage in some versions.)
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U));
  if (fd >= 0) {
    pollfd ended{fd, POLLIN, 0};
    int ready = ::poll(&ended, 1, 0);
    ::close(fd);
    if (ready >= 0) return ready == 0;
  } else if (errno == ESRCH) {
    return false;
  }
  // No descriptor to be had (an older kernel, a thread id): a readable stat file means the process
  // exists, and its state tells a running one from one that has ended but not been reaped, which
  // kill(2) would still reach. Only without it is the signal asked.
  if (auto stat = read_proc(pid, "stat")) {
    auto tail = stat_tail(*stat);
    if (!tail || tail->empty()) return true;
    char state = tail->front();
    return state != 'Z' && state != 'X';
  }
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<std::vector<std::string>> process_command_line(std::uint32_t pid) {
  if (!signalable(pid)) return std::nullopt;
  auto cmdline = read_proc(pid, "cmdline");
  if (!cmdline || cmdline->empty()) return std::nullopt;
  std::vector<std::string> args;
  std::size_t at = 0;
  while (at < cmdline->size()) {
    const std::size_t nul = cmdline->find('\0', at);
    const std::size_t end = nul == std::string::npos ? cmdline->size() : nul;
    args.push_back(cmdline->substr(at, end - at));
    at = end + 1;
  }
  return args;
}

std::optional<std::uint32_t> process_group_of(std::uint32_t pid) {
  if (!signalable(pid)) return std::nullopt;
  const pid_t group = ::getpgid(static_cast<pid_t>(pid));
  if (group <= 0) return std::nullopt;
  return static_cast<std::uint32_t>(group);
}

std::vector<std::uint32_t> running_processes() {
  std::vector<std::uint32_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* entry = ::readdir(proc)) {
    std::uint64_t id = 0;
    bool numeric = entry->d_name[0] != '\0';
    for (const char* c = entry->d_name; *c != '\0' && numeric; ++c) {
      numeric = *c >= '0' && *c <= '9';
      id = id * 10 + static_cast<std::uint64_t>(*c - '0');
      if (id > INT_MAX) numeric = false;
    }
    if (numeric && id != 0) pids.push_back(static_cast<std::uint32_t>(id));
  }
  ::closedir(proc);
  return pids;
}

std::vector<std::uint32_t> children_of(std::uint32_t pid) {
  std::vector<std::uint32_t> children;
  if (!signalable(pid)) return children;
  for (std::uint32_t child : running_processes()) {
    if (parent_of(child) == pid && is_process_alive(child)) children.push_back(child);
  }
  return children;
}

bool signal_group(std::uint32_t pgid, bool forced) {
  if (!signalable(pgid) || pgid == static_cast<std::uint32_t>(::getpgrp())) return false;
  return ::kill(-static_cast<pid_t>(pgid), forced ? SIGKILL : SIGTERM) == 0;
}

bool request_end(std::uint32_t pid, bool forced) {
  if (!signalable(pid) || pid == current_pid()) return false;
  return ::kill(static_cast<pid_t>(pid), forced ? SIGKILL : SIGTERM) == 0;
}

bool terminate(std::uint32_t pid) {
  if (!signalable(pid) || pid == current_pid()) return false;
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

}  // namespace platform
