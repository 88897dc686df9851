// The extraction writer: a walk from the destination's descriptor, one component at a time.
#include "engine/io/extract_writer.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// parts[0, to) joined with '/'.
std::string joined(const std::vector<std::string_view>& parts, size_t to) {
  std::string out;
  for (size_t i = 0; i < to; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// The held folders one writer may keep: a 64th of the descriptor limit, so that several tasks at
// once, and the threads beside them that open archives, still find descriptors under a low one.
size_t held_cap() {
  struct rlimit l;
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return ExtractWriter::kMaxHeld;
  return static_cast<size_t>(std::min<rlim_t>(ExtractWriter::kMaxHeld, l.rlim_cur / 64));
}

// How often a taken name is looked at again when what holds it keeps changing under us.
constexpr int kReplaceTries = 8;

// Not an operating-system failure: the walk refused on purpose.
Error link_error(const std::string& shown) { return Error(std::string(kLinkInPathStep) + shown); }

bool is_link(int dirfd, const std::string& name) {
  struct stat st;
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

bool out_of_descriptors(int e) { return e == EMFILE || e == ENFILE; }

}  // namespace

ExtractWriter::ExtractWriter(std::string dest) : dest_(std::move(dest)), max_held_(held_cap()) {}

ExtractWriter::~ExtractWriter() {
  release_from(0);
  if (dest_fd_ >= 0) ::close(dest_fd_);
}

ExtractWriter::DirFd::~DirFd() {
  if (owned_) ::close(fd_);
}

void ExtractWriter::release_from(size_t keep) {
  while (chain_.size() > keep) {
    ::close(chain_.back().fd);
    chain_.pop_back();
  }
}

template <class Step>
auto ExtractWriter::with_fewer_descriptors(Step step) -> decltype(step()) {
  starved_ = false;
  auto r = step();
  if (r || !std::exchange(starved_, false) || (chain_.empty() && max_held_ == 0)) return r;
  release_from(0);
  max_held_ = 0;
  return step();
}

std::string ExtractWriter::display_path(std::string_view rel) const {
  std::string out = dest_;
  if (!out.empty() && out.back() != '/') out += '/';
  out += rel;
  return out;
}

int ExtractWriter::open_at(int dirfd, const std::string& name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && out_of_descriptors(errno)) starved_ = true;
  return fd;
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
  if (fd < 0) {
    if (out_of_descriptors(errno)) starved_ = true;
    return fail(os_error(errno));
  }
  dest_fd_ = fd;
  return fd;
}

Result<int> ExtractWriter::open_component(int at, const std::vector<std::string_view>& parts, size_t i,
                                          bool create) {
  const std::string name(parts[i]);
  int fd = open_at(at, name, O_RDONLY | O_DIRECTORY);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error(errno));
    fd = open_at(at, name, O_RDONLY | O_DIRECTORY);
  }
  if (fd >= 0) return fd;
  const int e = errno;
  // A link in the way, whether it points at a folder, a file or nothing.
  if (e == ELOOP || ((e == ENOTDIR || e == ENOENT) && is_link(at, name)))
    return fail(link_error(display_path(joined(parts, i + 1))));
  return fail(os_error(e));
}

