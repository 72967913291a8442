// Test processes on Windows (and under Wine).
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/platform.h"
#include "platform/platform_win32.h"
#include "platform/test_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Does the work of test processes with Windows handles: starting, reading, pausing and ending
// children, and answering questions about files, access lists and inherited handles. Handles
// travel as ChildHandle integers with -1 for none, and this function turns them back. spawn leaves
// the process handle and the read end of a stderr pipe in Child; child_read and reap then collect
// output and exit code, and ~Child closes what remains. FileWriter starts the test program again
// as a writer and speaks to run_file_writer over a pipe.
HANDLE as_handle(ChildHandle h) { return reinterpret_cast<HANDLE>(h); }

using platform::wide;

// Setting -1 makes a second call harmless, which counts because child_read may have closed the
// pipe before ~Child does.
void close_pipe(Child& c) {
  if (c.stderr_pipe != -1) ::CloseHandle(as_handle(c.stderr_pipe));
  c.stderr_pipe = -1;
}

// A wait of 0 polls and INFINITE blocks. The process handle stays open afterwards, so the process
// id cannot be reused before ~Child closes it.
bool reap(Child& c, DWORD wait_ms) {
  if (c.exit_status) return true;
  if (c.process == -1) return false;
  // The wait tells whether the process ended, not the exit code: 259 means "still active" there,
  // but a program may also exit with it.
  if (::WaitForSingleObject(as_handle(c.process), wait_ms) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  ::GetExitCodeProcess(as_handle(c.process), &code);
  c.exit_status = static_cast<int>(code);
  return true;
}

// The environment block of the current process changed by `env`, sorted as
// Windows wants it (names ignoring case).
std::wstring environment_block(const std::map<std::string, std::string>& env) {
  struct Less {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
      return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
    }
  };
  // With names compared ignoring case, an override of "PATH" lands on an existing "Path" entry and
  // replaces its value, where a plain map would hold both.
  std::map<std::wstring, std::wstring, Less> vars;
  wchar_t* block = ::GetEnvironmentStringsW();
  // The block is a row of NUL-terminated strings that ends at an empty one.
  for (const wchar_t* e = block; e && *e; e += wcslen(e) + 1) {
    std::wstring kv = e;
    size_t eq = kv.find(L'=', 1);  // "=C:=C:\x" names start with '='
    if (eq != std::wstring::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  if (block) ::FreeEnvironmentStringsW(block);
  for (const auto& [k, v] : env) {
    // An empty value removes the variable, as a null does in test_set_env.
    if (v.empty()) {
      vars.erase(wide(k));
    } else {
      vars[wide(k)] = wide(v);
    }
  }
  std::wstring out;
  for (const auto& [k, v] : vars) {
    out += k + L"=" + v;
    out += L'\0';
  }
  // Each string already has its own NUL; this further one ends the block.
  out += L'\0';
  return out;
}

}  // namespace

// Returns false once the pipe is closed, true after a read or when the time is up. It peeks first
// because ReadFile on this pipe would block with no time limit.
bool child_read(Child& c, int ms) {
  if (c.stderr_pipe == -1) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(as_handle(c.stderr_pipe), nullptr, 0, nullptr, &available, nullptr)) {
      close_pipe(c);  // the child and every copy of the write end are gone
      return false;
    }
    if (available > 0) {
      char buf[4096];
      DWORD n = 0;
      // Asking for no more than the peek reported, and at most 4096 bytes, keeps ReadFile from
      // waiting.
      if (!::ReadFile(as_handle(c.stderr_pipe), buf, std::min<DWORD>(available, sizeof buf), &n,
                      nullptr) ||
          n == 0) {
        close_pipe(c);
        return false;
      }
      c.stderr_text.append(buf, n);
      return true;
    }
    // The clock is looked at after the peek, so a call with 0 ms still takes what is waiting.
    if (Clock::now() >= deadline) return true;
    ::Sleep(5);
  }
}

