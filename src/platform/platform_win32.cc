// The platform layer on Windows. Paths are UTF-16 here and UTF-8 everywhere
// else; every conversion happens in this file.
#include <winsock2.h>
// winsock2.h first: windows.h would otherwise bring the old winsock.h.
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/pages.h"
#include "platform/platform.h"
#include "platform/platform_win32.h"

namespace platform {

std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The one place where a Windows error code becomes our Status.
Status win_status(std::string_view what, const path& p, unsigned long err) {
  return Status::Error(std::string(what) + " " + path_text(p) + ": " +
                       std::system_category().message(static_cast<int>(err)) + " (" +
                       std::to_string(err) + ")");
}

Status win_status(std::string_view what, const path& p) {
  return win_status(what, p, ::GetLastError());
}

void OsHandle::reset(intptr_t handle) {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = handle;
}

OsHandle owned(void* handle) {
  if (!handle || handle == INVALID_HANDLE_VALUE) return OsHandle();
  return OsHandle(reinterpret_cast<intptr_t>(handle));
}

void* as_handle(const OsHandle& handle) { return reinterpret_cast<HANDLE>(handle.get()); }

std::vector<uint8_t> token_user_sid(void* process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  const OsHandle hold = owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<uint8_t> buf(size);
  if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  if (!::IsValidSid(sid)) return {};
  const uint8_t* bytes = static_cast<const uint8_t*>(sid);
  return std::vector<uint8_t>(bytes, bytes + ::GetLengthSid(sid));
}

namespace {

// UTF-8 of `w`. With `strict`, nothing when `w` holds an unpaired surrogate;
// otherwise such a unit becomes U+FFFD.
std::optional<std::string> utf8(std::wstring_view w, bool strict) {
  if (w.empty()) return std::string();
  const DWORD flags = strict ? WC_ERR_INVALID_CHARS : 0;
  int n = ::WideCharToMultiByte(CP_UTF8, flags, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, flags, w.data(), static_cast<int>(w.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::string utf8_lossy(std::wstring_view w) { return utf8(w, false).value_or(std::string()); }

// Every file is opened with full sharing: others may read, write, rename and
// delete it while we hold it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

OsHandle open_file(const path& p, DWORD access, DWORD disposition, DWORD flags = 0,
                   SECURITY_ATTRIBUTES* security = nullptr) {
  return owned(::CreateFileW(p.c_str(), access, kShareAll, security, disposition,
                             FILE_ATTRIBUTE_NORMAL | flags, nullptr));
}

Status write_all(HANDLE h, std::string_view data, const path& p) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return win_status("write", p);
    if (n == 0) return Status::Error("write " + path_text(p) + ": nothing written");
    data.remove_prefix(n);
  }
  return Status::Ok();
}

// FILETIME counts 100 ns from 1601-01-01.
int64_t unix_ns(FILETIME t) {
  int64_t ticks = (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return (ticks - 116444736000000000LL) * 100;
}

// Rounded down, also before 1970.
int64_t floor_secs(int64_t ns) {
  return ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
}

// A security descriptor whose DACL grants the current user alone, and
// inherits nothing from the folder: the Windows form of mode 0600.
struct OwnerOnly {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ~OwnerOnly() {
    if (descriptor) ::LocalFree(descriptor);
  }
};

bool make_owner_only(OwnerOnly* out) {
  std::vector<uint8_t> user = token_user_sid(::GetCurrentProcess());
  wchar_t* sid = nullptr;
  if (user.empty() || !::ConvertSidToStringSidW(user.data(), &sid)) return false;
  // P: protected, no inherited entries; FA: full access, for this SID only.
  std::wstring sddl = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
  ::LocalFree(sid);
  return ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &out->descriptor, nullptr);
}

// A byte far beyond any file's content: a lock on it keeps out other lockers
// and never a reader or writer (Windows locks are mandatory for them all).
constexpr uint64_t kBeyondAnyContent = 0x7FFFFFFFFFFFFFFE;

OVERLAPPED overlapped_at(uint64_t offset) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

// Locks the byte of `h` at `byte`, waiting for as long as it takes, or
// `within` at the most (a bounded wait asks again and again). 0 when it is
// locked, else the error: ERROR_LOCK_VIOLATION when another handle held it
// all that while.
DWORD lock_byte_within(HANDLE h, uint64_t byte, std::optional<std::chrono::milliseconds> within) {
  const auto until =
      std::chrono::steady_clock::now() + within.value_or(std::chrono::milliseconds(0));
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (within ? LOCKFILE_FAIL_IMMEDIATELY : 0);
  for (;;) {
    OVERLAPPED at = overlapped_at(byte);
    if (::LockFileEx(h, flags, 0, 1, 0, &at)) return 0;
    const DWORD err = ::GetLastError();
    if (!within || err != ERROR_LOCK_VIOLATION || std::chrono::steady_clock::now() >= until) {
      return err;
    }
    sleep_ms(20);
  }
}

// Errors of a rename that another program's open handle causes; they
// pass once it closes the file.
bool is_transient(DWORD err) {
  return err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED ||
         err == ERROR_LOCK_VIOLATION;
}

// Renames the open file `h` to `target`, replacing it even while others
// hold it open; false where the system or the file system cannot.
bool rename_by_handle(HANDLE h, const path& target) {
  const std::wstring& name = target.native();
  const size_t bytes = sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t);
  std::unique_ptr<char[]> buf(new char[bytes]());
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.get());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.data(), info->FileNameLength);
  // FileRenameInfoEx, which mingw's header hides behind an impossible
  // version test.
  const auto rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  return ::SetFileInformationByHandle(h, rename_info_ex, info, static_cast<DWORD>(bytes));
}

}  // namespace

