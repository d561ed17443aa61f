#pragma once
// A wrapper state run in this process over a real psyche perch: its inner poll is the real `poll`, its
// `claude` the stand-in, and Self a live perch with a project folder and a session. The wrapper's own
// executable is a script that records every `_echo-commune` it is asked to start (and runs a test's
// hook then) and hands everything else to the real program. Messages are spooled before the loop runs;
// each poll prints the oldest.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/types.hpp"
#include "common/zelkery.hpp"
#include "live/wrapper/log.hpp"
#include "live/wrapper/state.hpp"
#include "platform/process.hpp"
#include "support/stand_in_claude.hpp"
#include "support/test_support.hpp"
#include "zelk/send.hpp"

namespace wrapper_test {

namespace fs = std::filesystem;

inline constexpr const char* kSelfSession = "12345678-1234-4234-8234-123456789012";

class RealPollWrapper : public ::testing::Test {
 protected:
  RealPollWrapper() {
    fs::create_directories(project_ / ".claude");
    write_self_record(common::PidValue::number(platform::current_pid()), std::nullopt, kSelfSession);
    test_support::write_file(common::ready_file("alpha"), "");
    fs::create_directories(common::perch_dir("alpha-psyche"));
    test_support::write_file(common::ready_file("alpha-psyche"), "");

    state_.self_id = "alpha";
    state_.psyche_id = "alpha-psyche";
    state_.session_uuid = "11111111-2222-4333-8444-555555555555";
    state_.hydrated_from_handoff = true;
    state_.period = 600;
    state_.log_path = live::wrapper::wrapper_log_path("alpha-psyche");
    state_.last_fresh_launch = std::chrono::steady_clock::now();
    state_.exe = env_.tmp() / "zelk-wrap";
    fs::create_directories(fires_dir());
    test_support::write_script(
        state_.exe, "#!/bin/sh\n"
                    "if [ \"$1\" = _echo-commune ]; then\n"
                    "  d=" + fires_dir().string() + "; n=1\n"
                    "  while ! mkdir \"$d/$n\" 2>/dev/null; do n=$((n+1)); done\n"
                    "  for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/$n/argv\"\n"
                    "  h=" + (env_.tmp() / "on-fire").string() + "\n"
                    "  if [ -x \"$h\" ]; then \"$h\"; fi\n"
                    "  : > \"$d/$n/done\"\n"
                    "  exit 0\n"
                    "fi\n"
                    "exec " + test_support::zelk_binary() + " \"$@\"\n");
  }

  // Self's perch record: a live perch in the project folder (or in the folder given).
  void write_self_record(common::PidValue pid, std::optional<std::uint32_t> parent_pid, const std::string& session,
                         const std::optional<fs::path>& cwd = std::nullopt) {
    auto info = common::InfoJson::make("alpha", "listen", 0, session, common::PerchState::Live, parent_pid,
                                       common::to_forward_slash(cwd.value_or(project_)));
    info.pid = pid;
    test_support::write_file(common::info_file("alpha"), info.to_json());
  }

  // Spools a message for the psyche; the loop's polls print them oldest first.
  static void spool(const std::string& from, const std::string& body) {
    zelk::deliver_body("alpha-psyche", from, body);
  }
  // A signoff from Self: the loop's last message, so that run() returns.
  static void spool_end() {
    spool("alpha", "<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self</EVENT>");
  }

  fs::path fires_dir() const { return env_.tmp() / "fires"; }
  // The argument lists of the `_echo-commune` runs asked for so far, in order.
  std::vector<std::vector<std::string>> fires() const {
    std::vector<std::vector<std::string>> out;
    for (int n = 1; fs::exists(fires_dir() / std::to_string(n) / "done"); ++n) {
      std::vector<std::string> args;
      std::string text = test_support::read_file(fires_dir() / std::to_string(n) / "argv");
      for (std::size_t at = 0, lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1) {
        args.push_back(text.substr(at, lf - at));
      }
      out.push_back(std::move(args));
    }
    return out;
  }
  // Something the `_echo-commune` stand-in runs before it ends.
  void on_fire(const std::string& script_body) const {
    test_support::write_script(env_.tmp() / "on-fire", "#!/bin/sh\n" + script_body + "\n");
  }

  std::string log() const { return test_support::read_file(state_.log_path); }
  // The stand-in's calls whose input holds `text`.
  std::vector<test_support::StandInClaude::Call> calls_with(const std::string& text) const {
    std::vector<test_support::StandInClaude::Call> out;
    for (auto& c : claude_.calls()) {
      if (c.stdin_text.find(text) != std::string::npos) out.push_back(c);
    }
    return out;
  }

  test_support::TrackedStoreEnv env_;
  test_support::StandInClaude claude_{env_.tmp().path()};
  test_support::ScopedEnv path_{"PATH", claude_.path_value()};
  test_support::ScopedEnv config_{"CLAUDE_CONFIG_DIR", (env_.tmp() / "config").string()};
  fs::path project_ = fs::weakly_canonical(env_.tmp() / "proj");
  test_support::ScopedCwd cwd_{(fs::create_directories(project_), project_)};
  live::wrapper::WrapperState state_;
};

}  // namespace wrapper_test
