// The operating system, behind one small interface: paths of the user, files,
// folders, processes, time. Every OS call of the program goes through here;
// what is the same on every OS is in platform.cc, the rest in one file per OS
// (platform_posix.cc, platform_win32.cc). This layer depends on nothing
// above it.
//
// Thread-safety: every function may be called from any thread at any time.
// Nothing here keeps state between calls, and no file stays open between
// calls: every file is opened, used and closed within one function, with
// sharing granted to other openers. The exceptions are the file that a
// FileLock holds open while it holds a lock or a hold, and the handle of a
// file written piece by piece.
//
// Paths are std::filesystem::path; texts that leave the program are UTF-8.
// On Windows paths are UTF-16 inside and only this layer converts them: code
// above never builds a path from a narrow string of unknown encoding.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"

namespace platform {

using std::filesystem::path;

// Result of an OS operation: ok, or the OS's own description of what failed
// (FailureKind::os), as the one failure value of the program.
using ::Status;

// One open handle of the OS (a descriptor; a HANDLE on Windows), owned: it is
// closed when its OsHandle is reset or goes. -1 is none. Held as a number so
// that this header needs no system header.
class OsHandle {
 public:
  OsHandle() = default;
  explicit OsHandle(intptr_t handle) : handle_(handle) {}
  ~OsHandle() { reset(); }
  OsHandle(const OsHandle&) = delete;
  OsHandle& operator=(const OsHandle&) = delete;
  OsHandle(OsHandle&& other) noexcept : handle_(other.release()) {}
  OsHandle& operator=(OsHandle&& other) noexcept {
    reset(other.release());
    return *this;
  }

  intptr_t get() const { return handle_; }
  explicit operator bool() const { return handle_ != -1; }
  // Gives the handle up without closing it.
  intptr_t release() { return std::exchange(handle_, -1); }
  // Closes the handle held, if any, and holds `handle` instead.
  void reset(intptr_t handle = -1);

 private:
  intptr_t handle_ = -1;
};

// Prepares the process for the rest of this interface; called once, first
// thing in main. (POSIX: a write to a closed pipe fails instead of killing;
// Windows: standard error is binary, so a line ends in LF alone.)
void init_process();

// --- Places of the user ---

// The per-user folder for roaming application data: the known folder on
// Windows; $XDG_CONFIG_HOME (when absolute) or $HOME/.config on Linux.
// Nothing when there is none.
std::optional<path> app_data_base();
// The temporary folder ($TMPDIR, else /tmp; GetTempPath2W, else
// GetTempPathW, on Windows).
path temp_dir();

// The value of an environment variable, when it is set and valid text.
std::optional<std::string> get_env(const char* name);

// The process's arguments, the program's own path included, as UTF-8 texts
// (on Windows from the wide command line; argv is ignored there).
std::vector<std::string> command_line(int argc, char** argv);

// --- Files and folders ---

// A path as UTF-8 text; characters that cannot be represented are replaced.
std::string path_text(const path& p);
// A path from UTF-8 text.
path path_from_text(std::string_view utf8);
// The last component of a path as UTF-8 text, or nothing when it is not
// valid text (then no file name test can match it).
std::optional<std::string> file_name_text(const path& p);

Status create_directories(const path& dir);

// The whole content of a file. Fails when it cannot be opened or read.
Status read_file(const path& file, std::string* content);

// How an append meets what the file holds.
enum class Append {
  as_is,
  // `data` is a line (it ends in LF) that must start a line of its own: when
  // the file does not end in LF (a last line cut by a full disk or a power
  // cut), a LF goes first, in the same write. Such appends take turns under
  // a lock on the file, so none sees another half-written.
  own_line,
};

// Appends `data` in one write at the end of the file, creating the file when
// it is missing; concurrent appends from threads or processes never mix
// (on Windows each append holds a lock on the file meanwhile). With
// `within`, the turn under the lock is waited for that long at the most:
// then nothing is written and the append fails with
// FailureKind::held_elsewhere (an appender of another process that is
// stopped holds nobody up for ever).
Status append_file(const path& file, std::string_view data, Append mode = Append::as_is,
                   std::optional<std::chrono::milliseconds> within = std::nullopt);

// Replaces `file` atomically: writes a temporary file beside it (named by
// temporary_sibling), flushes it to disk and renames it over `file`. Readers
// see the old or the new content, never a mix. With `owner_only` the file is
// readable by its owner alone (it holds a secret): mode 0600, or on Windows a
// protected DACL that grants the current user alone. While another program
// holds the file open without sharing deletion, the rename is retried for a
// short while.
Status replace_file(const path& file, std::string_view data, bool owner_only);

// Removes the temporary files that replace_file left beside `file` when its
// process was killed during a save. Their names carry the writer's process
// id: a file whose writer no longer exists goes whatever its age; one whose
// writer's id still runs goes once it has not been written for
// `min_age_secs` (a save in progress is younger than that, and an id that
// runs may since have been given to another process).
void remove_stale_replacements(const path& file, int64_t min_age_secs);

// A name beside `file` for a temporary file of this process:
// "<file>.tmp<id>-<counter>", where <id> is current_process_id(); never the
// same twice in one process.
path temporary_sibling(const path& file);

// Renames, replacing an existing target. Fails across file systems (volumes).
Status rename_replace(const path& from, const path& to);
// Copies to a new file `to` (failing when it exists) and flushes the copy's
// data to disk before it returns, so that a rename that follows never names
// a file whose content a power cut could still take. A failed copy removes
// what it wrote. The POSIX mode goes with the data; Windows attributes do not
// (a read-only copy could not be removed when its rename fails).
Status copy_to_new_file(const path& from, const path& to);
// Copies, replacing an existing target only once the copy is whole and on
// disk; on any failure the target is as it was and no temporary file stays.
Status copy_replace(const path& from, const path& to);
Status remove_file(const path& file);

struct FileInfo {
  bool is_directory = false;
  bool is_regular = false;
  uint64_t size = 0;
  int64_t mtime_secs = 0;  // Unix seconds, rounded down
  int64_t mtime_ns = 0;    // the same time at the file system's full precision
  // Identity of the file: device and inode (volume and file ID on Windows).
  uint64_t device = 0;
  uint64_t inode = 0;
  // Only from entry_info: the entry is a link (neither folder nor regular).
  bool is_link = false;