void init_process() {
  // No "insert a disk" dialog for a watched folder on a missing drive.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // The banner is one UTF-8 line ending in LF, not CRLF.
  ::_setmode(::_fileno(stderr), _O_BINARY);
}

namespace {

// Lines for a standard error that is a pipe, which no call can ask for
// room: they wait here, up to a bound, for a thread that writes them and
// may wait for ever on a pipe nobody reads.
struct StderrQueue {
  static constexpr size_t kMost = 64 * 1024;
  std::mutex mu;
  std::condition_variable more;
  std::condition_variable gone;  // nothing is pending or being written
  std::string pending;           // guarded by mu
  bool writer = false;           // guarded by mu: the thread runs
  bool writing = false;          // guarded by mu: lines are on their way
};

StderrQueue& stderr_queue() {
  static auto* q = new StderrQueue;  // its thread runs until the process ends
  return *q;
}

void write_queued(StderrQueue& q, HANDLE h) {
  for (;;) {
    std::string lines;
    {
      std::unique_lock lock(q.mu);
      q.writing = false;
      q.gone.notify_all();
      q.more.wait(lock, [&] { return !q.pending.empty(); });
      lines.swap(q.pending);
      q.writing = true;
    }
    // A closed pipe loses what came, as it would be lost anyway.
    DWORD written = 0;
    (void)::WriteFile(h, lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr);
  }
}

}  // namespace

