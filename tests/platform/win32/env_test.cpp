/*
 * Checks the Windows environment layer: case-insensitive name comparison, entries listed in UTF-8
 * and split at the first '=', removal that getenv and the listing both see, and values that keep
 * letters no narrow code page can hold. The home-folder tests trace the order qev_home tries:
 * QEV_HOME, then LOCALAPPDATA with "qev" appended, then USERPROFILE with AppData\Local\qev
 * appended. ScopedEnv sets a variable, or removes it when given nullopt.
 */
#include "platform/env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/utf8.hpp"
#include "common/zelkery.hpp"
#include "support/test_support.hpp"

namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

// Scans the full listing for a name that matches exactly, case included, unlike env_key_eq; gives
// the first match's value or nullopt.
std::optional<std::string> entry(const std::string& name) {
  const auto entries = platform::environment_entries();
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == name; });
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

TEST(WindowsEnv, NamesIgnoreCase) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Equal empty names count as the same, while a prefix or a '-' in place of '_' does not.
  for (const Case& c : {Case{"PATH", "Path", true}, Case{"zelk_under_wrapper", "ZELK_UNDER_WRAPPER", true},
                        Case{"PATH", "PATHS", false}, Case{"QEV_HOME", "QEV-HOME", false}, Case{"", "", true},
                        Case{"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", true}}) {
    EXPECT_EQ(platform::env_key_eq(c.a, c.b), c.same) << c.a << " / " << c.b;
  }
}

TEST(WindowsEnv, EntriesAreUtf8AndSplitAtTheFirstEquals) {
  // The value itself holds two '=' signs, so only a split at the first '=' gives it back whole.
  ScopedEnv value("ZELK_WIN_ENV_VALUE", "a=b=\xC3\xA9");
  EXPECT_EQ(entry("ZELK_WIN_ENV_VALUE"), "a=b=\xC3\xA9");
  // The system's hidden per-drive entries start with '=' and must not come out nameless.
  for (const auto& [name, _] : platform::environment_entries()) EXPECT_FALSE(name.empty());
}

TEST(WindowsEnv, RemovedVariableIsGoneForGetenvAndForChildren) {
  ScopedEnv value("ZELK_WIN_ENV_GONE", "x");
  platform::remove_env("ZELK_WIN_ENV_GONE");
  EXPECT_EQ(std::getenv("ZELK_WIN_ENV_GONE"), nullptr);
  EXPECT_EQ(entry("ZELK_WIN_ENV_GONE"), std::nullopt);
}

// Letters no ANSI code page holds all of: the narrow getenv would turn them into '?'.
constexpr const char* kWideName = "h\xC3\xB4me-\xD0\xB6\xD1\x83\xD0\xBA-\xE6\x97\xA5";

TEST(WindowsEnv, ValuesComeBackInUtf8) {
  ScopedEnv value("ZELK_WIN_ENV_WIDE", kWideName);
  EXPECT_EQ(platform::get_env("ZELK_WIN_ENV_WIDE"), kWideName);
  // A lower-case spelling of the name finds the same value, as names ignore case.
  EXPECT_EQ(platform::get_env("zelk_win_env_wide"), kWideName);
  ScopedEnv unset("ZELK_WIN_ENV_UNSET", std::nullopt);
  EXPECT_EQ(platform::get_env("ZELK_WIN_ENV_UNSET"), std::nullopt);
}

// u8string gives the path's UTF-8 bytes, which are then copied into a plain std::string.
std::string utf8_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

TEST(WindowsEnv, HomeNamedInLettersBeyondTheCodePage) {
  TempDir dir;
  const auto wide = dir / std::u8string_view(reinterpret_cast<const char8_t*>(kWideName));
  EXPECT_EQ(common::path_from_utf8(utf8_text(wide)), wide);
  {
    ScopedEnv home("QEV_HOME", utf8_text(wide / "qev"));
    // qev_home also creates the folder it returns, as the directory check shows.
    EXPECT_EQ(common::qev_home(), wide / "qev");
    EXPECT_TRUE(std::filesystem::is_directory(wide / "qev"));
  }
  ScopedEnv no_override("QEV_HOME", std::nullopt);
  ScopedEnv local("LOCALAPPDATA", utf8_text(wide / "Local"));
  EXPECT_EQ(common::qev_home(), wide / "Local" / "qev");
}

TEST(WindowsEnv, HomeDefaultsToQevUnderLocalAppData) {
  TempDir dir;
  ScopedEnv no_override("QEV_HOME", std::nullopt);
  ScopedEnv local("LOCALAPPDATA", (dir / "Local").string());
  const auto home = common::qev_home();
  EXPECT_EQ(home, dir / "Local" / "qev");
  EXPECT_TRUE(std::filesystem::is_directory(home));
}

TEST(WindowsEnv, HomeFallsBackToTheUserProfile) {
  TempDir dir;
  ScopedEnv no_override("QEV_HOME", std::nullopt);
  ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
  ScopedEnv profile("USERPROFILE", (dir / "me").string());
  // With neither QEV_HOME nor LOCALAPPDATA set, the profile path gets AppData\Local\qev appended.
  EXPECT_EQ(common::qev_home(), dir / "me" / "AppData" / "Local" / "qev");
}

}  // namespace
