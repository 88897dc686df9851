// Starting desktop tools without a shell, reaped in the background.
#include "shell/platform/platform.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>
#include <thread>

// The child processes inherit this process's environment through it.
extern char** environ;

namespace kelvad::shell::platform {

namespace {

// A relative path is joined to the working directory: "a/b" in "/home" gives "/home/a/b"; if
// getcwd fails the path comes back as given.
std::string absolute(const std::string& path) {
  if (path.starts_with('/')) return path;
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return path;
  std::string cwd = buf;
  if (!cwd.ends_with('/')) cwd += '/';
  return cwd + path;
}

// The folder holding the item: the absolute path less its last component.
std::string containing_folder(const std::string& path) {
  std::string p = absolute(path);
  while (p.size() > 1 && p.ends_with('/')) p.pop_back();
  // Trailing slashes were stripped, so "/x/y/" becomes "/x/y" and yields "/x"; "/x" and "/" both
  // yield "/".
  size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

}  // namespace

Result<pid_t> start_program(const std::vector<std::string>& argv, std::function<void(int)> on_exit) {
  if (argv.empty()) return fail(os_error(EINVAL));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // posix_spawnp takes non-const pointers; the strings in argv outlive the call, and the array
  // ends with the required null.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH and returns an error number instead of setting errno.
  int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return fail(os_error(rc));
  try {
    // A detached thread waits for the child so it does not stay a zombie; on_exit gets the raw
    // wait status.
    std::thread([pid, on_exit = std::move(on_exit)] {
      int status = 0;
      // waitpid is retried when interrupted by a signal.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (on_exit) on_exit(status);
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaper: the child stays a zombie until the process ends.
  }
  return pid;
}

Result<void> open_link(const std::string& url) {
  auto started = start_program({"xdg-open", url});
  if (!started) return fail(started.error());
  return {};
}

std::string file_uri(const std::string& absolute_path) {
  // Letters, digits, "-._~" and "/" are kept; every other byte becomes %XX in upper-case hex, so a
  // space gives %20.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolute_path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<void> reveal_item(const std::string& path) {
  std::string folder = containing_folder(path);
  // The folder is captured by value because the fallback may run on the reaper thread after this
  // function has returned.
  auto open_folder = [folder] { return start_program({"xdg-open", folder}); };
  // The URI is percent-encoded, so it needs no escaping inside the quoted string array.
  auto asked = start_program(
      {"gdbus", "call", "--session", "--timeout", "10", "--dest", "org.freedesktop.FileManager1", "--object-path",
       "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
       "['" + file_uri(absolute(path)) + "']", ""},
      [open_folder](int status) {
        // A gdbus call that did not exit with 0 falls back to opening the containing folder.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) (void)open_folder();
      });
  // Success means only that gdbus started; its outcome arrives later on the reaper thread, while a
  // failure to start opens the folder right away.
  if (asked) return {};
  auto opened = open_folder();
  if (!opened) return fail(opened.error());
  return {};
}

}  // namespace kelvad::shell::platform