bool write_stderr_at_once(std::string_view line) {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  std::string piece(line.substr(0, 4096));
  if (line.size() > 4096 && line.back() == '\n') piece.back() = '\n';
  if (::GetFileType(h) != FILE_TYPE_PIPE) {
    // A file or a console takes a line at once.
    static std::mutex mu;
    std::lock_guard lock(mu);
    DWORD written = 0;
    return ::WriteFile(h, piece.data(), static_cast<DWORD>(piece.size()), &written, nullptr) &&
           written == piece.size();
  }
  StderrQueue& q = stderr_queue();
  std::lock_guard lock(q.mu);
  if (q.pending.size() + piece.size() > StderrQueue::kMost) return false;
  if (!q.writer) {
    try {
      std::thread([h] { write_queued(stderr_queue(), h); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    q.writer = true;
  }
  q.pending += piece;
  q.more.notify_one();
  return true;
}

void flush_stderr(std::chrono::milliseconds within) {
  StderrQueue& q = stderr_queue();
  std::unique_lock lock(q.mu);
  q.gone.wait_for(lock, within, [&] { return q.pending.empty() && !q.writing; });
}

namespace {

// Writes the whole of `text` to a console as UTF-16, so that it shows in
// whatever code page the console has.
bool write_console_whole(HANDLE h, std::string_view text) {
  const std::wstring w = wide(text);
  for (size_t done = 0; done < w.size();) {
    DWORD n = 0;
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(w.size() - done, 8192));
    if (!::WriteConsoleW(h, w.data() + done, piece, &n, nullptr) || n == 0) return false;
    done += n;
  }
  return true;
}

bool write_file_whole(HANDLE h, std::string_view text) {
  while (!text.empty()) {
    DWORD n = 0;
    const DWORD piece = static_cast<DWORD>(std::min<size_t>(text.size(), 1 << 20));
    if (!::WriteFile(h, text.data(), piece, &n, nullptr) || n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

}  // namespace

bool write_standard_stream(StandardStream stream, std::string_view text) {
  HANDLE h = ::GetStdHandle(stream == StandardStream::error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  if (h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN) {
    DWORD mode = 0;
    if (::GetConsoleMode(h, &mode)) return write_console_whole(h, text);
    return write_file_whole(h, text);
  }
  // A GUI program started from a command prompt gets no handles: it may
  // borrow the prompt's console (already borrowed when it was done before).
  if (!::AttachConsole(ATTACH_PARENT_PROCESS) && ::GetLastError() != ERROR_ACCESS_DENIED) {
    return false;
  }
  OsHandle console =
      owned(::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  return console && write_console_whole(as_handle(console), text);
}

std::optional<path> app_data_base() {
  PWSTR folder = nullptr;
  HRESULT hr =
      ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DONT_VERIFY, nullptr, &folder);
  std::optional<path> base;
  if (SUCCEEDED(hr) && folder) base = path(folder);
  ::CoTaskMemFree(folder);  // also after a failure
  if (base && !base->is_absolute()) base.reset();
  return base;
}

path temp_dir() {
  // GetTempPath2W (newer systems) gives SYSTEM its own folder; look it up at
  // run time so that the program still starts where it is missing.
  using GetTempPath2 = DWORD(WINAPI*)(DWORD, LPWSTR);
  static const auto get_temp_path2 = reinterpret_cast<GetTempPath2>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
  wchar_t buf[MAX_PATH + 2] = {};
  DWORD n = get_temp_path2 ? get_temp_path2(MAX_PATH + 1, buf) : ::GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH + 1) return path(L"C:\\Windows\\Temp");
  std::wstring dir(buf, n);
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return path(dir);
}

std::optional<std::string> get_env(const char* name) {
  const std::wstring wname = wide(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n =
        ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return utf8(value, true);
    }
    value.resize(n);  // n counts the terminating NUL
  }
}

std::vector<std::string> command_line(int, char**) {
  // argv holds the arguments in the ANSI code page; the wide command line
  // is the truth.
  int n = 0;
  wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; args && i < n; ++i) out.push_back(utf8_lossy(args[i]));
  if (args) ::LocalFree(args);
  return out;
}

std::string path_text(const path& p) { return utf8_lossy(p.native()); }

path path_from_text(std::string_view text) { return path(wide(text)); }

std::optional<std::string> file_name_text(const path& p) {
  return utf8(p.filename().native(), true);
}

Status read_file(const path& file, std::string* content) {
  content->clear();
  OsHandle h = open_file(file, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
  if (!h) return win_status("open", file);
  // A device or a pipe put in the file's place is never read (nor waited on).
  std::optional<FileInfo> info = file_info_of(as_handle(h));
  if (!info || !info->is_regular) return Status::Error("not a regular file: " + path_text(file));
  if (info->size > 0) content->reserve(static_cast<size_t>(info->size));
  char buf[1 << 16];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(as_handle(h), buf, sizeof buf, &n, nullptr)) {
      content->clear();
      return win_status("read", file);
    }
    if (n == 0) break;
    content->append(buf, n);
  }
  return Status::Ok();
}

Status append_file(const path& file, std::string_view data, Append mode,
                   std::optional<std::chrono::milliseconds> within) {
  const bool own_line = mode == Append::own_line;
  // Append access alone makes every write land at the end; read access is
  // there because LockFileEx asks for it, and to look at the last byte.
  OsHandle h = open_file(file, FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE, OPEN_ALWAYS);
  if (!h) return win_status("open", file);
  // Appends of other processes wait for this one (Windows does not keep
  // concurrent appends whole); a bounded wait asks again and again.
  const DWORD lock_error = lock_byte_within(as_handle(h), kBeyondAnyContent, within);
  if (lock_error == ERROR_LOCK_VIOLATION) {
    return Status::Failed(FailureKind::held_elsewhere,
                          "append " + path_text(file) + ": another process holds its lock");
  }
  const bool locked = lock_error == 0;
  OVERLAPPED at = overlapped_at(kBeyondAnyContent);
  std::string joined;
  LARGE_INTEGER size = {};
  if (own_line && ::GetFileSizeEx(as_handle(h), &size) && size.QuadPart > 0) {
    OVERLAPPED end = {};
    const uint64_t last_at = static_cast<uint64_t>(size.QuadPart) - 1;
    end.Offset = static_cast<DWORD>(last_at);
    end.OffsetHigh = static_cast<DWORD>(last_at >> 32);
    char last = '\n';
    DWORD got = 0;
    if (::ReadFile(as_handle(h), &last, 1, &got, &end) && got == 1 && last != '\n') {
      joined = "\n";
      joined += data;
      data = joined;
    }
  }
  Status s;
  DWORD n = 0;
  if (!::WriteFile(as_handle(h), data.data(), static_cast<DWORD>(data.size()), &n, nullptr)) {
    s = win_status("write", file);
  } else if (n != data.size()) {
    s = Status::Error("short write " + path_text(file));
  }
  if (locked) ::UnlockFileEx(as_handle(h), 0, 1, 0, &at);
  return s;
}

Status replace_file(const path& file, std::string_view data, bool owner_only) {
  const path tmp = temporary_sibling(file);

  OwnerOnly security;
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, nullptr, FALSE};
  if (owner_only) {
    if (!make_owner_only(&security)) return Status::Error("cannot build an owner-only DACL");
    attributes.lpSecurityDescriptor = security.descriptor;
  }
  OsHandle h = open_file(tmp, GENERIC_WRITE | DELETE, CREATE_ALWAYS, 0, &attributes);
  if (!h) return win_status("open", tmp);
  Status s = write_all(as_handle(h), data, tmp);
  if (s.ok && !::FlushFileBuffers(as_handle(h))) s = win_status("flush", tmp);
  if (!s.ok) {
    h.reset();
    ::DeleteFileW(tmp.c_str());
    return s;
  }
  // Windows 10 renames over a file that others hold open (POSIX semantics:
  // they keep reading the old one). Elsewhere (older systems, FAT, Wine) a
  // plain rename, retried while a reader holds the file without sharing
  // deletion. Never ReplaceFileW: Wine's removes the old file before the new
  // one takes its name, and a kill in between lost settings.json; it would
  // also give the new file the old one's DACL. The temporary file keeps its
  // own DACL through the rename.
  if (rename_by_handle(as_handle(h), file)) return Status::Ok();
  h.reset();
  DWORD err = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (::MoveFileExW(tmp.c_str(), file.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return Status::Ok();
    }
    err = ::GetLastError();
    if (!is_transient(err)) break;
    ::Sleep(25);
  }
  ::DeleteFileW(tmp.c_str());
  return win_status("replace", file, err);
}

Status rename_replace(const path& from, const path& to) {
  // No MOVEFILE_COPY_ALLOWED: across volumes the caller copies and deletes.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return win_status("rename", from);
  }
  return Status::Ok();
}

