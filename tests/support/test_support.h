// Helpers for tests: temporary folders, running the real tools that make fixtures, small file I/O.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kelvad::test {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Runs a shell command line (fixtures only; the product never uses a shell); returns its exit status.
int run(const std::string& command_line);
// Runs it and returns what it printed on standard output.
std::string run_output(const std::string& command_line);
// True when the program is found on PATH.
bool have_tool(const std::string& name);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
// Paths below root, relative and sorted, folders with a trailing '/'.
std::vector<std::string> list_tree(const std::string& root);
// Single-quotes a path for a fixture command line.
std::string sh_quote(const std::string& s);

// Runs `body` in a forked child and gives back what it returned: empty for success, else what
// went wrong (the child's assertions cannot reach the test). A child that dies says so. For
// limits (setrlimit) and identities (setuid) that must not touch the test process.
std::string in_child(const std::function<std::string()>& body);
// The uid and gid a child takes in as_unprivileged() when the tests run as root (in CI), where
// permission bits do not bite; otherwise our own.
inline constexpr unsigned kUnprivilegedId = 65534;
bool running_as_root();
// In a child: drops root for kUnprivilegedId (a no-op when not root); false when that fails.
bool as_unprivileged();
// Makes `path` and everything below it the unprivileged user's (a no-op when not root).
void give_to_unprivileged(const std::string& path);

// While it lives, every write of this process past `bytes` into any file fails with EFBIG (a
// writer that fails at a chosen byte, without root or a small file system). Make fixtures first.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);  // else the process is killed, not the write refused
    struct rlimit l = saved_;
    l.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit saved_ {};
  void (*old_handler_)(int) = SIG_DFL;
};

}  // namespace kelvad::test
