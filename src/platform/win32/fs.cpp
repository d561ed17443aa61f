#include "platform/fs.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/win32/handle.hpp"
#include "platform/win32/text.hpp"

namespace platform {

namespace {

// Files are opened so that other processes may go on reading, writing, renaming and removing them,
// as they may on other systems.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// File times count 100-nanosecond steps from 1601-01-01; the system clock counts from 1970-01-01.
constexpr std::int64_t kEpochOffset = 116444736000000000LL;

SystemTime from_file_time(const FILETIME& ft) {
  const auto ticks = static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  const std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>> since_epoch(ticks - kEpochOffset);
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(since_epoch));
}

FILETIME to_file_time(SystemTime t) {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  const std::int64_t ticks = std::chrono::floor<Ticks>(t.time_since_epoch()).count() + kEpochOffset;
  const auto value = static_cast<std::uint64_t>(std::max<std::int64_t>(ticks, 0));
  return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

win32::Handle open_path(const std::filesystem::path& path, DWORD access, DWORD disposition, DWORD flags = 0) {
  // Folders open only with backup semantics; a plain file is not affected by it.
  return win32::Handle(::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition,
                                   flags | FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

bool missing(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

struct Times {
  SystemTime created;
  SystemTime modified;
};

common::Result<Times> read_times(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    return common::fail(fmt::format("Failed to read the times of {}: {}", path.string(), win32::error_text(::GetLastError())));
  }
  return Times{from_file_time(data.ftCreationTime), from_file_time(data.ftLastWriteTime)};
}

common::Result<void> write_all(HANDLE file, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!::WriteFile(file, bytes.data() + done, chunk, &wrote, nullptr)) return common::fail(win32::error_text(::GetLastError()));
    if (wrote == 0) return common::fail("nothing was written");
    done += wrote;
  }
  return {};
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) {
  win32::Handle file = open_path(path, GENERIC_READ, OPEN_EXISTING);
  if (!file.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return std::nullopt;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buf, sizeof buf, &got, nullptr)) return std::nullopt;
    if (got == 0) break;
    text.append(buf, got);
  }
  return text;
}

namespace {

// Reads an opened file when it is a regular file on disk of at most `max_bytes`; `folder_refusal` says
// what a folder counts as, and with `refuse_links` a link or junction opened as itself is refused.
std::expected<RegularFile, RegularFileError> read_opened(const win32::Handle& file, const std::filesystem::path& path,
                                                         std::optional<std::uint64_t> max_bytes,
                                                         RegularFileRefusal folder_refusal, bool refuse_links) {
  auto refuse = [&](RegularFileRefusal refusal, const std::string& why) {
    return std::unexpected(RegularFileError{refusal, fmt::format("{}: {}", path.string(), why)});
  };
  if (!file.valid()) {
    const DWORD err = ::GetLastError();
    return refuse(missing(err) ? RegularFileRefusal::Missing : RegularFileRefusal::Unreadable, win32::error_text(err));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return refuse(RegularFileRefusal::Unreadable, win32::error_text(::GetLastError()));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return refuse(folder_refusal, "not a regular file");
  if ((refuse_links && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) ||
      ::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return refuse(RegularFileRefusal::NotRegular, "not a regular file");
  }
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (max_bytes && size > *max_bytes) {
    return refuse(RegularFileRefusal::TooLarge, fmt::format("{} bytes, over the limit of {}", size, *max_bytes));
  }
  RegularFile result{{}, from_file_time(info.ftLastWriteTime)};
  result.bytes.reserve(static_cast<std::size_t>(size));
  char buf[8192];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buf, sizeof buf, &got, nullptr)) return refuse(RegularFileRefusal::Unreadable, win32::error_text(::GetLastError()));
    if (got == 0) break;
    result.bytes.append(buf, got);
    // A file that grows while it is read stays within the limit too.
    if (max_bytes && result.bytes.size() > *max_bytes) {
      return refuse(RegularFileRefusal::TooLarge, fmt::format("over the limit of {} bytes", *max_bytes));
    }
  }
  return result;
}

}  // namespace

std::expected<RegularFile, RegularFileError> read_regular_file(const std::filesystem::path& path,
                                                               std::optional<std::uint64_t> max_bytes) {
  // A link (or junction) at the last component is opened as itself, never followed.
  const win32::Handle file = open_path(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  return read_opened(file, path, max_bytes, RegularFileRefusal::NotRegular, true);
}

std::expected<std::string, RegularFileError> read_small_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  const win32::Handle file = open_path(path, GENERIC_READ, OPEN_EXISTING);
  auto read = read_opened(file, path, max_bytes, RegularFileRefusal::Folder, false);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->bytes);
}

