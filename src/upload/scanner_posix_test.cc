// The folder checks for a folder the user may not read or write. Root reads
// and writes whatever the permission bits say, so as root the checks run in
// a child that has become nobody.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/settings.h"
#include "platform/platform.h"
#include "platform/test_temp_dir.h"
#include "upload/scanner.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;

// What `check` answers as a user other than root: ourselves when we are
// not root, else nobody in a child. Nothing when the child failed.
std::optional<std::string> as_plain_user(const std::function<std::string()>& check) {
  if (::geteuid() != 0) return check();
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(2);
    }
    const std::string text = check();
    const bool written = ::write(out[1], text.data(), text.size()) == ssize_t(text.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(out[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return text;
}

TEST(FolderCheck, AFolderTheUserMayNotReadOrWriteIsTold) {
  TempDir dir;
  // The other user may reach what is inside, not more.
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path closed = dir / "cerrada";
  const fs::path read_only = dir / "solo-lectura";
  fs::create_directories(closed);
  fs::create_directories(read_only);
  fs::permissions(closed, fs::perms(0300));
  fs::permissions(read_only, fs::perms(0555));
  struct Case {
    fs::path carpeta;
    std::string looking;
    std::string saving;
  } cases[] = {
      {closed,
       "no se puede leer la carpeta " + closed.string() +
           ". Comprueba que tu usuario tiene permiso para abrirla. (Permission denied)",
       "no se puede leer la carpeta " + closed.string() +
           ". Comprueba que tu usuario tiene permiso para abrirla. (Permission denied)"},
      {read_only, "",
       "no se puede crear la carpeta " + (read_only / "uploaded").string() +
           ", donde se guardan los ficheros enviados. Da permiso de escritura en " +
           read_only.string() + " a tu usuario o elige otra carpeta. (Permission denied)"},
  };
  for (const Case& c : cases) {
    Settings s = default_settings();
    s.carpeta = c.carpeta.string();
    EXPECT_EQ(as_plain_user([&] { return watched_folder_problem(s); }), c.looking);
    EXPECT_EQ(as_plain_user([&] { return check_folder_to_watch(s); }), c.saving);
  }
  EXPECT_FALSE(fs::exists(read_only / "uploaded"));
  fs::permissions(closed, fs::perms(0700));
}

}  // namespace
