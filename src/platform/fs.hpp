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
// appends of several processes land whole one after the other. Only a regular file is written: anything
// else at the path (a fifo, a device) is refused, without waiting on it.
common::Result<void> append_private(const std::filesystem::path& path, std::string_view bytes);

// The path the running executable was started from, as the first call found it: it stays the same
// after the file there is replaced or removed, as an upgrade of the installed program does.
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

// replace_file for a `to` that may be the file of a running program. Where the system refuses to
// replace such a file but lets it be renamed (Windows), the file is first renamed to a free name beside
// it, which remove_set_aside_copies clears later; on failure `to` is left as it was.
common::Result<void> replace_executable(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes what replace_executable set aside beside `exe`, except the copies that programs still run from.
void remove_set_aside_copies(const std::filesystem::path& exe);

// Why a folder (links followed) cannot hold this user's home safely, or nothing when it can or cannot
// be looked at: it is the root folder of the system, it belongs to another user, other users may
// write in it (sticky or not), or its group may write in it and has members besides this user. Where
// folders carry no such modes (Windows, whose profile folders are private), nothing.
std::optional<std::string> unsafe_home_folder_reason(const std::filesystem::path& path);

// Whether a folder (links followed) is shut to everyone but this user: theirs, with no read, write or
// search for its group or others, and not the root folder of the system. Nothing below such a folder is
// within another user's reach, whatever its own modes. False when it cannot be looked at, and where
// folders carry no such modes.
bool folder_shut_to_others(const std::filesystem::path& path);

// Restricts a folder to its owner (read, write and search for the owner, nothing for anyone else).
common::Result<void> set_private_dir_mode(const std::filesystem::path& path);

// From here on, every file and folder this process creates, and every child it starts creates, is
// readable and writable by its owner alone, whatever the user's own file-creation defaults: the home
// holds other agents' messages and memory. Files that belong to a project rather than to the home are
// created with the user's own defaults instead (create_project_folders, lock_file_in, replace_file_in).
// Called once, first thing at start-up.
void keep_new_files_private();

// Takes every right of other users away from `path` and everything below it that belongs to this
// user: folders keep only their owner's rights, files only their owner's (so an executable stays
// executable by its owner). Symbolic links are never followed, and what belongs to someone else is
// left as it is. Gives the first failure after doing what it could.
common::Result<void> restrict_tree_to_owner(const std::filesystem::path& path);

class Folder;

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
  friend common::Result<FileLock> lock_file_in(const Folder&, const std::filesystem::path&,
                                               std::optional<std::chrono::milliseconds>);
  friend common::Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path&);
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

// Takes the lock on `lock_path` only when it is free now: nothing when another holder has it. The
// file is created as lock_file creates it; failing to open or lock it for another reason is an error.
common::Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path& lock_path);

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
  friend common::Result<Folder> open_real_folder(const std::filesystem::path&);
  Folder(std::intptr_t handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
  void release();
  std::intptr_t handle_ = -1;
  std::filesystem::path path_;
};

// Opens the folder at `path` (a symbolic link to a folder is followed); nothing when it is not a
// folder or cannot be opened.
std::optional<Folder> open_folder(const std::filesystem::path& path);

// Opens the folder at `path` only when it is a real folder: a symbolic link (or junction) standing at
// the path itself is refused, so that what is done inside never lands outside through it. Folders
// higher up the path are followed as usual. The error says why.
common::Result<Folder> open_real_folder(const std::filesystem::path& path);

// Creates the missing folders of `path` with the modes the user's own defaults give: they belong to a
// project, which other users may share, not to the private home. A folder already there is success.
common::Result<void> create_project_folders(const std::filesystem::path& path);

// The functions below work on one name directly inside a folder opened by open_real_folder and never
// follow a symbolic link at that name. A file they create gets the user's own default modes, as
// create_project_folders' folders do.

// lock_file on `name` inside the folder; a link at the name is refused.
common::Result<FileLock> lock_file_in(const Folder& folder, const std::filesystem::path& name,
                                      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// read_regular_file of `name` inside the folder.
std::expected<RegularFile, RegularFileError> read_regular_file_in(const Folder& folder, const std::filesystem::path& name,
                                                                  std::optional<std::uint64_t> max_bytes = std::nullopt);

// Makes `bytes` the whole content of `name` in one step: written to a new file of a name of its own
// beside it, then renamed over `name`. A link standing at `name` is replaced, never written through.
common::Result<void> replace_file_in(const Folder& folder, const std::filesystem::path& name, std::string_view bytes);

// rename_no_replace of `from` to `to`, both inside the folder (a link is renamed as itself).
common::Result<void> rename_no_replace_in(const Folder& folder, const std::filesystem::path& from,
                                          const std::filesystem::path& to);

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
