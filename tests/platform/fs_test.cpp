/*
 * Tests the platform file layer. This covers file times; whole reads and size-limited reads;
 * folder handles that resolve names inside an open folder; this binary's own path; owner-only
 * modes; rename and replace; file locks; and tightening modes over a tree. Several tests fork a
 * child through in_child or fork() so that locks and modes can be seen from another process or
 * under a set umask. kSelfNameProbe runs while the program starts. When its variables are set, it
 * turns the binary into a child probe that never reaches the tests.
 */
#include "platform/fs.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/test_support.hpp"

namespace {

// The content read_file_in gives, or nothing whatever the refusal.
std::optional<std::string> text_in(const platform::Folder& folder, const std::filesystem::path& relative) {
  // A 1 MiB limit, 1u << 20 = 1048576 bytes. Every refusal becomes nullopt, so callers compare
  // contents only.
  auto read = platform::read_file_in(folder, relative, 1u << 20);
  if (!read) return std::nullopt;
  return *read;
}

using namespace std::chrono_literals;
using platform::SystemTime;
using test_support::TempDir;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Loose bounds: the point is that the time is the right one, not how fast anything ran.
bool near_now(SystemTime t) {
  const auto now = std::chrono::system_clock::now();
  // A ten-minute window, five minutes either side of now.
  return t > now - 5min && t < now + 5min;
}

TEST(FileTimes, FreshFileWasCreatedAndModifiedAboutNow) {
  TempDir dir;
  const auto file = dir / "fresh";
  ASSERT_TRUE(platform::touch_file(file));
  auto created = platform::creation_time(file);
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_TRUE(near_now(created->time));
  auto modified = platform::modification_time(file);
  ASSERT_TRUE(modified) << modified.error().message;
  EXPECT_TRUE(near_now(*modified));
}

TEST(FileTimes, SetModificationTimeAgesTheFileButNotItsBirth) {
  TempDir dir;
  const auto file = dir / "aged";
  ASSERT_TRUE(platform::touch_file(file));
  // Whole seconds keep the value free of sub-second parts, so the exact comparison after the round
  // trip can hold.
  const auto hour_ago = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 1h;
  ASSERT_TRUE(platform::set_modification_time(file, hour_ago));
  auto modified = platform::modification_time(file);
  ASSERT_TRUE(modified);
  EXPECT_EQ(*modified, hour_ago);

  auto created = platform::creation_time(file);
  ASSERT_TRUE(created);
  // Only a real birth time must stay near now. When creation time has another source, it is
  // expected to follow the modification time that was just set.
  if (created->source == platform::CreationTimeSource::Birth) {
    EXPECT_TRUE(near_now(created->time));
  } else {
    EXPECT_EQ(created->time, hour_ago);
  }
}

TEST(FileTimes, FolderTimesWork) {
  TempDir dir;
  const auto sub = dir / "sub";
  fs::create_directory(sub);
  const auto old = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 45s;
  ASSERT_TRUE(platform::set_modification_time(sub, old));
  EXPECT_EQ(platform::modification_time(sub), old);
  EXPECT_TRUE(platform::creation_time(sub));
}

TEST(FileTimes, TouchKeepsContentAndRenewsTheModificationTime) {
  TempDir dir;
  const auto file = dir / "marker";
  test_support::write_file(file, "keep me");
  ASSERT_TRUE(platform::set_modification_time(file, std::chrono::system_clock::now() - 24h));
  ASSERT_TRUE(platform::touch_file(file));
  EXPECT_EQ(test_support::read_file(file), "keep me");
  auto modified = platform::modification_time(file);
  ASSERT_TRUE(modified);
  EXPECT_TRUE(near_now(*modified));
}

TEST(FileTimes, MissingPathsAreErrorsThatNameThePath) {
  TempDir dir;
  const auto missing = dir / "nope" / "file";
  const auto now = std::chrono::system_clock::now();
  // Each entry gives the error message, or nullopt when the call succeeded. A success on a missing
  // path then fails the ASSERT under that call's name.
  const std::vector<std::pair<const char*, std::function<std::optional<std::string>()>>> cases = {
      {"creation_time", [&] { auto r = platform::creation_time(missing); return r ? std::nullopt : std::optional(r.error().message); }},
      {"modification_time", [&] { auto r = platform::modification_time(missing); return r ? std::nullopt : std::optional(r.error().message); }},
      {"set_modification_time", [&] { auto r = platform::set_modification_time(missing, now); return r ? std::nullopt : std::optional(r.error().message); }},
      {"touch_file", [&] { auto r = platform::touch_file(missing); return r ? std::nullopt : std::optional(r.error().message); }},
      {"set_private_dir_mode", [&] { auto r = platform::set_private_dir_mode(missing); return r ? std::nullopt : std::optional(r.error().message); }},
      {"lock_file", [&] { auto r = platform::lock_file(missing); return r ? std::nullopt : std::optional(r.error().message); }},
  };
  for (const auto& [name, call] : cases) {
    const auto error = call();
    ASSERT_TRUE(error) << name;
    EXPECT_THAT(*error, HasSubstr(missing.string())) << name;
  }
  // None of the calls, lock_file and touch_file included, may create the missing parent folder.
  EXPECT_FALSE(fs::exists(dir / "nope"));
}

TEST(Files, ReadFileGivesTheWholeContent) {
  test_support::TempDir dir;
  std::string big(100000, 'x');
  // Every 7th byte becomes i % 251, starting with a NUL at index 0. Together with "a\0b", this
  // checks that embedded NULs and high bytes come back unchanged.
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i % 251);
  for (const std::string& content : {std::string(), std::string("{\"a\":1}"), std::string("a\0b", 3), big}) {
    test_support::write_file(dir / "f", content);
    EXPECT_EQ(platform::read_file(dir / "f"), content) << content.size();
  }
  EXPECT_EQ(platform::read_file(dir / "missing"), std::nullopt);
  // A folder is not read as a file.
  EXPECT_EQ(platform::read_file(dir.path()), std::nullopt);
}

