// The runnable plugin folder that the build lays out, checked without the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "claude/claude_host.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace claude_host;

// Checks the built plugin folder end to end: the binary is a real file, the manifest names and
// versions the plugin, and the binary reports that same version.
TEST(PluginFolder, IsAVersionFolderHoldingTheBinaryAndTheManifest) {
  const fs::path plugin = built_plugin();
  const fs::path zelk = plugin / "zelk";
  // symlink_status looks at the path itself, so a link to the binary fails here even when its
  // target is a regular file.
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(zelk))) << zelk << " must be a copy of the binary, not a link";

  // With no callback and exceptions turned off, malformed JSON parses to a discarded value instead
  // of throwing, which the is_object check then rejects.
  auto manifest = nlohmann::json::parse(test_support::read_file(plugin / ".claude-plugin" / "plugin.json"), nullptr, false);
  ASSERT_TRUE(manifest.is_object());
  EXPECT_EQ(manifest.value("name", ""), "qev");
  const std::string version = manifest.value("version", "");
  EXPECT_EQ(version, "1.11.0");
  // The binary finds the versions beside its own through the folder name.
  EXPECT_EQ(plugin.filename().string(), version);
  // The layout must therefore be .../qev/1.11.0/zelk.
  EXPECT_EQ(plugin.parent_path().filename().string(), "qev");

  test_support::ZelkSandbox sandbox;
  // Runs the copied binary in the sandbox environment with empty input and expects exactly "zelk
  // 1.11.0\n".
  auto run = test_support::run_process({zelk.string(), "--version"}, "", sandbox.env());
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "zelk " + version + "\n");
}

// The commands the program's texts name. Each file names itself in its front matter: the host then
// takes the name without the plugin's prefix too, where no command of its own has it.
TEST(PluginFolder, HoldsASlashCommandForEachNameTheTextsUse) {
  for (const char* name : {"live", "listen", "force-stop", "commune", "list-agents", "send", "signoff"}) {
    const fs::path file = built_plugin() / "commands" / (std::string(name) + ".md");
    ASSERT_TRUE(fs::is_regular_file(file)) << file;
    const std::string text = test_support::read_file(file);
    // Starting the search at offset 4 skips the opening "---\n", so end lands on the newline
    // before the closing delimiter.
    const auto end = text.find("\n---\n", 4);
    ASSERT_TRUE(text.starts_with("---\n") && end != std::string::npos) << file << " has no front matter";
    // Keeping end + 1 retains that newline, so "\nname: live\n" still matches when the name is the
    // last front-matter line.
    const std::string front = text.substr(0, end + 1);
    EXPECT_NE(front.find("\nname: " + std::string(name) + "\n"), std::string::npos) << file;
    EXPECT_NE(front.find("\ndescription: "), std::string::npos) << file;
    // Searching only past the front matter requires the body itself to use $ARGUMENTS.
    EXPECT_NE(text.find("$ARGUMENTS", end), std::string::npos) << file << " ignores what the user typed after it";
  }
}

TEST(PluginFolder, RegistersEachHookCommandOfTheBinaryForItsEvent) {
  const auto registrations = read_registrations(built_plugin());
  std::set<std::pair<std::string, std::string>> seen;
  // Each registration in hooks.json must match one wiring row by event and command line, carry
  // that row's matcher, and appear only once.
  for (const auto& r : registrations) {
    auto row = std::find_if(wiring().begin(), wiring().end(), [&](const Wiring& w) {
      return w.event == r.event && command_line_for(w.command) == r.command_line;
    });
    ASSERT_NE(row, wiring().end()) << "hooks.json registers an unknown hook: " << r.event << " runs " << r.command_line;
    EXPECT_EQ(r.matcher, row->matcher) << r.event << " runs " << row->command;
    EXPECT_TRUE(seen.insert({r.event, r.command_line}).second) << r.event << " registers " << row->command << " twice";
  }
  // Each wiring row must be registered exactly when command_built reports that the binary
  // implements its command.
  for (const auto& w : wiring()) {
    const bool registered = seen.count({w.event, command_line_for(w.command)}) > 0;
    if (command_built(w.command)) {
      EXPECT_TRUE(registered) << w.command << " is built: register it for " << w.event
                              << " in plugin/hooks/hooks.json as " << command_line_for(w.command);
    } else {
      EXPECT_FALSE(registered) << w.command << " is registered for " << w.event
                               << " but the binary does not implement it yet";
    }
  }
}

}  // namespace
