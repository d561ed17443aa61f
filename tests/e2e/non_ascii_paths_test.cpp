// A user whose folders are named outside ASCII: the home, a message file, the profile's settings and
// the plugin cache all sit under such a folder, and the binary works from a project folder there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::RunResult;
using test_support::write_file;
using ::testing::HasSubstr;
using ::testing::Not;

class NonAsciiUser : public ::testing::Test {
 protected:
  NonAsciiUser() {
    fs::create_directories(project_);
    box_.env()["QEV_HOME"] = (user_ / "qev").string();
    box_.env()["HOME"] = user_.string();
    box_.env().erase("USERPROFILE");
  }

  RunResult zelk(const fs::path& exe, const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{exe.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_process(argv, input, box_.env(), project_);
  }
  RunResult zelk(const std::vector<std::string>& args, const std::string& input = "") {
    return zelk(test_support::zelk_binary(), args, input);
  }

  test_support::ZelkSandbox box_;
  fs::path user_ = box_.root() / "Zo\xC3\xAB \xC5\x81ukasz";
  fs::path project_ = user_ / "proj\xC3\xA9";
};

TEST_F(NonAsciiUser, SpoolsAndTheRegistryReadBackAndDoctorPasses) {
  ASSERT_EQ(zelk({"setup", "zoe"}).exit_code, 0);
  ASSERT_EQ(zelk({"send", "zoe", "bob"}, "hallo zo\xC3\xAB\n").exit_code, 0);
  // The sender leaves the spool's log beside it: a reader that misses it sees no tables.
  ASSERT_TRUE(fs::exists(user_ / "qev" / "zelkery" / "zoe" / "spool.db-wal"));
  const auto doctor = zelk({"doctor"});
  EXPECT_THAT(doctor.out, HasSubstr("Pass  spools  all spools readable")) << doctor.out;
  EXPECT_THAT(doctor.out, HasSubstr("Pass  registry  no stale registry entries")) << doctor.out;
  EXPECT_THAT(doctor.out, Not(HasSubstr("unreadable")));
  const auto polled = zelk({"poll", "zoe", "--once"});
  EXPECT_EQ(polled.out, "<EVENT type=\"msg\" from=\"bob\">hallo zo\xC3\xAB</EVENT>\n") << polled.err;
}

TEST_F(NonAsciiUser, NewAlarmReadsItsMessageFile) {
  write_file(user_ / "msg.txt", "alarm body\n");
  const auto set = zelk({"new-alarm", "zoe", "+5m", "--message-file", (user_ / "msg.txt").string()});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_THAT(set.out, HasSubstr("message=\"alarm body\""));
}

TEST_F(NonAsciiUser, SessionStartFromThePluginCacheMovesToTheNewerVersionAndMirrorsTheSettings) {
  const fs::path cache = user_ / ".claude" / "plugins" / "cache" / "m" / "qev";
  fs::create_directories(cache / "1.11.0");
  fs::create_directories(cache / "1.12.0");
  fs::copy_file(test_support::zelk_binary(), cache / "1.11.0" / "zelk");
  write_file(cache / "1.12.0" / "zelk", read_file(test_support::zelk_binary()) + "\nnewer");
  fs::permissions(cache / "1.12.0" / "zelk", fs::perms::owner_all);
  write_file(user_ / ".claude" / "settings.json", R"({"env":{}})");
  box_.env()["CLAUDE_ENV_FILE"] = (user_ / "env.sh").string();

  const auto hook = zelk(cache / "1.11.0" / "zelk", {"plugin-session-start"},
                         R"({"session_id":"11111111-2222-4333-8444-555555555555","source":"startup"})");
  EXPECT_EQ(hook.exit_code, 0);
  const std::string newer = (cache / "1.12.0" / "zelk").string();
  EXPECT_THAT(hook.err, HasSubstr("[zelk] version trampoline: upgrading from 1.11.0 to 1.12.0"));
  EXPECT_THAT(read_file(user_ / "env.sh"), HasSubstr("export ZELK=\"" + newer + "\""));
  EXPECT_THAT(hook.err, HasSubstr("[zelk] synced settings.json env: ZELK=" + newer));
  EXPECT_THAT(read_file(user_ / ".claude" / "settings.json"), HasSubstr("\"ZELK\": \"" + newer + "\""));
}

}  // namespace
