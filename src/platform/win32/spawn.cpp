#include "platform/spawn.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/win32/group.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/text.hpp"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// After the job is ended, a drain still blocked by a pipe that something outside the job holds gets
// this long before its read is cancelled.
constexpr DWORD kDrainGraceMs = 2000;

using win32::Handle;

// A pipe whose one end, `child_end`, is inheritable and whose other end stays with us.
bool make_pipe(Handle& read_end, Handle& write_end, bool child_reads) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &inheritable, 0)) return false;
  read_end = Handle(r);
  write_end = Handle(w);
  return ::SetHandleInformation(child_reads ? w : r, HANDLE_FLAG_INHERIT, 0) != 0;
}

// The null device, opened for the child to inherit.
Handle open_null_device() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return Handle(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                              OPEN_EXISTING, 0, nullptr));
}

// Appends one argument in double quotes so that the standard command-line parsing of the child gives
// it back unchanged: a quote is escaped with a backslash, and a run of backslashes is doubled where it
// stands before a quote (the argument's or the closing one); other backslashes stay as they are.
void append_quoted(std::wstring& line, std::wstring_view arg) {
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

std::wstring command_line(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  // The program name is parsed by other rules (a quote ends it, backslashes are literal); a Windows
  // path can hold neither quotes nor anything that needs escaping.
  std::wstring line = L"\"" + exe.wstring() + L"\"";
  for (const auto& arg : args) {
    line.push_back(L' ');
    append_quoted(line, win32::to_wide(arg));
  }
  return line;
}

// NAME=VALUE entries, each ended by a NUL, and one more NUL after the last.
std::wstring environment_block(const EnvVars& env) {
  std::wstring block;
  for (const auto& [name, value] : env) {
    block += win32::to_wide(name);
    block.push_back(L'=');
    block += win32::to_wide(value);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

bool has_directory(const std::filesystem::path& exe) {
  return exe.native().find_first_of(L"\\/:") != std::wstring::npos;
}

// The folders of PATH in order; an empty entry is skipped.
std::vector<std::wstring> path_folders() {
  std::vector<std::wstring> folders;
  const DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size == 0) return folders;
  std::wstring value(size, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(L"PATH", value.data(), size);
  value.resize(std::min<DWORD>(n, size));
  std::size_t start = 0;
  while (start <= value.size()) {
    const auto end = std::min(value.find(L';', start), value.size());
    if (end > start) folders.push_back(value.substr(start, end - start));
    start = end + 1;
  }
  return folders;
}

bool is_plain_file(const std::filesystem::path& p) {
  const DWORD attributes = ::GetFileAttributesW(p.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

struct AttributeListDeleter {
  void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
    ::DeleteProcThreadAttributeList(list);
    std::free(list);
  }
};
using AttributeList = std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>, AttributeListDeleter>;

// An attribute list that limits what the child inherits to exactly `handles`; the handles array must
// outlive the list.
common::Result<AttributeList> inherit_only(std::vector<HANDLE>& handles) {
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  if (size == 0) return common::fail("InitializeProcThreadAttributeList size probe failed");
  auto* raw = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(std::malloc(size));
  if (raw == nullptr || !::InitializeProcThreadAttributeList(raw, 1, 0, &size)) {
    std::free(raw);
    return common::fail("InitializeProcThreadAttributeList init failed");
  }
  AttributeList list(raw);
  if (!::UpdateProcThreadAttribute(list.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return common::fail("UpdateProcThreadAttribute failed");
  }
  return list;
}

struct Started {
  Handle process;
  Handle thread;
  DWORD pid = 0;
};

struct Launch {
  std::filesystem::path exe;
  const std::vector<std::string>* args = nullptr;
  const EnvVars* env = nullptr;
  HANDLE in = nullptr, out = nullptr, err = nullptr;  // the child's standard handles, all inheritable
  DWORD flags = 0;
  const std::filesystem::path* cwd = nullptr;
  bool detached = false;  // outside every job of ours, where the jobs allow it
};

// Creates the child with exactly the handles of `attributes` inherited. A detached child breaks away
// from our jobs; a caller inside a job that forbids that cannot give its child a place outside it, and
// the child then starts inside the job rather than not at all. Any other child starts in our jobs, as
// a POSIX child starts in its parent's process group. The returned number is the system's error code
// on failure.
std::expected<Started, DWORD> create(const Launch& launch, AttributeList& attributes) {
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = launch.in;
  startup.StartupInfo.hStdOutput = launch.out;
  startup.StartupInfo.hStdError = launch.err;
  startup.lpAttributeList = attributes.get();
  std::wstring line = command_line(launch.exe, *launch.args);
  std::wstring block;
  DWORD flags = launch.flags | EXTENDED_STARTUPINFO_PRESENT;
  if (!launch.env->empty()) {
    block = environment_block(*launch.env);
    flags |= CREATE_UNICODE_ENVIRONMENT;
  }
  const std::wstring exe = launch.exe.wstring();
  const std::wstring cwd = launch.cwd != nullptr ? launch.cwd->wstring() : std::wstring();
  // Without a list of handles nothing is inherited at all.
  const BOOL inherit = attributes ? TRUE : FALSE;
  if (!attributes) flags &= ~static_cast<DWORD>(EXTENDED_STARTUPINFO_PRESENT);
  DWORD last = ERROR_SUCCESS;
  const DWORD breakaway = launch.detached ? static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB) : 0;
  for (DWORD extra : {breakaway, static_cast<DWORD>(0)}) {
    PROCESS_INFORMATION info{};
    if (::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, inherit, flags | extra,
                         block.empty() ? nullptr : block.data(), cwd.empty() ? nullptr : cwd.c_str(),
                         &startup.StartupInfo, &info)) {
      return Started{Handle(info.hProcess), Handle(info.hThread), info.dwProcessId};
    }
    last = ::GetLastError();
    if (last != ERROR_ACCESS_DENIED || extra == 0) break;
  }
  return std::unexpected(last);
}

bool is_program(const std::filesystem::path& file) {
  auto ext = file.extension().wstring();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](wchar_t c) { return static_cast<wchar_t>(::towlower(c)); });
  return (ext == L".exe" || ext == L".com") && is_plain_file(file);
}

// The file to start: a path with a folder as given; a bare name from the folders of PATH, as given when
// it names a program, else with ".exe" added. Command scripts (".cmd", ".bat") are never picked: the
// system would run them through the command interpreter, which reads our arguments as commands.
std::optional<std::filesystem::path> resolve(const std::filesystem::path& exe) {
  if (has_directory(exe)) return exe;
  for (const auto& folder : path_folders()) {
    const std::filesystem::path candidate = std::filesystem::path(folder) / exe;
    if (is_program(candidate)) return candidate;
    std::filesystem::path with_exe = candidate;
    with_exe += L".exe";
    if (is_program(with_exe)) return with_exe;
  }
  return std::nullopt;
}

// What one drain thread does: read a pipe to its end into `sink`, or write `input` into one.
struct Pump {
  HANDLE pipe = nullptr;
  std::string* sink = nullptr;
  std::string_view input;
  std::size_t written = 0;
  DWORD write_error = ERROR_SUCCESS;
};

DWORD WINAPI drain(void* arg) {
  auto* pump = static_cast<Pump*>(arg);
  char buffer[4096];
  DWORD got = 0;
  // A pipe whose write ends are all closed fails the read: that is its end.
  while (::ReadFile(pump->pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) pump->sink->append(buffer, got);
  return 0;
}

// Owns the pipe: closing it after the last byte is what tells the child its input has ended.
DWORD WINAPI feed(void* arg) {
  auto* pump = static_cast<Pump*>(arg);
  while (pump->written < pump->input.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(pump->input.size() - pump->written, 65536));
    DWORD done = 0;
    if (!::WriteFile(pump->pipe, pump->input.data() + pump->written, chunk, &done, nullptr)) {
      pump->write_error = ::GetLastError();
      break;
    }
    pump->written += done;
  }
  ::CloseHandle(pump->pipe);
  return 0;
}

Handle start_thread(LPTHREAD_START_ROUTINE routine, Pump& pump) {
  return Handle(::CreateThread(nullptr, 0, routine, &pump, 0, nullptr));
}

DWORD ms_until(std::optional<Clock::time_point> deadline) {
  if (!deadline) return INFINITE;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(left);
}

// Waits until every handle is signalled or the deadline passes; true when all were.
bool wait_all(const std::vector<HANDLE>& handles, std::optional<Clock::time_point> deadline) {
  if (handles.empty()) return true;
  const DWORD rc = ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), TRUE, ms_until(deadline));
  return rc < WAIT_OBJECT_0 + handles.size();
}