Child::~Child() {
  // Killing comes first because it needs the process handle that is closed last.
  child_kill(*this);
  close_pipe(*this);
  if (process != -1) ::CloseHandle(as_handle(process));
}

namespace {

// As child_start; with `input`, an inheritable handle, the child's standard
// input is that (else it has none).
bool spawn(Child& child, const std::string& program, const std::vector<std::string>& args,
           const std::map<std::string, std::string>& env, HANDLE input,
           const std::filesystem::path& output) {
  // CreatePipe makes both ends inheritable with this; our read end then loses the flag, so that
  // the child gets the write end alone.
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) return false;
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  // Without an output path the child's standard output goes to NUL. A path is created anew or
  // emptied.
  HANDLE output_handle =
      output.empty() ? ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inheritable, OPEN_EXISTING, 0, nullptr)
                     : ::CreateFileW(output.c_str(), GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     &inheritable, CREATE_ALWAYS, 0, nullptr);

  // CreateProcessW may write into the command line it is given, hence a string of our own and not
  // a constant.
  std::wstring line = platform::command_line_of(platform::path_from_text(program), args);
  std::wstring block = environment_block(env);

  // Only these handles reach the child.
  HANDLE inherit[3] = {write_end};
  // Up to three handles fit: stderr, output and input. The attribute list keeps a pointer to this
  // array instead of a copy, so the array must live until the process has been created.
  size_t inherited = 1;
  // An invalid handle must stay out of the list, or the system refuses the whole start.
  if (output_handle != INVALID_HANDLE_VALUE) inherit[inherited++] = output_handle;
  if (input) inherit[inherited++] = input;
  // The first call is expected to fail; it is there to report how many bytes the list needs.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::unique_ptr<char[]> attribute_buf(new char[size]);
  STARTUPINFOEXW startup = {};
  // The size is that of the extended structure, which goes with EXTENDED_STARTUPINFO_PRESENT
  // below; otherwise the handle list would not be read.
  startup.StartupInfo.cb = sizeof startup;
  startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buf.get());
  ::InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size);
  ::UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                              inherit, inherited * sizeof(HANDLE), nullptr, nullptr);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = output_handle;
  startup.StartupInfo.hStdError = write_end;

  PROCESS_INFORMATION pi = {};
  // Inheritance has to be TRUE for the handle list to work; the list then narrows it to the
  // handles named. CREATE_UNICODE_ENVIRONMENT says that the block is wide text.
  BOOL ok = ::CreateProcessW(wide(program).c_str(), line.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                             block.data(), nullptr, &startup.StartupInfo, &pi);
  ::DeleteProcThreadAttributeList(startup.lpAttributeList);
  ::CloseHandle(write_end);  // the child's copy is the only one left
  if (output_handle != INVALID_HANDLE_VALUE) ::CloseHandle(output_handle);
  if (!ok) {
    ::CloseHandle(read_end);
    return false;
  }
  ::CloseHandle(pi.hThread);
  // The process handle is kept for waiting, killing and pausing. The thread handle has no further
  // use and is closed above.
  child.process = reinterpret_cast<ChildHandle>(pi.hProcess);
  child.stderr_pipe = reinterpret_cast<ChildHandle>(read_end);
  return true;
}

}  // namespace

bool child_start(Child& child, const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env,
                 const std::filesystem::path& output) {
  return spawn(child, program, args, env, nullptr, output);
}

// Reads while it waits, so that a child with much to say does not block on a full pipe. On
// time-out the child keeps running.
std::optional<int> child_wait(Child& child, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!reap(child, 0)) {
    if (Clock::now() >= deadline) return std::nullopt;
    // Once the pipe is closed, the wait moves to the process itself, which returns as soon as the
    // child ends and keeps the loop from spinning.
    if (!child_read(child, 20)) reap(child, 20);
  }
  // Whatever the child wrote before it ended.
  while (child_read(child, 0) && child.stderr_pipe != -1) {
    // child_read also returns true when nothing came, so this peek decides the end. Without it, a
    // grandchild still holding the write end would keep the loop going.
    DWORD available = 0;
    if (!::PeekNamedPipe(as_handle(child.stderr_pipe), nullptr, 0, nullptr, &available, nullptr) ||
        available == 0) {
      break;
    }
  }
  return child.exit_status;
}

