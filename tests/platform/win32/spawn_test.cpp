#include "platform/spawn.hpp"

#include <windows.h>
#include <shellapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/win32/text.hpp"
#include "support/test_support.hpp"

namespace {

using platform::CaptureOptions;
using platform::EnvVars;
using platform::spawn_capture_no_inherit;
using platform::spawn_detached_no_inherit;
using test_support::eventually;
using test_support::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::filesystem::path own_path() {
  wchar_t buffer[32768];
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer, 32768);
  return std::filesystem::path(std::wstring(buffer, n));
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

void write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Run as a child of the tests: ZELK_TEST_PROBE selects what this binary does instead of testing.
// Its standard streams are binary, so that what it writes arrives byte for byte.
//   args        print each argument as the system's own command-line parsing gives it, one a line
//   cwd         print the current directory
//   env         print ONLY and whether PATH is set
//   cat         copy standard input to standard output; the byte count to standard error
//   big         write 300 KiB to standard error, then 200 KiB to standard output; exit 7
//   exit        exit with the number in ZELK_TEST_CODE
//   handle      print whether the handle numbered ZELK_TEST_HANDLE is open in this process
//   sleep       print our id, then sleep a minute
//   grandchild  start "sleep" as our own child sharing our output, print its id, exit at once
//   record      write our id to ZELK_TEST_OUT, then sleep a minute
//   acp         print the ANSI code page (tests/wine/messaging asks it which one a locale gives)
const bool kSpawnProbe = [] {
  const std::string mode = env_or_empty("ZELK_TEST_PROBE");
  if (mode.empty()) return false;
  for (int fd : {0, 1, 2}) ::_setmode(fd, _O_BINARY);
  if (mode == "cwd") {
    wchar_t buffer[32768];
    const DWORD n = ::GetCurrentDirectoryW(32768, buffer);
    write_out(platform::win32::to_utf8(std::wstring_view(buffer, n)) + "\n");
    std::_Exit(0);
  }
  if (mode == "args") {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::string text;
    for (int i = 1; i < count; ++i) text += "[" + platform::win32::to_utf8(wide[i]) + "]\n";
    ::LocalFree(wide);
    write_out(text);
    std::_Exit(0);
  }
  if (mode == "env") {
    write_out("ONLY=" + env_or_empty("ONLY") + " PATH " + (std::getenv("PATH") ? "set" : "unset") + "\n");
    std::_Exit(0);
  }
  if (mode == "cat") {
    std::string all;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) all.append(buffer, n);
    write_out(all);
    std::fprintf(stderr, "%zu", all.size());
    std::_Exit(0);
  }
  if (mode == "big") {
    const std::string err(307200, 'e'), out(204800, 'o');
    std::fwrite(err.data(), 1, err.size(), stderr);
    std::fflush(stderr);
    write_out(out);
    std::_Exit(7);
  }
  if (mode == "exit") {
    ::ExitProcess(static_cast<UINT>(std::strtoul(env_or_empty("ZELK_TEST_CODE").c_str(), nullptr, 10)));
  }
  if (mode == "handle") {
    const auto value = std::strtoull(env_or_empty("ZELK_TEST_HANDLE").c_str(), nullptr, 10);
    DWORD flags = 0;
    const bool open = ::GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)), &flags) != 0;
    write_out(open ? "open\n" : "closed\n");
    std::_Exit(0);
  }
  if (mode == "sleep") {
    write_out(std::to_string(::GetCurrentProcessId()) + "\n");
    ::Sleep(60000);
    std::_Exit(0);
  }
  if (mode == "grandchild") {
    ::SetEnvironmentVariableW(L"ZELK_TEST_PROBE", L"sleep");
    auto line = L"\"" + own_path().wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info)) {
      std::_Exit(9);
    }
    ::CloseHandle(info.hProcess);
    ::CloseHandle(info.hThread);
    std::_Exit(0);  // the grandchild prints its own id on our standard output
  }
  if (mode == "acp") {
    write_out(std::to_string(::GetACP()) + "\n");
    std::_Exit(0);
  }
  if (mode == "record") {
    std::ofstream(env_or_empty("ZELK_TEST_OUT"), std::ios::binary) << ::GetCurrentProcessId() << "\n";
    ::Sleep(60000);
    std::_Exit(0);
  }
  return false;
}();

