#include "platform/process.hpp"

// windows.h comes first: the headers below build on it.
#include "platform/win32/group.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/text.hpp"

#include <shellapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <chrono>
#include <climits>

namespace platform {

namespace {

struct ProcessRow {
  std::uint32_t pid;
  std::uint32_t parent;
  std::wstring exe;
};

// One snapshot of every process of the system; empty when none can be taken.
std::vector<ProcessRow> snapshot() {
  std::vector<ProcessRow> rows;
  win32::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return rows;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snap.get(), &entry); more; more = ::Process32NextW(snap.get(), &entry)) {
    rows.push_back({entry.th32ProcessID, entry.th32ParentProcessID, entry.szExeFile});
  }
  return rows;
}

const ProcessRow* find_row(const std::vector<ProcessRow>& rows, std::uint32_t pid) {
  for (const auto& row : rows) {
    if (row.pid == pid) return &row;
  }
  return nullptr;
}

// Id 0 is the idle process, and ids past the signed range are nothing a caller of ours ever stored.
bool addressable(std::uint32_t pid) { return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX); }

bool end_process(std::uint32_t pid) {
  win32::Handle process(::OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  if (!process.valid()) return false;
  return ::TerminateProcess(process.get(), 1) != 0;
}

// Whether `child`, which names `parent` as its parent, really is its child: the system records a
// parent's id even after the parent has ended and its id has been reused, and a real child starts
// after its parent.
bool started_after(std::uint32_t child, std::uint32_t parent) {
  const auto child_start = win32::process_creation_time(child);
  const auto parent_start = win32::process_creation_time(parent);
  return child_start && parent_start && *child_start >= *parent_start;
}

bool contains(const std::vector<std::uint32_t>& ids, std::uint32_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Whether `pid` is in the group job of `leader`.
bool in_group_of(std::uint32_t pid, std::uint32_t leader) {
  const win32::Handle job = win32::open_group_job(leader);
  return job.valid() && contains(win32::job_processes(job.get()), pid);
}

using QueryInformation = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

QueryInformation query_information() {
  static const auto query = reinterpret_cast<QueryInformation>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  return query;
}

// Asks the system for the command line directly (Windows 8.1 and later).
std::optional<std::wstring> command_line_by_query(HANDLE process) {
  const auto query = query_information();
  if (query == nullptr) return std::nullopt;
  constexpr ULONG kCommandLineInformation = 60;
  std::vector<unsigned char> buffer(4096);
  for (int attempt = 0; attempt < 4; ++attempt) {
    ULONG needed = 0;
    const LONG status = query(process, kCommandLineInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status >= 0) {
      const auto* text = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
      if (text->Buffer == nullptr) return std::nullopt;
      return std::wstring(text->Buffer, text->Length / sizeof(wchar_t));
    }
    if (needed <= buffer.size()) return std::nullopt;
    buffer.resize(needed);
  }
  return std::nullopt;
}

// Reads the command line out of the process's own memory, where systems that cannot be asked for it
// directly keep it: the process parameters that its environment block points to.
std::optional<std::wstring> command_line_from_memory(HANDLE process) {
  const auto query = query_information();
  if (query == nullptr) return std::nullopt;
  PROCESS_BASIC_INFORMATION basic{};
  if (query(process, 0 /* ProcessBasicInformation */, &basic, sizeof basic, nullptr) < 0 || basic.PebBaseAddress == nullptr) {
    return std::nullopt;
  }
  auto read = [&](const void* at, void* into, std::size_t size) {
    SIZE_T got = 0;
    return ::ReadProcessMemory(process, at, into, size, &got) && got == size;
  };
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  if (!read(basic.PebBaseAddress, &peb, sizeof peb) || peb.ProcessParameters == nullptr ||
      !read(peb.ProcessParameters, &parameters, sizeof parameters)) {
    return std::nullopt;
  }
  const UNICODE_STRING& line = parameters.CommandLine;
  if (line.Buffer == nullptr || line.Length == 0) return std::nullopt;
  std::wstring text(line.Length / sizeof(wchar_t), L'\0');
  if (!read(line.Buffer, text.data(), line.Length)) return std::nullopt;
  return text;
}

// The command line the process was started with, as the system keeps it.
std::optional<std::wstring> command_line_text(std::uint32_t pid) {
  if (pid == ::GetCurrentProcessId()) return std::wstring(::GetCommandLineW());
  {
    win32::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid()) return std::nullopt;
    if (auto text = command_line_by_query(process.get())) return text;
  }
  win32::Handle process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
  if (!process.valid()) return std::nullopt;
  return command_line_from_memory(process.get());
}

}  // namespace

std::uint32_t current_pid() { return ::GetCurrentProcessId(); }