// One wait on the process, with the pipe left unread: a child that fills the pipe blocks until the
// time is up.
std::optional<int> child_wait_unread(Child& child, std::chrono::milliseconds timeout) {
  if (!reap(child, static_cast<DWORD>(timeout.count()))) return std::nullopt;
  return child.exit_status;
}

// The code 137 matches what a SIGKILL gives on Linux, 128 + 9. TerminateProcess returns before the
// process is gone, so reap waits for the end and stores the code.
void child_kill(Child& child) {
  if (child.process == -1 || child.exit_status) return;
  ::TerminateProcess(as_handle(child.process), 137);
  reap(child, INFINITE);
}

namespace {

// NtSuspendProcess and NtResumeProcess: the system's own way to stop a whole
// process, which Windows has no documented call for.
using ProcessCall = LONG(NTAPI*)(HANDLE);
ProcessCall ntdll_call(const char* name) {
  return reinterpret_cast<ProcessCall>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), name)));
}

}  // namespace

// The result is an NTSTATUS, where negative values are errors. A missing function gives false too.
bool child_pause(Child& child) {
  const ProcessCall suspend = ntdll_call("NtSuspendProcess");
  return suspend && child.process != -1 && !child.exit_status &&
         suspend(as_handle(child.process)) >= 0;
}

// Suspensions are counted per thread, so a child paused twice needs two resumes.
void child_resume(Child& child) {
  const ProcessCall resume = ntdll_call("NtResumeProcess");
  if (resume && child.process != -1 && !child.exit_status) resume(as_handle(child.process));
}

// child.process holds a handle here, not an id, so the system is asked for the number.
uint64_t child_process_id(const Child& child) { return ::GetProcessId(as_handle(child.process)); }

std::pair<std::string, std::string> data_root_variable(const std::filesystem::path& root) {
  return {"BRIVOLA_TEST_APPDATA", platform::path_text(root)};
}

// Puts a copy of the test program where Edge would be installed and points both program folders at
// it, so a program that looks for Edge through these variables starts the copy. Failures to create
// or copy throw.
std::map<std::string, std::string> windowless_env(const std::filesystem::path& folder) {
  const std::filesystem::path edge = folder / L"Microsoft" / L"Edge" / L"Application";
  std::filesystem::create_directories(edge);
  std::filesystem::copy_file(test_program_path(), edge / L"msedge.exe",
                             std::filesystem::copy_options::overwrite_existing);
  const std::string base = platform::path_text(folder);
  return {{"ProgramFiles(x86)", base}, {"ProgramFiles", base}, {"BRIVOLA_FAKE_BROWSER_OUT", base}};
}

// Looks for msedge.args up to 2000 times, 10 ms apart, about 20 seconds in all. It returns without
// a word when the file does not come, so a caller that needs it must look for itself.
void wait_for_window(const std::filesystem::path& folder) {
  for (int i = 0; i < 2000 && !std::filesystem::exists(folder / L"msedge.args"); ++i) ::Sleep(10);
}

std::optional<std::string> wine_version() {
  using WineGetVersion = const char*(CDECL*)();
  // Wine's ntdll exports this name and Windows' does not, so a null pointer means real Windows.
  auto get = reinterpret_cast<WineGetVersion>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version")));
  if (!get) return std::nullopt;
  return std::string(get());
}

void test_set_env(const std::string& name, const std::string& value) {
  ::SetEnvironmentVariableW(wide(name).c_str(), value.empty() ? nullptr : wide(value).c_str());
}