// What stands under a record's name is read only when it is a regular file within the limit: nothing
// waits on a fifo or a device, follows a link to one, or takes a huge file into memory.
TEST(Files, SmallFileReadsRefuseWhatCouldHangOrFloodThem) {
  TempDir dir;
  test_support::write_file(dir / "plain", "{}");
  // The file is 4097 bytes against a limit of 4096, one byte over, so it is TooLarge; "plain" is 2
  // bytes.
  test_support::write_file(dir / "big", std::string(4097, 'x'));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Following this link leads to a device that never ends. It must be refused as NotRegular before
  // any read.
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink(dir / "plain", dir / "link-to-plain");
  fs::create_directory(dir / "folder");
  using R = platform::RegularFileRefusal;
  struct Case {
    const char* name;
    std::optional<R> refusal;  // nothing: read
  };
  auto folder = platform::open_folder(dir.path());
  ASSERT_TRUE(folder);
  for (const auto& c : std::vector<Case>{{"plain", std::nullopt},
                                         {"link-to-plain", std::nullopt},
                                         {"fifo", R::NotRegular},
                                         {"zero", R::NotRegular},
                                         {"big", R::TooLarge},
                                         {"folder", R::Folder},
                                         {"missing", R::Missing}}) {
    // The path-based read and the folder-relative read must give the same verdict for each entry.
    for (const auto& read : {platform::read_small_file(dir / c.name, 4096), platform::read_file_in(*folder, c.name, 4096)}) {
      if (!c.refusal) {
        ASSERT_TRUE(read) << c.name << ": " << read.error().message;
        EXPECT_EQ(*read, "{}");
      } else {
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error().refusal, *c.refusal) << c.name << ": " << read.error().message;
        // Each refusal message names the entry it refused.
        EXPECT_THAT(read.error().message, HasSubstr(c.name));
      }
    }
  }
}

