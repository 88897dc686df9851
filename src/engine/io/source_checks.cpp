// Source checks shared by the compressors.
#include "engine/io/source_checks.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>

namespace kelvad {

Result<void> refuse_output_among_sources(std::span<const std::string> sources, const std::string& output) {
  // A NUL cuts the path short at the system call: "/x/a\0b" would walk /x/a, which may hold the
  // archive being written and grow it without end.
  auto has_nul = [](const std::string& p) { return p.find('\0') != std::string::npos; };
  for (const std::string& source : sources) {
    if (has_nul(source)) return fail(os_error(EINVAL));
  }
  struct stat out;
  if (has_nul(output) || ::stat(output.c_str(), &out) != 0) return {};
  for (const std::string& source : sources) {
    struct stat st;
    if (::stat(source.c_str(), &st) != 0) continue;
    if (st.st_dev == out.st_dev && st.st_ino == out.st_ino) return fail(std::string(kOutputIsSourceText));
  }
  return {};
}

OutputIdentity OutputIdentity::of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return {};
  return {st.st_dev, st.st_ino, true};
}

void remove_unfinished_output(const std::string& path, const OutputIdentity& output) {
  struct stat st;
  if (path.find('\0') == std::string::npos && ::lstat(path.c_str(), &st) == 0 && output.is(st))
    ::unlink(path.c_str());
}

}  // namespace kelvad