common::Result<CreationTime> creation_time(const std::filesystem::path& path) {
  auto t = read_times(path);
  if (!t) return std::unexpected(t.error());
  return CreationTime{t->created, CreationTimeSource::Birth};
}

common::Result<SystemTime> modification_time(const std::filesystem::path& path) {
  auto t = read_times(path);
  if (!t) return std::unexpected(t.error());
  return t->modified;
}

common::Result<void> set_modification_time(const std::filesystem::path& path, SystemTime time) {
  win32::Handle file = open_path(path, FILE_WRITE_ATTRIBUTES, OPEN_EXISTING);
  const FILETIME ft = to_file_time(time);
  if (!file.valid() || !::SetFileTime(file.get(), nullptr, nullptr, &ft)) {
    return common::fail(fmt::format("Failed to set the modification time of {}: {}", path.string(), win32::error_text(::GetLastError())));
  }
  return {};
}

common::Result<void> touch_file(const std::filesystem::path& path) {
  win32::Handle file = open_path(path, FILE_WRITE_ATTRIBUTES, OPEN_ALWAYS);
  if (!file.valid()) return common::fail(fmt::format("Failed to touch {}: {}", path.string(), win32::error_text(::GetLastError())));
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  if (!::SetFileTime(file.get(), nullptr, nullptr, &now)) {
    return common::fail(fmt::format("Failed to touch {}: {}", path.string(), win32::error_text(::GetLastError())));
  }
  return {};
}

// Files made here take the access rules of the folder they are in; the program's folders live under
// the user's own profile (see set_private_dir_mode), so "private" needs no call of its own.
common::Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  // Opened as it is and emptied in place, so an existing file keeps its attributes and security.
  win32::Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid() || !::SetEndOfFile(file.get())) {
    return common::fail(fmt::format("Failed to create {}: {}", path.string(), win32::error_text(::GetLastError())));
  }
  if (auto written = write_all(file.get(), bytes); !written) {
    return common::fail(fmt::format("Failed to write {}: {}", path.string(), written.error().message));
  }
  return {};
}

common::Result<void> append_private(const std::filesystem::path& path, std::string_view bytes) {
  // With append access only, the system places every write at the end, so the writes of several
  // processes land whole one after the other.
  win32::Handle file(::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return common::fail(fmt::format("Failed to open {}: {}", path.string(), win32::error_text(::GetLastError())));
  if (auto written = write_all(file.get(), bytes); !written) {
    return common::fail(fmt::format("Failed to write {}: {}", path.string(), written.error().message));
  }
  return {};
}

common::Result<bool> create_private_exclusive(const std::filesystem::path& path) {
  win32::Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return false;
    return common::fail(fmt::format("Failed to create {}: {}", path.string(), win32::error_text(err)));
  }
  return true;
}

namespace {

common::Result<std::filesystem::path> read_self_executable_path() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return common::fail(fmt::format("Failed to find the running executable: {}", win32::error_text(::GetLastError())));
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
    buf.resize(buf.size() * 2);  // the name was cut short
  }
}

}  // namespace

common::Result<std::filesystem::path> self_executable_path() {
  // Read once: an upgrade renames the running file aside, and the name we were started as is the one
  // that counts.
  static const common::Result<std::filesystem::path> first = read_self_executable_path();
  return first;
}

std::optional<std::string> host_name() {
  wchar_t buf[256] = {};
  DWORD size = 256;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &size) || size == 0) return std::nullopt;
  return win32::to_utf8(std::wstring_view(buf, size));
}

