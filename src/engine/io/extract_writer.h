// The one way extracted entries reach the disk: folders and files created below a destination
// folder without ever following a symbolic link below it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/io/file.h"

namespace kelvad {

// "目标路径中有符号链接,已拒绝写入: {path}" for a link met below the destination.
inline constexpr std::string_view kLinkInPathStep = "目标路径中有符号链接,已拒绝写入: ";

// One per extraction, used by one thread. `rel` is a relative entry path as safe_relative()
// returns it ('/'-separated, no "..", no root); empty and "." components are passed over.
//
// The destination itself and its parents are the user's and may be links; every component
// below it is resolved from a descriptor of its parent with O_NOFOLLOW, so a link planted in
// the destination (or in an earlier entry) cannot carry a write outside it. The folders of the
// last path stay open between entries; at each change of folder every one kept is checked to be
// still the folder at its name, so the walk stands as a fresh one from dest would.
class ExtractWriter {
 public:
  explicit ExtractWriter(std::string dest);
  ~ExtractWriter();
  ExtractWriter(const ExtractWriter&) = delete;
  ExtractWriter& operator=(const ExtractWriter&) = delete;

  const std::string& dest() const { return dest_; }
  // dest + "/" + rel, as shown in texts.
  std::string display_path(std::string_view rel) const;

  // Creates rel and its missing parents (0o777 before the umask); an existing folder is reused.
  [[nodiscard]] Result<void> create_dir(std::string_view rel);
  // Creates rel's missing parents, then creates or truncates rel (0o666 before the umask). An
  // existing file with more than one hard link is unlinked and created anew, so the data cannot
  // reach the other names of that file.
  [[nodiscard]] Result<File> create_file(std::string_view rel);
  // Removes the file rel (an entry found bad after it was written). A missing file, or a link
  // where one of its folders should be, leaves nothing to remove and is not a failure.
  [[nodiscard]] Result<void> remove_file(std::string_view rel);

 private:
  // One folder of the chain, opened from the one above it (the first from dest).
  struct Held {
    std::string name;  // one component; for the last of a chain at its depth cap, the rest of the path
    int fd;
    dev_t dev;
    ino_t ino;
  };

  // A descriptor of the folder `parent` below dest, created on the way when `create` is set.
  Result<int> open_dir(std::string_view parent, bool create);
  Result<int> dest_fd();
  // Opens (creating it when asked) the component parts[i] from the folder `at`.
  Result<int> open_component(int at, const std::vector<std::string_view>& parts, size_t i, bool create);
  // Drops the held folders from depth `keep` down.
  void release_from(size_t keep);

  std::string dest_;
  int dest_fd_ = -1;
  // The folders of the last path resolved, from dest down: archives list entries folder by
  // folder, so moving to a sibling re-opens only the components that differ.
  std::vector<Held> chain_;
};

}  // namespace kelvad
