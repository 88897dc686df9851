// The one way extracted entries reach the disk: folders and files created below a destination
// folder without ever following a symbolic link below it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
// the destination (or in an earlier entry) cannot carry a write or a read outside it.
//
// A new file in folders that exist is made by one openat2 from dest's descriptor that refuses
// every link on the way (RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH): each file's path is resolved
// afresh, so a folder moved out of dest, or replaced by a link, takes at most the file being
// written at that moment with it. Everything else (missing folders, taken names, reads, folder
// entries, a kernel without openat2) takes the walk: the folders of the last path stay open
// between entries, and for every file and read each one kept is checked (one fstatat against its
// device and inode) to be still the folder at its name in the one above it, so the walk stands
// as a fresh one from dest would, with the same bound. A folder, which carries no data, is
// checked at a change of folder only, and create_dir of the last one's path again does nothing.
// Past the held depth a path is walked afresh with descriptors of its own.
//
// Descriptors: the writer holds dest, at most kMaxHeld folders and never more than a 64th of
// the process's limit (none under a limit of 64), and at the peak of a walk two more. Should
// the process run out of descriptors anyway (EMFILE, ENFILE), it closes what it holds, holds
// nothing from then on and tries the step again.
class ExtractWriter {
 public:
  static constexpr size_t kMaxHeld = 16;

  explicit ExtractWriter(std::string dest);
  ~ExtractWriter();
  ExtractWriter(const ExtractWriter&) = delete;
  ExtractWriter& operator=(const ExtractWriter&) = delete;

  const std::string& dest() const { return dest_; }
  // dest + "/" + rel, as shown in texts.
  std::string display_path(std::string_view rel) const;

  // Creates rel and its missing parents (0o777 before the umask); an existing folder is reused.
  [[nodiscard]] Result<void> create_dir(std::string_view rel);
  // Creates rel's missing parents, then creates rel (0o666 before the umask), or truncates the
  // file already there. No byte ever reaches a file that has another name too (perhaps outside
  // dest): an existing file is truncated only after its open descriptor shows a regular file with
  // one link; a hard link, a pipe, socket or device, or a file that cannot be opened for writing
  // (read-only) is removed and created anew with O_EXCL, as far as the folder allows. A link at
  // rel is refused; a folder there fails with EISDIR's text.
  [[nodiscard]] Result<File> create_file(std::string_view rel);
  // Opens the regular file rel for reading by the same walk (an earlier entry's file that a later
  // one copies): a link in the path or at rel is refused with the link text; a folder with
  // EISDIR's text, anything else that is not a regular file with kNotRegularFileText.
  [[nodiscard]] Result<File> open_read(std::string_view rel);
  // Removes the file rel (an entry found bad after it was written). A missing file, or a link
  // where one of its folders should be, leaves nothing to remove and is not a failure.
  [[nodiscard]] Result<void> remove_file(std::string_view rel);

  // Tests only: runs in create_file between the look at a taken name and its open, the moment
  // another process could swap what is there.
  void set_taken_name_hook(std::function<void()> hook) { taken_name_hook_ = std::move(hook); }
  // Tests only: every file made by the walk, as on a kernel without openat2.
  void walk_only_for_test() { use_openat2_ = false; }

 private:
  // One folder of the chain, opened from the one above it (the first from dest).
  struct Held {
    std::string name;  // one component
    int fd;
    dev_t dev;
    ino_t ino;
  };

  // A folder descriptor from open_dir: held by the chain, or one of its own, closed when it goes.
  class DirFd {
   public:
    DirFd(int fd, bool owned) : fd_(fd), owned_(owned) {}
    DirFd(DirFd&& o) noexcept : fd_(o.fd_), owned_(std::exchange(o.owned_, false)) {}
    DirFd(const DirFd&) = delete;
    DirFd& operator=(const DirFd&) = delete;
    DirFd& operator=(DirFd&&) = delete;
    ~DirFd();
    int get() const { return fd_; }

   private:
    int fd_;
    bool owned_;
  };

  // A descriptor of the folder parts[0, count) below dest, created on the way when `create` is
  // set. `verify`: the held folders are checked even when the chain stays as it is.
  Result<DirFd> open_dir(const std::vector<std::string_view>& parts, size_t count, bool create, bool verify);
  Result<int> dest_fd();
  // Opens (creating it when asked) the folder parts[i] from the folder `at`.
  Result<int> open_component(int at, const std::vector<std::string_view>& parts, size_t i, bool create);
  // openat below dest, never following a link; notes a lack of descriptors in starved_.
  int open_at(int dirfd, const std::string& name, int flags, mode_t mode = 0);
  Result<File> create_file_once(std::string_view rel);
  // A new file at rel by one openat2 from dest that refuses every link; -1 with errno otherwise.
  int create_beneath(std::string_view rel);
  // create_file where the name is taken already.
  Result<File> replace_taken(int dir, const std::string& leaf, std::string_view rel);
  Result<File> open_read_once(std::string_view rel);
  // Runs a step; should it fail for want of descriptors, gives up the held ones and runs it again.
  template <class Step>
  auto with_fewer_descriptors(Step step) -> decltype(step());
  // Drops the held folders from depth `keep` down.
  void release_from(size_t keep);

  std::string dest_;
  int dest_fd_ = -1;
  size_t max_held_;
  bool starved_ = false;
  bool use_openat2_ = true;
  // The folder the last create_dir made or found.
  std::optional<std::string> last_dir_;
  // The folders of the last path resolved, from dest down: archives list entries folder by
  // folder, so moving to a sibling re-opens only the components that differ.
  std::vector<Held> chain_;
  std::function<void()> taken_name_hook_;
};

}  // namespace kelvad
