// The claude that the Wine end-to-end tests put on the Windows PATH. It reads its standard input to
// the end and answers "noted", except a haiku run (the echo commune's), which answers with a result in
// the CLI's JSON shape once the file that STAND_IN_GATE names exists. While it waits for the gate it
// keeps the file STAND_IN_GATE.waiting, so a test can tell that the run is under way.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

std::wstring env(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  value.resize(::GetEnvironmentVariableW(name, value.data(), size));
  return value;
}

bool exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void wait_for_gate() {
  const std::wstring gate = env(L"STAND_IN_GATE");
  if (gate.empty()) return;
  const std::wstring waiting = gate + L".waiting";
  ::CloseHandle(::CreateFileW(waiting.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  // At most ten minutes: a test that never opens the gate must not leave this run behind for good.
  for (int i = 0; i < 6000 && !exists(gate); ++i) ::Sleep(100);
  ::DeleteFileW(waiting.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  char buffer[4096];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  bool haiku = false;
  for (int i = 1; i < argc; ++i) haiku |= std::string_view(argv[i]) == "haiku";
  if (!haiku) {
    std::fputs("noted\n", stdout);
    return 0;
  }
  wait_for_gate();
  std::fputs(R"({"type":"result","subtype":"success","is_error":false,"result":)"
             R"("<live-context>the release is on friday</live-context><brief>nothing new</brief>",)"
             R"("session_id":"stand-in"})"
             "\n",
             stdout);
  return 0;
}
