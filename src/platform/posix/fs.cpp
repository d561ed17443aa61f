#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

}  // namespace

std::expected<RegularFile, RegularFileError> read_regular_file(const std::filesystem::path& path,
                                                               std::optional<std::uint64_t> max_bytes) {
  const int fd = ::open(path.c_str(), kReadFlags | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(open_refusal(path, errno));
  return read_open_regular(fd, path, max_bytes, RegularFileRefusal::NotRegular, false);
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

// Opens `path` with `flags` and `mode` and writes all of `bytes`; `verb` names the open in its error.
common::Result<void> open_and_write(const std::filesystem::path& path, int flags, mode_t mode, std::string_view verb,
                                    std::string_view bytes) {
  const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return common::fail(fmt::format("Failed to {} {}: {}", verb, path.string(), reason(errno)));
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
  if (err != 0) return common::fail(fmt::format("Failed to write {}: {}", path.string(), reason(err)));
  return {};
}

}  // namespace

common::Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  return open_and_write(path, O_CREAT | O_TRUNC, 0666, "create", bytes);
}

common::Result<void> append_private(const std::filesystem::path& path, std::string_view bytes) {
  return open_and_write(path, O_APPEND | O_CREAT, 0600, "open", bytes);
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

common::Result<std::filesystem::path> self_executable_path() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return common::fail(fmt::format("Failed to find the running executable: {}", reason(errno)));
    if (static_cast<std::size_t>(n) < buf.size()) return std::filesystem::path(std::string(buf.data(), static_cast<std::size_t>(n)));
    buf.resize(buf.size() * 2);  // the name may have been cut short
  }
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

common::Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) {
    return common::fail(fmt::format("Failed to rename {} to {}: {}", from.string(), to.string(), reason(errno)));
  }
  // A file system without the no-replace flag: a hard link also refuses an existing name.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return common::fail(fmt::format("Failed to rename {} to {}: {}", from.string(), to.string(), reason(errno)));
  }
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return common::fail(fmt::format("Failed to rename {} to {}: {}", from.string(), to.string(), reason(err)));
  }
  return {};
}

common::Result<void> set_private_dir_mode(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0700) != 0) {
    return common::fail(fmt::format("Failed to restrict {} to its owner: {}", path.string(), reason(errno)));
  }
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

common::Result<FileLock> lock_file(const std::filesystem::path& lock_path, std::optional<std::chrono::milliseconds> timeout) {
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return common::fail(fmt::format("Failed to open lock file {}: {}", lock_path.string(), reason(errno)));
  // Owned from here on, so every early return closes the descriptor.
  FileLock lock(fd);
  // flock rather than fcntl locks: fcntl locks belong to the process, so a second lock in the same
  // process would succeed and closing any descriptor of the file would drop them.
  if (!timeout) {
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return common::fail(fmt::format("Failed to lock {}: {}", lock_path.string(), reason(errno)));
    }
    return lock;
  }
  // flock has no timed form: try without blocking, backing off from 1 ms to 50 ms between tries.
  const auto deadline = std::chrono::steady_clock::now() + *timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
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

}  // namespace platform
