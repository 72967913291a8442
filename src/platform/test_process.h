// What tests need of the OS beyond platform.h: a child process (the real
// program) with its own arguments and environment whose standard error can
// be read, the environment that gives it a data folder of the test's own,
// another program writing a file, and whether the tests run under Wine.
//
// Thread-safety: one owner thread per Child and per FileWriter; the other
// functions may be called from any thread, but test_set_env changes the
// whole process.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// Calls `probe` until it holds, `pause` apart, for up to `within`:
// whether it held. For what another process or thread brings about in its
// own time.
template <class Probe>
bool eventually(Probe probe, std::chrono::milliseconds within,
                std::chrono::milliseconds pause = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (probe()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
  }
}

// The OS's own handle of a process or a pipe end (a descriptor or process
// id on POSIX, a HANDLE on Windows); -1 when there is none.
using ChildHandle = intptr_t;

struct Child {
  ChildHandle process = -1;
  ChildHandle stderr_pipe = -1;  // our end: the child's standard error
  std::string stderr_text;       // what has been read so far
  std::optional<int> exit_status;

  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept;
  ~Child();  // kills the process if it still runs
};

// Starts `program` with `args` and the current environment changed by `env`
// (an empty value removes the variable). Standard output goes to the file
// `output`, made anew, when it is given, else nowhere.
bool child_start(Child& child, const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env,
                 const std::filesystem::path& output = {});

// Reads what is available on the child's standard error into stderr_text,
// waiting at most `ms` for something. False at the end of the stream.
bool child_read(Child& child, int ms);

// Reads standard error until it holds a line feed, the stream ends or the
// time is up. Returns the first line (without LF), if any.
std::optional<std::string> child_first_line(Child& child, std::chrono::milliseconds timeout);

// Waits for the exit; returns the exit status (128+signal when killed on
// POSIX), or nothing when the time is up. Reads the rest of standard error
// meanwhile.
std::optional<int> child_wait(Child& child, std::chrono::milliseconds timeout);

// As child_wait, reading nothing of its standard error: for a child whose
// standard error is a pipe that nobody reads.
std::optional<int> child_wait_unread(Child& child, std::chrono::milliseconds timeout);

void child_kill(Child& child);

// Stops every thread of the child where it stands, as a debugger or a hung
// machine would, until child_resume (or its kill). False when this OS, or
// Wine, cannot.
bool child_pause(Child& child);
void child_resume(Child& child);

// The system's id of the child's process (its process id), also after it
// has ended.
uint64_t child_process_id(const Child& child);

// The variable (name and value) that makes a started program keep its data
// folder in `root` / "Brivola Dorarodu": XDG_CONFIG_HOME on Linux; under
// Wine, the test prefix's application-data folder expands it.
std::pair<std::string, std::string> data_root_variable(const std::filesystem::path& root);

// The variable under which a program limited in address space (prlimit
// --as, a stand-in for a limit on memory) is limited in memory alone: glibc
// reserves 64 MiB of address space for each arena that its threads contend
// for, which takes no memory but counts against the limit, so that a few
// threads starting at once would use it up. One arena keeps the limit one
// on memory.
inline std::pair<std::string, std::string> one_malloc_arena() {
  return {"GLIBC_TUNABLES", "glibc.malloc.arena_max=1"};
}

// Variables under which a started program's app window opens nowhere, so
// that windowed mode can be tested without a screen. On Linux nothing can
// show a window; on Windows the browser found is a stand-in (a copy of the
// test program, made in `folder`) that records its arguments in
// `folder`/msedge.args.
std::map<std::string, std::string> windowless_env(const std::filesystem::path& folder);
// Waits (at most 20 s) until a program started under windowless_env(folder)
// has opened its window: on Windows until the stand-in has recorded its
// arguments (under Wine, a program started while its parent exits can hang);
// at once on Linux.
void wait_for_window(const std::filesystem::path& folder);

// The Wine version when the tests run under Wine, else nothing: some
// behaviours of Windows are missing there and their tests skip by name.
std::optional<std::string> wine_version();

// Sets (or with an empty value removes) a variable of this process's
// environment, which started programs inherit.
void test_set_env(const std::string& name, const std::string& value);

// Keeps the program from reading a file while it lives: no read permission
// on POSIX (root reads anyway: then ok() is false), an open handle that
// shares nothing on Windows (as an editor holding the file does).
class ReadBlock {
 public:
  explicit ReadBlock(const std::filesystem::path& file);
  ~ReadBlock() { release(); }
  ReadBlock(const ReadBlock&) = delete;
  ReadBlock& operator=(const ReadBlock&) = delete;
  bool ok() const { return ok_; }
  void release();

 private:
  std::filesystem::path file_;
  ChildHandle handle_ = -1;
  bool ok_ = false;
};

// A folder on another file system (volume) than the temporary folder, for
// moves across them: /dev/shm on Linux, drive D: on Windows (the test Wine
// prefix maps it to /dev/shm); nothing when there is no such folder.
std::optional<std::filesystem::path> second_volume();

