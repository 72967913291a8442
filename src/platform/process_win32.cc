// Starting programs and looking at processes, the Windows way.
#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_win32.h"

namespace platform {

namespace {

// Quotes one argument so that CommandLineToArgvW (and the C runtime) read it
// back whole: backslashes are doubled only before a quotation mark.
void append_quoted(std::wstring* line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    *line += arg;
    return;
  }
  *line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      line->append(backslashes * 2 + 1, L'\\');
    else
      line->append(backslashes, L'\\');
    backslashes = 0;
    *line += c;
  }
  line->append(backslashes * 2, L'\\');
  *line += L'"';
}

}  // namespace

std::wstring command_line_of(const path& program, const std::vector<std::string>& args) {
  std::wstring line;
  append_quoted(&line, program.native());
  for (const std::string& a : args) {
    line += L' ';
    append_quoted(&line, wide(a));
  }
  return line;
}

namespace {

// The standard handles, each once, that a child may inherit.
std::vector<HANDLE> inheritable(const HANDLE (&std_handles)[3]) {
  std::vector<HANDLE> inherit;
  for (HANDLE h : std_handles) {
    DWORD flags = 0;
    if (!h || h == INVALID_HANDLE_VALUE || !::GetHandleInformation(h, &flags) ||
        !(flags & HANDLE_FLAG_INHERIT)) {
      continue;
    }
    if (std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  }
  return inherit;
}

// Makes `inherit` all that `startup`'s child inherits, in a list kept in
// `buffer`. False when the system refuses the list.
bool inherit_only(STARTUPINFOEXW& startup, std::vector<HANDLE>& inherit,
                  const HANDLE (&std_handles)[3], std::unique_ptr<char[]>& buffer) {
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  buffer.reset(new char[size]);
  startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.get());
  if (!::InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size)) {
    startup.lpAttributeList = nullptr;
    return false;
  }
  if (!::UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherit.data(), inherit.size() * sizeof(HANDLE), nullptr,
                                   nullptr)) {
    return false;
  }
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = std_handles[0];
  startup.StartupInfo.hStdOutput = std_handles[1];
  startup.StartupInfo.hStdError = std_handles[2];
  return true;
}

}  // namespace

Status start_process(const path& program, const std::vector<std::string>& args) {
  std::wstring line = command_line_of(program, args);

  // The standard handles are all the child inherits: Asio's sockets and any
  // file another thread holds open are inheritable, and a started browser
  // must not keep them.
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof startup;
  const HANDLE std_handles[3] = {::GetStdHandle(STD_INPUT_HANDLE),
                                 ::GetStdHandle(STD_OUTPUT_HANDLE),
                                 ::GetStdHandle(STD_ERROR_HANDLE)};
  std::vector<HANDLE> inherit = inheritable(std_handles);
  std::unique_ptr<char[]> attribute_buf;
  if (!inherit.empty() && !inherit_only(startup, inherit, std_handles, attribute_buf)) {
    const DWORD err = ::GetLastError();
    if (startup.lpAttributeList) ::DeleteProcThreadAttributeList(startup.lpAttributeList);
    return win_status("start", program, err);
  }

  PROCESS_INFORMATION process = {};
  // A bare name ("cmd") is looked up by the system; a path is used as it is.
  const wchar_t* application = program.has_parent_path() ? program.c_str() : nullptr;
  // No console window flashes up for a console program such as cmd.
  const DWORD creation = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                         (inherit.empty() ? 0 : EXTENDED_STARTUPINFO_PRESENT);
  BOOL ok = ::CreateProcessW(application, line.data(), nullptr, nullptr, !inherit.empty(), creation,
                             nullptr, nullptr, &startup.StartupInfo, &process);
  DWORD err = ::GetLastError();
  if (startup.lpAttributeList) ::DeleteProcThreadAttributeList(startup.lpAttributeList);
  if (!ok) return win_status("start", program, err);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return Status::Ok();
}

uint64_t current_process_id() { return ::GetCurrentProcessId(); }

bool process_gone(uint64_t id) {
  if (id == 0 || id > MAXDWORD) return false;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
  // No such process; access denied and the like mean it runs.
  if (!h) return ::GetLastError() == ERROR_INVALID_PARAMETER;
  // An ended process stays openable while a handle of it lives anywhere. One
  // that ended with the code STILL_ACTIVE reads as running: its files then
  // wait for the age rule.
  DWORD code = 0;
  const bool ended = ::GetExitCodeProcess(h, &code) && code != STILL_ACTIVE;
  ::CloseHandle(h);
  return ended;
}

}  // namespace platform
