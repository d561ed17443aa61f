#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace platform {

namespace {

std::string reason(int err) { return std::system_category().message(err); }

SystemTime from_parts(std::int64_t seconds, std::int64_t nanoseconds) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(seconds) +
                                                                     std::chrono::nanoseconds(nanoseconds)));
}

timespec to_timespec(SystemTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t sec = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {  // times before 1970 still need a non-negative nanosecond part
    rem += 1'000'000'000;
    sec -= 1;
  }
  return timespec{static_cast<time_t>(sec), static_cast<long>(rem)};
}

struct Times {
  std::optional<SystemTime> birth;
  SystemTime modified;
};

common::Result<Times> read_times(const std::filesystem::path& path) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MTIME, &sx) == 0) {
    Times t{std::nullopt, from_parts(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec)};
    if (sx.stx_mask & STATX_BTIME) t.birth = from_parts(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    return t;
  }
  if (errno != ENOSYS) return common::fail(fmt::format("Failed to read the times of {}: {}", path.string(), reason(errno)));
  // Kernels without statx have no birth time to offer at all.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return common::fail(fmt::format("Failed to read the times of {}: {}", path.string(), reason(errno)));
  }
  return Times{std::nullopt, from_parts(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

// Reads an open descriptor to its end and closes it.
std::optional<std::string> read_all_and_close(int fd) {
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      text.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return read_all_and_close(fd);
}

namespace {

RegularFileError refusal_of(RegularFileRefusal refusal, const std::filesystem::path& path, int err) {
  return RegularFileError{refusal, fmt::format("{}: {}", path.string(), reason(err))};
}

// Reads the open file `fd` (and closes it) when fstat calls it a regular file of at most `max_bytes`;
// `folder_refusal` says what a folder counts as. A file that grows while it is read stays within the
// limit too. With `stop_at_size`, the read ends once the size fstat gave is in: that saves the read
// that would only confirm the end, for the many small records of a listing.
std::expected<RegularFile, RegularFileError> read_open_regular(int fd, const std::filesystem::path& path,
                                                               std::optional<std::uint64_t> max_bytes,
                                                               RegularFileRefusal folder_refusal, bool stop_at_size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(refusal_of(RegularFileRefusal::Unreadable, path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    const auto refusal = S_ISDIR(st.st_mode) ? folder_refusal : RegularFileRefusal::NotRegular;
    return std::unexpected(RegularFileError{refusal, fmt::format("{}: not a regular file", path.string())});
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (max_bytes && size > *max_bytes) {
    ::close(fd);
    return std::unexpected(RegularFileError{
        RegularFileRefusal::TooLarge, fmt::format("{}: {} bytes, over the limit of {}", path.string(), size, *max_bytes)});
  }
  RegularFile file{{}, from_parts(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
  file.bytes.reserve(static_cast<std::size_t>(size));
  char buf[8192];
  while (!stop_at_size || file.bytes.size() < size) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      file.bytes.append(buf, static_cast<std::size_t>(got));
      if (max_bytes && file.bytes.size() > *max_bytes) {
        ::close(fd);
        return std::unexpected(
            RegularFileError{RegularFileRefusal::TooLarge, fmt::format("{}: over the limit of {} bytes", path.string(), *max_bytes)});
      }
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(refusal_of(RegularFileRefusal::Unreadable, path, err));
    }
  }
  ::close(fd);
  return file;
}

// What opening for a read failed with, as a refusal.
RegularFileError open_refusal(const std::filesystem::path& path, int err) {
  if (err == ENOENT) return refusal_of(RegularFileRefusal::Missing, path, err);
  if (err == ELOOP) return refusal_of(RegularFileRefusal::NotRegular, path, err);
  return refusal_of(RegularFileRefusal::Unreadable, path, err);
}

// O_NONBLOCK keeps a fifo planted under the name from stalling the open, and O_NOCTTY a terminal from
// becoming this process's; neither changes reads of a regular file.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// read_regular_file of `name` looked up from the folder `dir` (AT_FDCWD: the working folder); `path`
// names the file in messages.
std::expected<RegularFile, RegularFileError> read_regular_at(int dir, const char* name, const std::filesystem::path& path,
                                                             std::optional<std::uint64_t> max_bytes) {
  const int fd = ::openat(dir, name, kReadFlags | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(open_refusal(path, errno));
  return read_open_regular(fd, path, max_bytes, RegularFileRefusal::NotRegular, false);
}

}  // namespace

std::expected<RegularFile, RegularFileError> read_regular_file(const std::filesystem::path& path,
                                                               std::optional<std::uint64_t> max_bytes) {
  return read_regular_at(AT_FDCWD, path.c_str(), path, max_bytes);
}

std::expected<std::string, RegularFileError> read_small_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  const int fd = ::open(path.c_str(), kReadFlags);
  if (fd < 0) return std::unexpected(open_refusal(path, errno));
  auto file = read_open_regular(fd, path, max_bytes, RegularFileRefusal::Folder, true);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::move(file->bytes);
}

common::Result<CreationTime> creation_time(const std::filesystem::path& path) {
  auto t = read_times(path);
  if (!t) return std::unexpected(t.error());
  if (t->birth) return CreationTime{*t->birth, CreationTimeSource::Birth};
  return CreationTime{t->modified, CreationTimeSource::Modification};
}

common::Result<SystemTime> modification_time(const std::filesystem::path& path) {
  auto t = read_times(path);
  if (!t) return std::unexpected(t.error());
  return t->modified;
}

common::Result<void> set_modification_time(const std::filesystem::path& path, SystemTime time) {
  const timespec times[2] = {{0, UTIME_OMIT}, to_timespec(time)};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    return common::fail(fmt::format("Failed to set the modification time of {}: {}", path.string(), reason(errno)));
  }
  return {};
}

common::Result<void> touch_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return common::fail(fmt::format("Failed to touch {}: {}", path.string(), reason(errno)));
  const timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
  const int rc = ::futimens(fd, now);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return common::fail(fmt::format("Failed to touch {}: {}", path.string(), reason(err)));
  return {};
}

namespace {

// Writes all of `bytes` to `fd` and closes it; gives the first error (0: none).
int write_all_and_close(int fd, std::string_view bytes) {
  std::size_t done = 0;
  int err = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  return err;
}

// Opens `path` with `flags` and `mode` and writes all of `bytes`; `verb` names the open in its error.
common::Result<void> open_and_write(const std::filesystem::path& path, int flags, mode_t mode, std::string_view verb,
                                    std::string_view bytes) {
  const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return common::fail(fmt::format("Failed to {} {}: {}", verb, path.string(), reason(errno)));
  if (const int err = write_all_and_close(fd, bytes); err != 0) {
    return common::fail(fmt::format("Failed to write {}: {}", path.string(), reason(err)));
  }
  return {};
}

}  // namespace

common::Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  return open_and_write(path, O_CREAT | O_TRUNC, 0666, "create", bytes);
}

common::Result<void> append_private(const std::filesystem::path& path, std::string_view bytes) {
  // Opened without waiting, so that a fifo without a reader cannot hold us, and written only when it
  // is a regular file.
  const int fd = ::open(path.c_str(), O_APPEND | O_CREAT | O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return common::fail(fmt::format("Failed to open {}: {}", path.string(), reason(errno)));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return common::fail(fmt::format("Failed to open {}: not a regular file", path.string()));
  }
  if (const int err = write_all_and_close(fd, bytes); err != 0) {
    return common::fail(fmt::format("Failed to write {}: {}", path.string(), reason(err)));
  }
  return {};
}

common::Result<bool> create_private_exclusive(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return common::fail(fmt::format("Failed to create {}: {}", path.string(), reason(errno)));
  }
  ::close(fd);
  return true;
}