  bool operator==(const FileInfo&) const = default;
};
// Attributes of a path, following links. Nothing when they cannot be read.
std::optional<FileInfo> file_info(const path& p);
// Attributes of the entry at `p` itself: a link is not followed but read as
// one (is_link), neither a folder nor a regular file. A link is a symbolic
// link, or on Windows any reparse point that stands for another name (a
// symbolic link, a junction). Nothing when they cannot be read.
std::optional<FileInfo> entry_info(const path& p);

// Whether two names of entries of one folder name the same entry: exact on
// POSIX, ignoring case on Windows (as its file systems do).
bool same_entry_name(const path& a, const path& b);

// The names of the entries of a folder ("." and ".." left out), in the OS's
// order. Returns false when the folder cannot be listed at all; a failure
// part-way keeps the names met so far and returns true.
bool list_dir(const path& dir, std::vector<path>* names);

// One name as the system spells it (UTF-16 on Windows), valid only during
// the call it is handed to.
using NameView = std::basic_string_view<path::value_type>;
// As list_dir, handing each name to `each` as it is read, so that a folder
// of very many entries costs what the caller keeps of their names and no
// path each.
bool list_dir_each(const path& dir, const std::function<void(NameView name)>& each);

// An exclusive lock on a file, held through one open of it. It ends when the
// FileLock is released or destroyed, and when the process ends in any way
// (the system drops it), so a lock file left behind by a killed process
// blocks nobody. Two FileLocks on one file exclude each other even within
// one process. The lock says nothing to readers or writers of the file: only
// other lockers wait.
//
// Thread-safety: a FileLock has one owner at a time, which may release it
// on any thread; lock_file may be called from any thread.
struct FileLock {
  FileLock() = default;
  ~FileLock() { release(); }
  // The lock goes with its open to the new owner.
  FileLock(FileLock&&) noexcept = default;

  bool held() const { return static_cast<bool>(handle); }
  // Ends the lock now; nothing when none is held.
  void release();

