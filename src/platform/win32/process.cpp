#include "platform/process.hpp"

// windows.h comes first: the headers below build on it.
#include "platform/win32/handle.hpp"
#include "platform/win32/text.hpp"

#include <shellapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <climits>
#include <set>

namespace platform {

namespace {

// Windows has no process groups: a "group" here is a process together with its descendants, led by
// the process itself.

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

// When the process started, in the system's file-time units; none when it cannot be opened.
std::optional<std::uint64_t> started_at(std::uint32_t pid) {
  win32::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return std::nullopt;
  FILETIME created{}, ended{}, kernel{}, user{};
  if (!::GetProcessTimes(process.get(), &created, &ended, &kernel, &user)) return std::nullopt;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// Whether `child`, which names `parent` as its parent, really is its child: the system records a
// parent's id even after the parent has ended and its id has been reused, and a real child starts
// after its parent.
bool started_after(std::uint32_t child, std::uint32_t parent) {
  const auto child_start = started_at(child);
  const auto parent_start = started_at(parent);
  return child_start && parent_start && *child_start >= *parent_start;
}

// The process and every live descendant of it, parents before children.
std::vector<std::uint32_t> process_tree(std::uint32_t root) {
  const auto rows = snapshot();
  std::vector<std::uint32_t> tree;
  if (find_row(rows, root) == nullptr) return tree;
  tree.push_back(root);
  std::set<std::uint32_t> seen{root};
  for (std::size_t at = 0; at < tree.size(); ++at) {
    for (const auto& row : rows) {
      if (row.parent == tree[at] && !seen.contains(row.pid) && started_after(row.pid, tree[at])) {
        seen.insert(row.pid);
        tree.push_back(row.pid);
      }
    }
  }
  return tree;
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

std::optional<std::uint32_t> process_group_of(std::uint32_t pid) {
  if (!is_process_alive(pid)) return std::nullopt;
  return pid;
}

std::vector<std::uint32_t> running_processes() {
  std::vector<std::uint32_t> pids;
  for (const auto& row : snapshot()) {
    if (addressable(row.pid)) pids.push_back(row.pid);
  }
  return pids;
}

std::vector<std::uint32_t> children_of(std::uint32_t pid) {
  std::vector<std::uint32_t> children;
  if (!addressable(pid)) return children;
  for (const auto& row : snapshot()) {
    if (row.parent == pid && row.pid != pid && is_process_alive(row.pid) && started_after(row.pid, pid)) {
      children.push_back(row.pid);
    }
  }
  return children;
}

bool signal_group(std::uint32_t pgid, bool forced) {
  if (!addressable(pgid) || pgid == current_pid()) return false;
  // A console-less process has no way to be asked to end; only the forced end is delivered.
  if (!forced) return false;
  bool delivered = false;
  for (std::uint32_t pid : process_tree(pgid)) {
    if (pid != current_pid() && end_process(pid)) delivered = true;
  }
  return delivered;
}

bool request_end(std::uint32_t pid, bool forced) {
  if (!addressable(pid) || pid == current_pid()) return false;
  if (!forced) return false;
  return end_process(pid);
}

}  // namespace platform