namespace {

common::Result<std::filesystem::path> read_self_executable_path() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return common::fail(fmt::format("Failed to find the running executable: {}", reason(errno)));
    if (static_cast<std::size_t>(n) < buf.size()) {
      std::string name(buf.data(), static_cast<std::size_t>(n));
      // A file renamed over or removed since it was started is named "<path> (deleted)".
      constexpr std::string_view kGone = " (deleted)";
      struct stat st{};
      if (name.ends_with(kGone) && ::lstat(name.c_str(), &st) != 0) name.resize(name.size() - kGone.size());
      return std::filesystem::path(std::move(name));
    }
    buf.resize(buf.size() * 2);  // the name may have been cut short
  }
}

}  // namespace

common::Result<std::filesystem::path> self_executable_path() {
  // Read once: the name we were started as counts, also after an upgrade renamed over or removed the
  // file (and a later look could only say where it was).
  static const common::Result<std::filesystem::path> first = read_self_executable_path();
  return first;
}

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name(buf);
  if (name.empty()) return std::nullopt;
  return name;
}

common::Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return common::fail(fmt::format("Failed to replace {} with {}: {}", to.string(), from.string(), reason(errno)));
  }
  return {};
}

common::Result<void> replace_executable(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A running program keeps its own copy of a file renamed over: nothing needs to be set aside.
  return replace_file(from, to);
}