// Runs `body` in a child process in which no file can grow beyond
// `max_bytes`: a write past that point fails, as on a disk that fills up
// there (POSIX: a forked child with RLIMIT_FSIZE lowered and SIGXFSZ
// ignored, so that such writes fail with EFBIG instead of killing it). Returns
// the child's exit status: what `body` returned (0 to 255), or 128+signal.
// Nothing when the OS has no such limit (Windows); `why_not` then says so.
// The child shares nothing with the test but the files: test assertions
// belong in the parent, after it returns.
std::optional<int> run_with_file_size_limit(uint64_t max_bytes, const std::function<int()>& body,
                                            std::string* why_not);

// Whether only the file's owner may read it: mode 0600 on POSIX; on Windows
// a protected DACL with one entry, for the current user.
bool owner_only_file(const std::filesystem::path& file);

// For the tests of what started programs inherit: a handle (a descriptor on
// POSIX) that a started program would inherit if nothing stopped it, with
// the name of what it refers to (a file in `folder`; a named event on
// Windows), and whether handle `handle` of the calling process refers to
// that (a handle of the same value may be something else there).
struct InheritableHandle {
  ChildHandle handle = -1;
  std::string id;
};
InheritableHandle make_inheritable_handle(const std::filesystem::path& folder);
bool handle_refers_to(ChildHandle handle, const std::string& id);
void close_handle(ChildHandle handle);

// The path of the running test program itself.
std::filesystem::path test_program_path();

// Runs a copy of the test program that runs no test to its end in `child`;
// its id then names a process that has ended (on Windows `child` keeps a
// handle of it while it lives, as a parent of a writer may). Nothing when it
// did not start, or did not end within a minute.
std::optional<uint64_t> ended_process_id(Child& child);

// The page's port in the banner, the program's first line ("… en
// http://127.0.0.1:PORT · datos en …"); nothing when the line shows none.
std::optional<unsigned> banner_port(std::string_view banner);

// --- Another program writing a file ---

// How a writer (FileWriter, the role BRIVOLA_WRITE_FILE of test_main.cc)
// holds the file it writes.
enum class WriterKind {
  // Opens it for writing and nothing more. On Windows it shares reading,
  // writing and deletion, as an Explorer copy or an editor does.
  open,
  // POSIX: and takes flock(LOCK_EX), as a cooperating writer does. When
  // another open holds the file's flock, it says "esperando" and waits.
  flock,
  // POSIX: and takes an fcntl write lock over the whole file (F_SETLK).
  fcntl,
};

// The role's own name of `kind`, its first argument.
inline const char* writer_kind_name(WriterKind kind) {
  switch (kind) {
    case WriterKind::open:
      return "open";
    case WriterKind::flock:
      return "flock";
    case WriterKind::fcntl:
      return "fcntl";
  }
  return "?";
}

// The kinds of writer that a reader on this OS can tell are there
// (RangeFile's Sharing::no_writers): the two locks on POSIX, where a mere
// open for writing shows nowhere; the open on Windows, which has neither
// lock.
std::vector<WriterKind> detectable_writer_kinds();

// The role BRIVOLA_WRITE_FILE=<file> with `kind` (writer_kind_name): opens
// the file for writing (made when missing) and holds it the `kind` way, says
// "escribiendo" on standard error once it does, and waits for a line on
// standard input. It appends that line (without its line feed) to the file,
// lets go of it, says "soltado" and ends with 0. At the end of its input it
// lets go without appending; killed, the system lets go for it. When it
// cannot hold the file it says "sin escribir: <why>" and ends with 1.
int run_file_writer(const std::string& file, const std::string& kind);

// Waits (at most `timeout`) until the child has said `word` on a line of its
// own (ended by LF, or by CR LF as a Windows program's text-mode standard
// error ends it); false when its standard error ended or the time ran out
// first.
inline bool child_says(Child& child, std::string_view word, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::string& text = child.stderr_text;
    for (const std::string& line : {std::string(word) + "\n", std::string(word) + "\r\n"}) {
      for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        if (at == 0 || text[at - 1] == '\n') return true;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !child_read(child, static_cast<int>(left.count()))) return false;
  }
}

// Another program writing a file, for tests of what is done with a file
// that is still being written: a copy of the test program in the role
// BRIVOLA_WRITE_FILE, with its standard input ours to tell it when to let
// go. Killed when the FileWriter goes away.
class FileWriter {
 public:
  FileWriter() = default;
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Starts the writer on `file` and waits (at most a minute) for its first
  // word. True when it holds the file ("escribiendo"). False when it did not
  // start or cannot hold the file (child().stderr_text says why), and when a
  // flock writer waits for the file's flock ("esperando"): said("escribiendo")
  // then waits for its hold.
  bool start(const std::filesystem::path& file, WriterKind kind);
  // Waits (at most a minute) until the writer has said `word`.
  bool said(std::string_view word) { return child_says(child_, word, std::chrono::minutes(1)); }
  // Makes the writer append `more` (no line feed in it) to the file and let
  // go of it, and waits (at most a minute) until it has ended. True when it
  // did, so that the file is free on return.
  bool finish(std::string_view more = {});
  Child& child() { return child_; }

 private:
  Child child_;
  ChildHandle input_ = -1;  // our end of the writer's standard input
};