// A job for the child and everything it starts, so that a run that timed out ends them all together.
// A process that asks to break away (a detached start) may leave it, as it would leave ours. It is
// nested in our group job, so ending the group ends the run too.
Handle make_run_job() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

// Puts a child that was started suspended into our group job, then into `run_job` when one is given,
// and lets it run. Returns whether the run job took it (a system without nested jobs refuses a second
// job); the group job is only tried.
bool place_and_resume(const Started& child, HANDLE run_job) {
  if (const HANDLE group = win32::own_group_job()) ::AssignProcessToJobObject(group, child.process.get());
  const bool in_run_job = run_job != nullptr && ::AssignProcessToJobObject(run_job, child.process.get());
  ::ResumeThread(child.thread.get());
  return in_run_job;
}

// Some of the system's reasons name the program through an insert ("%1 is not a valid Win32
// application"): it is the program's name that goes there.
std::string start_error(const std::filesystem::path& exe, DWORD code) {
  const std::string name = win32::to_utf8(exe.wstring());
  std::string reason = win32::error_text(code);
  for (auto at = reason.find("%1"); at != std::string::npos; at = reason.find("%1", at + name.size())) {
    reason.replace(at, 2, name);
  }
  return fmt::format("cannot start {}: {}", name, reason);
}

// Why a bare name could not be started: no folder of PATH holds it as a program (a name with a folder
// is started as given, so resolve misses nothing else).
std::string not_on_path_error(const std::filesystem::path& exe) {
  return fmt::format("cannot start {}: not found on PATH", win32::to_utf8(exe.wstring()));
}