void remove_set_aside_copies(const std::filesystem::path&) {}

namespace {

// rename_no_replace of `from` to `to`, both looked up from the folder `dir`; `shown_from` and
// `shown_to` name them in messages.
common::Result<void> rename_no_replace_at(int dir, const std::filesystem::path& from, const std::filesystem::path& to,
                                          const std::filesystem::path& shown_from, const std::filesystem::path& shown_to) {
  auto failed = [&](int err) {
    return common::fail(fmt::format("Failed to rename {} to {}: {}", shown_from.string(), shown_to.string(), reason(err)));
  };
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return failed(errno);
  // A file system without the no-replace flag: a hard link (of a link itself) also refuses an existing name.
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return failed(errno);
  if (::unlinkat(dir, from.c_str(), 0) != 0) {
    const int err = errno;
    (void)::unlinkat(dir, to.c_str(), 0);
    return failed(err);
  }
  return {};
}

}  // namespace

common::Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_no_replace_at(AT_FDCWD, from, to, from, to);
}

common::Result<void> set_private_dir_mode(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0700) != 0) {
    return common::fail(fmt::format("Failed to restrict {} to its owner: {}", path.string(), reason(errno)));
  }
  return {};
}

namespace {

// The user's own file-creation mask, kept when the program makes its own creations private; none
// while the process still creates with the user's (then the system applies it by itself). Set once,
// before any other thread runs.
std::optional<mode_t> user_mask;

// Gives a file or folder just created for a project the modes the user's own mask allows of `full`.
void give_user_modes(int fd, mode_t full) {
  if (user_mask) (void)::fchmod(fd, full & ~*user_mask);
}

std::string restrict_failure(const std::filesystem::path& path, int err) {
  return fmt::format("Failed to restrict {} to its owner: {}", path.string(), reason(err));
}

// Keeps the first failure of a walk that goes on after it.
void note_failure(std::optional<std::string>& first, std::string failure) {
  if (!first) first = std::move(failure);
}

// Takes the rights of others away from the entry `name` in the folder `dir` and, for a folder, from
// everything below it. `path` names the entry in messages.
void restrict_entry(int dir, const char* name, const std::filesystem::path& path, std::optional<std::string>& failure) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) note_failure(failure, restrict_failure(path, errno));
    return;
  }
  if (S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) return;
  const mode_t owner_only = st.st_mode & 0700;
  // Without following a link: an entry swapped for one in between is refused, not changed.
  if ((st.st_mode & 07777) != owner_only && ::fchmodat(dir, name, owner_only, AT_SYMLINK_NOFOLLOW) != 0 &&
      errno != ENOENT && errno != EOPNOTSUPP) {
    note_failure(failure, restrict_failure(path, errno));
  }
  if (!S_ISDIR(st.st_mode)) return;
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && errno != ELOOP) note_failure(failure, restrict_failure(path, errno));
    return;
  }
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    note_failure(failure, restrict_failure(path, errno));
    ::close(fd);
    return;
  }
  // Names are gathered first: changing entries while the listing is read could show some twice.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view child(entry->d_name);
    if (child != "." && child != "..") names.emplace_back(child);
  }
  for (const std::string& child : names) restrict_entry(fd, child.c_str(), path / child, failure);
  ::closedir(listing);
}

}  // namespace

