// A depth-first walk of a folder tree in the order the file system lists it, links not followed.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvad {

// The item's own type: below the root a link is a link, whatever it points to.
enum class WalkType { Directory, File, Symlink, Other };

struct WalkItem {
  std::string path;  // the root as given, then root + "/" + rel
  std::string rel;   // path below the root, '/'-separated; empty for the root itself
  WalkType type = WalkType::Other;
  uint64_t size = 0;  // own size (lstat), the followed size for the root
  dev_t dev = 0;
  ino_t ino = 0;
  // What a link resolves to (Other when it resolves to nothing), and that file's identity; for
  // every other item its own type and identity.
  WalkType target = WalkType::Other;
  dev_t target_dev = 0;
  ino_t target_ino = 0;

  // True for a regular file and for a link that resolves to one: the only items whose bytes a
  // compressor reads. A link to a folder, a dangling link or a link to a pipe is none of them.
  bool reads_as_file() const { return target == WalkType::File; }
};

// The walk could not read an item: a folder that cannot be listed, an entry that cannot be stat'ed.
struct WalkError {
  std::string path;
  int errnum = 0;
  // "IO error for operation on {path}: {os error text}".
  std::string text() const;
};

using WalkResult = std::expected<WalkItem, WalkError>;

// Yields the root first (following a link at the root), then every item below it, each folder
// before its contents and each folder's contents in readdir order, unsorted. A folder that cannot
// be opened is yielded, then its error, and the walk goes on with its siblings. A root holding a
// NUL byte fails with EINVAL rather than walking the shorter path the system call would see.
class Walker {
 public:
  explicit Walker(std::string root);
  ~Walker();
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // The next item or error; none at the end.
  std::optional<WalkResult> next();

 private:
  struct Frame {
    DIR* dir;
    std::string path;
    std::string rel;
  };
  std::string root_;
  bool started_ = false;
  std::optional<WalkItem> descend_;  // a folder just yielded, opened on the next call
  std::vector<Frame> stack_;
};

// A source path's last component, ignoring trailing separators and "." components; none for
// the root, ".", ".." and paths ending in "..".
std::optional<std::string> last_path_component(std::string_view path);

// File-system bytes as an entry name: invalid UTF-8 becomes U+FFFD, every '\' becomes '/'.
std::string entry_name_text(std::string_view bytes);

}  // namespace kelvad