std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  if (!addressable(pid)) return std::nullopt;
  const auto rows = snapshot();
  const ProcessRow* row = find_row(rows, pid);
  if (row == nullptr) return std::nullopt;
  return row->parent;
}

std::optional<std::string> process_name(std::uint32_t pid) {
  if (!addressable(pid)) return std::nullopt;
  const auto rows = snapshot();
  const ProcessRow* row = find_row(rows, pid);
  if (row == nullptr) return std::nullopt;
  return win32::to_utf8(row->exe);
}

std::optional<std::string> process_argv0_name(std::uint32_t pid) {
  auto args = process_command_line(pid);
  if (!args || args->empty()) return std::nullopt;
  std::string argv0 = args->front();
  const auto sep = argv0.find_last_of("\\/");
  if (sep != std::string::npos) argv0.erase(0, sep + 1);
  return argv0;
}

std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid) {
  if (!addressable(pid)) return std::nullopt;
  const auto created = win32::process_creation_time(pid);
  // A creation time counts 100 ns steps from 1601, 11644473600 seconds before the UNIX epoch.
  constexpr std::uint64_t kEpochSteps = 116444736000000000ULL;
  if (!created || *created < kEpochSteps) return std::nullopt;
  const std::chrono::duration<std::uint64_t, std::ratio<1, 10'000'000>> since_epoch(*created - kEpochSteps);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

bool is_process_alive(std::uint32_t pid) {
  if (!addressable(pid)) return false;
  // A process that has ended stays open-able while anyone still holds a handle to it, so the open
  // alone would take a dead listener for a live one: its handle is also asked whether it has ended.
  win32::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
  if (process.valid()) return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
  // Some processes (of another user, or protected) may be queried but not waited on.
  win32::Handle limited(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  return limited.valid();
}

bool terminate(std::uint32_t pid) {
  if (!addressable(pid) || pid == current_pid()) return false;
  return end_process(pid);
}

std::optional<std::vector<std::string>> process_command_line(std::uint32_t pid) {
  if (!addressable(pid)) return std::nullopt;
  const auto text = command_line_text(pid);
  if (!text || text->empty()) return std::nullopt;
  int count = 0;
  wchar_t** parts = ::CommandLineToArgvW(text->c_str(), &count);
  if (parts == nullptr) return std::nullopt;
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(win32::to_utf8(parts[i]));
  ::LocalFree(parts);
  return args;
}

// A process is in its parent's group when the parent placed it in its group job, as every spawn that
// waits for its child does; any other process, one started detached included, leads its own.
std::optional<std::uint32_t> process_group_of(std::uint32_t pid) {
  if (!is_process_alive(pid)) return std::nullopt;
  const auto parent = parent_of(pid);
  if (parent && *parent != pid && addressable(*parent) && started_after(pid, *parent) && in_group_of(pid, *parent)) {
    return *parent;
  }
  return pid;
}

std::vector<std::uint32_t> running_processes() {
  std::vector<std::uint32_t> pids;
  for (const auto& row : snapshot()) {
    if (addressable(row.pid)) pids.push_back(row.pid);
  }
  return pids;
}

// The children in the process's group: one started detached has left it and, as on POSIX, counts as
// nobody's child.
std::vector<std::uint32_t> children_of(std::uint32_t pid) {
  std::vector<std::uint32_t> children;
  if (!addressable(pid)) return children;
  const win32::Handle job = win32::open_group_job(pid);
  if (!job.valid()) return children;
  const auto members = win32::job_processes(job.get());
  for (const auto& row : snapshot()) {
    if (row.parent == pid && row.pid != pid && contains(members, row.pid) && is_process_alive(row.pid) &&
        started_after(row.pid, pid)) {
      children.push_back(row.pid);
    }
  }
  return children;
}

// The group is the leader and the processes of its group job. A graceful end asks each of them; a
// process that does not watch for the request is ended at once, as a terminate signal ends a POSIX
// process that does not catch it.
bool signal_group(std::uint32_t pgid, bool forced) {
  if (!addressable(pgid) || pgid == current_pid()) return false;
  const win32::Handle job = win32::open_group_job(pgid);
  const auto members = job.valid() ? win32::job_processes(job.get()) : std::vector<std::uint32_t>{};
  if (contains(members, current_pid())) return false;  // our own group
  bool delivered = false;
  if (forced) {
    delivered = job.valid() && ::TerminateJobObject(job.get(), 1);
  } else {
    for (std::uint32_t pid : members) delivered |= request_end(pid, false);
  }
  delivered |= request_end(pgid, forced);
  return delivered;
}

bool request_end(std::uint32_t pid, bool forced) {
  if (!addressable(pid) || pid == current_pid()) return false;
  if (!forced) {
    const win32::Handle event = win32::open_end_event(pid);
    if (event.valid()) return ::SetEvent(event.get()) != 0;
  }
  return end_process(pid);
}

}  // namespace platform