namespace {

// The fields of each line of a colon-separated account file (/etc/passwd, /etc/group), in order,
// given to `each` until it answers true.
template <class Each>
void for_each_account_line(const char* file, Each each) {
  std::FILE* in = std::fopen(file, "re");
  if (in == nullptr) return;
  char* line = nullptr;
  std::size_t capacity = 0;
  ssize_t length = 0;
  std::vector<std::string_view> fields;
  while ((length = ::getline(&line, &capacity, in)) > 0) {
    std::string_view rest(line, static_cast<std::size_t>(length));
    if (rest.ends_with('\n')) rest.remove_suffix(1);
    fields.clear();
    for (;;) {
      const auto colon = rest.find(':');
      fields.push_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (each(fields)) break;
  }
  std::free(line);
  std::fclose(in);
}

bool field_is_number(std::string_view field, unsigned long number) {
  return !field.empty() && field == std::to_string(number);
}

// Whether anyone but `me` belongs to group `gid`: an account whose own group it is, or a member the
// group file names. Only the local account files are read (no name service is asked on this road).
bool group_has_other_members(gid_t gid, uid_t me) {
  bool others = false;
  std::string my_name;
  for_each_account_line("/etc/passwd", [&](const std::vector<std::string_view>& f) {
    if (f.size() < 4) return false;
    if (field_is_number(f[2], me)) {
      my_name = f[0];
    } else if (field_is_number(f[3], gid)) {
      others = true;
    }
    return false;
  });
  if (others) return true;
  for_each_account_line("/etc/group", [&](const std::vector<std::string_view>& f) {
    if (f.size() < 4 || !field_is_number(f[2], gid)) return false;
    for (std::string_view members = f[3]; !members.empty();) {
      const auto comma = members.find(',');
      const std::string_view member = members.substr(0, comma);
      if (!member.empty() && member != my_name) others = true;
      if (comma == std::string_view::npos) break;
      members.remove_prefix(comma + 1);
    }
    return true;
  });
  return others;
}

}  // namespace

std::optional<std::string> unsafe_home_folder_reason(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  struct stat root {};
  if (::stat("/", &root) == 0 && st.st_dev == root.st_dev && st.st_ino == root.st_ino) {
    return "it is the root folder of the system";
  }
  const uid_t me = ::geteuid();
  const unsigned mode = st.st_mode & 07777;
  if (st.st_uid != me) return fmt::format("it belongs to another user (uid {})", st.st_uid);
  if ((mode & S_IWOTH) != 0) return fmt::format("other users may write in it (mode {:04o})", mode);
  if ((mode & S_IWGRP) != 0 && group_has_other_members(st.st_gid, me)) {
    return fmt::format("its group (gid {}) may write in it and has other members (mode {:04o})", st.st_gid, mode);
  }
  return std::nullopt;
}

bool folder_shut_to_others(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return false;
  struct stat root {};
  return ::stat("/", &root) == 0 && !(st.st_dev == root.st_dev && st.st_ino == root.st_ino);
}

void keep_new_files_private() {
  const mode_t previous = ::umask(077);
  if (!user_mask) user_mask = previous;
}

common::Result<void> restrict_tree_to_owner(const std::filesystem::path& path) {
  std::optional<std::string> failure;
  restrict_entry(AT_FDCWD, path.c_str(), path, failure);
  if (failure) return common::fail(std::move(*failure));
  return {};
}

common::Result<void> create_project_folders(const std::filesystem::path& path) {
  struct stat st {};
  if (path.empty() || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return {};
  std::filesystem::path at;
  for (const auto& part : path) {
    at /= part;
    if (::mkdir(at.c_str(), 0777) == 0) {
      // Opened as the folder just made, never through a link put in its place since.
      const int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        give_user_modes(fd, 0777);
        ::close(fd);
      }
    } else if (errno != EEXIST) {
      return common::fail(fmt::format("Failed to create {}: {}", at.string(), reason(errno)));
    }
  }
  if (::stat(path.c_str(), &st) != 0) return common::fail(fmt::format("Failed to create {}: {}", path.string(), reason(errno)));
  if (!S_ISDIR(st.st_mode)) return common::fail(fmt::format("Failed to create {}: not a folder", path.string()));
  return {};
}

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

void FileLock::release() {
  // Closing the descriptor drops the lock; the file stays for the next holder.
  if (handle_ != -1) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

namespace {

// Takes the exclusive lock on an open lock file, waiting as lock_file says.
common::Result<void> wait_for_lock(int fd, const std::filesystem::path& lock_path,
                                   std::optional<std::chrono::milliseconds> timeout) {
  // flock rather than fcntl locks: fcntl locks belong to the process, so a second lock in the same
  // process would succeed and closing any descriptor of the file would drop them.
  if (!timeout) {
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return common::fail(fmt::format("Failed to lock {}: {}", lock_path.string(), reason(errno)));
    }
    return {};
  }
  // flock has no timed form: try without blocking, backing off from 1 ms to 50 ms between tries.
  const auto deadline = std::chrono::steady_clock::now() + *timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return common::fail(fmt::format("Failed to lock {}: {}", lock_path.string(), reason(errno)));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return common::fail(fmt::format("Timed out after {} ms waiting for the lock on {}", timeout->count(), lock_path.string()));
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

common::Result<FileLock> lock_file(const std::filesystem::path& lock_path, std::optional<std::chrono::milliseconds> timeout) {
  // A lock file is never a link: one planted there would have the lock created wherever it points.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600);
  if (fd < 0) return common::fail(fmt::format("Failed to open lock file {}: {}", lock_path.string(), reason(errno)));
  // Owned from here on, so every early return closes the descriptor.
  FileLock lock(fd);
  if (auto locked = wait_for_lock(fd, lock_path, timeout); !locked) return std::unexpected(locked.error());
  return lock;
}

common::Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600);
  if (fd < 0) return common::fail(fmt::format("Failed to open lock file {}: {}", lock_path.string(), reason(errno)));
  FileLock lock(fd);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(std::move(lock));
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    if (errno != EINTR) return common::fail(fmt::format("Failed to lock {}: {}", lock_path.string(), reason(errno)));
  }
}

