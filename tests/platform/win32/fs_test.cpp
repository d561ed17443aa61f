/*
 * Checks the Windows file layer: file and folder times, size-limited reads that name the reason
 * for a refusal, exclusive creation and renames that never overwrite, replacing a file under open
 * readers, replacing a running program by setting its file aside, file locks with time-outs, and
 * folder handles that find names inside themselves. text_in folds every read refusal into nullopt,
 * open_reader holds a handle with chosen sharing flags, and set_aside lists the copies a replaced
 * executable leaves beside it. Most tests work inside a TempDir.
 */
#include "platform/fs.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "platform/spawn.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/text.hpp"
#include "support/test_support.hpp"

namespace {

// The content read_file_in gives, or nothing whatever the refusal.
std::optional<std::string> text_in(const platform::Folder& folder, const std::filesystem::path& relative) {
  // The read is capped at 1 MiB, well above any content these tests write.
  auto read = platform::read_file_in(folder, relative, 1u << 20);
  if (!read) return std::nullopt;
  return *read;
}

using namespace std::chrono_literals;
using test_support::TempDir;
using test_support::write_file;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

TEST(WindowsFiles, TimesRoundTripAndBirthIsRecorded) {
  TempDir dir;
  const auto file = dir / "f";
  ASSERT_TRUE(platform::touch_file(file));
  const auto old = std::chrono::system_clock::now() - 48h;
  ASSERT_TRUE(platform::set_modification_time(file, old));
  auto modified = platform::modification_time(file);
  ASSERT_TRUE(modified) << modified.error().message;
  // The time read back must lie within 1 ms of the time that was set.
  EXPECT_LT(std::chrono::abs(*modified - old), 1ms);
  auto created = platform::creation_time(file);
  ASSERT_TRUE(created) << created.error().message;
  // The creation time must come from the file's recorded birth rather than any other source.
  EXPECT_EQ(created->source, platform::CreationTimeSource::Birth);
  // Folders have times too.
  ASSERT_TRUE(platform::set_modification_time(dir.path(), old));
  EXPECT_LT(std::chrono::abs(*platform::modification_time(dir.path()) - old), 1ms);
}

TEST(WindowsFiles, RegularFileReadsRefuseWhatIsNotOne) {
  TempDir dir;
  write_file(dir / "small", "abc");
  fs::create_directory(dir / "folder");
  auto small = platform::read_regular_file(dir / "small", 3);
  ASSERT_TRUE(small) << small.error().message;
  EXPECT_EQ(small->bytes, "abc");
  // Three bytes against a limit of two give TooLarge; a missing path gives Missing and a folder
  // gives NotRegular.
  EXPECT_EQ(platform::read_regular_file(dir / "small", 2).error().refusal, platform::RegularFileRefusal::TooLarge);
  EXPECT_EQ(platform::read_regular_file(dir / "none").error().refusal, platform::RegularFileRefusal::Missing);
  EXPECT_EQ(platform::read_regular_file(dir / "folder").error().refusal, platform::RegularFileRefusal::NotRegular);
  // The reader for records follows links and tells a folder apart.
  EXPECT_EQ(platform::read_small_file(dir / "small", 3).value_or(""), small->bytes);
  EXPECT_EQ(platform::read_small_file(dir / "small", 2).error().refusal, platform::RegularFileRefusal::TooLarge);
  EXPECT_EQ(platform::read_small_file(dir / "none", 2).error().refusal, platform::RegularFileRefusal::Missing);
  // read_small_file names a folder as Folder, while read_file just gives nullopt for it.
  EXPECT_EQ(platform::read_small_file(dir / "folder", 2).error().refusal, platform::RegularFileRefusal::Folder);
  EXPECT_EQ(platform::read_file(dir / "folder"), std::nullopt);
  EXPECT_EQ(platform::read_file(dir / "small"), "abc");
}

TEST(WindowsFiles, ExclusiveCreateAndRenameNeverReplace) {
  TempDir dir;
  // The second exclusive create reports false for an existing file rather than failing.
  EXPECT_EQ(platform::create_private_exclusive(dir / "a"), true);
  EXPECT_EQ(platform::create_private_exclusive(dir / "a"), false);
  write_file(dir / "b", "keep");
  // The rename must not overwrite b, and b keeps its content afterwards.
  const auto refused = platform::rename_no_replace(dir / "a", dir / "b");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("Failed to rename"));
  EXPECT_EQ(test_support::read_file(dir / "b"), "keep");
  ASSERT_TRUE(platform::rename_no_replace(dir / "a", dir / "c"));
  EXPECT_FALSE(fs::exists(dir / "a"));
}

