#include "platform/win32/group.hpp"

// windows.h (through handle.hpp) comes first: the headers below build on it.
#include <aclapi.h>
#include <sddl.h>

#include <cstddef>
#include <optional>
#include <string>

namespace platform::win32 {

namespace {

enum class Kind { Group, EndRequest };

// In the global namespace: process ids are unique across the sessions of the machine, so a process
// of the same user in another session finds the objects too. A job lives as long as a process in it,
// so an object can outlive the process that made it, and the system hands its id to a new process:
// the start time makes the name one of that process's life alone.
std::wstring object_name(Kind kind, std::uint32_t pid, std::uint64_t created) {
  return std::wstring(kind == Kind::Group ? L"Global\\zelk-group-" : L"Global\\zelk-end-") + std::to_wstring(pid) +
         L"-" + std::to_wstring(created);
}

std::uint64_t file_time_value(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// This user's account as its security id in text form; empty when the token cannot be read.
const std::wstring& own_user_sid() {
  static const std::wstring sid = [] {
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return std::wstring();
    Handle token(raw_token);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> info(size);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) return std::wstring();
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid, &text)) {
      return std::wstring();
    }
    std::wstring copy(text);
    ::LocalFree(text);
    return copy;
  }();
  return sid;
}

// Whether this user owns the object: an object of the same name that another user made first is
// never used, nor one that another user could open.
bool owned_by_this_user(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  wchar_t* text = nullptr;
  const bool same = owner != nullptr && ::ConvertSidToStringSidW(owner, &text) && own_user_sid() == text;
  if (text != nullptr) ::LocalFree(text);
  ::LocalFree(descriptor);
  return same;
}

// Makes the named object with this user as its owner and the only account that may open it. A name
// that is taken already is given up: by another user it could be reached by them, and by this user
// it is one that a process with our id left open to someone, set or filled before we were born.
template <typename Create>
Handle create_private(Kind kind, Create create) {
  const std::wstring& sid = own_user_sid();
  const auto created = process_creation_time(::GetCurrentProcessId());
  if (sid.empty() || !created) return Handle();
  const std::wstring text = L"O:" + sid + L"D:P(A;;GA;;;" + sid + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return Handle();
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  Handle made(create(&attributes, object_name(kind, ::GetCurrentProcessId(), *created).c_str()));
  const DWORD error = ::GetLastError();
  ::LocalFree(descriptor);
  if (error == ERROR_ALREADY_EXISTS) made.reset();
  return made;
}

// When the running process `pid` started; none when no process of that id runs. One that has ended
// may stay open-able while something holds it, but what it made is no longer anyone's to be asked for.
std::optional<std::uint64_t> running_since(std::uint32_t pid) {
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
  if (!process.valid() || ::WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) return std::nullopt;
  FILETIME created{}, ended{}, kernel{}, user{};
  if (!::GetProcessTimes(process.get(), &created, &ended, &kernel, &user)) return std::nullopt;
  return file_time_value(created);
}

// The object that process `pid` made in its present life; none when no process of that id runs now.
template <typename Open>
Handle open_private(Kind kind, std::uint32_t pid, Open open) {
  const auto created = running_since(pid);
  if (!created) return Handle();
  Handle opened(open(object_name(kind, pid, *created).c_str()));
  if (opened.valid() && !owned_by_this_user(opened.get())) opened.reset();
  return opened;
}

}  // namespace

std::optional<std::uint64_t> process_creation_time(std::uint32_t pid) {
  FILETIME created{}, ended{}, kernel{}, user{};
  if (pid == ::GetCurrentProcessId()) {
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &ended, &kernel, &user)) return std::nullopt;
    return file_time_value(created);
  }
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid() || !::GetProcessTimes(process.get(), &created, &ended, &kernel, &user)) return std::nullopt;
  return file_time_value(created);
}

std::wstring group_job_name(std::uint32_t pid, std::uint64_t created) { return object_name(Kind::Group, pid, created); }

HANDLE own_group_job() {
  static const Handle job = [] {
    Handle made = create_private(Kind::Group, [](SECURITY_ATTRIBUTES* attributes, const wchar_t* name) {
      return ::CreateJobObjectW(attributes, name);
    });
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (made.valid() && !::SetInformationJobObject(made.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      made.reset();
    }
    return made;
  }();
  return job.valid() ? job.get() : nullptr;
}

Handle open_group_job(std::uint32_t leader) {
  return open_private(Kind::Group, leader, [](const wchar_t* name) {
    return ::OpenJobObjectW(JOB_OBJECT_QUERY | JOB_OBJECT_TERMINATE | READ_CONTROL, FALSE, name);
  });
}

std::vector<std::uint32_t> job_processes(HANDLE job) {
  std::vector<std::uint32_t> ids;
  std::size_t room = 64;
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::vector<unsigned char> buffer(offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList) +
                                      room * sizeof(ULONG_PTR));
    auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buffer.data());
    if (::QueryInformationJobObject(job, JobObjectBasicProcessIdList, list, static_cast<DWORD>(buffer.size()),
                                    nullptr)) {
      for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) {
        ids.push_back(static_cast<std::uint32_t>(list->ProcessIdList[i]));
      }
      return ids;
    }
    if (::GetLastError() != ERROR_MORE_DATA) return ids;
    // Processes may join between two asks: leave room for some more.
    room = static_cast<std::size_t>(list->NumberOfAssignedProcesses) + 64;
  }
  return ids;
}

Handle create_end_event() {
  return create_private(Kind::EndRequest, [](SECURITY_ATTRIBUTES* attributes, const wchar_t* name) {
    return ::CreateEventW(attributes, TRUE, FALSE, name);
  });
}

Handle open_end_event(std::uint32_t pid) {
  return open_private(Kind::EndRequest, pid, [](const wchar_t* name) {
    return ::OpenEventW(EVENT_MODIFY_STATE | READ_CONTROL, FALSE, name);
  });
}

}  // namespace platform::win32
