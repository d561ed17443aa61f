#pragma once
// File facts the standard library does not give: creation time, the running executable, the host
// name, private folder permissions, and an advisory lock between processes.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace platform {

using SystemTime = std::chrono::system_clock::time_point;

// Where a creation time came from: the file system's own record of the file's birth, or, where the file
// system keeps none, the last modification time standing in for it.
enum class CreationTimeSource { Birth, Modification };

struct CreationTime {
  SystemTime time;
  CreationTimeSource source;
};

// The whole content of a file, or nothing when it cannot be opened or read (a folder included).
std::optional<std::string> read_file(const std::filesystem::path& path);

// A regular file read whole, with the modification time taken from the same open file.
struct RegularFile {
  std::string bytes;
  SystemTime modified;
};

// Why a read of a regular file gave no content: nothing at the path; something that is not a regular
// file (for read_regular_file a symbolic link, which it never follows, a folder, a device; for the
// readers that follow links, anything but a folder); a folder, for those readers; a regular file over
// the size limit; or a system error while opening or reading.
enum class RegularFileRefusal { Missing, NotRegular, Folder, TooLarge, Unreadable };

struct RegularFileError {
  RegularFileRefusal refusal;
  std::string message;
};

// Reads `path` only when it is itself a regular file: a symbolic link at the last component is never
// followed, and nothing that could block (a fifo, a device) is read. With `max_bytes`, a larger file is
// refused before any of it is read.
std::expected<RegularFile, RegularFileError> read_regular_file(const std::filesystem::path& path,
                                                               std::optional<std::uint64_t> max_bytes = std::nullopt);
// A small file read whole, links followed: only when it is a regular file of at most `max_bytes`.
// Nothing that could block (a fifo, a device) is ever read, and a folder is told apart from those.
std::expected<std::string, RegularFileError> read_small_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// When the file (or folder) was created; see CreationTimeSource for what stands in where the file
// system records no birth time.
common::Result<CreationTime> creation_time(const std::filesystem::path& path);

// When the file (or folder) was last modified.
common::Result<SystemTime> modification_time(const std::filesystem::path& path);

// Sets the last-modification time (the access time is left alone).
common::Result<void> set_modification_time(const std::filesystem::path& path, SystemTime time);

// Creates an empty file when none is there, else leaves its content and sets its modification time to now.
common::Result<void> touch_file(const std::filesystem::path& path);

// Makes `bytes` the whole content of the file: created when missing (its mode from the process's
// defaults), else emptied first and its mode kept.
common::Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// Appends `bytes` at the end of the file, creating it readable and writable by its owner alone when
// missing (an existing file keeps its mode). The file is opened for this call only, in append mode, so
// appends of several processes land whole one after the other.
common::Result<void> append_private(const std::filesystem::path& path, std::string_view bytes);

// The path of the running executable.
common::Result<std::filesystem::path> self_executable_path();

// The machine's host name, or none when the system gives none.
std::optional<std::string> host_name();

// Creates an empty file readable and writable by its owner alone, but only when nothing stands at `path`
// (a dangling symbolic link included): true when this call created it, false when the name was taken.
common::Result<bool> create_private_exclusive(const std::filesystem::path& path);

// Renames `from` to `to` only when nothing stands at `to`: an existing file there is never replaced
// (the call fails instead). Both must be on the same file system.
common::Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves `from` over `to` in one step, replacing a file that stands at `to`, so that a reader of `to`
// opens either the old file or the new one, never neither; readers that hold the old file open keep
// reading it. Both must be on the same file system.
common::Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Restricts a folder to its owner (read, write and search for the owner, nothing for anyone else).
common::Result<void> set_private_dir_mode(const std::filesystem::path& path);

// An exclusive advisory lock held on a lock file until the object is destroyed. It excludes other
// holders of a lock on the same file, in this process or any other; it does not stop anyone from
// reading or writing files that do not take it.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return handle_ != -1; }

 private:
  friend common::Result<FileLock> lock_file(const std::filesystem::path&, std::optional<std::chrono::milliseconds>);
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  void release();  // closes the handle, per system
  std::intptr_t handle_ = -1;
};

// Takes the lock on `lock_path` (the file is created empty when missing, and is never removed, since
// removing it would let two holders lock two different files). Callers lock a sibling of the file they
// guard, such as NAME.lock beside NAME. Without a time-out it waits as long as it takes; with one it
// gives up with an error when the lock is not free in time.
common::Result<FileLock> lock_file(const std::filesystem::path& lock_path,
                                   std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Asks the system to write the file's content through to the disk.
common::Result<void> flush_to_disk(const std::filesystem::path& path);

// A folder held open, so that the many names looked up inside it are found from it instead of walking
// the whole path from the root again for each one (a listing of a thousand perches makes thousands of
// lookups). Names inside it are relative paths of one or more components. Empty when not open.
class Folder {
 public:
  Folder() = default;
  ~Folder() { release(); }
  Folder(Folder&& other) noexcept
      : handle_(std::exchange(other.handle_, -1)), path_(std::exchange(other.path_, {})) {}
  Folder& operator=(Folder&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = std::exchange(other.handle_, -1);
      path_ = std::exchange(other.path_, {});
    }
    return *this;
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  bool is_open() const { return handle_ != -1; }
  std::intptr_t native_handle() const { return handle_; }
  // The path it was opened by; systems that cannot look names up from a handle join names to it.
  const std::filesystem::path& path() const { return path_; }

 private:
  friend std::optional<Folder> open_folder(const std::filesystem::path&);
  Folder(std::intptr_t handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  void release();
  std::intptr_t handle_ = -1;
  std::filesystem::path path_;
};

// Opens the folder at `path` (a symbolic link to a folder is followed); nothing when it is not a
// folder or cannot be opened.
std::optional<Folder> open_folder(const std::filesystem::path& path);

// read_small_file of `relative` inside the folder.
std::expected<std::string, RegularFileError> read_file_in(const Folder& folder, const std::filesystem::path& relative,
                                                          std::uint64_t max_bytes);

// Whether anything stands at `relative` inside the folder, a symbolic link at the last component
// counted as itself and not followed; false when it cannot be told.
bool exists_in(const Folder& folder, const std::filesystem::path& relative);

// The names of the folders directly inside `relative` (an empty path: the folder itself), in listing
// order; symbolic links are followed when judging what is a folder, and items that cannot be judged are
// left out. Nothing when `relative` is not a folder or cannot be listed.
std::vector<std::filesystem::path> child_folders_in(const Folder& folder, const std::filesystem::path& relative);

}  // namespace platform
