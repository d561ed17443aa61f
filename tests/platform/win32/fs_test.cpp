#include "platform/fs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace {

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
  EXPECT_LT(std::chrono::abs(*modified - old), 1ms);
  auto created = platform::creation_time(file);
  ASSERT_TRUE(created) << created.error().message;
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
  EXPECT_EQ(platform::read_regular_file(dir / "small", 2).error().refusal, platform::RegularFileRefusal::TooLarge);
  EXPECT_EQ(platform::read_regular_file(dir / "none").error().refusal, platform::RegularFileRefusal::Missing);
  EXPECT_EQ(platform::read_regular_file(dir / "folder").error().refusal, platform::RegularFileRefusal::NotRegular);
  EXPECT_EQ(platform::read_file(dir / "folder"), std::nullopt);
  EXPECT_EQ(platform::read_file(dir / "small"), "abc");
}

TEST(WindowsFiles, ExclusiveCreateAndRenameNeverReplace) {
  TempDir dir;
  EXPECT_EQ(platform::create_private_exclusive(dir / "a"), true);
  EXPECT_EQ(platform::create_private_exclusive(dir / "a"), false);
  write_file(dir / "b", "keep");
  const auto refused = platform::rename_no_replace(dir / "a", dir / "b");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("Failed to rename"));
  EXPECT_EQ(test_support::read_file(dir / "b"), "keep");
  ASSERT_TRUE(platform::rename_no_replace(dir / "a", dir / "c"));
  EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST(WindowsFiles, AppendsLandAtTheEnd) {
  TempDir dir;
  ASSERT_TRUE(platform::append_private(dir / "log", "one\n"));
  ASSERT_TRUE(platform::append_private(dir / "log", "two\n"));
  EXPECT_EQ(test_support::read_file(dir / "log"), "one\ntwo\n");
  EXPECT_TRUE(platform::flush_to_disk(dir / "log"));
  EXPECT_FALSE(platform::flush_to_disk(dir / "missing"));
}

TEST(WindowsFiles, SelfAndHost) {
  auto self = platform::self_executable_path();
  ASSERT_TRUE(self) << self.error().message;
  EXPECT_EQ(self->filename(), "zelk_unit_tests.exe");
  EXPECT_TRUE(fs::exists(*self));
  EXPECT_TRUE(platform::host_name().has_value());
}

TEST(WindowsFileLock, ASecondHolderWaitsUntilTheFirstLetsGo) {
  TempDir dir;
  auto first = platform::lock_file(dir / "x.lock");
  ASSERT_TRUE(first) << first.error().message;
  auto second = platform::lock_file(dir / "x.lock", 50ms);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().message, HasSubstr("Timed out after 50 ms"));
  platform::FileLock moved = std::move(*first);
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(platform::lock_file(dir / "x.lock", 20ms));
  moved = platform::FileLock();
  auto third = platform::lock_file(dir / "x.lock", 5s);
  EXPECT_TRUE(third) << third.error().message;
}

}  // namespace
