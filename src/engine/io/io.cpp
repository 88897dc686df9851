// Files, OS error texts and the byte-source helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/io/file.h"

namespace kelvad {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

Error os_error(int errnum) { return Error(os_error_text(errnum), ErrorKind::Io); }

std::string_view format_display_name(ArchiveFormat f) {
  switch (f) {
    case ArchiveFormat::Zip: return "ZIP";
    case ArchiveFormat::SevenZ: return "7Z";
    case ArchiveFormat::Rar: return "RAR";
    case ArchiveFormat::Tar: return "TAR";
    case ArchiveFormat::Gzip: return "GZIP";
    case ArchiveFormat::Bzip2: return "BZIP2";
    case ArchiveFormat::Xz: return "XZ";
  }
  return "";
}

Result<size_t> read_full(ByteSource& src, std::span<std::byte> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = src.read(buf.subspan(got));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// A path with a NUL inside would silently name a shorter path in the system call.
static bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

static Result<File> open_with(const std::string& path, int flags, File (*make)(int)) {
  if (has_nul(path)) return fail(os_error(EINVAL));
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error(errno));
  return make(fd);
}

static Result<void> regular_or_error(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));
  return fail(Error(std::string(kNotRegularFileText), ErrorKind::Io));
}

Result<File> File::open_read(const std::string& path) {
  if (has_nul(path)) return fail(os_error(EINVAL));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(os_error(errno));
  if (auto r = regular_or_error(st); !r) return fail(r.error());
  auto file = open_with(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, [](int fd) { return File(fd); });
  if (!file) return file;
  if (auto r = file->require_regular(); !r) return fail(r.error());
  return file;
}
Result<void> File::require_regular() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(os_error(errno));
  if (auto r = regular_or_error(st); !r) return r;
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(os_error(errno));
  return {};
}
Result<File> File::create_truncate(const std::string& path) {
  return open_with(path, O_WRONLY | O_CREAT | O_TRUNC, [](int fd) { return File(fd); });
}
Result<File> File::create_read_write(const std::string& path) {
  return open_with(path, O_RDWR | O_CREAT | O_TRUNC, [](int fd) { return File(fd); });
}

Result<size_t> File::read(std::span<std::byte> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return fail(os_error(errno));
  }
}

Result<size_t> File::pread(std::span<std::byte> buf, uint64_t offset) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

Result<size_t> FileRange::read(std::span<std::byte> buf) {
  if (left_ == 0 || buf.empty()) return 0;
  if (buf.size() > left_) buf = buf.first(static_cast<size_t>(left_));
  auto n = file_.pread(buf, at_);
  if (!n) return fail(failure_ ? *failure_ : n.error());
  at_ += *n;
  left_ = *n == 0 ? 0 : left_ - *n;  // the file ends early: the reader's checks report it
  return *n;
}

Result<void> File::seek(uint64_t offset) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return fail(os_error(EINVAL));
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(os_error(errno));
  return {};
}

Result<uint64_t> File::tell() {
  off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return fail(os_error(errno));
  return static_cast<uint64_t>(at);
}

Result<uint64_t> File::size() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(os_error(errno));
  return static_cast<uint64_t>(st.st_size);
}

Result<void> File::write_all(std::span<const std::byte> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

Result<void> File::close() {
  if (fd_ < 0) return {};
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return fail(os_error(errno));
  return {};
}

Result<void> create_dir_all(const std::string& dir) {
  if (dir.empty()) return fail(os_error(ENOENT));
  if (has_nul(dir)) return fail(os_error(EINVAL));
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(os_error(EEXIST));
  }
  // Walk down from the first missing ancestor.
  size_t pos = 0;
  for (;;) {
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (!part.empty() && part != "/" && ::mkdir(part.c_str(), 0777) != 0) {
      int e = errno;
      if (e != EEXIST) return fail(os_error(e));
      if (::stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (pos == std::string::npos) return fail(os_error(EEXIST));
        return fail(os_error(ENOTDIR));
      }
    }
    if (pos == std::string::npos) break;
  }
  return {};
}

}  // namespace kelvad