// Copies of our own standard handles that the child may inherit; a missing one is left out.
Handle inheritable_copy(DWORD which) {
  const HANDLE own = ::GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return Handle();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return Handle();
  }
  return Handle(copy);
}

}  // namespace

common::Result<CapturedOutput> spawn_capture_no_inherit(const std::filesystem::path& exe,
                                                        const std::vector<std::string>& args,
                                                        const EnvVars& env, const CaptureOptions& options) {
  Handle out_read, out_write, err_read, err_write, in_read, in_write;
  if (!make_pipe(out_read, out_write, false)) return common::fail("CreatePipe (stdout) failed");
  if (!make_pipe(err_read, err_write, false)) return common::fail("CreatePipe (stderr) failed");
  Handle null_in;
  if (options.input) {
    if (!make_pipe(in_read, in_write, true)) return common::fail("CreatePipe (stdin) failed");
  } else {
    null_in = open_null_device();
  }
  const HANDLE child_in = options.input ? in_read.get() : (null_in.valid() ? null_in.get() : nullptr);

  std::vector<HANDLE> inherited = {out_write.get(), err_write.get()};
  if (child_in != nullptr) inherited.push_back(child_in);
  auto attributes = inherit_only(inherited);
  if (!attributes) return std::unexpected(attributes.error());

  const auto program = resolve(exe);
  if (!program) return common::fail(not_on_path_error(exe));
  // The child starts suspended, so that it is in its jobs before it can start anything.
  Handle job;
  if (options.timeout) job = make_run_job();
  const Launch launch{*program, &args, &env, child_in != nullptr ? child_in : INVALID_HANDLE_VALUE,
                      out_write.get(), err_write.get(), CREATE_NO_WINDOW | CREATE_SUSPENDED,
                      options.cwd ? &*options.cwd : nullptr};
  auto started = create(launch, *attributes);
  attributes->reset();
  if (!started) return common::fail(start_error(exe, started.error()));
  if (!place_and_resume(*started, job.get())) job.reset();
  // Only the child may hold the write ends now, so each stream ends when the child side closes it.
  out_write.reset();
  err_write.reset();
  in_read.reset();
  null_in.reset();

  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;
  CapturedOutput result;
  Pump out_pump{out_read.get(), &result.out, {}, 0, ERROR_SUCCESS};
  Pump err_pump{err_read.get(), &result.err, {}, 0, ERROR_SUCCESS};
  Pump in_pump{in_write.get(), nullptr, options.input ? std::string_view(*options.input) : std::string_view(), 0,
               ERROR_SUCCESS};
  if (in_write.valid() && in_pump.input.empty()) in_write.reset();
  std::vector<Handle> threads;
  // A pump that cannot get a thread closes its pipe instead, so the child is never left waiting on it.
  threads.push_back(start_thread(drain, out_pump));
  if (!threads.back().valid()) out_read.reset();
  threads.push_back(start_thread(drain, err_pump));
  if (!threads.back().valid()) err_read.reset();
  if (in_write.valid()) {
    threads.push_back(start_thread(feed, in_pump));
    if (threads.back().valid()) in_write.release();  // the feeding thread closes it
    else in_write.reset();
  }
  std::vector<HANDLE> waits = {started->process.get()};
  for (const auto& t : threads) {
    if (t.valid()) waits.push_back(t.get());
  }
  // The drains end when every holder of the write ends has closed them; the child itself must end too.
  if (!wait_all(waits, deadline)) {
    result.timed_out = true;
    if (job.valid()) ::TerminateJobObject(job.get(), 1);
    ::TerminateProcess(started->process.get(), 1);
    ::WaitForSingleObject(started->process.get(), INFINITE);
    // Something outside the job may still hold a pipe; its read is cancelled after a grace.
    std::vector<HANDLE> pumps(waits.begin() + 1, waits.end());
    if (!wait_all(pumps, Clock::now() + std::chrono::milliseconds(kDrainGraceMs))) {
      for (HANDLE t : pumps) ::CancelSynchronousIo(t);
      wait_all(pumps, std::nullopt);
    }
  }
  if (!result.timed_out) {
    DWORD code = 0;
    if (::GetExitCodeProcess(started->process.get(), &code) && code != STILL_ACTIVE) {
      result.exit_code = static_cast<std::int32_t>(code);
    }
  }
  if (in_pump.written < in_pump.input.size()) {
    result.input_error = in_pump.write_error != ERROR_SUCCESS
                             ? win32::error_text(in_pump.write_error)
                             : fmt::format("{} of {} bytes written", in_pump.written, in_pump.input.size());
  }
  return result;
}