TEST(Folder, NamesInsideAreFoundFromTheOpenFolder) {
  test_support::TempDir dir;
  fs::create_directories(dir / "top" / "a" / "nested" / "kid");
  fs::create_directories(dir / "top" / "b");
  fs::create_directories(dir / "elsewhere");
  test_support::write_file(dir / "top" / "a" / "info.json", "{\"a\":1}");
  test_support::write_file(dir / "top" / "plain-file", "");
  fs::create_directory_symlink(dir / "elsewhere", dir / "top" / "link-to-folder");
  fs::create_symlink(dir / "nowhere", dir / "top" / "a" / "dangling");

  // Only an existing folder opens; a plain file or a missing path does not.
  EXPECT_FALSE(platform::open_folder(dir / "top" / "plain-file"));
  EXPECT_FALSE(platform::open_folder(dir / "missing"));
  auto folder = platform::open_folder(dir / "top");
  ASSERT_TRUE(folder);
  ASSERT_TRUE(folder->is_open());

  EXPECT_EQ(text_in(*folder, fs::path("a") / "info.json"), "{\"a\":1}");
  EXPECT_EQ(text_in(*folder, fs::path("a") / "missing"), std::nullopt);
  EXPECT_EQ(text_in(*folder, "a"), std::nullopt);  // a folder is no file

  // A link is counted as itself, even when it leads nowhere.
  for (const auto& [relative, want] : std::vector<std::pair<fs::path, bool>>{
           {fs::path("a") / "info.json", true}, {fs::path("a") / "dangling", true}, {"b", true},
           {fs::path("a") / "ready", false}, {fs::path("missing") / "ready", false}}) {
    // A link counts as present even when dangling, but a missing path counts as absent, whether
    // only its last name is missing or its folder too.
    EXPECT_EQ(platform::exists_in(*folder, relative), want) << relative;
  }

  auto sorted = [](std::vector<fs::path> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  // Links to folders count as folders; files do not.
  EXPECT_EQ(sorted(platform::child_folders_in(*folder, {})), (std::vector<fs::path>{"a", "b", "link-to-folder"}));
  // Listing works at any depth below the open folder.
  EXPECT_EQ(platform::child_folders_in(*folder, fs::path("a") / "nested"), std::vector<fs::path>{"kid"});
  EXPECT_TRUE(platform::child_folders_in(*folder, "b").empty());
  // A file or a missing name gives an empty list, not an error.
  EXPECT_TRUE(platform::child_folders_in(*folder, "plain-file").empty());
  EXPECT_TRUE(platform::child_folders_in(*folder, "missing").empty());

  // After the move, the old handle is closed, and every lookup through it reports nothing.
  platform::Folder moved = std::move(*folder);
  EXPECT_TRUE(moved.is_open());
  EXPECT_EQ(text_in(moved, fs::path("a") / "info.json"), "{\"a\":1}");
  EXPECT_FALSE(folder->is_open());
  EXPECT_EQ(text_in(*folder, fs::path("a") / "info.json"), std::nullopt);
  EXPECT_FALSE(platform::exists_in(*folder, "a"));
  EXPECT_TRUE(platform::child_folders_in(*folder, {}).empty());
}

TEST(Folder, WholeFilesAndLongListingsAroundTheReadBuffers) {
  test_support::TempDir dir;
  auto folder = platform::open_folder(dir.path());
  ASSERT_TRUE(folder);
  // Files are read in 8 KiB pieces and listings in 32 KiB ones: contents and names on either side of
  // those sizes come back whole.
  for (const std::size_t size : {0UL, 1UL, 8191UL, 8192UL, 8193UL, 16384UL, 20000UL}) {
    std::string text(size, 'x');
    // A changing letter every 97 bytes means a piece put in the wrong place would not compare
    // equal.
    for (std::size_t i = 0; i < size; i += 97) text[i] = static_cast<char>('a' + i % 26);
    test_support::write_file(dir / "file", text);
    EXPECT_EQ(text_in(*folder, "file"), text) << size;
  }
  std::vector<fs::path> made;
  for (int i = 0; i < 1500; ++i) {
    // Each name is 7 + 4 + 1 + 60 = 72 bytes, so 1500 names come to 108,000 bytes, several times
    // the listing buffer. Zero-padding makes creation order equal to sorted order, so `made` can
    // be compared with the sorted listing.
    made.emplace_back(fmt::format("folder-{:04}-{}", i, std::string(60, 'n')));
    fs::create_directories(dir / "many" / made.back());
  }
  // A file in the listed folder must not show up as a child folder.
  test_support::write_file(dir / "many" / "a-file", "");
  auto listed = platform::child_folders_in(*folder, "many");
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, made);
}

TEST(Files, SelfExecutableIsThisTestBinary) {
  auto self = platform::self_executable_path();
  ASSERT_TRUE(self) << self.error().message;
  EXPECT_TRUE(self->is_absolute());
  // `equivalent` compares the files themselves, so a different spelling of the same path still
  // matches.
  EXPECT_TRUE(fs::equivalent(*self, ZELK_UNIT_BINARY));
}