namespace {

// The extended rename of SetFileInformationByHandle (Windows 10 1607 on); the SDK names them only for
// newer targets than the one this build names.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

// The extended rename record: the flags take the place of the plain record's ReplaceIfExists.
struct RenameInfoEx {
  DWORD flags;
  HANDLE root_directory;
  DWORD name_bytes;
  WCHAR name[1];
};

// Moves `from` over `to` through a handle opened for deletion, with POSIX semantics: the old target's
// name is freed at once even while others hold it open, which a plain move refuses. 0 on success,
// else the system's error.
DWORD replace_by_handle(const std::filesystem::path& from, const std::filesystem::path& to) {
  win32::Handle file(::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return ::GetLastError();
  std::error_code ec;
  const std::wstring target = std::filesystem::absolute(to, ec).wstring();
  if (ec) return ERROR_INVALID_NAME;
  const std::size_t name_bytes = target.size() * sizeof(WCHAR);
  std::vector<std::byte> buffer(offsetof(RenameInfoEx, name) + name_bytes + sizeof(WCHAR));
  auto* info = reinterpret_cast<RenameInfoEx*>(buffer.data());
  info->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  info->root_directory = nullptr;
  info->name_bytes = static_cast<DWORD>(name_bytes);
  std::memcpy(info->name, target.c_str(), name_bytes + sizeof(WCHAR));
  if (!::SetFileInformationByHandle(file.get(), kFileRenameInfoEx, info, static_cast<DWORD>(buffer.size()))) {
    return ::GetLastError();
  }
  return 0;
}

}  // namespace

common::Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  DWORD err = ::GetLastError();
  // Refused while the target is open elsewhere (even when shared for deletion) or is being replaced by
  // another writer: once more by handle. A failure of that is reported as the refusal it retried,
  // unless the system says why (a folder that is not empty stands at the target).
  if (err == ERROR_ACCESS_DENIED) {
    const DWORD retried = replace_by_handle(from, to);
    if (retried == 0) return {};
    err = retried == ERROR_DIR_NOT_EMPTY ? ERROR_DIR_NOT_EMPTY : ERROR_ACCESS_DENIED;
  }
  return common::fail(fmt::format("Failed to replace {} with {}: {}", to.string(), from.string(), win32::error_text(err)));
}

common::Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when anything stands at the new name.
  if (!::MoveFileExW(from.c_str(), to.c_str(), 0)) {
    return common::fail(fmt::format("Failed to rename {} to {}: {}", from.string(), to.string(), win32::error_text(::GetLastError())));
  }
  return {};
}

namespace {

// What a set-aside copy's name adds to the name of the file it was: ".old-<pid>-<n>".
constexpr std::wstring_view kAsideMark = L".old-";

// Moves the file at `path` to a free name beside it; its new path, or the system's error.
std::expected<std::filesystem::path, DWORD> move_aside(const std::filesystem::path& path) {
  const std::wstring stem = path.wstring() + std::wstring(kAsideMark) + std::to_wstring(::GetCurrentProcessId()) + L"-";
  for (int n = 0; n < 100; ++n) {
    std::filesystem::path aside(stem + std::to_wstring(n));
    if (::MoveFileExW(path.c_str(), aside.c_str(), 0)) return aside;
    const DWORD err = ::GetLastError();
    if (err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) return std::unexpected(err);
  }
  return std::unexpected(static_cast<DWORD>(ERROR_ALREADY_EXISTS));
}

}  // namespace

common::Result<void> replace_executable(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto replaced = replace_file(from, to);
  if (replaced) return replaced;
  // The file of a running program cannot be replaced or removed, but it can be renamed: the program
  // goes on running from the copy set aside.
  auto aside = move_aside(to);
  if (!aside) return replaced;
  if (::MoveFileExW(from.c_str(), to.c_str(), 0)) return {};
  const DWORD err = ::GetLastError();
  (void)::MoveFileExW(aside->c_str(), to.c_str(), 0);
  return common::fail(fmt::format("Failed to put {} in the place of {}: {}", win32::to_utf8(from.wstring()),
                                  win32::to_utf8(to.wstring()), win32::error_text(err)));
}

void remove_set_aside_copies(const std::filesystem::path& exe) {
  const std::wstring prefix = exe.filename().wstring() + std::wstring(kAsideMark);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(exe.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    // A copy that a program still runs from cannot be removed yet; a later call takes it.
    if (it->path().filename().wstring().starts_with(prefix)) (void)::DeleteFileW(it->path().c_str());
  }
}

// The home lives under the user's profile, whose access rules already keep other users out (see
// set_private_dir_mode); new files take them from their folder.
void keep_new_files_private() {}

std::optional<std::string> unsafe_home_folder_reason(const std::filesystem::path& path) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (!ec && absolute.has_root_path() && absolute.relative_path().empty()) return "it is the root folder of a drive";
  return std::nullopt;
}

// Folders carry no owner modes here to go by: every home gets the whole check.
bool folder_shut_to_others(const std::filesystem::path&) { return false; }

common::Result<void> restrict_tree_to_owner(const std::filesystem::path&) { return {}; }

common::Result<void> create_project_folders(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (!std::filesystem::is_directory(path)) {
    return common::fail(fmt::format("Failed to create {}: {}", path.string(), ec ? ec.message() : "not a folder"));
  }
  return {};
}