  OsHandle handle;           // the open lock file
  uint64_t locked_byte = 0;  // Windows: where the one locked byte lies
};
// Opens `file`, creating it when missing, and waits for as long as it takes
// until this open holds the exclusive lock; `lock` then holds it (a lock it
// held before is released first). The file is never removed: a later locker
// must find the same file. Fails when the file cannot be opened or locked.
//
// With `within`, it waits that long at the most: then it fails with
// FailureKind::held_elsewhere, so that a holder that is stopped (in a
// debugger, or suspended) holds nobody up for ever.
Status lock_file(const path& file, FileLock* lock,
                 std::optional<std::chrono::milliseconds> within = std::nullopt);

// What try_lock_file found.
enum class TryLock {
  taken,           // `lock` holds it now
  // Another open of the file holds it, in this process or another (on
  // Windows also: another program keeps it from being opened for a moment).
  held_elsewhere,
  failed,  // the file cannot be opened or locked at all
};
// Opens `file`, creating it when missing, and takes its exclusive lock if
// nobody holds it, without waiting. A lock of its own kind: it never keeps
// readers of the file out (on Windows its one byte lies beyond any content),
// so its holder can leave a note there for others (rewrite_locked_file). A
// file gets try_lock_file locks or lock_file locks, never both: on Windows
// the two lie on different bytes and would not exclude each other.
TryLock try_lock_file(const path& file, FileLock* lock);
// Replaces the content of the file that `lock` holds with `data`, through
// the lock's own open (`file` names it in messages). A reader may meet the
// file empty meanwhile.
Status rewrite_locked_file(const FileLock& lock, std::string_view data, const path& file);

// Creates `file`, which must not exist yet, as create_owner_only_file does
// (*handle is for writing it), and holds it through `hold`, an open of its
// own that may outlive *handle: while it is held, remove_file_unless_held
// (in any process) leaves the file alone, and the system lets go of it when
// the process ends in any way. Readers and writers of the file are never
// kept waiting by the hold; on Windows nobody can delete the file while it
// is held, not even this process. A hold is not a lock_file lock: a file
// gets one or the other. Fails when the file cannot be made, or was removed
// by another process before it was held (a new name then serves).
Status create_held_file(const path& file, OsHandle* handle, FileLock* hold);

// Removes `file` unless a process holds it (create_held_file); true when
// it was removed. A name that is no regular file stays.
bool remove_file_unless_held(const path& file);

// Removes the files that temporary_sibling names beside `file`
// ("<file>.tmp<n>-<n>") and that no process holds: those of a process that
// ended while it held them, or that never held them.
void remove_unheld_temporaries(const path& file);

// --- Network ---

// Sets up a listening socket (the OS's handle or descriptor) before it binds.
// POSIX: SO_REUSEADDR, which only lets a restarted program bind past its own
// closed connections. Windows: SO_EXCLUSIVEADDRUSE, so that no other program
// can bind our port after us, and the socket is never inherited.
Status prepare_listener(intptr_t socket);

// --- Processes and time ---

// Writes `line` to standard error when it can go at once, whole, and
// drops it otherwise; true when it went. It never waits: a reader that does
// not read (a launcher's pipe nobody drains, a terminal that is stopped)
// costs lost lines, never a stuck thread. Lines of concurrent callers never
// mix. A line longer than a pipe takes in one piece (4 KiB) is cut there,
// its line feed kept. POSIX: the descriptor is asked whether it has room.
// Windows: a pipe cannot be asked, so lines for one wait in a bounded queue
// (64 KiB) that a thread of its own writes; a file or console is written at
// once.
bool write_stderr_at_once(std::string_view line);
// Waits, `within` at the most, until the lines that write_stderr_at_once
// queued have gone, for a process about to end (Windows; elsewhere they
// have gone already).
void flush_stderr(std::chrono::milliseconds within);

enum class StandardStream { output, error };

// Writes `text` whole to standard output or error, waiting as long as that
// takes: for the few lines of a start that does nothing else (--help,
// --version, a wrong option) and ends next. False when it did not all go.
// Windows: the program is a GUI one, which gets standard streams only where
// its starter passed them (a pipe, a file, a console program's
// redirection); without them the text goes to the console of the process
// that started it, if that has one (a command prompt, which does not wait
// for a GUI program, so the text comes after its next prompt), else
// nowhere.
bool write_standard_stream(StandardStream stream, std::string_view text);

void sleep_ms(int64_t ms);
// Ends the whole process at once, every thread with it.
[[noreturn]] void exit_process(int status);
// Starts a program with these arguments (each arrives as one argument),
// without waiting for it and without keeping anything of it. It inherits
// the standard streams and nothing else of ours (no socket, no file).
Status start_process(const path& program, const std::vector<std::string>& args);
// Whether the system says that no process has this id: true for one that
// never was or has ended (also while a handle of it is still kept
// somewhere). False for a process that runs, ours included, and for an id
// the system cannot give or will not tell about (0, out of range).
bool process_gone(uint64_t id);
// This process's id, as process_gone takes it.
uint64_t current_process_id();
// Wall-clock time as whole Unix seconds, rounded down; 0 before 1970.
uint64_t wall_clock_secs();
// The time of day of `unix_secs` in the user's own time zone, "14:05";
// empty when the system cannot tell.
std::string local_time_of_day(int64_t unix_secs);

// --- Files written piece by piece ---

// Creates `file`, which must not exist yet, for writing, readable and
// writable by its owner alone (mode 0600, or on Windows a protected DACL that
// grants the current user alone), with full sharing. *handle is its open,
// for write_handle.
Status create_owner_only_file(const path& file, OsHandle* handle);
// Appends all of `data` at the handle's position.
Status write_handle(const OsHandle& handle, std::string_view data, const path& file);

}  // namespace platform