// Run as a child of the tests: with ZELK_TEST_PROBE "self-name" this binary renames another file over
// its own file ZELK_TEST_PROBE_FILE or removes it (ZELK_TEST_PROBE_UPGRADE "replace" or "remove"), as an
// upgrade does, then prints the path it runs from. With ZELK_TEST_PROBE_PRIME it asks for the path
// once before as well.
const bool kSelfNameProbe = [] {
  // This runs while the program starts, before any test. Without all three variables it returns
  // false, and the binary runs its tests as usual.
  const char* probe = std::getenv("ZELK_TEST_PROBE");
  const char* file = std::getenv("ZELK_TEST_PROBE_FILE");
  const char* upgrade = std::getenv("ZELK_TEST_PROBE_UPGRADE");
  if (probe == nullptr || std::string_view(probe) != "self-name" || file == nullptr || upgrade == nullptr) return false;
  // Asking once before the file changes makes the final answer also come from a call made earlier.
  if (std::getenv("ZELK_TEST_PROBE_PRIME") != nullptr) (void)platform::self_executable_path();
  if (std::string_view(upgrade) == "replace") {
    const std::string newer = std::string(file) + ".new";
    // A new file is written beside the binary and renamed over it, so the running image's name now
    // points to other content.
    std::ofstream(newer) << "newer";
    ::rename(newer.c_str(), file);
  } else {
    ::unlink(file);
  }
  // The path is asked for after the file at that name was replaced or removed.
  auto self = platform::self_executable_path();
  std::fputs(self ? self->c_str() : self.error().message.c_str(), stdout);
  std::fflush(stdout);
  // _exit leaves before the test framework starts, so stdout holds only the path.
  _exit(0);
}();

TEST(Files, SelfExecutableKeepsItsNameThroughAnUpgrade) {
  for (const std::string upgrade : {"replace", "remove"}) {
    for (const bool primed : {false, true}) {
      TempDir dir;
      // A copy in its own folder can be replaced or removed without touching the real test binary.
      const fs::path copy = dir / "1.0.0" / "unit";
      fs::create_directories(copy.parent_path());
      fs::copy_file(ZELK_UNIT_BINARY, copy);
      test_support::EnvMap env{{"ZELK_TEST_PROBE", "self-name"},
                               {"ZELK_TEST_PROBE_FILE", copy.string()},
                               {"ZELK_TEST_PROBE_UPGRADE", upgrade}};
      if (primed) env["ZELK_TEST_PROBE_PRIME"] = "1";
      // The copy runs with only the probe variables set; its stdout is compared below.
      auto r = test_support::run_process({copy.string()}, "", env);
      EXPECT_EQ(r.exit_code, 0) << upgrade << " primed=" << primed << ": " << r.err;
      // In all four combinations the printed path must be exactly the copy's path.
      EXPECT_EQ(r.out, copy.string()) << upgrade << " primed=" << primed;
    }
  }
}

TEST(Files, HostNameIsNotEmpty) {
  auto name = platform::host_name();
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->empty());
  // The name must hold no embedded NUL.
  EXPECT_EQ(name->find('\0'), std::string::npos);
}

TEST(Files, PrivateDirModeLeavesOnlyTheOwner) {
  TempDir dir;
  const auto home = dir / "qev";
  fs::create_directory(home);
  // perms::all is 0777; the call must leave exactly 0700.
  fs::permissions(home, fs::perms::all);
  ASSERT_TRUE(platform::set_private_dir_mode(home));
  EXPECT_EQ(fs::status(home).permissions() & fs::perms::mask, fs::perms::owner_all);
}

TEST(Files, AppendPrivateCreatesAnOwnerOnlyFileAndAppends) {
  TempDir dir;
  const auto file = dir / "log";
  ASSERT_TRUE(platform::append_private(file, "one\n"));
  ASSERT_TRUE(platform::append_private(file, "two\n"));
  EXPECT_EQ(test_support::read_file(file), "one\ntwo\n");
  // A file that append_private creates is owner read/write, 0600.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);

  // An existing file keeps its mode; a missing folder is an error that names the file.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(platform::append_private(file, "three\n"));
  EXPECT_TRUE((fs::status(file).permissions() & fs::perms::group_read) != fs::perms::none);
  auto missing = platform::append_private(dir / "no-such" / "log", "x");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, HasSubstr("no-such"));
}