// A folder takes the access rules of its parent. The home and everything in it live under the
// user's local application data, which only the user (and the system's administrators) may open,
// so there is nothing to narrow; the folder only has to exist.
common::Result<void> set_private_dir_mode(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return common::fail(fmt::format("Failed to restrict {} to its owner: {}", path.string(),
                                    attributes == INVALID_FILE_ATTRIBUTES ? win32::error_text(::GetLastError()) : "not a folder"));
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
  if (handle_ != -1) {
    HANDLE file = reinterpret_cast<HANDLE>(handle_);
    // Unlocked explicitly: the system drops the locks of a closed handle only when it gets round to it.
    OVERLAPPED whole{};
    ::UnlockFileEx(file, 0, 1, 0, &whole);
    ::CloseHandle(file);
    handle_ = -1;
  }
}

namespace {

// Opens (creating when missing) a lock file as itself: a link or junction at its name is refused, as
// the lock would otherwise be created wherever it points.
common::Result<win32::Handle> open_lock_file(const std::filesystem::path& lock_path) {
  win32::Handle file(::CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    return common::fail(fmt::format("Failed to open lock file {}: {}", lock_path.string(), win32::error_text(::GetLastError())));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return common::fail(fmt::format("Failed to open lock file {}: not a regular file", lock_path.string()));
  }
  return file;
}

// Takes the exclusive lock on an open lock file, waiting as lock_file says.
common::Result<void> wait_for_lock(HANDLE file, const std::filesystem::path& lock_path,
                                   std::optional<std::chrono::milliseconds> timeout) {
  // One byte past any content the lock file could hold stands for the whole file.
  if (!timeout) {
    OVERLAPPED at{};
    if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
      return common::fail(fmt::format("Failed to lock {}: {}", lock_path.string(), win32::error_text(::GetLastError())));
    }
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + *timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    OVERLAPPED at{};
    if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return {};
    const DWORD err = ::GetLastError();
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) {
      return common::fail(fmt::format("Failed to lock {}: {}", lock_path.string(), win32::error_text(err)));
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
  auto file = open_lock_file(lock_path);
  if (!file) return std::unexpected(file.error());
  // Owned from here on, so every early return closes the handle. A lock belongs to the handle, so a
  // second lock taken in the same process waits like any other.
  FileLock lock(reinterpret_cast<std::intptr_t>(file->release()));
  if (auto locked = wait_for_lock(reinterpret_cast<HANDLE>(lock.handle_), lock_path, timeout); !locked) {
    return std::unexpected(locked.error());
  }
  return lock;
}

common::Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path& lock_path) {
  auto file = open_lock_file(lock_path);
  if (!file) return std::unexpected(file.error());
  FileLock lock(reinterpret_cast<std::intptr_t>(file->release()));
  OVERLAPPED at{};
  if (::LockFileEx(reinterpret_cast<HANDLE>(lock.handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return std::optional<FileLock>(std::move(lock));
  }
  const DWORD err = ::GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return std::optional<FileLock>();
  return common::fail(fmt::format("Failed to lock {}: {}", lock_path.string(), win32::error_text(err)));
}

common::Result<void> flush_to_disk(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return {};  // a folder's entries are journalled by the file system; it cannot be flushed as a file
  }
  win32::Handle file = open_path(path, GENERIC_WRITE, OPEN_EXISTING);
  if (!file.valid()) return common::fail(fmt::format("Failed to open {}: {}", path.string(), win32::error_text(::GetLastError())));
  if (!::FlushFileBuffers(file.get())) {
    return common::fail(fmt::format("Failed to flush {}: {}", path.string(), win32::error_text(::GetLastError())));
  }
  return {};
}

void Folder::release() {
  if (handle_ != -1) {
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
  }
}

namespace {

// Whether `path` leads to a folder, following links and junctions all the way.
bool leads_to_folder(const std::filesystem::path& path) {
  win32::Handle handle = open_path(path, 0, OPEN_EXISTING);
  BY_HANDLE_FILE_INFORMATION info{};
  return handle.valid() && ::GetFileInformationByHandle(handle.get(), &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The system looks names up by path only, so names inside are joined to the folder's path; the open
// handle keeps the folder from being removed while it is held.
std::filesystem::path inside(const Folder& folder, const std::filesystem::path& relative) {
  return relative.empty() ? folder.path() : folder.path() / relative;
}

struct FindCloser {
  void operator()(HANDLE find) const { ::FindClose(find); }
};

}  // namespace

std::optional<Folder> open_folder(const std::filesystem::path& path) {
  win32::Handle handle = open_path(path, FILE_LIST_DIRECTORY, OPEN_EXISTING);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!handle.valid() || !::GetFileInformationByHandle(handle.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return std::nullopt;
  }
  // Names inside are joined to the path, so a later change of working folder must not move it.
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(path, ec);
  return Folder(reinterpret_cast<std::intptr_t>(handle.release()), ec ? path : std::move(full));
}

common::Result<Folder> open_real_folder(const std::filesystem::path& path) {
  const std::filesystem::path at = path.empty() ? std::filesystem::path(".") : path;
  // Opened as itself: a link or junction standing at the path is seen, not followed.
  win32::Handle handle = open_path(at, FILE_LIST_DIRECTORY, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!handle.valid()) {
    return common::fail(fmt::format("Failed to open the folder {}: {}", at.string(), win32::error_text(::GetLastError())));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) {
    return common::fail(fmt::format("Failed to open the folder {}: {}", at.string(), win32::error_text(::GetLastError())));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return common::fail(fmt::format("{} is a symbolic link or junction, not a folder", at.string()));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return common::fail(fmt::format("{} is not a folder", at.string()));
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(at, ec);
  return Folder(reinterpret_cast<std::intptr_t>(handle.release()), ec ? at : std::move(full));
}

std::expected<std::string, RegularFileError> read_file_in(const Folder& folder, const std::filesystem::path& relative,
                                                          std::uint64_t max_bytes) {
  if (!folder.is_open()) {
    return std::unexpected(RegularFileError{RegularFileRefusal::Unreadable, (folder.path() / relative).string()});
  }
  return read_small_file(inside(folder, relative), max_bytes);
}

bool exists_in(const Folder& folder, const std::filesystem::path& relative) {
  if (!folder.is_open()) return false;
  // The attributes are those of a link or junction itself, never of where it leads.
  return ::GetFileAttributesW(inside(folder, relative).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::filesystem::path> child_folders_in(const Folder& folder, const std::filesystem::path& relative) {
  std::vector<std::filesystem::path> names;
  if (!folder.is_open()) return names;
  const std::filesystem::path base = inside(folder, relative);
  WIN32_FIND_DATAW entry{};
  HANDLE first =
      ::FindFirstFileExW((base / L"*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (first == INVALID_HANDLE_VALUE) return names;
  const std::unique_ptr<void, FindCloser> find(first);
  do {
    const std::wstring_view name(entry.cFileName);
    if (name == L"." || name == L"..") continue;
    bool is_folder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // A link or junction says nothing reliable about where it leads: follow it.
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) is_folder = leads_to_folder(base / name);
    if (is_folder) names.emplace_back(std::wstring(name));
  } while (::FindNextFileW(find.get(), &entry));
  return names;
}

common::Result<FileLock> lock_file_in(const Folder& folder, const std::filesystem::path& name,
                                      std::optional<std::chrono::milliseconds> timeout) {
  return lock_file(inside(folder, name), timeout);
}

std::expected<RegularFile, RegularFileError> read_regular_file_in(const Folder& folder, const std::filesystem::path& name,
                                                                  std::optional<std::uint64_t> max_bytes) {
  return read_regular_file(inside(folder, name), max_bytes);
}

namespace {

std::atomic<std::uint64_t> replace_counter{0};

}  // namespace

common::Result<void> replace_file_in(const Folder& folder, const std::filesystem::path& name, std::string_view bytes) {
  const std::filesystem::path target = inside(folder, name);
  const std::filesystem::path tmp =
      inside(folder, fmt::format("{}.tmp.{}.{}", name.string(), ::GetCurrentProcessId(), ++replace_counter));
  {
    // A new name of its own: nothing standing there, a link included, is ever opened.
    win32::Handle file(::CreateFileW(tmp.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) {
      return common::fail(fmt::format("Failed to create {}: {}", tmp.string(), win32::error_text(::GetLastError())));
    }
    if (auto written = write_all(file.get(), bytes); !written) {
      file.reset();
      ::DeleteFileW(tmp.c_str());
      return common::fail(fmt::format("Failed to write {}: {}", target.string(), written.error().message));
    }
  }
  // A move replaces a link at the name as itself; it never writes where the link points.
  if (auto moved = replace_file(tmp, target); !moved) {
    ::DeleteFileW(tmp.c_str());
    return moved;
  }
  return {};
}

common::Result<void> rename_no_replace_in(const Folder& folder, const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
  return rename_no_replace(inside(folder, from), inside(folder, to));
}

}  // namespace platform