Status copy_to_new_file(const path& from, const path& to) {
  OsHandle in = open_file(from, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
  if (!in) return win_status("open", from);
  std::optional<FileInfo> info = file_info_of(as_handle(in));
  if (!info || !info->is_regular) return Status::Error("not a regular file: " + path_text(from));
  // A plain file, whatever the source's attributes: a read-only one could
  // not be deleted below.
  OsHandle out = open_file(to, GENERIC_WRITE, CREATE_NEW, FILE_FLAG_SEQUENTIAL_SCAN);
  if (!out) return win_status("create", to);
  Status s;
  char buf[1 << 16];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(as_handle(in), buf, sizeof buf, &n, nullptr)) s = win_status("read", from);
    if (!s.ok || n == 0) break;
    s = write_all(as_handle(out), std::string_view(buf, n), to);
    if (!s.ok) break;
  }
  if (s.ok && !::FlushFileBuffers(as_handle(out))) s = win_status("flush", to);
  out.reset();
  if (!s.ok) ::DeleteFileW(to.c_str());
  return s;
}

Status remove_file(const path& file) {
  if (!::DeleteFileW(file.c_str())) return win_status("delete", file);
  return Status::Ok();
}

std::optional<FileInfo> file_info_of(void* handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handle, &info)) return std::nullopt;
  FileInfo out;
  out.is_directory = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  // A device or a pipe is never a regular file.
  out.is_regular = !out.is_directory && ::GetFileType(handle) == FILE_TYPE_DISK;
  out.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.mtime_ns = unix_ns(info.ftLastWriteTime);
  out.mtime_secs = floor_secs(out.mtime_ns);
  out.device = info.dwVolumeSerialNumber;
  out.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return out;
}