TEST(Files, WriteFileReplacesTheWholeContentAndKeepsTheMode) {
  TempDir dir;
  const auto file = dir / "record";
  ASSERT_TRUE(platform::write_file(file, "a longer first content\n"));
  ASSERT_TRUE(platform::write_file(file, "short"));
  EXPECT_EQ(test_support::read_file(file), "short");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  // An empty write truncates to nothing and keeps the 0600 set just before.
  ASSERT_TRUE(platform::write_file(file, ""));
  EXPECT_EQ(test_support::read_file(file), "");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  auto missing = platform::write_file(dir / "no-such" / "record", "x");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, HasSubstr("no-such"));
}

// Runs `body` in a forked child and gives its exit code.
int in_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // 100 stands for a child that did not exit normally, as when killed by a signal, apart from
  // body's own codes.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(Files, RenameNoReplaceNeverOverwrites) {
  TempDir dir;
  test_support::write_file(dir / "from", "new");
  test_support::write_file(dir / "taken", "old");
  // The target exists, so the rename is refused and both files keep their content.
  auto refused = platform::rename_no_replace(dir / "from", dir / "taken");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr((dir / "taken").string()));
  EXPECT_EQ(test_support::read_file(dir / "taken"), "old");
  EXPECT_EQ(test_support::read_file(dir / "from"), "new");

  ASSERT_TRUE(platform::rename_no_replace(dir / "from", dir / "free"));
  EXPECT_EQ(test_support::read_file(dir / "free"), "new");
  EXPECT_FALSE(fs::exists(dir / "from"));
  // The source has already been moved, so the rename fails and no target appears.
  EXPECT_FALSE(platform::rename_no_replace(dir / "from", dir / "other"));
  EXPECT_FALSE(fs::exists(dir / "other"));
}

TEST(Files, ReplaceFileSwapsTheWholeFileUnderAnOpenReader) {
  TempDir dir;
  test_support::write_file(dir / "target", "old");
  test_support::write_file(dir / "new", "fresh");
  std::ifstream reader(dir / "target", std::ios::binary);  // held open across the replace
  ASSERT_TRUE(reader);
  ASSERT_TRUE(platform::replace_file(dir / "new", dir / "target"));
  EXPECT_EQ(test_support::read_file(dir / "target"), "fresh");
  EXPECT_FALSE(fs::exists(dir / "new"));
  // The open stream still reads the old content after its name was given to the new file.
  const std::string before((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(before, "old");

  // Nothing to move: the target keeps its content and the error names it.
  auto refused = platform::replace_file(dir / "missing", dir / "target");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr((dir / "target").string()));
  // A failed replace leaves the target as it was.
  EXPECT_EQ(test_support::read_file(dir / "target"), "fresh");
}

TEST(FileLock, ExcludesAnotherProcessUntilReleased) {
  TempDir dir;
  const auto path = dir / "alarms.json.lock";
  const auto child_can_lock = [&] {
    // The child tries for 100ms and exits 0 only when it got the lock.
    return in_child([&] { return platform::lock_file(path, 100ms) ? 0 : 1; }) == 0;
  };
  {
    auto held = platform::lock_file(path);
    ASSERT_TRUE(held) << held.error().message;
    EXPECT_TRUE(held->held());
    // While this process holds the lock, another process cannot take it.
    EXPECT_FALSE(child_can_lock());
  }
  EXPECT_TRUE(child_can_lock());
  // Letting go of the lock does not remove the lock file.
  EXPECT_TRUE(fs::exists(path));  // left for the next holder
}

TEST(FileLock, ExcludesASecondHolderInTheSameProcess) {
  TempDir dir;
  const auto path = dir / "sessions.lock";
  auto first = platform::lock_file(path, 1s);
  ASSERT_TRUE(first);
  // A second lock_file call in the same process times out as well; the message names the timeout
  // and the path.
  auto second = platform::lock_file(path, 20ms);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().message, HasSubstr("Timed out"));
  EXPECT_THAT(second.error().message, HasSubstr(path.string()));
}

TEST(FileLock, MovingKeepsTheLockAndTheLastOwnerReleasesIt) {
  TempDir dir;
  const auto path = dir / "x.lock";
  auto taken = platform::lock_file(path);
  ASSERT_TRUE(taken);
  platform::FileLock kept = std::move(*taken);
  // The moved-from lock no longer holds, and a 0ms try fails while `kept` holds.
  EXPECT_FALSE(taken->held());
  EXPECT_TRUE(kept.held());
  EXPECT_FALSE(platform::lock_file(path, 0ms));
  // Assigning an empty FileLock releases the lock, so the next 0ms try succeeds.
  kept = platform::FileLock();
  EXPECT_TRUE(platform::lock_file(path, 0ms));
}