// The buffer has room for the longest path Windows allows. The returned length leaves out the NUL;
// a failure gives 0 and so an empty path.
std::filesystem::path test_program_path() {
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return buf;
}

ReadBlock::ReadBlock(const std::filesystem::path& file) : file_(file) {
  // Share mode 0 makes other attempts to open the file fail while this handle is held. It also
  // needs that nobody has the file open already, else ok_ stays as it was.
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  handle_ = reinterpret_cast<ChildHandle>(h);
  ok_ = true;
}

void ReadBlock::release() {
  if (handle_ != -1) ::CloseHandle(as_handle(handle_));
  handle_ = -1;
  ok_ = false;
}

std::optional<std::filesystem::path> second_volume() {
  const std::filesystem::path d = L"D:\\";
  // A missing drive, a CD-ROM or a network drive does not count; the volume must be a fixed or RAM
  // disk.
  if (::GetDriveTypeW(d.c_str()) != DRIVE_FIXED && ::GetDriveTypeW(d.c_str()) != DRIVE_RAMDISK) {
    return std::nullopt;
  }
  return d;
}

// Does not run the body: the empty result and the reason let a caller tell a skip from a failure.
std::optional<int> run_with_file_size_limit(uint64_t, const std::function<int()>&,
                                            std::string* why_not) {
  *why_not = wine_version() ? "Wine: no file size limit of a process to fill a disk with"
                            : "Windows has no file size limit of a process to fill a disk with";
  return std::nullopt;
}

bool owner_only_file(const std::filesystem::path& file) {
  // Points into sd, so the descriptor is freed only after the last look at the list and its entry.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  bool only_me = false;
  ACCESS_ALLOWED_ACE* ace = nullptr;
  // The list must be protected, which means that it takes no entries from the folder, and hold a
  // single entry that allows. A null list is refused because it grants everyone full access.
  if ((control & SE_DACL_PROTECTED) && dacl && dacl->AceCount == 1 &&
      ::GetAce(dacl, 0, reinterpret_cast<void**>(&ace)) &&
      ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE) {
    HANDLE token = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      // TokenUser returns a structure followed by the SID it points to, so the buffer must outlast
      // the comparison.
      char buf[512];
      DWORD size = 0;
      if (::GetTokenInformation(token, TokenUser, buf, sizeof buf, &size)) {
        only_me = ::EqualSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &ace->SidStart);
      }
      ::CloseHandle(token);
    }
  }
  ::LocalFree(sd);
  return only_me;
}

InheritableHandle make_inheritable_handle(const std::filesystem::path&) {
  // The process id keeps names of parallel runs apart, the counter those within one run; a
  // repeated name would open the existing event instead of making a new one.
  static int counter = 0;
  const std::string name = "Local\\brivola-prueba-" + std::to_string(::GetCurrentProcessId()) +
                           "-" + std::to_string(counter++);
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  HANDLE h = ::CreateEventW(&inheritable, TRUE, FALSE, wide(name).c_str());
  return {reinterpret_cast<ChildHandle>(h), name};
}

// Two handles to one object usually differ in value, so the event is opened again by its name and
// the kernel objects are compared.
bool handle_refers_to(ChildHandle handle, const std::string& id) {
  // Windows 10's CompareObjectHandles, which mingw's import library lacks.
  using Compare = BOOL(WINAPI*)(HANDLE, HANDLE);
  static const auto compare = reinterpret_cast<Compare>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernelbase.dll"), "CompareObjectHandles")));
  if (!compare) std::abort();  // no answer is no pass
  HANDLE mine = ::OpenEventW(SYNCHRONIZE, FALSE, wide(id).c_str());
  // No event of that name exists any longer, or it cannot be opened, so the handle cannot be shown
  // to refer to it.
  if (!mine) return false;
  const bool same = compare(as_handle(handle), mine);
  ::CloseHandle(mine);
  return same;
}

void close_handle(ChildHandle handle) { ::CloseHandle(as_handle(handle)); }