std::optional<FileInfo> file_info(const path& p) {
  // Backup semantics open folders too; without FILE_FLAG_OPEN_REPARSE_POINT
  // a link or junction is followed, as stat follows a symbolic link.
  OsHandle h = open_file(p, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!h) return std::nullopt;
  return file_info_of(as_handle(h));
}

std::optional<FileInfo> entry_info(const path& p) {
  OsHandle h = open_file(p, FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!h) return std::nullopt;
  std::optional<FileInfo> info = file_info_of(as_handle(h));
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!info ||
      !::GetFileInformationByHandleEx(as_handle(h), FileAttributeTagInfo, &tag, sizeof tag)) {
    return std::nullopt;
  }
  // Other reparse points (a file kept in the cloud, a deduplicated one)
  // hold the file's own content.
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
      IsReparseTagNameSurrogate(tag.ReparseTag)) {
    info->is_link = true;
    info->is_regular = false;
    info->is_directory = false;
  }
  return info;
}

bool same_entry_name(const path& a, const path& b) {
  return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

bool list_dir_each(const path& dir, const std::function<void(NameView name)>& each) {
  WIN32_FIND_DATAW entry;
  HANDLE find = ::FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &entry,
                                   FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    std::wstring_view name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    each(name);
  } while (::FindNextFileW(find, &entry));  // the end, or a failure part-way
  ::FindClose(find);
  return true;
}