EnvVars with_probe(const std::string& mode, EnvVars extra = {}) {
  EnvVars env;
  for (const auto& entry : platform::environment_entries()) {
    if (!platform::env_key_eq(entry.first, "ZELK_TEST_PROBE")) env.push_back(entry);
  }
  env.emplace_back("ZELK_TEST_PROBE", mode);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

platform::CapturedOutput probe(const std::string& mode, EnvVars extra = {}, const std::vector<std::string>& args = {},
                               const CaptureOptions& options = {}) {
  auto r = spawn_capture_no_inherit(own_path(), args, with_probe(mode, std::move(extra)), options);
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return r ? *r : platform::CapturedOutput{};
}

TEST(CapturedSpawn, ArgumentsArriveIntact) {
  const std::vector<std::string> args = {"a b",   "say \"hi\"", "back\\slash\\", "",     "it's", "\\\"", "*",
                                         "%PATH%", ";|&<>^",     "tab\there",     "\xc3\xa9t\xc3\xa9", "\\\\server\\share\\",
                                         "ends with \\\\\"quote"};
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(probe("args", {}, args).out, want);
}

TEST(CapturedSpawn, EnvironmentListReplacesOrInherits) {
  ::SetEnvironmentVariableW(L"ZELK_SPAWN_INHERITED", L"from-parent");
  auto only = spawn_capture_no_inherit(own_path(), {}, {{"ZELK_TEST_PROBE", "env"}, {"ONLY", "1"}});
  ASSERT_TRUE(only) << only.error().message;
  EXPECT_EQ(only->out, "ONLY=1 PATH unset\n");
  EXPECT_EQ(probe("env").out, "ONLY= PATH set\n");
  ::SetEnvironmentVariableW(L"ZELK_SPAWN_INHERITED", nullptr);
}

TEST(CapturedSpawn, StandardInputIsEmptyOrTheGivenBytes) {
  auto none = probe("cat");
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "0");
  EXPECT_EQ(probe("cat", {}, {}, {.input = ""}).out, "");
  const std::string big(300000, 'i');  // more than a pipe holds: written while the output is drained
  auto r = probe("cat", {}, {}, {.input = big});
  EXPECT_EQ(r.out, big);
  EXPECT_FALSE(r.input_error);
}

TEST(CapturedSpawn, InputTheChildNeverReadsIsReported) {
  auto r = probe("exit", {{"ZELK_TEST_CODE", "4"}}, {}, {.input = std::string(1 << 20, 'x')});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_TRUE(r.input_error) << "the caller learns that its input did not arrive";
}

TEST(CapturedSpawn, LargeOutputOnBothStreamsComesBackWhole) {
  auto r = probe("big");
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.err, std::string(307200, 'e'));
  EXPECT_EQ(r.out, std::string(204800, 'o'));
}

TEST(CapturedSpawn, ExitCodes) {
  struct Case {
    const char* code;
    std::int32_t want;
  };
  for (const auto& c : {Case{"0", 0}, Case{"3", 3}, Case{"259", -1}, Case{"3221225477", -1073741819}}) {
    EXPECT_EQ(probe("exit", {{"ZELK_TEST_CODE", c.code}}).exit_code, c.want) << c.code;
  }
}

// Every form says why a child could not be started: a bare name missing from PATH, or the system's reason,
// which names the program where the system's text has a place for it ("%1 is not a valid Win32 application").
TEST(Spawn, AStartThatFailsSaysWhy) {
  TempDir tmp;
  const auto not_a_program = tmp / "not-a-program.exe";
  test_support::write_file(not_a_program, "just text");
  const std::string missing = "C:\\nonexistent\\zelk-no-such-program.exe";
  const std::vector<std::string> missing_texts = {
      "cannot start " + missing + ": " + platform::win32::error_text(ERROR_PATH_NOT_FOUND),
      "cannot start " + missing + ": " + platform::win32::error_text(ERROR_FILE_NOT_FOUND)};
  const auto says = [&](const std::string& exe, const std::string& message) {
    if (exe == "zelk-no-such-program") return message == "cannot start zelk-no-such-program: not found on PATH";
    if (exe == missing) return message == missing_texts[0] || message == missing_texts[1];
    const std::string prefix = "cannot start " + exe + ": ";
    return message.starts_with(prefix) && message.find(exe, prefix.size()) != std::string::npos &&
           message.find('%') == std::string::npos && message.find("PATH") == std::string::npos;
  };
  for (const std::string& exe : {std::string("zelk-no-such-program"), missing, not_a_program.string()}) {
    const auto captured = spawn_capture_no_inherit(exe, {}, {});
    ASSERT_FALSE(captured) << exe;
    EXPECT_TRUE(says(exe, captured.error().message)) << captured.error().message;
    const auto inherited = platform::run_inherit_stdio(exe, {}, {});
    ASSERT_FALSE(inherited) << exe;
    EXPECT_TRUE(says(exe, inherited.error().message)) << inherited.error().message;
    const auto detached = spawn_detached_no_inherit(exe, {}, {});
    ASSERT_FALSE(detached) << exe;
    EXPECT_TRUE(says(exe, detached.error().message)) << detached.error().message;
  }
}

