// The ZIP compressor: sources in order, folders walked depth first, each file streamed once.
#include "engine/zipfmt/zip_compressor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "engine/io/file.h"
#include "engine/io/source_checks.h"
#include "engine/io/walker.h"
#include "engine/zipfmt/zip_writer.h"

namespace kelvad {

namespace {

constexpr size_t kCopyBuffer = 1 << 20;

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;
  bool is(const struct stat& st) const { return known && st.st_dev == dev && st.st_ino == ino; }
  // The file an item's bytes would be read from: a link's target, else the item itself.
  bool is(const WalkItem& it) const { return known && it.target_dev == dev && it.target_ino == ino; }
};

bool is_special(mode_t mode) { return !S_ISDIR(mode) && !S_ISREG(mode) && !S_ISLNK(mode); }

class Compression {
 public:
  Compression(ZipWriter& writer, uint8_t level_index, const ProgressCallback& progress,
              const CancelFlag& cancel, Identity output)
      : writer_(writer), progress_(progress), cancel_(cancel), output_(output), buf_(kCopyBuffer) {
    DosDateTime stamp = DosDateTime::now_utc();
    file_options_ = {ZipMethod::Deflate, ZIP_LEVELS[std::min<size_t>(level_index, ZIP_LEVELS.size() - 1)],
                     0100644, stamp};
    folder_options_ = {ZipMethod::Stored, 0, 040755, stamp};
  }

  Result<void> add_source(const std::string& source) {
    auto component = last_path_component(source);
    if (!component) return fail("无效的源路径");
    struct stat st;
    bool exists = ::stat(source.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return add_folder(source, *component);
    if (is_cancelled(cancel_)) return fail(cancelled_error());
    // A pipe would block the task on open; the archive itself would read into itself.
    if (exists && (is_special(st.st_mode) || output_.is(st))) return {};
    auto size = add_file(source, entry_name_text(*component));
    if (!size) return fail(size.error());
    bytes_ += *size;
    ++files_;
    return {};
  }

  ExtractSummary summary(const std::string& dest) const { return {dest, bytes_, files_, 0}; }

 private:
  Result<void> add_folder(const std::string& source, const std::string& component) {
    Walker walk(source);
    while (auto next = walk.next()) {
      if (is_cancelled(cancel_)) return fail(cancelled_error());
      if (!*next) return fail(os_error(next->error().errnum));
      const WalkItem& item = **next;
      std::string rel = entry_name_text(item.rel.empty() ? component : component + "/" + item.rel);
      if (item.type == WalkType::Directory) {
        if (auto r = writer_.add_directory(rel + "/", folder_options_); !r)
          return fail(r.error().with_step("写入目录项失败: "));
        continue;
      }
      // Pipes, sockets, devices and links that lead to no regular file get no entry; nor does
      // the archive itself, which would be read into itself while it grows.
      if (!item.reads_as_file() || output_.is(item)) continue;
      auto size = add_file(item.path, rel);
      if (!size) return fail(size.error());
      bytes_ += item.size;
      ++files_;
    }
    return {};
  }

  // Streams one file into a new entry; returns the opened file's size after the copy.
  Result<uint64_t> add_file(const std::string& path, const std::string& name) {
    if (progress_) progress_(ExtractProgress{name, 0, 0, files_, 0});
    if (auto r = writer_.start_file(name, file_options_); !r) return fail(r.error().with_step("写入文件项失败: "));
    auto in = File::open_read(path);
    if (!in) return fail(in.error());
    ::posix_fadvise(in->fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    for (;;) {
      auto n = in->read(buf_);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      if (auto r = writer_.write(std::span(buf_).first(*n)); !r) return fail(r.error());
    }
    return in->size();
  }

  ZipWriter& writer_;
  const ProgressCallback& progress_;
  const CancelFlag& cancel_;
  Identity output_;
  std::vector<std::byte> buf_;
  ZipEntryOptions file_options_;
  ZipEntryOptions folder_options_;
  uint64_t bytes_ = 0;
  uint32_t files_ = 0;
};

}  // namespace

Result<ExtractSummary> compress_to_zip(const std::vector<std::string>& sources, const std::string& dest,
                                       uint8_t level_index, const ProgressCallback& progress,
                                       const CancelFlag& cancel) {
  if (auto r = refuse_output_among_sources(sources, dest); !r) return fail(r.error());
  auto file = File::create_truncate(dest);
  if (!file) return fail(file.error());
  Identity output;
  struct stat st;
  if (::fstat(file->fd(), &st) == 0) output = {st.st_dev, st.st_ino, true};

  // On an early return the writer finishes itself, leaving a readable archive.
  ZipWriter writer(std::move(*file));
  Compression job(writer, level_index, progress, cancel, output);
  for (const std::string& source : sources) {
    if (auto r = job.add_source(source); !r) return fail(r.error());
  }
  if (auto r = writer.finish(); !r) return fail(r.error().with_step("完成 ZIP 失败: "));
  if (auto r = writer.close(); !r) return fail(r.error());
  return job.summary(dest);
}

}  // namespace kelvad
