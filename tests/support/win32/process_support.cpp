// The parts of the test helpers that start processes and change the environment, on Windows.
#include "support/test_support.hpp"

#include <windows.h>
#include <shellapi.h>

#include <stdlib.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/fs.hpp"
#include "platform/spawn.hpp"
#include "platform/win32/group.hpp"
#include "platform/win32/text.hpp"

namespace test_support {

namespace {

using platform::win32::to_utf8;
using platform::win32::to_wide;

// One argument as the system's command-line parser reads it back: quoted, with a quote escaped and
// a run of backslashes doubled where a quote follows it.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

std::wstring environment_block(const EnvMap& env) {
  std::wstring block;
  for (const auto& [name, value] : env) {
    block += to_wide(name + "=" + value);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
std::intptr_t as_value(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

void close_value(std::intptr_t& value) {
  if (value != -1) {
    ::CloseHandle(as_handle(value));
    value = -1;
  }
}

// Bytes waiting in the pipe; -1 once the writer has gone and nothing is left.
long long pipe_available(HANDLE pipe) {
  DWORD available = 0;
  if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return -1;
  return available;
}

std::string read_available(HANDLE pipe, long long available) {
  std::string out(static_cast<std::size_t>(available), '\0');
  DWORD got = 0;
  if (!::ReadFile(pipe, out.data(), static_cast<DWORD>(out.size()), &got, nullptr)) return {};
  out.resize(got);
  return out;
}

constexpr const wchar_t* kIdleFlag = L"--zelk-test-idle";
constexpr const wchar_t* kQuickFlag = L"--zelk-test-quick";

// Windows has no sleep or true program that every system (Wine included) has: started with one of the
// flags above as its last argument, the test binary itself plays them, before its tests are ever looked
// at. Arguments before the flag are for whoever reads its command line.
const bool kStandIn = [] {
  int count = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  const std::wstring flag = args != nullptr && count >= 2 ? args[count - 1] : L"";
  ::LocalFree(args);
  if (flag == kQuickFlag) ::ExitProcess(0);
  if (flag == kIdleFlag) {
    for (;;) ::Sleep(INFINITE);
  }
  return false;
}();

std::vector<std::string> self_with(const wchar_t* flag) {
  return {platform::self_executable_path().value_or(fs::path()).string(), to_utf8(flag)};
}

}  // namespace

std::vector<std::string> idle_command() { return self_with(kIdleFlag); }
std::vector<std::string> quick_command() { return self_with(kQuickFlag); }

std::vector<std::string> idle_command_named(const fs::path& dir, const std::string& name) {
  std::vector<std::string> argv = idle_command();
  const fs::path copy = dir / (name + ".exe");
  fs::copy_file(argv[0], copy, fs::copy_options::overwrite_existing);
  argv[0] = copy.string();
  return argv;
}

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = base / ("zelk-test-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                       std::to_string(::GetTickCount64()) + "-" + std::to_string(counter++));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("no temporary folder could be made");
}

RunResult run_process(const std::vector<std::string>& argv, const std::string& input, const EnvMap& env,
                      const std::optional<fs::path>& cwd) {
  platform::EnvVars vars(env.begin(), env.end());
  platform::CaptureOptions options;
  options.cwd = cwd;
  options.input = input;
  const std::vector<std::string> args(argv.begin() + 1, argv.end());
  auto captured = platform::spawn_capture_no_inherit(argv.front(), args, vars, options);
  RunResult r;
  if (!captured) {
    r.exit_code = 127;
    r.err = captured.error().message;
    return r;
  }
  r.exit_code = captured->exit_code;
  r.out = std::move(captured->out);
  r.err = std::move(captured->err);
  return r;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const EnvMap& env,
                                     const std::optional<fs::path>& cwd) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  if (!::CreatePipe(&out_read, &out_write, &inheritable, 0) || !::CreatePipe(&err_read, &err_write, &inheritable, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_in = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                 0, nullptr);

  // Only the three standard handles reach the child, so a pipe of another test never stays open.
  HANDLE handles[3] = {null_in, out_write, err_write};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> list_memory(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  ::InitializeProcThreadAttributeList(list, 1, 0, &size);
  ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr, nullptr);

  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = null_in;
  info.StartupInfo.hStdOutput = out_write;
  info.StartupInfo.hStdError = err_write;
  info.lpAttributeList = list;

  const auto program = platform::find_executable(argv.front());
  std::wstring line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line.push_back(L' ');
    append_quoted(line, to_wide(argv[i]));
  }
  std::wstring block = environment_block(env);
  const std::wstring dir = cwd ? cwd->wstring() : std::wstring();
  PROCESS_INFORMATION started{};
  const BOOL ok = ::CreateProcessW(program ? program->c_str() : nullptr, line.data(), nullptr, nullptr, TRUE,
                                   EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW |
                                       CREATE_SUSPENDED,
                                   env.empty() ? nullptr : block.data(), dir.empty() ? nullptr : dir.c_str(),
                                   &info.StartupInfo, &started);
  const DWORD err = ::GetLastError();
  ::DeleteProcThreadAttributeList(list);
  ::CloseHandle(null_in);
  ::CloseHandle(out_write);
  ::CloseHandle(err_write);
  out_fd_ = as_value(out_read);
  err_fd_ = as_value(err_read);
  if (!ok) {
    close_value(out_fd_);
    close_value(err_fd_);
    throw std::runtime_error("CreateProcessW failed for " + argv.front() + ": " + platform::win32::error_text(err));
  }
  // In this process's group, as the program's own spawns place their children.
  if (const HANDLE group = platform::win32::own_group_job()) ::AssignProcessToJobObject(group, started.hProcess);
  ::ResumeThread(started.hThread);
  ::CloseHandle(started.hThread);
  process_ = as_value(started.hProcess);
  pid_ = static_cast<int>(started.dwProcessId);
}

BackgroundProcess::~BackgroundProcess() {
  if (!exit_code_ && process_ != -1) {
    ::TerminateProcess(as_handle(process_), 137);
    ::WaitForSingleObject(as_handle(process_), 10000);
  }
  close_value(process_);
  close_value(out_fd_);
  close_value(err_fd_);
}

std::optional<std::string> BackgroundProcess::next_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (out_fd_ == -1) return std::nullopt;
    const long long available = pipe_available(as_handle(out_fd_));
    if (available > 0) {
      buffered_ += read_available(as_handle(out_fd_), available);
      continue;
    }
    if (available < 0) {
      close_value(out_fd_);
      if (!buffered_.empty()) return std::exchange(buffered_, std::string());
      return std::nullopt;
    }
    // Anonymous pipes cannot be waited on: look again shortly.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    stderr_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<int> BackgroundProcess::wait(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::WaitForSingleObject(as_handle(process_), 5) == WAIT_OBJECT_0) {
      DWORD code = 0;
      ::GetExitCodeProcess(as_handle(process_), &code);
      exit_code_ = static_cast<int>(code);
      return exit_code_;
    }
    stderr_text();  // keep the stderr pipe from filling up while we wait
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
}

// There are no signals: the process is ended at once, with the exit code a shell reports for the signal.
void BackgroundProcess::kill(int signal) {
  if (!exit_code_) ::TerminateProcess(as_handle(process_), static_cast<UINT>(128 + signal));
}

std::string BackgroundProcess::stderr_text() {
  while (err_fd_ != -1) {
    const long long available = pipe_available(as_handle(err_fd_));
    if (available < 0) {
      close_value(err_fd_);
    } else if (available == 0) {
      break;
    } else {
      err_ += read_available(as_handle(err_fd_), available);
    }
  }
  return err_;
}

// The C runtime keeps its own copy of the environment, which getenv reads; _wputenv_s updates it and
// the system's copy that children get. An empty value removes the variable there.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  if (const wchar_t* v = ::_wgetenv(to_wide(name_).c_str())) saved_ = to_utf8(v);
  ::_wputenv_s(to_wide(name_).c_str(), value ? to_wide(*value).c_str() : L"");
}

ScopedEnv::~ScopedEnv() { ::_wputenv_s(to_wide(name_).c_str(), saved_ ? to_wide(*saved_).c_str() : L""); }

EnvMap system_environment(const fs::path& user_home) {
  EnvMap env;
  for (const char* name : {"PATH", "SystemRoot", "SystemDrive", "windir", "TEMP", "TMP", "ComSpec", "PATHEXT",
                           "ZELK_TEST_TIME_MARGIN"}) {
    if (const wchar_t* value = ::_wgetenv(to_wide(name).c_str())) env[name] = to_utf8(value);
  }
  env["USERPROFILE"] = user_home.string();
  return env;
}

// Wine's own ntdll exports its version; the system's does not.
bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace test_support