common::Result<void> flush_to_disk(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return common::fail(fmt::format("Failed to open {}: {}", path.string(), reason(errno)));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return common::fail(fmt::format("Failed to flush {}: {}", path.string(), reason(err)));
  return {};
}

void Folder::release() {
  if (handle_ != -1) {
    ::close(static_cast<int>(handle_));
    handle_ = -1;
  }
}

std::optional<Folder> open_folder(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return Folder(fd, path);
}

common::Result<Folder> open_real_folder(const std::filesystem::path& path) {
  // An empty path is the working folder, as a relative name without a folder part is found there.
  const std::filesystem::path at = path.empty() ? std::filesystem::path(".") : path;
  const int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return Folder(fd, at);
  const int err = errno;
  struct stat st {};
  if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return common::fail(fmt::format("{} is a symbolic link, not a folder", at.string()));
  }
  return common::fail(fmt::format("Failed to open the folder {}: {}", at.string(), reason(err)));
}

namespace {

int fd_of(const Folder& folder) { return static_cast<int>(folder.native_handle()); }

// The folder itself stands for an empty relative path.
const char* relative_name(const std::filesystem::path& relative) { return relative.empty() ? "." : relative.c_str(); }

}  // namespace

std::expected<std::string, RegularFileError> read_file_in(const Folder& folder, const std::filesystem::path& relative,
                                                          std::uint64_t max_bytes) {
  const std::filesystem::path shown = folder.path() / relative;
  if (!folder.is_open()) return std::unexpected(RegularFileError{RegularFileRefusal::Unreadable, shown.string()});
  const int fd = ::openat(fd_of(folder), relative_name(relative), kReadFlags);
  if (fd < 0) return std::unexpected(open_refusal(shown, errno));
  auto file = read_open_regular(fd, shown, max_bytes, RegularFileRefusal::Folder, true);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::move(file->bytes);
}