TEST(CapturedSpawn, ChildInheritsNoOtherHandleOfOurs) {
  // An inheritable pipe, as careless code elsewhere in the caller might leave one. Once we close our
  // write end, a read ends at once, unless the running child holds a copy of it.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &inheritable, 0));
  TempDir tmp;
  const auto out_file = tmp / "child.txt";
  std::jthread run([&] { probe("record", {{"ZELK_TEST_OUT", out_file.string()}}); });
  ASSERT_TRUE(eventually([&] { return test_support::read_file(out_file).ends_with("\n"); }, 60s));
  const auto child = static_cast<std::uint32_t>(std::stoul(test_support::read_file(out_file)));
  ::CloseHandle(write_end);
  char byte;
  DWORD got = 0;
  EXPECT_FALSE(::ReadFile(read_end, &byte, 1, &got, nullptr));
  EXPECT_TRUE(platform::is_process_alive(child)) << "the read ended only with the child: it held our pipe";
  platform::terminate(child);
  run.join();
  ::CloseHandle(read_end);
}

TEST(CapturedSpawn, WorkingDirectory) {
  TempDir tmp;
  EXPECT_EQ(probe("cwd", {}, {}, {.cwd = tmp.path()}).out, tmp.path().string() + "\n");
}

TEST(CapturedSpawn, TimeOutEndsTheChildAndWhatItStarted) {
  auto slow = probe("sleep", {}, {}, {.timeout = 2s});
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.exit_code, -1);

  // The child exits at once; its own child keeps the output pipe open until the time-out ends it.
  auto r = probe("grandchild", {}, {}, {.timeout = 3s});
  EXPECT_TRUE(r.timed_out);
  ASSERT_FALSE(r.out.empty()) << "the grandchild never started";
  const auto grandchild = static_cast<std::uint32_t>(std::stoul(r.out));
  EXPECT_TRUE(eventually([&] { return !platform::is_process_alive(grandchild); }));
}

TEST(CapturedSpawn, FinishesNormallyWithinTimeOut) {
  auto r = probe("exit", {{"ZELK_TEST_CODE", "5"}}, {}, {.timeout = 60s});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 5);
}

TEST(FindExecutable, LooksUpProgramsOnPathButNeverScripts) {
  TempDir tmp;
  test_support::write_file(tmp / "zelk-test-tool.exe", "");
  test_support::write_file(tmp / "zelk-test-script.cmd", "@echo off\n");
  test_support::ScopedEnv path("PATH", tmp.path().string());
  EXPECT_EQ(platform::find_executable("zelk-test-tool"), tmp / "zelk-test-tool.exe");
  EXPECT_EQ(platform::find_executable("zelk-test-tool.exe"), tmp / "zelk-test-tool.exe");
  EXPECT_EQ(platform::find_executable("zelk-test-script"), std::nullopt);
  EXPECT_EQ(platform::find_executable("zelk-test-script.cmd"), std::nullopt);
  EXPECT_EQ(platform::find_executable("zelk-no-such-tool"), std::nullopt);
  EXPECT_EQ(platform::find_executable("C:\\some\\dir\\tool.exe"), std::filesystem::path("C:\\some\\dir\\tool.exe"));
}

// A command script is named where no program of that name is found, so a message can say why.
TEST(FindCommandScript, NamesTheScriptOnlyWhereNoProgramIsFound) {
  TempDir first, second;
  test_support::write_file(first / "tool.exe", "");
  test_support::write_file(second / "tool.cmd", "@echo off\n");
  test_support::write_file(first / "npm-tool.cmd", "@echo off\n");
  test_support::write_file(second / "npm-tool.bat", "@echo off\n");
  test_support::write_file(second / "old-tool.bat", "@echo off\n");
  test_support::ScopedEnv path("PATH", first.path().string() + ";" + second.path().string());
  const struct {
    const char* name;
    std::optional<std::filesystem::path> want;
  } cases[] = {
      {"tool", std::nullopt},  // a program anywhere on PATH wins
      {"npm-tool", first / "npm-tool.cmd"},
      {"old-tool", second / "old-tool.bat"},
      {"no-such-tool", std::nullopt},
      {"C:\\some\\dir\\npm-tool", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::find_command_script(c.name), c.want) << c.name;
}

TEST(DetachedSpawn, OutlivesItsCallerWithTheReportedPid) {
  TempDir tmp;
  const auto out_file = tmp / "child.txt";
  auto pid = spawn_detached_no_inherit(own_path(), {}, with_probe("record", {{"ZELK_TEST_OUT", out_file.string()}}));
  ASSERT_TRUE(pid) << pid.error().message;
  ASSERT_TRUE(eventually([&] { return test_support::read_file(out_file).ends_with("\n"); }));
  EXPECT_EQ(test_support::read_file(out_file), std::to_string(*pid) + "\n");
  EXPECT_TRUE(platform::is_process_alive(*pid));
  platform::terminate(*pid);
}

TEST(InheritedStdio, ReturnsTheExitCode) {
  EXPECT_EQ(platform::run_inherit_stdio(own_path(), {}, with_probe("exit", {{"ZELK_TEST_CODE", "6"}})), 6);
}

}  // namespace