std::optional<std::filesystem::path> find_executable(const std::filesystem::path& exe) { return resolve(exe); }

std::optional<std::filesystem::path> find_command_script(const std::filesystem::path& exe) {
  if (has_directory(exe) || resolve(exe)) return std::nullopt;
  for (const auto& folder : path_folders()) {
    for (const wchar_t* extension : {L".cmd", L".bat"}) {
      std::filesystem::path candidate = std::filesystem::path(folder) / exe;
      candidate += extension;
      if (is_plain_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

common::Result<std::uint32_t> spawn_detached_no_inherit(const std::filesystem::path& exe,
                                                        const std::vector<std::string>& args, const EnvVars& env) {
  const auto program = resolve(exe);
  if (!program) return common::fail(not_on_path_error(exe));
  // The child's standard streams are the null device; nothing else of ours reaches it.
  Handle null_device = open_null_device();
  if (!null_device.valid()) return common::fail(start_error(exe, ::GetLastError()));
  std::vector<HANDLE> inherited = {null_device.get()};
  auto attributes = inherit_only(inherited);
  if (!attributes) return common::fail(fmt::format("cannot start {}: {}", win32::to_utf8(exe.wstring()),
                                                   attributes.error().message));
  // A process group and a hidden console of its own: no console event of ours reaches it, and outside
  // our job it outlives us.
  const Launch launch{*program, &args, &env, null_device.get(), null_device.get(), null_device.get(),
                      CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, nullptr, true};
  auto started = create(launch, *attributes);
  if (!started) return common::fail(start_error(exe, started.error()));
  return static_cast<std::uint32_t>(started->pid);
}

common::Result<int> run_inherit_stdio(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                      const EnvVars& env) {
  const auto program = resolve(exe);
  if (!program) return common::fail(not_on_path_error(exe));
  Handle in = inheritable_copy(STD_INPUT_HANDLE);
  Handle out = inheritable_copy(STD_OUTPUT_HANDLE);
  Handle err = inheritable_copy(STD_ERROR_HANDLE);
  std::vector<HANDLE> inherited;
  for (const Handle* h : {&in, &out, &err}) {
    if (h->valid()) inherited.push_back(h->get());
  }
  AttributeList none;
  AttributeList* attributes = &none;
  common::Result<AttributeList> limited = AttributeList();
  if (!inherited.empty()) {
    limited = inherit_only(inherited);
    if (!limited) return common::fail(fmt::format("cannot start {}: {}", win32::to_utf8(exe.wstring()),
                                                  limited.error().message));
    attributes = &*limited;
  }
  const auto or_invalid = [](const Handle& h) { return h.valid() ? h.get() : INVALID_HANDLE_VALUE; };
  const Launch launch{*program, &args, &env, or_invalid(in), or_invalid(out), or_invalid(err), CREATE_SUSPENDED,
                      nullptr};
  auto started = create(launch, *attributes);
  if (!started) return common::fail(start_error(exe, started.error()));
  place_and_resume(*started, nullptr);
  ::WaitForSingleObject(started->process.get(), INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(started->process.get(), &code)) {
    return common::fail(fmt::format("cannot wait for {}: {}", win32::to_utf8(exe.wstring()),
                                    win32::error_text(::GetLastError())));
  }
  return static_cast<int>(code);
}

}  // namespace platform