Result<ExtractWriter::DirFd> ExtractWriter::open_dir(const std::vector<std::string_view>& parts, size_t count,
                                                     bool create, bool verify) {
  auto root = dest_fd();
  if (!root) return fail(root.error());
  const size_t want = std::min(count, max_held_);
  size_t keep = 0;
  while (keep < want && keep < chain_.size() && chain_[keep].name == parts[keep]) ++keep;
  // Each folder kept must still be the one at its name in its parent, as a walk from dest would
  // find it now: one renamed away or replaced (by a link, say) is dropped with everything below
  // it and resolved again, which then refuses the link. Checked for every file and read, the same
  // folder's too, as a folder moved out of dest would otherwise take the rest of its files along;
  // a folder entry is checked at a change of folder only (it carries no data).
  const bool same = keep == want && keep == chain_.size();
  for (size_t i = 0; i < keep && (verify || !same); ++i) {
    struct stat st;
    const int at = i ? chain_[i - 1].fd : *root;
    if (::fstatat(at, chain_[i].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != chain_[i].dev ||
        st.st_ino != chain_[i].ino) {
      keep = i;
      break;
    }
  }
  release_from(keep);

  for (size_t i = keep; i < want; ++i) {
    auto fd = open_component(i ? chain_[i - 1].fd : *root, parts, i, create);
    if (!fd) return fail(fd.error());
    struct stat st;
    if (::fstat(*fd, &st) != 0) {
      const int e = errno;
      ::close(*fd);
      return fail(os_error(e));
    }
    chain_.push_back(Held{std::string(parts[i]), *fd, st.st_dev, st.st_ino});
  }
  const int held = want ? chain_.back().fd : *root;
  if (want == count) return DirFd(held, false);

  // Deeper than the writer holds: the rest is walked afresh, one short-lived descriptor at a time.
  int fd = held;
  for (size_t j = want; j < count; ++j) {
    auto next = open_component(fd, parts, j, create);
    if (fd != held) ::close(fd);
    if (!next) return fail(next.error());
    fd = *next;
  }
  return DirFd(fd, true);
}

Result<void> ExtractWriter::create_dir(std::string_view rel) {
  const auto parts = components(rel);
  // The engines make each file's folder before the file: the folder of the last one again is
  // there already, and the file's own creation resolves its path afresh.
  std::string path = joined(parts, parts.size());
  if (last_dir_ && *last_dir_ == path) return {};
  last_dir_.reset();
  auto made = with_fewer_descriptors([&]() -> Result<void> {
    auto fd = open_dir(parts, parts.size(), true, false);
    if (!fd) return fail(fd.error());
    return {};
  });
  if (made) last_dir_ = std::move(path);
  return made;
}

Result<File> ExtractWriter::create_file(std::string_view rel) {
  return with_fewer_descriptors([&] { return create_file_once(rel); });
}

int ExtractWriter::create_beneath(std::string_view rel) {
  auto root = dest_fd();
  if (!root) return -1;  // the walk reports it
  open_how how{};
  how.flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  how.mode = 0666;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string path(rel);
  long fd;
  do {
    fd = ::syscall(SYS_openat2, *root, path.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  // An older kernel, or a sandbox that filters the call: the walk does it all from now on.
  if (fd < 0 && (errno == ENOSYS || errno == E2BIG || errno == EPERM)) use_openat2_ = false;
  return static_cast<int>(fd);
}

Result<File> ExtractWriter::create_file_once(std::string_view rel) {
  // The common case, a new name in folders that exist: one call resolves the whole path afresh
  // from dest, refusing any link on the way, and makes a file of our own (O_EXCL), so a folder
  // moved away since the last entry is simply not found. Anything else (a missing folder, a taken
  // name, a link) takes the walk below, which makes folders and names what is in the way.
  if (use_openat2_) {
    if (int fd = create_beneath(rel); fd >= 0) return File::adopt(fd);
  }
  const auto parts = components(rel);
  if (parts.empty()) return fail(os_error(EINVAL));
  auto dir = open_dir(parts, parts.size() - 1, true, true);
  if (!dir) return fail(dir.error());
  const std::string leaf(parts.back());
  // O_EXCL makes a new file of our own in one call, with nothing in the way to inspect (it also
  // fails on a link, which the look below then names).
  int fd = open_at(dir->get(), leaf, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd >= 0) return File::adopt(fd);
  if (errno != EEXIST) return fail(os_error(errno));
  return replace_taken(dir->get(), leaf, rel);
}

Result<File> ExtractWriter::replace_taken(int dir, const std::string& leaf, std::string_view rel) {
  // Another process may swap what holds the name between any two of these calls (a hard link to
  // a file outside dest renamed into place, say). So nothing is opened with O_TRUNC: the open
  // descriptor must show a regular file of one link before it is truncated, and anything else is
  // unlinked and the name made anew with O_EXCL, which no swap can redirect.
  for (int tries = 0; tries < kReplaceTries; ++tries) {
    struct stat st {};
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return fail(os_error(errno));  // gone meanwhile: made anew below
    } else if (S_ISLNK(st.st_mode)) {
      return fail(link_error(display_path(rel)));
    } else if (S_ISDIR(st.st_mode)) {
      return fail(os_error(EISDIR));
    }
    if (taken_name_hook_) taken_name_hook_();
    // Why the file at the name is replaced rather than written: kept to be reported should
    // the folder not let us remove it.
    int refused = 0;
    if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
      // O_NONBLOCK: should a named pipe appear after the look, the open still cannot hang.
      int fd = open_at(dir, leaf, O_WRONLY | O_NONBLOCK | O_NOCTTY);
      if (fd >= 0) {
        File out = File::adopt(fd);
        if (::fstat(fd, &st) != 0) return fail(os_error(errno));
        if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
          // Clearing every status flag clears O_NONBLOCK; the open set no other.
          if (::ftruncate(fd, 0) != 0 || ::fcntl(fd, F_SETFL, 0) != 0) return fail(os_error(errno));
          return out;
        }
      } else if (errno == ELOOP) {
        return fail(link_error(display_path(rel)));
      } else if (errno == EACCES || errno == EPERM) {
        // A read-only file is overwritten as any other, by a new file in its place.
        refused = errno;
      } else if (errno != ENOENT && errno != ENXIO) {
        return fail(os_error(errno));
      }
    }
    // A hard link would carry the data to the file's other names, perhaps outside dest; a named
    // pipe, socket or device node holds no data of its own and is replaced rather than opened (a
    // pipe would block, a device would take the data). unlinkat never removes a folder.
    if (::unlinkat(dir, leaf.c_str(), 0) != 0 && errno != ENOENT) return fail(os_error(refused ? refused : errno));
    int fd = open_at(dir, leaf, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) return File::adopt(fd);
    if (errno != EEXIST) return fail(os_error(errno));
  }
  return fail(os_error(EEXIST));
}

Result<File> ExtractWriter::open_read(std::string_view rel) {
  return with_fewer_descriptors([&] { return open_read_once(rel); });
}

Result<File> ExtractWriter::open_read_once(std::string_view rel) {
  const auto parts = components(rel);
  if (parts.empty()) return fail(os_error(EINVAL));
  auto dir = open_dir(parts, parts.size() - 1, false, true);
  if (!dir) return fail(dir.error());
  int fd = open_at(dir->get(), std::string(parts.back()), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) return fail(link_error(display_path(rel)));
    return fail(os_error(errno));
  }
  File in = File::adopt(fd);
  if (auto r = in.require_regular(); !r) return fail(r.error());
  return in;
}

Result<void> ExtractWriter::remove_file(std::string_view rel) {
  const auto parts = components(rel);
  if (parts.empty()) return {};
  return with_fewer_descriptors([&]() -> Result<void> {
    auto dir = open_dir(parts, parts.size() - 1, false, true);
    // A folder that is missing, or a link where it should be, holds no file of this entry.
    if (!dir) return starved_ ? fail(dir.error()) : Result<void>{};
    if (::unlinkat(dir->get(), std::string(parts.back()).c_str(), 0) != 0 && errno != ENOENT)
      return fail(os_error(errno));
    return {};
  });
}

}  // namespace kelvad