TEST(FileLock, WaitsForAHolderThatLetsGo) {
  TempDir dir;
  const auto path = dir / "wait.lock";
  // The child writes one byte only after it holds the lock. The parent reads that byte first, so
  // it cannot take the lock before the child does.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    auto held = platform::lock_file(path);
    if (!held) _exit(1);
    if (write(ready[1], "h", 1) != 1) _exit(2);
    usleep(50'000);  // hold it for a moment, then exit, which releases it
    _exit(0);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  // No time-out: this returns only once the child has let go.
  auto mine = platform::lock_file(path);
  // The child still holds the lock when the parent asks, so this call waits until the child exits.
  EXPECT_TRUE(mine) << mine.error().message;
  int status = 0;
  waitpid(pid, &status, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  // lstat reports a link as itself. 07777 keeps the setuid, setgid and sticky bits as well as the
  // permissions; a missing path gives 0.
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A home from before files were kept private: every entry loses what others could do with it and
// keeps what its owner could; a link is left as it is and so is what it leads to.
TEST(PrivateFiles, RestrictTreeTakesEveryRightOfOthersAwayBelowThePath) {
  TempDir dir;
  const fs::path home = dir / "home";
  const fs::path outside = dir / "outside";
  fs::create_directories(home / "zelkery" / "alpha");
  fs::create_directories(outside);
  struct Entry {
    fs::path path;
    mode_t before;
    mode_t after;
  };
  // Each entry pairs the mode before with the mode expected after. Under home, group and other
  // rights go and the owner's stay: 0755 becomes 0700, 0444 becomes 0400, and setuid 04755 also
  // loses its setuid bit. Entries outside keep their modes.
  const std::vector<Entry> entries = {
      {home, 0755, 0700},
      {home / "zelkery", 0775, 0700},
      {home / "zelkery" / "alpha", 0777, 0700},
      {home / "zelkery" / "alpha" / "spool.db", 0644, 0600},
      {home / "zelkery" / "alpha" / "ready", 0666, 0600},
      {home / "bin-tool", 0755, 0700},
      {home / "read-only", 0444, 0400},
      {home / "private", 0600, 0600},
      {home / "setuid", 04755, 0700},
      {outside / "theirs", 0644, 0644},
      {outside, 0755, 0755},
  };
  for (const Entry& e : entries) {
    // The folders were made above; every other entry becomes a file.
    if (!fs::exists(e.path)) test_support::write_file(e.path, "content");
  }
  for (const Entry& e : entries) ASSERT_EQ(::chmod(e.path.c_str(), e.before), 0) << e.path;
  fs::create_symlink(outside / "theirs", home / "zelkery" / "link-to-file");
  fs::create_directory_symlink(outside, home / "zelkery" / "link-to-folder");

  auto done = platform::restrict_tree_to_owner(home);
  ASSERT_TRUE(done) << done.error().message;
  for (const Entry& e : entries) EXPECT_EQ(mode_of(e.path), e.after) << e.path;
  EXPECT_TRUE(fs::is_symlink(home / "zelkery" / "link-to-file"));
  // The file behind the link keeps its content; its 0644 mode is checked in the table.
  EXPECT_EQ(test_support::read_file(outside / "theirs"), "content");

  // Nothing there, or a link where the path itself should be: nothing to do, and nothing followed.
  EXPECT_TRUE(platform::restrict_tree_to_owner(dir / "missing"));
  fs::create_directory_symlink(outside, dir / "home-link");
  EXPECT_TRUE(platform::restrict_tree_to_owner(dir / "home-link"));
  // The link at the given path is not followed, so the folder it points to keeps 0755.
  EXPECT_EQ(mode_of(outside), 0755u);
}

TEST(PrivateFiles, RestrictTreeLeavesWhatBelongsToAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TempDir dir;
  test_support::write_file(dir / "theirs", "x");
  ASSERT_EQ(::chmod((dir / "theirs").c_str(), 0644), 0);
  // Only root can hand a file to another user; the ids stand for that other owner.
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
  ASSERT_TRUE(platform::restrict_tree_to_owner(dir.path()));
  EXPECT_EQ(mode_of(dir / "theirs"), 0644u);
}

// Once the program keeps its new files private, what it creates for a project still gets the modes
// the user's own mask gives; everything else gets the owner's alone, whatever that mask says.
TEST(PrivateFiles, ProjectFilesKeepTheUsersModesWhileTheRestIsPrivate) {
  TempDir dir;
  const int code = in_child([&] {
    ::umask(022);
    platform::keep_new_files_private();
    const fs::path project = dir / "proj";
    if (!platform::create_project_folders(project / ".claude")) return 1;
    auto folder = platform::open_real_folder(project / ".claude");
    if (!folder) return 2;
    if (!platform::replace_file_in(*folder, "registry.json", "{}")) return 3;
    if (!platform::lock_file_in(*folder, "registry.json.lock")) return 4;
    if (!platform::write_file(dir / "home-file", "x")) return 5;
    fs::create_directory(dir / "home-folder");
    // Each failed check returns its own code, so a mismatch shows which path broke.
    if (mode_of(project) != 0755 || mode_of(project / ".claude") != 0755) return 10;
    if (mode_of(project / ".claude" / "registry.json") != 0644) return 11;
    if (mode_of(project / ".claude" / "registry.json.lock") != 0644) return 12;
    if (mode_of(dir / "home-file") != 0600 || mode_of(dir / "home-folder") != 0700) return 13;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// What is done inside a project's folder never goes through a link: not at the folder's own name, not
// at a file's name. The link's target outside is left exactly as it was.
TEST(RealFolder, NothingIsReadOrWrittenThroughALink) {
  TempDir dir;
  const fs::path outside = dir / "outside";
  const fs::path claude = dir / "proj" / ".claude";
  fs::create_directories(outside);
  fs::create_directories(claude);
  test_support::write_file(outside / "target", "outside");

  fs::create_directory_symlink(outside, dir / "proj" / "linked");
  auto refused = platform::open_real_folder(dir / "proj" / "linked");
  ASSERT_FALSE(refused);
  // A link at the folder's own name is refused, and the message says so.
  EXPECT_THAT(refused.error().message, HasSubstr("symbolic link"));
  EXPECT_FALSE(platform::open_real_folder(dir / "proj" / "missing"));
  EXPECT_FALSE(platform::open_real_folder(outside / "target"));

  auto folder = platform::open_real_folder(claude);
  ASSERT_TRUE(folder) << folder.error().message;
  for (const char* name : {"lock", "registry", "read", "renamed", "kept"}) {
    // Each name is a link to the same file outside; every operation below must leave that file as
    // it was.
    fs::create_symlink(outside / "target", claude / name);
  }
  // A lock taken through this dangling link would create the file it points to; the check below
  // shows that file was never made.
  fs::create_symlink(outside / "created-by-a-lock", claude / "dangling");
  EXPECT_FALSE(platform::lock_file_in(*folder, "lock"));
  EXPECT_FALSE(platform::lock_file_in(*folder, "dangling"));
  auto read = platform::read_regular_file_in(*folder, "read");
  ASSERT_FALSE(read);
  // The link is not followed to the regular file behind it.
  EXPECT_EQ(read.error().refusal, platform::RegularFileRefusal::NotRegular);

  // A replace puts a file where the link was; a rename moves the link as itself and keeps a taken name.
  ASSERT_TRUE(platform::replace_file_in(*folder, "registry", "fresh"));
  EXPECT_FALSE(fs::is_symlink(claude / "registry"));
  EXPECT_EQ(test_support::read_file(claude / "registry"), "fresh");
  ASSERT_TRUE(platform::rename_no_replace_in(*folder, "renamed", "moved"));
  EXPECT_TRUE(fs::is_symlink(claude / "moved"));
  // The rename refuses a name that is already taken.
  EXPECT_FALSE(platform::rename_no_replace_in(*folder, "moved", "kept"));

  EXPECT_EQ(test_support::read_file(outside / "target"), "outside");
  EXPECT_FALSE(fs::exists(outside / "created-by-a-lock"));
  std::vector<fs::path> outside_now;
  for (const auto& entry : fs::directory_iterator(outside)) outside_now.push_back(entry.path().filename());
  // Nothing new was created outside: "target" is its only entry.
  EXPECT_EQ(outside_now, std::vector<fs::path>{"target"});
}

TEST(RealFolder, FilesInsideAreReadLockedAndReplaced) {
  TempDir dir;
  auto folder = platform::open_real_folder(dir.path());
  ASSERT_TRUE(folder) << folder.error().message;
  ASSERT_TRUE(platform::replace_file_in(*folder, "registry", "first"));
  ASSERT_TRUE(platform::replace_file_in(*folder, "registry", "second"));
  auto read = platform::read_regular_file_in(*folder, "registry");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->bytes, "second");
  EXPECT_EQ(platform::read_regular_file_in(*folder, "missing").error().refusal, platform::RegularFileRefusal::Missing);
  {
    auto held = platform::lock_file_in(*folder, "registry.lock");
    ASSERT_TRUE(held) << held.error().message;
    // The forked child uses the same open folder. It cannot get the lock while the parent holds
    // it, and can once the parent's block has ended.
    EXPECT_EQ(in_child([&] { return platform::lock_file_in(*folder, "registry.lock", 100ms) ? 0 : 1; }), 1);
  }
  EXPECT_EQ(in_child([&] { return platform::lock_file_in(*folder, "registry.lock", 100ms) ? 0 : 1; }), 0);
  // Only the file and its lock are left: no temporary names.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // Only the file and its lock file may be left, with no temporary file from the replaces.
  EXPECT_EQ(names, (std::vector<std::string>{"registry", "registry.lock"}));
}

TEST(FileLock, ALinkAtTheLockFileIsRefused) {
  TempDir dir;
  fs::create_symlink(dir / "elsewhere", dir / "planted.lock");
  EXPECT_FALSE(platform::lock_file(dir / "planted.lock"));
  // The link's target was never created.
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// A try tells a lock held elsewhere (nothing) from one it cannot take at all (an error).
TEST(FileLock, TryTellsAHeldLockFromAFailure) {
  TempDir dir;
  const auto path = dir / "poll.lock";
  {
    auto held = platform::lock_file(path);
    ASSERT_TRUE(held);
    // Success with an empty optional means the lock is held by someone else; an error means it
    // could not be tried at all.
    auto tried = platform::try_lock_file(path);
    ASSERT_TRUE(tried) << tried.error().message;
    EXPECT_FALSE(tried->has_value());
    // Another process sees the same "held elsewhere" answer.
    EXPECT_EQ(in_child([&] {
                auto other = platform::try_lock_file(path);
                return other && !other->has_value() ? 0 : 1;
              }),
              0);
  }
  auto free = platform::try_lock_file(path);
  ASSERT_TRUE(free) << free.error().message;
  ASSERT_TRUE(free->has_value());
  EXPECT_TRUE((*free)->held());
  // A lock file whose folder is missing is an error, not "held".
  EXPECT_FALSE(platform::try_lock_file(dir / "no-such-folder" / "poll.lock"));
}

TEST(Files, FlushToDiskNeedsAnExistingFile) {
  TempDir dir;
  test_support::write_file(dir / "f", "data");
  EXPECT_TRUE(platform::flush_to_disk(dir / "f"));
  EXPECT_EQ(test_support::read_file(dir / "f"), "data");
  auto missing = platform::flush_to_disk(dir / "missing");
  ASSERT_FALSE(missing);
  // The error for a missing file names the path.
  EXPECT_THAT(missing.error().message, HasSubstr((dir / "missing").string()));
}

}  // namespace

namespace {

TEST(FolderShutToOthers, OnlyAFolderOfThisUserWithNoAccessForAnyoneElse) {
  TempDir dir;
  const fs::path folder = dir.path() / "home";
  fs::create_directory(folder);
  const struct {
    mode_t mode;
    bool shut;
  } cases[] = {{0700, true}, {0500, true}, {0750, false}, {0710, false}, {0701, false}, {0755, false}, {0777, false}};
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    EXPECT_EQ(platform::folder_shut_to_others(folder), c.shut) << fmt::format("{:o}", c.mode);
  }
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  fs::create_directory_symlink(folder, dir.path() / "link");
  // The link is followed, so its target's 0700 makes it count as shut.
  EXPECT_TRUE(platform::folder_shut_to_others(dir.path() / "link"));  // links are followed
  std::ofstream(dir.path() / "file").put('x');
  ASSERT_EQ(::chmod((dir.path() / "file").c_str(), 0600), 0);
  // A file never counts, even at 0600; neither does a missing path.
  EXPECT_FALSE(platform::folder_shut_to_others(dir.path() / "file"));
  EXPECT_FALSE(platform::folder_shut_to_others(dir.path() / "missing"));
  EXPECT_FALSE(platform::folder_shut_to_others("/"));
}

}  // namespace
