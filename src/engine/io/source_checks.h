// Checks a compressor makes on its sources before it touches the output file.
#pragma once

#include <sys/stat.h>

#include <span>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "engine/io/walker.h"

namespace kelvad {

inline constexpr std::string_view kOutputIsSourceText = "目标文件不能是要压缩的文件";

// Fails with kOutputIsSourceText when `output` exists and is the same file (device and inode,
// links followed) as one of `sources`: truncating it would destroy that source. Fails first with
// the file helpers' text for a NUL byte, "Invalid argument (os error 22)", when a source holds
// one. Run before the output is opened, so that a refused call writes nothing.
[[nodiscard]] Result<void> refuse_output_among_sources(std::span<const std::string> sources,
                                                       const std::string& output);

// The archive being written, so that a walk that meets it skips it rather than reading it into
// itself while it grows.
struct OutputIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;

  // Of an open file; unknown when it cannot be stat'ed.
  static OutputIdentity of(int fd);
  bool is(const struct stat& st) const { return known && st.st_dev == dev && st.st_ino == ino; }
  // The file an item's bytes would be read from: a link's target, else the item itself.
  bool is(const WalkItem& it) const { return known && it.target_dev == dev && it.target_ino == ino; }
};

// Removes the archive at `path` that a compressor could not finish, so that no broken archive is
// left under the name the user asked for; only while `path` is still that file (not a link to
// it, nor a file put there since).
void remove_unfinished_output(const std::string& path, const OutputIdentity& output);

}  // namespace kelvad