bool exists_in(const Folder& folder, const std::filesystem::path& relative) {
  if (!folder.is_open()) return false;
  struct stat st {};
  return ::fstatat(fd_of(folder), relative_name(relative), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::vector<std::filesystem::path> child_folders_in(const Folder& folder, const std::filesystem::path& relative) {
  std::vector<std::filesystem::path> names;
  if (!folder.is_open()) return names;
  const int fd = ::openat(fd_of(folder), relative_name(relative), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  // The entries are read straight into a buffer on the stack: a listing of perches opens hundreds of
  // folders, and a directory stream would allocate its own large buffer for each.
  alignas(dirent64) char buf[32768];
  for (;;) {
    const ssize_t got = ::getdents64(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
      at += entry->d_reclen;
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      bool is_folder = entry->d_type == DT_DIR;
      if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
        // The listing does not say where a link leads, and some file systems give no kind at all.
        struct stat st {};
        is_folder = ::fstatat(fd, entry->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
      }
      if (is_folder) names.emplace_back(std::string(name));
    }
  }
  ::close(fd);
  return names;
}

common::Result<FileLock> lock_file_in(const Folder& folder, const std::filesystem::path& name,
                                      std::optional<std::chrono::milliseconds> timeout) {
  const std::filesystem::path shown = folder.path() / name;
  constexpr int kFlags = O_RDWR | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
  // Created exclusively, so that only a file this call made gets the project's modes; one that is
  // there already is opened as it is. A name that vanishes in between is tried again.
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
    fd = ::openat(fd_of(folder), name.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
      give_user_modes(fd, 0666);
    } else if (errno == EEXIST) {
      fd = ::openat(fd_of(folder), name.c_str(), kFlags);
      if (fd < 0 && errno != ENOENT) break;
    } else {
      break;
    }
  }
  if (fd < 0) return common::fail(fmt::format("Failed to open lock file {}: {}", shown.string(), reason(errno)));
  FileLock lock(fd);
  if (auto locked = wait_for_lock(fd, shown, timeout); !locked) return std::unexpected(locked.error());
  return lock;
}

std::expected<RegularFile, RegularFileError> read_regular_file_in(const Folder& folder, const std::filesystem::path& name,
                                                                  std::optional<std::uint64_t> max_bytes) {
  return read_regular_at(fd_of(folder), name.c_str(), folder.path() / name, max_bytes);
}

namespace {

std::atomic<std::uint64_t> replace_counter{0};

}  // namespace

common::Result<void> replace_file_in(const Folder& folder, const std::filesystem::path& name, std::string_view bytes) {
  const std::string tmp = fmt::format("{}.tmp.{}.{}", name.string(), ::getpid(), ++replace_counter);
  const std::filesystem::path shown = folder.path() / tmp;
  // A new name of its own, made here and never through a link.
  const int fd = ::openat(fd_of(folder), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) return common::fail(fmt::format("Failed to create {}: {}", shown.string(), reason(errno)));
  give_user_modes(fd, 0666);
  int err = write_all_and_close(fd, bytes);
  // A rename replaces a link at the name as itself; it never writes where the link points.
  if (err == 0 && ::renameat(fd_of(folder), tmp.c_str(), fd_of(folder), name.c_str()) != 0) err = errno;
  if (err != 0) {
    (void)::unlinkat(fd_of(folder), tmp.c_str(), 0);
    return common::fail(fmt::format("Failed to write {}: {}", (folder.path() / name).string(), reason(err)));
  }
  return {};
}

common::Result<void> rename_no_replace_in(const Folder& folder, const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
  return rename_no_replace_at(fd_of(folder), from, to, folder.path() / from, folder.path() / to);
}

}  // namespace platform
