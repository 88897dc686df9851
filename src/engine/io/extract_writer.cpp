// The extraction writer: a walk from the destination's descriptor, one component at a time.
#include "engine/io/extract_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kelvad {

namespace {

// The components of rel that name something: empty and "." ones are passed over.
std::vector<std::string_view> components(std::string_view rel) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= rel.size()) {
    size_t end = rel.find('/', pos);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view c = rel.substr(pos, end - pos);
    if (!c.empty() && c != ".") out.push_back(c);
    pos = end + 1;
  }
  return out;
}

// parts[from, to) joined with '/'.
std::string joined(const std::vector<std::string_view>& parts, size_t to, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '/';
    out += parts[i];
  }
  return out;
}

// Descriptors held at most by one writer's chain; a deeper path shares the last of them.
constexpr size_t kMaxHeld = 32;

int open_nofollow(int dirfd, const std::string& name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Not an operating-system failure: the walk refused on purpose.
Error link_error(const std::string& shown) { return Error(std::string(kLinkInPathStep) + shown); }

bool is_link(int dirfd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

ExtractWriter::ExtractWriter(std::string dest) : dest_(std::move(dest)) {}

ExtractWriter::~ExtractWriter() {
  release_from(0);
  if (dest_fd_ >= 0) ::close(dest_fd_);
}

void ExtractWriter::release_from(size_t keep) {
  while (chain_.size() > keep) {
    ::close(chain_.back().fd);
    chain_.pop_back();
  }
}

std::string ExtractWriter::display_path(std::string_view rel) const {
  std::string out = dest_;
  if (!out.empty() && out.back() != '/') out += '/';
  out += rel;
  return out;
}

Result<int> ExtractWriter::dest_fd() {
  if (dest_fd_ >= 0) return dest_fd_;
  const std::string dest = dest_.empty() ? std::string(".") : dest_;
  // The destination and its parents are the user's own folders and may well be links.
  if (auto made = create_dir_all(dest); !made) return fail(made.error());
  int fd;
  do {
    fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error(errno));
  dest_fd_ = fd;
  return fd;
}

Result<int> ExtractWriter::open_component(int at, const std::vector<std::string_view>& parts, size_t i,
                                          bool create) {
  const std::string name(parts[i]);
  int fd = open_nofollow(at, name, O_RDONLY | O_DIRECTORY);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error(errno));
    fd = open_nofollow(at, name, O_RDONLY | O_DIRECTORY);
  }
  if (fd >= 0) return fd;
  const int e = errno;
  // A link in the way, whether it points at a folder, a file or nothing.
  if (e == ELOOP || ((e == ENOTDIR || e == ENOENT) && is_link(at, name)))
    return fail(link_error(display_path(joined(parts, i + 1))));
  return fail(os_error(e));
}

Result<int> ExtractWriter::open_dir(std::string_view parent, bool create) {
  auto root = dest_fd();
  if (!root) return fail(root.error());
  const auto parts = components(parent);
  if (parts.empty()) return *root;

  // The chain this path wants: one held folder per component, except that past the cap the
  // last one stands for all the deeper components together.
  const bool deep = parts.size() > kMaxHeld;
  std::vector<std::string_view> want(parts.begin(), parts.begin() + (deep ? kMaxHeld : parts.size()));
  std::string rest;
  if (deep) want.back() = rest = joined(parts, parts.size(), kMaxHeld - 1);
  size_t keep = 0;
  while (keep < want.size() && keep < chain_.size() && chain_[keep].name == want[keep]) ++keep;
  // The same folder as the last entry's: taken as held, without the checks a change of folder makes.
  if (keep == want.size() && keep == chain_.size()) return chain_.back().fd;

  // A change of folder: each folder kept must still be the one at its name in its parent, as a
  // walk from dest would find it now. One renamed away or replaced (by a link, say) since it
  // was opened is dropped with everything below it and resolved again, which then refuses the link.
  for (size_t i = 0; i < keep; ++i) {
    struct stat st;
    const int at = i ? chain_[i - 1].fd : *root;
    if (::fstatat(at, chain_[i].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != chain_[i].dev ||
        st.st_ino != chain_[i].ino) {
      keep = i;
      break;
    }
  }
  release_from(keep);

  for (size_t i = keep; i < want.size(); ++i) {
    const int at = i ? chain_[i - 1].fd : *root;
    const size_t end = deep && i + 1 == want.size() ? parts.size() : i + 1;
    int fd = at;
    for (size_t j = i; j < end; ++j) {
      auto next = open_component(fd, parts, j, create);
      if (fd != at) ::close(fd);
      if (!next) return fail(next.error());
      fd = *next;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const int e = errno;
      ::close(fd);
      return fail(os_error(e));
    }
    chain_.push_back(Held{std::string(want[i]), fd, st.st_dev, st.st_ino});
  }
  return chain_.back().fd;
}

Result<void> ExtractWriter::create_dir(std::string_view rel) {
  auto fd = open_dir(rel, true);
  if (!fd) return fail(fd.error());
  return {};
}

Result<File> ExtractWriter::create_file(std::string_view rel) {
  auto parts = components(rel);
  if (parts.empty()) return fail(os_error(EINVAL));
  const std::string leaf(parts.back());
  parts.pop_back();
  auto dir = open_dir(joined(parts, parts.size()), true);
  if (!dir) return fail(dir.error());
  // The common case, a name not taken yet: O_EXCL makes a new file of our own in one call, with
  // nothing in the way to inspect (it also fails on a link, which the checks below then name).
  int fd = open_nofollow(*dir, leaf, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd >= 0) return File::adopt(fd);
  if (errno != EEXIST) {
    int e = errno;
    if (e == ELOOP) return fail(link_error(display_path(rel)));
    return fail(os_error(e));
  }
  const std::string shown = display_path(rel);

  struct stat st;
  if (::fstatat(*dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return fail(link_error(shown));
    // A hard link would carry the new data to the file's other names, perhaps outside dest; a
    // named pipe, socket or device node holds no data of its own and is replaced by the file
    // rather than opened (a pipe would block, a device would take the data).
    const bool replace = S_ISREG(st.st_mode) ? st.st_nlink > 1 : !S_ISDIR(st.st_mode);
    if (replace && ::unlinkat(*dir, leaf.c_str(), 0) != 0 && errno != ENOENT) return fail(os_error(errno));
  }
  // O_NONBLOCK: should a named pipe appear after the check, the open still cannot hang.
  fd = open_nofollow(*dir, leaf, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP) return fail(link_error(shown));
    return fail(os_error(e));
  }
  File out = File::adopt(fd);
  if (::fstat(fd, &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(os_error(EEXIST));
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(os_error(errno));
  return out;
}

Result<void> ExtractWriter::remove_file(std::string_view rel) {
  auto parts = components(rel);
  if (parts.empty()) return {};
  const std::string leaf(parts.back());
  parts.pop_back();
  auto dir = open_dir(joined(parts, parts.size()), false);
  // A folder that is missing, or a link where it should be, holds no file of this entry.
  if (!dir) return {};
  if (::unlinkat(*dir, leaf.c_str(), 0) != 0 && errno != ENOENT) return fail(os_error(errno));
  return {};
}

}  // namespace kelvad