void* map_pages(size_t bytes) {
  return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmap_pages(void* pages, size_t) { ::VirtualFree(pages, 0, MEM_RELEASE); }

void FileLock::release() {
  if (!handle) return;
  // Unlocked at once: the close alone frees the range only when the system
  // gets round to it.
  OVERLAPPED at = overlapped_at(locked_byte);
  ::UnlockFileEx(as_handle(handle), 0, 1, 0, &at);
  handle.reset();
}

namespace {

// The open of a lock file that a FileLock holds. Shared for reading and
// writing, so that every locker can open it, but not for deletion: while it
// is held, nobody can remove it and let a later locker lock a new file of
// the same name. Not inheritable, so a started program never keeps it.
OsHandle open_lock_file(const path& file) {
  return owned(::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

Status lock_file(const path& file, FileLock* lock,
                 std::optional<std::chrono::milliseconds> within) {
  lock->release();
  OsHandle h = open_lock_file(file);
  if (!h) return win_status("open", file);
  // The first byte, whether or not the (empty) file has one; LockFileEx
  // locks per handle.
  if (const DWORD err = lock_byte_within(as_handle(h), 0, within); err != 0) {
    if (err == ERROR_LOCK_VIOLATION) {
      return Status::Failed(FailureKind::held_elsewhere,
                            "lock " + path_text(file) + ": another process holds it");
    }
    return win_status("lock", file, err);
  }
  lock->handle = std::move(h);
  lock->locked_byte = 0;
  return Status::Ok();
}

TryLock try_lock_file(const path& file, FileLock* lock) {
  lock->release();
  OsHandle h = open_lock_file(file);
  if (!h) {
    // Another program (a virus scanner, the indexer) may have it open for a
    // moment without sharing: busy rather than unusable.
    return ::GetLastError() == ERROR_SHARING_VIOLATION ? TryLock::held_elsewhere : TryLock::failed;
  }
  // Beyond any content, so that readers of the note are never refused.
  OVERLAPPED at = overlapped_at(kBeyondAnyContent);
  if (!::LockFileEx(as_handle(h), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &at)) {
    return ::GetLastError() == ERROR_LOCK_VIOLATION ? TryLock::held_elsewhere : TryLock::failed;
  }
  lock->handle = std::move(h);
  lock->locked_byte = kBeyondAnyContent;
  return TryLock::taken;
}

Status rewrite_locked_file(const FileLock& lock, std::string_view data, const path& file) {
  HANDLE h = as_handle(lock.handle);
  LARGE_INTEGER start = {};
  if (!::SetFilePointerEx(h, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) {
    return win_status("truncate", file);
  }
  return write_all(h, data, file);
}

Status create_held_file(const path& file, OsHandle* handle, FileLock* hold) {
  hold->release();
  OsHandle ours;
  if (Status s = create_owner_only_file(file, &ours); !s.ok) return s;
  // The hold is an open of its own that shares reading and writing but not
  // deletion: while it lasts nobody deletes the file, not even a program
  // that deletes by name without asking. Its lock lies beyond the content,
  // where readers of the file never look.
  OsHandle held =
      owned(::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!held) return win_status("open", file);
  OVERLAPPED at = overlapped_at(kBeyondAnyContent);
  if (!::LockFileEx(as_handle(held), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    // Not left behind unheld: the next start-up would be its only remover.
    Status s = win_status("lock", file);
    held.reset();
    ours.reset();
    ::DeleteFileW(file.c_str());
    return s;
  }
  // Another process may have found the file in the moment before we held
  // it and deleted it as one nobody holds; the name may even name another
  // file by now. Once the hold is open, nobody can delete it any more, so
  // the check holds from here on.
  std::optional<FileInfo> made_info = file_info_of(as_handle(ours));
  std::optional<FileInfo> held_info = file_info_of(as_handle(held));
  if (!made_info || !held_info || made_info->device != held_info->device ||
      made_info->inode != held_info->inode) {
    return Status::Error("removed before it was held: " + path_text(file));
  }
  *handle = std::move(ours);
  hold->handle = std::move(held);
  hold->locked_byte = kBeyondAnyContent;
  return Status::Ok();
}

bool remove_file_unless_held(const path& file) {
  // This open asks for deletion, which a holder's open does not share, so
  // it fails while the file is held; the lock says the same again, as on
  // other systems.
  OsHandle h = open_file(file, GENERIC_READ | DELETE, OPEN_EXISTING);
  if (!h) return false;
  std::optional<FileInfo> info = file_info_of(as_handle(h));
  if (!info || !info->is_regular) return false;
  OVERLAPPED at = overlapped_at(kBeyondAnyContent);
  if (!::LockFileEx(as_handle(h), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &at)) {
    return false;
  }
  // Deleted through this handle, so it is the file we hold; it goes when
  // the handle closes.
  FILE_DISPOSITION_INFO gone = {TRUE};
  const bool removed =
      ::SetFileInformationByHandle(as_handle(h), FileDispositionInfo, &gone, sizeof gone);
  ::UnlockFileEx(as_handle(h), 0, 1, 0, &at);
  return removed;
}

Status prepare_listener(intptr_t socket) {
  const SOCKET s = static_cast<SOCKET>(socket);
  BOOL on = TRUE;
  if (::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0) {
    return Status::Error("SO_EXCLUSIVEADDRUSE: error " + std::to_string(::WSAGetLastError()));
  }
  // An inherited listener would keep our port after we exit.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return Status::Ok();
}

// --- Files written piece by piece ---

Status create_owner_only_file(const path& file, OsHandle* handle) {
  OwnerOnly security;
  if (!make_owner_only(&security)) return Status::Error("cannot build an owner-only DACL");
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, security.descriptor, FALSE};
  OsHandle h = open_file(file, GENERIC_WRITE, CREATE_NEW, 0, &attributes);
  if (!h) return win_status("open", file);
  *handle = std::move(h);
  return Status::Ok();
}

Status write_handle(const OsHandle& handle, std::string_view data, const path& file) {
  return write_all(as_handle(handle), data, file);
}

std::string local_time_of_day(int64_t unix_secs) {
  const __time64_t t = unix_secs;
  struct tm local;
  if (_localtime64_s(&local, &t) != 0) return {};
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", local.tm_hour, local.tm_min);
  return text;
}

}  // namespace platform
