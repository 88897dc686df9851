// The folder walker: one open DIR per level of depth, lstat through the parent's descriptor.
#include "engine/io/walker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "engine/engine.h"

namespace kelvad {

std::string WalkError::text() const {
  return "IO error for operation on " + path + ": " + os_error_text(errnum);
}

static WalkType type_of(mode_t mode) {
  if (S_ISDIR(mode)) return WalkType::Directory;
  if (S_ISREG(mode)) return WalkType::File;
  if (S_ISLNK(mode)) return WalkType::Symlink;
  return WalkType::Other;
}

static void fill(WalkItem& item, const struct stat& st) {
  item.type = type_of(st.st_mode);
  item.size = static_cast<uint64_t>(st.st_size);
  item.dev = st.st_dev;
  item.ino = st.st_ino;
  item.target = item.type;
  item.target_dev = st.st_dev;
  item.target_ino = st.st_ino;
}

// Follows a link below the root, through the parent's descriptor, without descending into it.
static void resolve_link(WalkItem& item, int parent_fd, const char* name) {
  struct stat st;
  if (::fstatat(parent_fd, name, &st, 0) != 0) {
    item.target = WalkType::Other;
    return;
  }
  item.target = type_of(st.st_mode);
  item.target_dev = st.st_dev;
  item.target_ino = st.st_ino;
}

Walker::Walker(std::string root) : root_(std::move(root)) {}

Walker::~Walker() {
  for (auto& f : stack_) ::closedir(f.dir);
}

std::optional<WalkResult> Walker::next() {
  if (!started_) {
    started_ = true;
    WalkItem item;
    item.path = root_;
    if (root_.find('\0') != std::string::npos) return WalkResult(std::unexpect, WalkError{root_, EINVAL});
    struct stat st;
    if (::stat(root_.c_str(), &st) != 0) return WalkResult(std::unexpect, WalkError{root_, errno});
    fill(item, st);
    if (item.type == WalkType::Directory) descend_ = item;
    return item;
  }
  if (descend_) {
    WalkItem dir = std::move(*descend_);
    descend_.reset();
    DIR* d = ::opendir(dir.path.c_str());
    if (!d) return WalkResult(std::unexpect, WalkError{dir.path, errno});
    stack_.push_back(Frame{d, std::move(dir.path), std::move(dir.rel)});
  }
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    errno = 0;
    struct dirent* de = ::readdir(top.dir);
    if (!de) {
      int e = errno;
      std::string path = std::move(top.path);
      ::closedir(top.dir);
      stack_.pop_back();
      if (e != 0) return WalkResult(std::unexpect, WalkError{std::move(path), e});
      continue;
    }
    const char* name = de->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    WalkItem item;
    item.path = top.path;
    if (item.path.empty() || item.path.back() != '/') item.path += '/';
    item.path += name;
    item.rel = top.rel.empty() ? std::string(name) : top.rel + "/" + name;
    struct stat st;
    if (::fstatat(::dirfd(top.dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return WalkResult(std::unexpect, WalkError{std::move(item.path), errno});
    fill(item, st);
    if (item.type == WalkType::Symlink) resolve_link(item, ::dirfd(top.dir), name);
    if (item.type == WalkType::Directory) descend_ = item;
    return item;
  }
  return std::nullopt;
}

}  // namespace kelvad

namespace kelvad {

std::optional<std::string> last_path_component(std::string_view path) {
  std::string_view last;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") last = part;
    i = j + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return std::string(last);
}

std::string entry_name_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out += c == '\\' ? '/' : static_cast<char>(c);
      ++i;
      continue;
    }
    // Each maximal invalid subsequence becomes one U+FFFD.
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    size_t k = i + 1;
    bool ok = len != 0;
    for (; ok && k < i + len; ++k) {
      if (k >= s.size()) { ok = false; break; }
      unsigned char b = byte(k);
      unsigned char l = k == i + 1 ? lo : 0x80, h = k == i + 1 ? hi : 0xBF;
      if (b < l || b > h) { ok = false; break; }
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i = std::max(k, i + 1);
    }
  }
  return out;
}

}  // namespace kelvad