std::vector<WriterKind> detectable_writer_kinds() { return {WriterKind::open}; }

namespace {

// Straight to the handle: the C library's text mode would end the line in
// CR LF, and tests look for the word on a line of its own.
void say(const std::string& line) {
  const std::string text = line + "\n";
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n,
              nullptr);
}

int cannot_write(const std::string& what) {
  say("sin escribir: " + what);
  return 1;
}

}  // namespace

// Keeps the file open from "escribiendo" until a line comes. The line's text is appended without
// its newline; when the input ends before a newline, nothing is written and the status is still 0.
int run_file_writer(const std::string& file, const std::string& kind) {
  if (kind != "open") return cannot_write(kind + ": Windows has no such lock");
  // Sharing everything leaves others free to read, write and delete, so what this writer shows is
  // an open write handle and not a lock. A missing file is created.
  const HANDLE h = ::CreateFileW(wide(file).c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return cannot_write("open: error " + std::to_string(::GetLastError()));
  }
  say("escribiendo");
  const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  std::string more;
  bool whole_line = false;
  for (char c; !whole_line;) {
    DWORD n = 0;
    // The read also fails when the other side closes the pipe, which is how a dropped FileWriter
    // ends this loop.
    if (!::ReadFile(input, &c, 1, &n, nullptr) || n == 0) break;
    if (c == '\n') {
      whole_line = true;
    } else {
      more += c;
    }
  }
  // A distance of 0 from FILE_END. The seek waits until the line is here, so text that others
  // appended meanwhile is not overwritten.
  LARGE_INTEGER end = {};
  if (whole_line && !more.empty() && !::SetFilePointerEx(h, end, nullptr, FILE_END)) {
    return cannot_write("seek: error " + std::to_string(::GetLastError()));
  }
  for (size_t done = 0; whole_line && done < more.size();) {
    DWORD n = 0;
    if (!::WriteFile(h, more.data() + done, static_cast<DWORD>(more.size() - done), &n, nullptr)) {
      return cannot_write("write: error " + std::to_string(::GetLastError()));
    }
    done += n;
  }
  ::CloseHandle(h);
  say("soltado");
  return 0;
}

// Closing our end is what the writer sees as the end of its input.
FileWriter::~FileWriter() {
  if (input_ != -1) ::CloseHandle(as_handle(input_));
}

bool FileWriter::start(const std::filesystem::path& file, WriterKind kind) {
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  HANDLE theirs = nullptr, ours = nullptr;
  // Our end loses inheritance on the next line: a writer holding a copy would keep its own input
  // open. Their end is closed after the start, so that writing to a dead writer fails.
  if (!::CreatePipe(&theirs, &ours, &inheritable, 0)) return false;
  ::SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
  const bool started =
      spawn(child_, platform::path_text(test_program_path()), {writer_kind_name(kind)},
            {{"BRIVOLA_WRITE_FILE", platform::path_text(file)}}, theirs, {});
  ::CloseHandle(theirs);
  if (!started) {
    ::CloseHandle(ours);
    return false;
  }
  // Stored before the first line is checked, so the destructor closes the pipe even when start
  // returns false.
  input_ = reinterpret_cast<ChildHandle>(ours);
  return child_first_line(child_, std::chrono::minutes(1)) == "escribiendo";
}

// `more` must hold no newline, since the writer stops at the first. True needs the whole line
// written and the writer gone with status 0 within a minute; a time-out gives an empty optional,
// which does not equal 0.
bool FileWriter::finish(std::string_view more) {
  if (input_ == -1) return false;
  const std::string line = std::string(more) + "\n";
  DWORD n = 0;
  if (!::WriteFile(as_handle(input_), line.data(), static_cast<DWORD>(line.size()), &n, nullptr) ||
      n != line.size()) {
    return false;
  }
  return child_wait(child_, std::chrono::minutes(1)) == 0;
}