// A reader of the target, opened with the given sharing and held until destroyed.
platform::win32::Handle open_reader(const fs::path& path, DWORD share) {
  // CreateFileW's share flags decide whether others may read, write or delete the file while this
  // handle is open; the caller checks valid() before use.
  return platform::win32::Handle(
      ::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::string read_rest(HANDLE file) {
  char buf[64];
  DWORD got = 0;
  // Reads at most 64 bytes from the handle's current position; the marker string stands in the
  // result when the read fails.
  if (!::ReadFile(file, buf, sizeof buf, &got, nullptr)) return "<read failed>";
  return std::string(buf, got);
}

// The program's own readers share deletion; a plain move is refused while one holds the target open,
// so the replace goes through by handle, and the reader goes on reading the old file.
TEST(WindowsFiles, ReplaceFileGoesThroughReadersThatShareDeletion) {
  // Skipped under Wine, which refuses this kind of replace.
  if (test_support::under_wine()) {
    GTEST_SKIP() << "Wine refuses to replace a file another handle holds open, and has no extended rename";
  }
  TempDir dir;
  write_file(dir / "target", "old");
  write_file(dir / "new", "fresh");
  const auto reader = open_reader(dir / "target", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  ASSERT_TRUE(reader.valid());
  const auto replaced = platform::replace_file(dir / "new", dir / "target");
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(platform::read_file(dir / "target"), "fresh");
  EXPECT_FALSE(fs::exists(dir / "new"));
  // The reader opened before the replace still reads the old content, while the path now shows the
  // new file.
  EXPECT_EQ(read_rest(reader.get()), "old");
  // Without a reader in the way the plain move does it.
  write_file(dir / "newer", "fresher");
  ASSERT_TRUE(platform::replace_file(dir / "newer", dir / "target"));
  EXPECT_EQ(platform::read_file(dir / "target"), "fresher");
}

// A reader that does not share deletion keeps the file whole: the replace fails as access denied and
// both files stay as they were.
TEST(WindowsFiles, ReplaceFileRefusedByAReaderThatKeepsTheFile) {
  TempDir dir;
  write_file(dir / "target", "old");
  write_file(dir / "new", "fresh");
  {
    // Without FILE_SHARE_DELETE, the handle blocks any delete or rename of the target.
    const auto reader = open_reader(dir / "target", FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(reader.valid());
    const auto refused = platform::replace_file(dir / "new", dir / "target");
    ASSERT_FALSE(refused);
    // The refusal carries the system's access-denied text and names the target path.
    EXPECT_THAT(refused.error().message, HasSubstr(platform::win32::error_text(ERROR_ACCESS_DENIED)));
    EXPECT_THAT(refused.error().message, HasSubstr((dir / "target").string()));
    EXPECT_EQ(platform::read_file(dir / "target"), "old");
    EXPECT_EQ(platform::read_file(dir / "new"), "fresh");
  }
  // Once the reader's handle is closed at the end of the block, the same replace goes through.
  EXPECT_TRUE(platform::replace_file(dir / "new", dir / "target"));
  EXPECT_EQ(platform::read_file(dir / "target"), "fresh");
  // Nothing to move is not found, and not retried.
  const auto missing = platform::replace_file(dir / "gone", dir / "target");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, HasSubstr(platform::win32::error_text(ERROR_FILE_NOT_FOUND)));
}

TEST(WindowsFiles, AppendsLandAtTheEnd) {
  TempDir dir;
  // Each append goes after what is already there, so the second line follows the first.
  ASSERT_TRUE(platform::append_private(dir / "log", "one\n"));
  ASSERT_TRUE(platform::append_private(dir / "log", "two\n"));
  EXPECT_EQ(test_support::read_file(dir / "log"), "one\ntwo\n");
  EXPECT_TRUE(platform::flush_to_disk(dir / "log"));
  // Flushing a file that does not exist reports failure.
  EXPECT_FALSE(platform::flush_to_disk(dir / "missing"));
}

TEST(WindowsFiles, WriteFileReplacesTheWholeContent) {
  TempDir dir;
  ASSERT_TRUE(platform::write_file(dir / "record", "a longer first content\n"));
  ASSERT_TRUE(platform::write_file(dir / "record", "short"));
  EXPECT_EQ(test_support::read_file(dir / "record"), "short");
  // A missing parent folder makes the write fail; write_file does not create it.
  EXPECT_FALSE(platform::write_file(dir / "no-such" / "record", "x"));
}

TEST(WindowsFiles, SelfAndHost) {
  auto self = platform::self_executable_path();
  ASSERT_TRUE(self) << self.error().message;
  EXPECT_EQ(self->filename(), "zelk_unit_tests.exe");
  EXPECT_TRUE(fs::exists(*self));
  EXPECT_TRUE(platform::host_name().has_value());
}

// The copies set aside beside `exe`.
std::vector<fs::path> set_aside(const fs::path& exe) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(exe.parent_path())) {
    // Matches names beginning with the executable's name followed by ".old-", compared as wide
    // strings so non-ASCII names compare correctly.
    if (entry.path().filename().wstring().starts_with(exe.filename().wstring() + L".old-")) found.push_back(entry.path());
  }
  return found;
}

TEST(WindowsFiles, ARunningProgramIsReplacedBySettingItAside) {
  TempDir dir;
  const fs::path running = dir / "zelk.exe";
  fs::copy_file(ZELK_UNIT_BINARY, running);
  auto env = platform::environment_entries();
  // The child gets the full current environment plus the probe variable, since a non-empty list
  // replaces the environment instead of adding to it.
  env.emplace_back("ZELK_TEST_PROBE", "sleep");
  auto pid = platform::spawn_detached_no_inherit(running, {}, env);
  ASSERT_TRUE(pid) << pid.error().message;

  write_file(dir / "newer.exe", "newer");
  // The target is in use by the running copy, yet the replace must still succeed by moving it
  // aside, leaving exactly one set-aside copy.
  auto replaced = platform::replace_executable(dir / "newer.exe", running);
  EXPECT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ(test_support::read_file(running), "newer");
  EXPECT_FALSE(fs::exists(dir / "newer.exe"));
  ASSERT_EQ(set_aside(running).size(), 1u);
  // The program still runs from the copy set aside, which therefore stays until it has ended.
  platform::remove_set_aside_copies(running);
  EXPECT_EQ(set_aside(running).size(), 1u);
  ASSERT_TRUE(platform::terminate(*pid));
  ASSERT_TRUE(test_support::eventually([&] { return !platform::is_process_alive(*pid); }));
  // Retried because the set-aside file can stay locked for a short while after the process is seen
  // to have ended.
  EXPECT_TRUE(test_support::eventually([&] {
    platform::remove_set_aside_copies(running);
    return set_aside(running).empty();
  }));

  // A file that nothing runs from is simply replaced.
  write_file(dir / "newest.exe", "newest");
  // No process runs from the file now, so no copy is set aside.
  EXPECT_TRUE(platform::replace_executable(dir / "newest.exe", running));
  EXPECT_EQ(test_support::read_file(running), "newest");
  EXPECT_TRUE(set_aside(running).empty());
}

TEST(WindowsFileLock, ASecondHolderWaitsUntilTheFirstLetsGo) {
  TempDir dir;
  auto first = platform::lock_file(dir / "x.lock");
  ASSERT_TRUE(first) << first.error().message;
  auto second = platform::lock_file(dir / "x.lock", 50ms);
  ASSERT_FALSE(second);
  // The time-out message gives the wait in milliseconds.
  EXPECT_THAT(second.error().message, HasSubstr("Timed out after 50 ms"));
  platform::FileLock moved = std::move(*first);
  // The moved lock is still held, so a third attempt also times out.
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(platform::lock_file(dir / "x.lock", 20ms));
  // Assigning an empty FileLock lets go of the lock, after which a new holder gets it.
  moved = platform::FileLock();
  auto third = platform::lock_file(dir / "x.lock", 5s);
  EXPECT_TRUE(third) << third.error().message;
}

TEST(WindowsFolder, NamesInsideAreFoundFromTheOpenFolder) {
  TempDir dir;
  const fs::path top = dir / "top";
  const fs::path accented(u8"caf\u00e9");
  fs::create_directories(top / "a" / "nested" / "kid");
  fs::create_directories(top / accented);
  write_file(top / "a" / "info.json", "{\"a\":1}");
  write_file(top / accented / "note", "hi");
  write_file(top / "plain-file", "");

  // open_folder refuses a plain file as well as a missing path.
  EXPECT_FALSE(platform::open_folder(top / "plain-file"));
  EXPECT_FALSE(platform::open_folder(dir / "missing"));
  auto folder = platform::open_folder(top);
  ASSERT_TRUE(folder);
  ASSERT_TRUE(folder->is_open());

  EXPECT_EQ(text_in(*folder, fs::path("a") / "info.json"), "{\"a\":1}");
  EXPECT_EQ(text_in(*folder, accented / "note"), "hi");
  EXPECT_EQ(text_in(*folder, fs::path("a") / "missing"), std::nullopt);
  EXPECT_EQ(text_in(*folder, "a"), std::nullopt);  // a folder is no file
  // An empty relative path names the folder itself, which is not a file.
  EXPECT_EQ(text_in(*folder, {}), std::nullopt);

  for (const auto& [relative, want] : std::vector<std::pair<fs::path, bool>>{
           {fs::path("a") / "info.json", true}, {"plain-file", true}, {accented, true}, {fs::path("a") / "nested", true},
           {fs::path("a") / "ready", false}, {fs::path("missing") / "ready", false}}) {
    // exists_in is true for files and folders alike, and false when any part of the path is
    // missing.
    EXPECT_EQ(platform::exists_in(*folder, relative), want) << relative;
  }

  auto sorted = [](std::vector<fs::path> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  // Only folders are listed, in no set order, hence the sort; a file or missing path gives an
  // empty list.
  EXPECT_EQ(sorted(platform::child_folders_in(*folder, {})), (std::vector<fs::path>{"a", accented}));
  EXPECT_EQ(platform::child_folders_in(*folder, fs::path("a") / "nested"), std::vector<fs::path>{"kid"});
  EXPECT_TRUE(platform::child_folders_in(*folder, accented).empty());
  EXPECT_TRUE(platform::child_folders_in(*folder, "plain-file").empty());
  EXPECT_TRUE(platform::child_folders_in(*folder, "missing").empty());

  platform::Folder moved = std::move(*folder);
  EXPECT_TRUE(moved.is_open());
  EXPECT_EQ(text_in(moved, fs::path("a") / "info.json"), "{\"a\":1}");
  // A moved-from folder is closed, and every lookup through it gives nothing.
  EXPECT_FALSE(folder->is_open());
  EXPECT_EQ(text_in(*folder, fs::path("a") / "info.json"), std::nullopt);
  EXPECT_FALSE(platform::exists_in(*folder, "a"));
  EXPECT_TRUE(platform::child_folders_in(*folder, {}).empty());
}

TEST(WindowsFolder, ARelativePathStaysWithTheFolderOpened) {
  TempDir dir;
  fs::create_directories(dir / "top" / "sub");
  write_file(dir / "top" / "f", "x");
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto folder = platform::open_folder("top");
  // The current directory is restored before the folder is used, so the lookups below can only
  // succeed through the folder handle, not the current directory.
  fs::current_path(before);
  ASSERT_TRUE(folder);
  EXPECT_EQ(text_in(*folder, "f"), "x");
  EXPECT_TRUE(platform::exists_in(*folder, "sub"));
  EXPECT_EQ(platform::child_folders_in(*folder, {}), std::vector<fs::path>{"sub"});
}

}  // namespace
