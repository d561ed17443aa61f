/*
 * Checks the wrapper's log helpers. format_log_line puts a bracketed clock time before a message
 * and adds a newline. format_block_body prefixes each line of a body with ">>>  " and cuts it at a
 * byte cap. log_to and log_block append these lines to a file.
 */
#include "live/wrapper/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using live::wrapper::format_block_body;
using test_support::read_file;
using test_support::TempDir;

TEST(WrapperLog, LineIsTheLocalTimeInBracketsAndTheMessage) {
  // TZ is set only for this test's scope; the regex checks the HH:MM:SS shape, not the hour.
  test_support::ScopedEnv tz("TZ", "XXX7");
  const std::string line = live::wrapper::format_log_line("poll iteration 12 starting");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[[0-9]{2}:[0-9]{2}:[0-9]{2}\] poll iteration 12 starting\n)")))
      << line;
  // A newline inside the message is kept as is, and only one newline is added at the end.
  EXPECT_THAT(live::wrapper::format_log_line("two\nlines"), ::testing::EndsWith("] two\nlines\n"));
}

TEST(WrapperLog, BlockBodyLines) {
  struct Case {
    std::string body;
    std::string want;
  };
  // CRLF splits like LF, but a lone CR stays inside its line. A single trailing newline adds no
  // line, while extra or leading newlines give empty lines. A body of only whitespace prints
  // "(empty)".
  const std::vector<Case> cases = {
      {"a\r\nb", ">>>  a\n>>>  b\n"},
      {"a\nb\n", ">>>  a\n>>>  b\n"},
      {"\na\n\nb\n\n", ">>>  \n>>>  a\n>>>  \n>>>  b\n>>>  \n"},
      {"a\rb", ">>>  a\rb\n"},
      {"", ">>>  (empty)\n"},
      {"  \n \t\n", ">>>  (empty)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_block_body(c.body), c.want) << c.body;
}

TEST(WrapperLog, OversizedBodyIsCutAtACharacterAndTheRestCounted) {
  // "é" is two bytes: a cap of 5 bytes falls inside the third one, so two characters are kept.
  EXPECT_EQ(format_block_body("ééé\nnext", 5), ">>>  éé\n>>>  … (7 more bytes)\n");
  // With a cap of 3, the kept bytes "ab\n" give one line, and the 2 bytes of "cd" are counted as
  // the rest.
  EXPECT_EQ(format_block_body("ab\ncd", 3), ">>>  ab\n>>>  … (2 more bytes)\n");
  const std::string big(live::wrapper::LOG_BLOCK_BODY_CAP + 10, 'x');
  // With no cap given, LOG_BLOCK_BODY_CAP applies, so the 10 bytes past it are counted.
  EXPECT_THAT(format_block_body(big), ::testing::EndsWith(">>>  … (10 more bytes)\n"));
}

TEST(WrapperLog, FileIsAppendedAndPrivate) {
  TempDir tmp;
  const fs::path log = tmp / "wrapper.log";
  live::wrapper::log_to(log, "first");
  live::wrapper::log_block(log, "[PSYCHE] resume (exit=0):", "a\r\nb");
  const std::string text = read_file(log);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[[0-9:]{8}\] first\n\[[0-9:]{8}\] \[PSYCHE\] resume \(exit=0\):\n>>>  a\n>>>  b\n)")))
      << text;
#ifndef _WIN32  // a Windows file has an access list, no mode
  // The created file must allow only owner read and write.
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(WrapperLog, MissingFolderLosesTheLineQuietly) {
  TempDir tmp;
  const fs::path log = tmp / "no-such-folder" / "wrapper.log";
  // Logging into a folder that does not exist must neither throw nor create the folder.
  live::wrapper::log_to(log, "lost");
  live::wrapper::log_block(log, "header", "body");
  EXPECT_FALSE(fs::exists(log.parent_path()));
}

}  // namespace
